// template and template upgrade: the current project's template version,
// what a newer one needs, and the service's three-way upgrade. Always the
// local service; every line on standard output.
#include <cstdint>
#include <functional>
#include <map>

#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/target.h"
#include "i18n/i18n.h"

namespace pelmar::cli {

namespace bj = boost::json;

namespace {

// A plugin the latest template version depends on, with three version numbers: min is the one
// needed, base is where the project stands (0 or less means it still has to be installed), latest
// is the newest release. ShowTemplate compares them to pick its message.
struct pluginNeed {
  std::string name;
  int64_t min = 0;
  std::string min_label;
  int64_t base = 0;
  std::string base_label;
  int64_t latest = 0;
  std::string latest_label;
};
// A version newer than the project's, as ShowTemplate lists it. An empty label is replaced by the
// number when printed, through labelOr.
struct templateUpdate {
  int64_t no = 0;
  std::string label, note;
};
// Answer of the service's template route. ShowTemplate reads from_template first and ignores the
// rest when it is false.
struct templateInfo {
  bool from_template = false;
  std::string name;
  int64_t base = 0;
  std::string base_label;
  int64_t latest = 0;
  std::string latest_label;
  // api is what this installation offers and requires_ what the latest version asks for; an
  // upgrade is suggested only when api is at least requires_.
  int64_t api = 0, requires_ = 0;
  // True while an earlier upgrade still waits for its conflicts to be resolved and committed;
  // conflicts then names the files.
  bool merging = false;
  std::vector<std::string> conflicts;
  // Text to show as it comes. It doesn't end the report: the lines after it are still printed.
  std::string versions_error;
  std::vector<pluginNeed> plugin_needs;
  std::vector<templateUpdate> updates;
};
// The unnamed pointer only selects the overload by type, and nothing is read through it. The
// strings are the keys of the service's JSON, so renaming a C++ field is free while changing a
// string breaks decoding.
constexpr auto JSONMembers(const pluginNeed*) {
  using namespace base::json;
  return Members(Member("name", &pluginNeed::name), Member("min", &pluginNeed::min),
                 Member("min_label", &pluginNeed::min_label), Member("base", &pluginNeed::base),
                 Member("base_label", &pluginNeed::base_label), Member("latest", &pluginNeed::latest),
                 Member("latest_label", &pluginNeed::latest_label));
}
constexpr auto JSONMembers(const templateUpdate*) {
  using namespace base::json;
  return Members(Member("no", &templateUpdate::no), Member("label", &templateUpdate::label),
                 Member("note", &templateUpdate::note));
}
constexpr auto JSONMembers(const templateInfo*) {
  using namespace base::json;
  // The key is "requires", but that word is a C++20 keyword, hence the underscore on the field.
  return Members(Member("from_template", &templateInfo::from_template), Member("name", &templateInfo::name),
                 Member("base", &templateInfo::base), Member("base_label", &templateInfo::base_label),
                 Member("latest", &templateInfo::latest), Member("latest_label", &templateInfo::latest_label),
                 Member("api", &templateInfo::api), Member("requires", &templateInfo::requires_),
                 Member("merging", &templateInfo::merging), Member("conflicts", &templateInfo::conflicts),
                 Member("versions_error", &templateInfo::versions_error),
                 Member("plugin_needs", &templateInfo::plugin_needs), Member("updates", &templateInfo::updates));
}

// Outcome of the merge alone. The command knows the statuses "merged", "conflict" and
// "up_to_date"; files is counted for the first and conflicts listed for the second.
struct upgradeResult {
  std::string status;
  int64_t from = 0, to = 0;
  std::vector<std::string> files, conflicts;
};
// The merge outcome plus what happened around it. The plugin and push fields are independent of
// result.status, so a clean merge can still arrive with a push error.
struct upgradeAnswer {
  upgradeResult result;
  std::vector<std::string> plugins;
  std::string push_error;
  std::vector<std::string> push_conflicts;
};
constexpr auto JSONMembers(const upgradeResult*) {
  using namespace base::json;
  return Members(Member("status", &upgradeResult::status), Member("from", &upgradeResult::from),
                 Member("to", &upgradeResult::to), Member("files", &upgradeResult::files),
                 Member("conflicts", &upgradeResult::conflicts));
}
constexpr auto JSONMembers(const upgradeAnswer*) {
  using namespace base::json;
  return Members(Member("result", &upgradeAnswer::result), Member("plugins", &upgradeAnswer::plugins),
                 Member("push_error", &upgradeAnswer::push_error),
                 Member("push_conflicts", &upgradeAnswer::push_conflicts));
}

std::string versionText(int64_t no) { return i18n::Tf("第 %d 版", "version %d", no); }
// With an empty label and number 3 this gives "version 3" in English; a label that is present is
// used alone, without the number.
std::string labelOr(const std::string& label, int64_t no) { return label.empty() ? versionText(no) : label; }
void line(const std::string& text) { Print(text + "\n"); }

// Sends one request, reads the whole answer and decodes it into T. A failure at any of the three
// steps goes back to the caller, and no partly filled T gets out. The address must be complete, so
// callers put the result of LocalAPI() in front.
template <typename T>
base::Result<T> localJSON(const std::string& method, const std::string& address,
                          const std::optional<bj::value>& body = std::nullopt) {
  PELMAR_ASSIGN(httpc::Opened answer, VelmontReq(method, address, body));
  PELMAR_ASSIGN(std::string text, ReadBody(answer));
  T out;
  PELMAR_TRY(base::json::Decode(text, out));
  return out;
}

// The labels the service knows for each version number; a failure leaves
// only the numbered form.
std::function<std::string(int64_t)> versionLabels(const std::string& base) {
  std::map<int64_t, std::string> labels;
  // The error is dropped on purpose: labels are decoration, and an upgrade shouldn't fail for want
  // of them.
  if (auto info = localJSON<templateInfo>("GET", base + "template"); info.ok()) {
    // The base version isn't among the updates, so it is entered separately; without it the "from"
    // side of an upgrade message would lose its label.
    labels[info->base] = info->base_label;
    for (const templateUpdate& u : info->updates) labels[u.no] = u.label;
  }
  // The map is captured by value because the returned function outlives this call. With only {3:
  // "Spring"} known, 3 gives "Spring" and 4 gives "version 4".
  return [labels](int64_t no) {
    auto it = labels.find(no);
    return labelOr(it == labels.end() ? "" : it->second, no);
  };
}

}  // namespace

// Reports from the general to the specific and stops as soon as the rest would be pointless.
// Having no template, being up to date and being blocked by a plugin are all answers, not
// failures, so each returns Ok.
base::Status ShowTemplate() {
  PELMAR_ASSIGN(std::string base, LocalAPI());
  PELMAR_ASSIGN(templateInfo t, localJSON<templateInfo>("GET", base + "template"));
  if (!t.from_template) {
    line(i18n::T("这个项目不是从模板复制的，没有模板可以升级",
                 "This project wasn't copied from a template, so there's no template to upgrade"));
    return base::Ok();
  }
  line(i18n::Tf("模板：%s，当前基于 %s", "Template: %s, based on %s", t.name, labelOr(t.base_label, t.base)));
  if (!t.versions_error.empty()) line(t.versions_error);
  if (t.merging)
    line(i18n::Tf("上一次升级还没合并完，这些文件有冲突：%s（解决后提交就完成）",
                  "The last upgrade isn't finished; these files have conflicts: %s (resolve them, then commit)",
                  base::Join(t.conflicts, ", ")));
  // Plugin needs and the capability check concern the newer version only, so they are skipped when
  // there is none.
  if (t.updates.empty()) {
    line(i18n::T("已经是最新版", "Already up to date"));
    return base::Ok();
  }
  line(i18n::Tf("最新 %s，新版本：", "Latest %s; new versions:", labelOr(t.latest_label, t.latest)));
  for (const templateUpdate& u : t.updates) line(base::Format("  %s  %s", labelOr(u.label, u.no), u.note));
  bool blocked = false;
  for (const pluginNeed& p : t.plugin_needs) {
    // Needing version 5 when the newest release is 4 blocks the upgrade. A latest of 0 isn't taken
    // as a release that is too old, so that case falls through to the two branches below.
    if (p.latest > 0 && p.latest < p.min) {
      blocked = true;
      line(i18n::Tf("最新版要插件「%s」至少 %s，插件还没发这一版（最新 %s）：等插件发版后再升级",
                    "The latest version needs plugin \"%s\" %s or later, which hasn't been released (latest %s): "
                    "upgrade after the plugin is released",
                    p.name, p.min_label, p.latest_label));
    } else if (p.base <= 0) {
      line(i18n::Tf("最新版要插件「%s」：升级时会先装上",
                    "The latest version needs plugin \"%s\": upgrading installs it first", p.name));
    } else {
      line(
          i18n::Tf("最新版要插件「%s」至少 %s：升级时会先把它从 %s 升到最新",
                   "The latest version needs plugin \"%s\" %s or later: upgrading first takes it from %s to the latest",
                   p.name, p.min_label, p.base_label));
    }
  }
  // Tested after the loop so that every plugin's line is printed first. The closing hint is left
  // out, since suggesting the upgrade command would contradict the lines above.
  if (blocked) return base::Ok();
  if (t.api < t.requires_)
    line(i18n::Tf("最新版要 Pelmar 能力版本 %d，这台是 %d：先更新 Pelmar 再升级",
                  "The latest version needs Pelmar capability version %d; this one has %d: update Pelmar first",
                  t.requires_, t.api));
  else
    line(i18n::T("升级：pelmar template upgrade", "To upgrade: pelmar template upgrade"));
  return base::Ok();
}

// Passes the wanted version on unchanged and turns the service's answer into text. A merge that
// stops in conflict still returns Ok, because the merge is left in progress for the user to
// finish.
base::Status UpgradeTemplate(int to) {
  PELMAR_ASSIGN(std::string base, LocalAPI());
  // Fetched before the POST, so the labels come from the record as it stood before the upgrade
  // changed the project.
  auto label = versionLabels(base);
  PELMAR_ASSIGN(upgradeAnswer a,
                localJSON<upgradeAnswer>("POST", base + "template/upgrade",
                                         bj::value(bj::object{{"to", to}, {"chat_id", brand::Env("CHAT_ID")}})));
  const upgradeResult& r = a.result;
  if (r.status == "merged") {
    line(i18n::Tf("✓ 已从 %s 升级到 %s，合并干净，改到 %d 个文件", "✓ Upgraded from %s to %s cleanly; %d files changed",
                  label(r.from), label(r.to), static_cast<int64_t>(r.files.size())));
  } else if (r.status == "conflict") {
    line(i18n::Tf("从 %s 升级到 %s：合并停在进行中，这些文件有冲突（<<<<<<< HEAD / >>>>>>> template）：",
                  "Upgrading from %s to %s: the merge is in progress; these files have conflicts (<<<<<<< HEAD / "
                  ">>>>>>> template):",
                  label(r.from), label(r.to)));
    for (const std::string& f : r.conflicts) line("  " + f);
    line(i18n::T("照 pelmar skill 的 git.md 解决冲突（两边的改动都要留），改完提交（pelmar push）就完成升级",
                 "Resolve them as described in the pelmar skill's git.md (keep both sides' changes), then commit "
                 "(pelmar push) to finish the upgrade"));
  } else if (r.status == "up_to_date") {
    line(i18n::T("已经是最新版，不用升级", "Already up to date"));
  } else {
    // A status this command doesn't know is printed as received rather than hidden.
    line(r.status);
  }
  // These three reports follow whatever the status was, since plugins and the push have their own
  // outcome.
  if (!a.plugins.empty())
    line(i18n::Tf("装上 / 升级了插件：%s", "Installed / upgraded plugins: %s", base::Join(a.plugins, ", ")));
  if (!a.push_error.empty()) line(i18n::Tf("推到预览失败：%s", "Pushing to the preview failed: %s", a.push_error));
  if (!a.push_conflicts.empty())
    line(i18n::Tf("推到预览时和远端改动有冲突：%s", "Pushing to the preview hit conflicts with remote changes: %s",
                  base::Join(a.push_conflicts, ", ")));
  return base::Ok();
}

}  // namespace pelmar::cli
