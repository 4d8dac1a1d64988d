// Plugins that templates require: installing what a project's list or a
// template version names, raising plugins to a version's minimums, listing
// what a newer version needs, and the background install when a project is
// opened.
#include <algorithm>
#include <filesystem>

#include "base/clock_sleep.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "plugin/plugin.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/versions/plugins.h"
#include "wsgit/plugins.h"

namespace pelmar::server::versions {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using namespace std::chrono_literals;

// The background install makes attempts 0, 1 and 2 and pauses before attempts 1 and 2, so at these
// values its time limits add up to 3 × 5 + 2 × 1 = 17 minutes.
constexpr int kAttachTries = 3;
constexpr auto kAttachPause = 60s;
constexpr auto kInstallLimit = 5min;

bool installed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Compares ids alone: a plugin that is there at an old version does not count as missing, so
// minimum versions play no part here.
bool anyMissing(const std::string& project) {
  const std::vector<std::string> ids = plugin::IDs(project);
  for (const auto& [id, source] : projectPlugins(project))
    if (!installed(ids, id)) return true;
  return false;
}

}  // namespace

// Returns the ids this call merged, in id order. One plugin's failure is logged and the rest are
// still tried, so an id absent from the result may have been installed before, have failed, or
// have stopped on a conflict.
std::vector<std::string> installPlugins(const base::Context& ctx, const std::string& dataDir,
                                        const std::string& project, const pluginList& list) {
  std::vector<std::string> out;
  // Read once, before the loop: the list holds an id at most once, so nothing installed below can
  // make this snapshot wrong for a later entry.
  const std::vector<std::string> have = plugin::IDs(project);
  for (const auto& [id, text] : list) {  // a std::map: id order
    if (installed(have, id)) continue;
    const wsgit::Template t = pluginSource(dataDir, text);
    // The same call that raises an installed plugin in upgradeBelowMin also does the first install
    // here.
    auto result = wsgit::UpgradePlugin(ctx, project, id, 0, t);
    if (!result.ok()) {
      base::Logf("装模板要的插件 %s 失败：%v", id, result.error());
      continue;
    }
    if (result->status != "merged") continue;  // a conflict leaves the merge open for the assistant
    out.push_back(id);
    base::Logf("装了模板要的插件 %s（%s）", id, wsgit::VersionLabel(t.Site, result->to));
  }
  return out;
}

// Reads the project's list at the time of the call, so a repeated background try works from the
// list as it then stands.
std::vector<std::string> installProjectPlugins(const base::Context& ctx, const std::string& dataDir,
                                               const std::string& project) {
  return installPlugins(ctx, dataDir, project, projectPlugins(project));
}

// A version number of 0 stands for the template's newest version. Failing to find the version or
// its folder gives an empty list, not an error; the error returned here can come only from
// upgradeBelowMin. By then plugins may have been installed, and they stay although the error takes
// the place of their ids.
base::Result<std::vector<std::string>> installTemplatePlugins(const base::Context& ctx, const std::string& dataDir,
                                                              const std::string& project, int64_t no,
                                                              const wsgit::Template& t) {
  if (no == 0) {
    auto versions = wsgit::Versions(ctx, t);
    // Relies on the version list starting with the newest.
    if (!versions.ok() || versions->empty()) return std::vector<std::string>{};
    no = versions->front().no;
  }
  auto dir = wsgit::VersionDir(ctx, t, no);
  if (!dir.ok()) {
    base::Logf("读模板 %s 第 %d 版要哪些插件失败：%v", t.Site, no, dir.error());
    return std::vector<std::string>{};
  }
  // The version's own list with the user's choices for the plugins it names.
  pluginList list = templatePlugins(*dir);
  // A choice with a source replaces the template's, and one without a source drops the plugin. If
  // the version names a and b and the user has b without a source and c with one, the list ends as
  // a alone: c is skipped because the template does not name it.
  for (const auto& [id, source] : userPlugins(project)) {
    auto it = list.find(id);
    if (it == list.end()) continue;
    if (source)
      it->second = *source;
    else
      list.erase(it);
  }
  // Installing comes before the minimums because upgradeBelowMin passes over plugins that are not
  // installed; it reads the installed ids again, so those added here are checked too.
  std::vector<std::string> ids = installPlugins(ctx, dataDir, project, list);
  base::Status err;
  std::vector<std::string> raised =
      upgradeBelowMin(ctx, dataDir, project, list, templatePluginMins(*dir), t.Site, no, &err);
  ids.insert(ids.end(), raised.begin(), raised.end());
  if (!err.ok()) return err.error();
  return ids;
}

// Stops at the first plugin that cannot reach its minimum and reports why through err, which is
// reset to ok on entry. The result then holds the plugins raised before that one, and they stay
// raised. Callers must read err as well as the result, since a partly filled list can come with an
// error.
std::vector<std::string> upgradeBelowMin(const base::Context& ctx, const std::string& dataDir,
                                         const std::string& project, const pluginList& list,
                                         const std::map<std::string, int64_t>& mins, const std::string& site,
                                         int64_t no, base::Status* err) {
  std::vector<std::string> out;
  *err = base::Ok();
  const std::vector<std::string> have = plugin::IDs(project);
  for (const auto& [id, min] : mins) {
    auto listed = list.find(id);
    // A minimum binds only a plugin that is both on the list and installed; one the user's choices
    // took off the list is not raised.
    if (listed == list.end() || !installed(have, id)) continue;
    // The minimum itself is enough: with a minimum of 5, base 5 is skipped and base 4 goes on to
    // the upgrade.
    if (wsgit::PluginBase(project, id) >= min) continue;
    // The source the project gives for the plugin comes before the one on the list, which is used
    // when the first is empty.
    std::string text = wsgit::PluginSource(project, id);
    if (text.empty()) text = listed->second;
    const wsgit::Template t = pluginSource(dataDir, text);
    const std::string tmplLabel = wsgit::VersionLabel(site, no);
    const std::string minLabel = wsgit::VersionLabel(t.Site, min);
    auto versions = wsgit::Versions(ctx, t);
    if (!versions.ok()) {
      *err = i18n::Errorf("模板 %s 要插件 %s 至少 %s，查插件的版本失败：%s",
                          "Template %s needs plugin %s %s or later, but its versions couldn't be checked: %s",
                          tmplLabel, id, minLabel, pluginErr(versions.error()));
      return out;
    }
    // Checked before upgrading, so a release that could not satisfy the template is not merged:
    // with newest 4 and minimum 5 this returns with the plugin's files untouched.
    if (versions->empty() || versions->front().no < min) {
      *err = i18n::KindErrorf(base::Kind::kPrecondition,
                              "模板 %s 要插件 %s 至少 %s，插件还没发这一版：等插件发版后再升级模板",
                              "Template %s needs plugin %s %s or later, which hasn't been released yet: upgrade the "
                              "template after the plugin is released",
                              tmplLabel, id, minLabel);
      return out;
    }
    auto result = wsgit::UpgradePlugin(ctx, project, id, 0, t);
    if (!result.ok()) {
      *err = i18n::Errorf("模板 %s 要插件 %s 至少 %s，升级插件失败：%s",
                          "Template %s needs plugin %s %s or later, and upgrading the plugin failed: %s", tmplLabel, id,
                          minLabel, pluginErr(result.error()));
      return out;
    }
    if (result->status == "conflict") {
      *err =
          i18n::KindErrorf(base::Kind::kPrecondition,
                           "模板 %s 要插件 %s 至少 %s。插件升级和项目里改过的插件文件有冲突：先在 设置 → 项目 → 插件 "
                           "里把冲突交给助手解决，再升级模板",
                           "Template %s needs plugin %s %s or later. Upgrading the plugin conflicts with changes "
                           "to its files in this project: resolve that in Settings → Project → Plugins first, "
                           "then upgrade the template",
                           tmplLabel, id, minLabel);
      return out;
    }
    // A status that is neither a conflict nor a merge adds no id and moves on to the next plugin.
    if (result->status == "merged") {
      out.push_back(id);
      base::Logf("模板要插件 %s 至少 %s：升到了 %s", id, minLabel, wsgit::VersionLabel(t.Site, result->to));
    }
  }
  return out;
}

// Reports without installing or upgrading: one object for each listed plugin whose base is below
// the minimum in versionDir. The newest version is looked up only for plugins that get an entry.
bj::array pluginNeeds(const base::Context& ctx, const std::string& dataDir, const std::string& project,
                      const std::string& versionDir) {
  const pluginList list = projectPluginsWith(project, templatePlugins(versionDir));
  const std::vector<std::string> have = plugin::IDs(project);
  bj::array out;
  for (const auto& [id, min] : templatePluginMins(versionDir)) {
    auto listed = list.find(id);
    if (listed == list.end()) continue;
    // Base 0 covers a plugin that is not installed. With a minimum of 3, a missing plugin is
    // therefore listed, without the base fields, while one at base 3 is left out.
    const int64_t base = installed(have, id) ? wsgit::PluginBase(project, id) : 0;
    if (base >= min) continue;
    const wsgit::Template t = pluginSource(dataDir, listed->second);
    bj::object need;
    need["id"] = id;
    std::string name = id;
    // The display name comes from the plugin's folder in the project, so with base 0 the id serves
    // as the name.
    if (base > 0) {
      plugin::Meta meta;
      (void)plugin::ReadMeta((fs::path(project) / "plugins" / id).string(), id, &meta);  // defaults to the id
      name = i18n::T(meta.Name.zh, meta.Name.en);
    }
    need["name"] = name;
    need["min"] = min;
    need["min_label"] = wsgit::VersionLabel(t.Site, min);
    if (base != 0) {
      need["base"] = base;
      need["base_label"] = wsgit::VersionLabel(t.Site, base);
    }
    auto versions = wsgit::Versions(ctx, t);
    if (versions.ok() && !versions->empty()) {  // an unknown newest version is left out
      need["latest"] = versions->front().no;
      need["latest_label"] = wsgit::VersionLabel(t.Site, versions->front().no);
    }
    out.push_back(std::move(need));
  }
  return out;
}

void registerPluginInstaller(Registry& r) {
  // Opening a project: what its list names and it lacks is installed in the
  // background, in at most three tries a minute apart.
  r.attach[kEnsureProjectPlugins] = [](const Server& s) -> base::Status {
    const std::string project = projectWS(s).Dir;
    // A view without a project folder, or a project with nothing missing, starts no task.
    if (project.empty() || !anyMissing(project)) return base::Ok();
    const std::string dataDir = configOf(s)->Dir;
    // The task can outlive this call, so it holds its own copies of both paths; opening the
    // project does not wait for the install.
    startTask(s, [dataDir, project](const Server& v, const base::Context& ctx) {
      for (int attempt = 0; attempt < kAttachTries; ++attempt) {
        // Checked before the pause, so a try that installed everything ends the task without
        // another minute's wait. This is also how success is noticed, since the result of the
        // install is not used.
        if (!anyMissing(project)) return;
        if (attempt > 0 && !base::SleepFor(*clockOf(v), ctx, kAttachPause)) return;
        // Derived from the task's context: every try gets a fresh five minutes, yet stopping the
        // task also stops the try. It is cancelled after the try, before the next one makes its
        // own.
        base::Context limit = base::Context::WithTimeout(ctx, kInstallLimit);
        installProjectPlugins(limit, dataDir, project);
        limit.Cancel();
      }
    });
    return base::Ok();
  };
}

}  // namespace pelmar::server::versions
