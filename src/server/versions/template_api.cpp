// The template panel's API: the open project's template state, upgrade,
// switch, restore with its undo, and taking the incoming side of a
// conflicted merge.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/workspace.h"
#include "plugin/plugin.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/project/template.h"
#include "server/reply.h"
#include "server/versions/plugins.h"
#include "server/versions/template_api.h"
#include "templates/templates.h"
#include "wsgit/git.h"
#include "wsgit/offline.h"
#include "wsgit/restore.h"

namespace pelmar::server::versions {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using templates::templateDef;
using templates::templatesOn;

using namespace std::chrono_literals;

// kLookupLimit covers the version lookups of the panel's state, kMergeLimit an upgrade, a restore
// or the plugin installs after a settled conflict, and kSwitchLimit a switch. One context is
// shared by the steps of a request, so the plugin installs and the merge draw on the same
// allowance.
constexpr auto kLookupLimit = 30s;
constexpr auto kMergeLimit = 5min;
constexpr auto kSwitchLimit = 10min;

// The body of a template request as far as it parses; what does not parse
// leaves the fields empty.
bj::object bodyOf(http::Request& req) {
  // A missing, malformed or non-object body acts like {}: the handlers then see no chat id, no
  // files and version 0.
  auto v = readJSONValue(req);
  if (!v.ok() || !v->is_object()) return {};
  return std::move(v->as_object());
}
// A missing key and a value of another type both come back as empty text, so callers can't tell
// them apart.
std::string textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = base::json::FindFold(o, key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}
// Version numbers may arrive in any JSON number form: 1001000 and 1001000.0 both give 1001000, and
// a fraction is cut off. A missing key or a non-number gives 0, which installTemplatePlugins takes
// as the newest version.
int64_t numberOf(const bj::object& o, std::string_view key) {
  const bj::value* v = base::json::FindFold(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}
// Elements that aren't strings are dropped without an error: ["a", 3, "b"] gives a and b. Order
// and duplicates are kept.
std::vector<std::string> listOf(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* v = base::json::FindFold(o, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const bj::value& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

bj::value idsOrNull(const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  return base::json::ToValue(ids);
}

// Used for push_conflicts, which is therefore null when there are none; "conflicts" follows
// another rule, see apiTemplateGet.
bj::value pathsOrNull(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  return base::json::ToValue(paths);
}

// The kind describes the error only; the handlers pass the 409 status themselves.
base::Error busy(std::string_view zh, std::string_view en) { return i18n::New(zh, en, base::Kind::kPrecondition); }

// Whether the open project's assistant runs a chat other than `except`.
bool chatRunning(const Server& s, const std::string& except = "") {
  // With no assistant for the project nothing can be running. A request sent from within a chat
  // passes its own id as `except` so that it doesn't block itself: with c1 running and except c1
  // the answer is false, with c1 and c2 running it is true.
  const auto& agent = projectAgent(s);
  if (agent == nullptr) return false;
  for (const std::string& id : agent->RunningChats())
    if (except.empty() || id != except) return true;
  return false;
}

// The stricter of the two files counts: with 60 in one and 68 in the other the result is 68. A
// file that can't be read adds nothing, so a project with neither gives 0.
int projectRequires(const std::string& dir) {
  int best = 0;
  for (const char* name : {"pelmar.json", "velmont.json"})
    if (auto body = base::ReadFile(fs::path(dir) / name); body.ok()) best = std::max(best, wsgit::MinAPI(*body));
  return best;
}

// Both members describe the same template: source is built from def with the data folder, as the
// form the wsgit calls take.
struct projectTpl {
  wsgit::Template source;
  templateDef def;
};

// The configured platform host, else the default one.
std::string currentHost(const Server& s) {
  // Normalised because mainCopy compares it with a normalised def.Host; a raw setting could make
  // one host look like two.
  const std::string host = configOf(s)->Current()->Lumbra;
  return pelmar::lumbra::normHost(host.empty() ? pelmar::lumbra::DefaultHost() : host);
}

// None means the project has no known template. The handlers that change files from the template
// answer that with 400, while apiTemplateGet reports it as an ordinary state.
std::optional<projectTpl> templateOfProject(const Server& s, const std::string& dir) {
  std::optional<templateDef> def = projectTemplate(s, dir);
  if (!def) return std::nullopt;
  return projectTpl{def->wsgit(configOf(s)->Dir), *def};
}

// The current host's own copy of a platform template that lives on another
// host; none for git templates and templates of the current host.
std::optional<templateDef> mainCopy(const Server& s, const templateDef& def) {
  if (!def.Git.empty() || def.Host.empty()) return std::nullopt;
  const std::string cur = currentHost(s);
  if (pelmar::lumbra::normHost(def.Host) == cur) return std::nullopt;
  for (const templateDef& d : templatesOn(cur)) {
    if (d.Key != def.Key) continue;
    // The first template with the same key decides, and the search ends there. A git template
    // under that key isn't a platform copy, and an equal site would mean switching the project to
    // the source it already has.
    if (!d.Git.empty() || d.Site() == def.Site()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// The number a platform version's label spells ("v3", " 12 "): one leading
// "v" and surrounding blanks aside, a whole number above 0; 0 otherwise.
int64_t labelNumber(std::string_view label) {
  // " v3 " gives 3 and "12" gives 12, while "v1.2.0", "vv3" and "v 3" give 0 because something
  // other than a digit is left after the one "v".
  std::string t = base::TrimSpace(label);
  if (base::HasPrefix(t, "v")) t.erase(0, 1);
  // Eighteen digits always fit in 64 bits, so the stoll below can't throw for overflow; empty text
  // has to be caught here too, as stoll throws on it.
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(t);
}

// Which source to offer versions from, the base numbered in it, and the
// project's own source when that is another host's copy.
struct target {
  // base counts in the numbering of `offered`, not of the project's own source, and is 0 when no
  // version there matches. A set `previous` means the project has to be switched to `offered`
  // before it can be upgraded from it.
  wsgit::Template offered;
  int64_t base = 0;
  std::optional<wsgit::Template> previous;
};

// Without a copy on the current host the project's own source and base are returned and no version
// list is read. Otherwise the base is translated by way of its label, since the two hosts may
// number the same version differently: if base 12 is labelled "v3" here and the other copy has
// "v3" as number 7, the result is 7.
target templateTarget(const Server& s, const base::Context& ctx, const std::string& dir, const projectTpl& tpl) {
  target t{tpl.source, wsgit::Base(dir), std::nullopt};
  std::optional<templateDef> main = mainCopy(s, tpl.def);
  if (!main) return t;
  const int64_t base = t.base;
  t.offered = main->wsgit(configOf(s)->Dir);
  t.previous = tpl.source;
  // Cleared first, so that a failed lookup or a missing match leaves 0 and not a number from the
  // wrong numbering.
  t.base = 0;
  if (base <= 0) return t;
  // The base's version in the other copy is the one of the same label.
  int64_t key = base;
  // When this list can't be read, or the base isn't in it, the key stays the base number itself
  // and is matched as such below.
  if (auto own = wsgit::Versions(ctx, tpl.source); own.ok())
    for (const wsgit::Version& v : *own)
      if (v.no == base) key = labelNumber(v.label) > 0 ? labelNumber(v.label) : v.no;
  if (auto theirs = wsgit::Versions(ctx, t.offered); theirs.ok())
    for (const wsgit::Version& v : *theirs) {
      // A label that spells a number is the only thing compared for that version; its own number
      // counts only when the label spells none. Otherwise number 3 labelled "v5" would be taken
      // for v3.
      const int64_t spelled = labelNumber(v.label);
      if ((spelled > 0 && spelled == key) || (spelled == 0 && v.no == key)) t.base = v.no;  // the last match wins
    }
  return t;
}

// Moves a project copied from another host's platform template onto the
// current host's copy first: the source to go on with, or the switch's
// conflict (set in *conflict, the merge left open).
base::Result<wsgit::Template> reanchorCopy(const Server& s, const base::Context& ctx, const std::string& dir,
                                           const projectTpl& tpl, int64_t requested,
                                           std::optional<wsgit::UpgradeResult>* conflict) {
  // Callers must look at *conflict before they use the returned source: after a conflict it is
  // only the old source, handed back to fill the result.
  target t = templateTarget(s, ctx, dir, tpl);
  if (!t.previous) return tpl.source;
  // Going to the counterpart of the version already held keeps the change of source apart from the
  // upgrade that follows. Only when there is no counterpart does the switch go straight to the
  // requested version.
  PELMAR_ASSIGN(wsgit::UpgradeResult moved,
                wsgit::Switch(ctx, dir, t.base > 0 ? t.base : requested, *t.previous, t.offered));
  if (moved.status == "conflict") {
    *conflict = std::move(moved);
    return tpl.source;
  }
  return t.offered;
}

// What a restore's upgrade pass found up to date, by project folder: the
// source, its tags, the base, the newest version, and what the pass reads of
// the project's plugins (the installed ones, their branch tips, the user's
// choices).
struct upToDateMark {
  // site, tags, plugins and base are the conditions under which the mark holds; newest is the
  // answer it stands for.
  std::string site, tags, plugins;
  int64_t base = 0, newest = 0;
};
std::mutex lookMu;
// Kept in memory only, one mark per folder with the latest replacing the one before. After a
// restart the first restore therefore runs the whole pass.
std::map<std::string, upToDateMark> upToDateMarks;  // guarded by lookMu

// The text is only ever compared for equality, one line per plugin followed by the user's file.
// Git may keep a branch in packed-refs with no file of its own, which reads as "?"; a later change
// of the branch writes the file and so changes the text. Packing alone changes it too, which costs
// one more full pass.
std::string pluginState(const std::string& dir) {
  std::string state;
  for (const std::string& id : plugin::IDs(dir)) {
    auto tip = base::ReadFile(fs::path(dir) / ".git" / "refs" / "heads" / "plugin" / id);
    state += id + " " + (tip.ok() ? base::TrimSpace(*tip) : "?") + "\n";
  }
  auto user = base::ReadFile(fs::path(dir) / "user" / "pelmar.json");
  return state + (user.ok() ? *user : "");
}

void rememberUpToDate(const std::string& dir, const std::string& site, const std::string& tags, int64_t base,
                      int64_t newest) {
  if (tags.empty()) return;  // a source without a tag list is looked at in full each time
  std::lock_guard<std::mutex> lock(lookMu);
  // The values are matched to the members by position. The first three are all strings, so
  // changing the order in upToDateMark without changing it here would still compile.
  upToDateMarks[dir] = {site, tags, pluginState(dir), base, newest};
}

// The newest version when the restore's pass would find the project up to
// date again; none when it has to run.
std::optional<int64_t> upToDateLook(const std::string& dir, const std::string& site, const std::string& tags,
                                    int64_t base) {
  if (tags.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(lookMu);
  auto it = upToDateMarks.find(dir);
  if (it == upToDateMarks.end()) return std::nullopt;
  const upToDateMark& m = it->second;
  // The plugin state is compared last, so its files are read only when everything else already
  // matches.
  if (m.site != site || m.tags != tags || m.base != base || m.plugins != pluginState(dir)) return std::nullopt;
  return m.newest;
}

// Plugins installed after a clean merge join the answer's list.
void addProjectPlugins(const Server& s, const std::string& dir, const base::Context& ctx,
                       std::vector<std::string>& ids) {
  // Reads the project's list as the merge left it, so it must run after the merge. It reports no
  // error, so a finished merge is still answered as a success.
  std::vector<std::string> more = installProjectPlugins(ctx, configOf(s)->Dir, dir);
  ids.insert(ids.end(), more.begin(), more.end());
}

void apiTemplateGet(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const std::string dir = projectWS(s).Dir;
  bj::object out;
  // Stays false in the early answer below, even if a template was found but git isn't available;
  // name and key are then still set.
  out["from_template"] = false;
  out["name"] = "";
  std::optional<projectTpl> tpl = templateOfProject(s, dir);
  if (tpl) {
    out["name"] = tpl->def.Name();
    out["key"] = tpl->def.Key;
  }
  out["api"] = wsgit::kPelmarAPI;
  out["project_requires"] = projectRequires(dir);
  bj::array templates;
  // apiTemplateSwitch looks its key up in this same list, so what is offered here is what it
  // accepts.
  for (const templateDef& d : templatesOn(loginHost(s))) {
    bj::object t;
    t["key"] = d.Key;
    t["name"] = d.Name();
    t["description"] = d.Desc();
    templates.push_back(std::move(t));
  }
  out["templates"] = std::move(templates);
  if (!tpl || !wsgit::Available().ok()) return writeJSON(w, out);

  // The updates below are found by comparing version numbers, which only works with a base in the
  // offered source's numbering; wsgit::Base(dir) could belong to another host's copy.
  const target offered = templateTarget(s, req.ctx, dir, *tpl);
  base::Context ctx = base::Context::WithTimeout(req.ctx, kLookupLimit);
  const wsgit::Template& src = offered.offered;
  const int64_t base = offered.base;
  std::vector<wsgit::Version> versions;
  // A failed lookup doesn't fail the request: the answer carries versions_error, an empty list of
  // updates and the merge state, which is read from the project itself.
  if (auto listed = wsgit::Versions(ctx, src); listed.ok()) {
    versions = std::move(*listed);
  } else {
    out["versions_error"] =
        i18n::Tf("查不到模板的新版本：%v", "Couldn't check for template updates: %v", listed.error());
  }
  std::vector<wsgit::Version> updates;
  for (const wsgit::Version& v : versions)
    if (v.no > base) updates.push_back(v);
  const wsgit::MergeState merge = wsgit::Conflicts(dir);
  out["push_conflicts"] = pathsOrNull(wsgit::conflictFiles(dir, true));
  out["from_template"] = true;
  out["base"] = base;
  if (base > 0) out["base_label"] = wsgit::VersionLabel(src.Site, base);
  out["updates"] = base::json::ToValue(updates);
  if (updates.empty()) out["updates"] = bj::array();
  out["merging"] = merge.merging;
  // null means no merge is open; an empty array means one is open with no file left marked.
  out["conflicts"] = merge.merging ? base::json::ToValue(merge.marked) : bj::value(nullptr);
  if (merge.merging && merge.marked.empty()) out["conflicts"] = bj::array();
  // Without a base there is nothing to compare with, so the value is null; if the comparison
  // itself fails the key is left out.
  if (auto modified = wsgit::Modified(dir); modified.ok())
    out["modified"] = base > 0 ? base::json::ToValue(*modified) : bj::value(nullptr);
  if (!versions.empty()) {
    // Relies on wsgit::Versions listing the newest version first.
    const int64_t newest = versions.front().no;
    out["latest"] = newest;
    out["latest_label"] = wsgit::VersionLabel(src.Site, newest);
    if (!updates.empty()) {
      // requires and plugin_needs describe the newest version, not the next one, and are looked up
      // only when there is something to upgrade to. A failed lookup just leaves its key out.
      if (auto need = wsgit::VersionMinAPI(ctx, src, newest); need.ok()) out["requires"] = *need;
      if (auto vdir = wsgit::VersionDir(ctx, src, newest); vdir.ok()) {
        bj::array needs = pluginNeeds(ctx, configOf(s)->Dir, dir, *vdir);
        if (!needs.empty()) out["plugin_needs"] = std::move(needs);
      }
    }
  }
  writeJSON(w, out);
}

void apiTemplateUpgrade(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const bj::object body = bodyOf(req);
  // Only this handler exempts the asking chat, which lets the assistant start an upgrade from its
  // own chat.
  if (chatRunning(s, textOf(body, "chat_id")))
    return fail(w, 409,
                busy("运营助手正在执行，等它做完再升级模板",
                     "The assistant is working; wait until it finishes before upgrading the template"));
  const std::string dir = projectWS(s).Dir;
  std::optional<projectTpl> tpl = templateOfProject(s, dir);
  if (!tpl)
    return fail(w, 400,
                i18n::New("这个项目不是从模板复制的，没有模板可以升级",
                          "This project wasn't copied from a template, so there's no template to upgrade",
                          base::Kind::kInvalid));
  const int64_t to = numberOf(body, "to");
  // The merge runs to its end even when the page that asked goes away.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kMergeLimit);
  std::optional<wsgit::UpgradeResult> moved;
  // Comes before the plugin step, because the version number and the plugins it names have to be
  // read from the source that will be merged.
  auto src = reanchorCopy(s, ctx, dir, *tpl, to, &moved);
  if (!src.ok()) return fail(w, 502, src.error());
  // A conflict while changing the source is answered as a normal result, and the upgrade itself
  // doesn't start; it has to be asked for again once the merge is settled.
  if (moved) {
    bj::object out;
    out["result"] = base::json::ToValue(*moved);
    return writeJSON(w, out);
  }
  // Runs before the merge so that a plugin minimum that can't be met stops the request while the
  // template's new version is still unmerged.
  auto plugins = installTemplatePlugins(ctx, configOf(s)->Dir, dir, to, *src);
  if (!plugins.ok()) return fail(w, 409, plugins.error());
  auto result = wsgit::Upgrade(ctx, dir, to, *src);
  if (!result.ok()) return fail(w, 502, result.error());
  // After a conflict the merge is still open, so this step is left to apiTemplateTakeIncoming,
  // which runs it once the merge is done.
  if (result->status == "merged") addProjectPlugins(s, dir, ctx, *plugins);
  bj::object out;
  out["result"] = base::json::ToValue(*result);
  out["plugins"] = idsOrNull(*plugins);
  writeJSON(w, out);
}

void apiTemplateSwitch(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const bj::object body = bodyOf(req);
  const std::string key = textOf(body, "template");
  std::optional<templateDef> chosen;
  for (const templateDef& d : templatesOn(loginHost(s)))
    if (d.Key == key) {
      chosen = d;
      break;
    }
  if (!chosen)
    return fail(w, 400, i18n::KindErrorf(base::Kind::kInvalid, "没有这个模板：%q", "No such template: %q", key));

  const std::string projectID = textOf(body, "project_id");
  // A request without a project id means the open project. The check for running chats applies to
  // that one only, as chatRunning knows just the open project's assistant.
  const bool open = projectID.empty() || projectID == projectWS(s).ProjectID;
  std::string dir = projectWS(s).Dir;
  if (!open) {
    // The id names a folder under the data folder: it must be an id first.
    const base::Error neverOpened =
        i18n::New("这个项目还没在这台电脑上打开过：先打开它一次",
                  "This project hasn't been opened on this computer yet: open it once first", base::Kind::kNotExist);
    if (!validProjectID(projectID)) return fail(w, 400, neverOpened);
    dir = configOf(s)->DirFor(projectID);
    // A valid id isn't enough: the folder must also hold a readable project record.
    if (!pelmar::lumbra::ReadProject(dir).ok()) return fail(w, 400, neverOpened);
  } else if (chatRunning(s)) {
    return fail(w, 409,
                busy("运营助手正在执行，等它做完再换模板",
                     "The assistant is working; wait until it finishes before switching templates"));
  }
  std::optional<projectTpl> tpl = templateOfProject(s, dir);
  if (!tpl)
    return fail(w, 400,
                i18n::New("这个项目不是从模板复制的，换不了模板",
                          "This project wasn't copied from a template, so its template can't be switched",
                          base::Kind::kInvalid));
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kSwitchLimit);
  const wsgit::Template next = chosen->wsgit(configOf(s)->Dir);
  auto plugins = installTemplatePlugins(ctx, configOf(s)->Dir, dir, 0, next);
  if (!plugins.ok()) return fail(w, 409, plugins.error());
  // The project's present source is the side being left and the chosen template's newest version
  // the side being joined, the same version whose plugins were installed above.
  auto result = wsgit::Switch(ctx, dir, 0, tpl->source, next);
  if (!result.ok()) return fail(w, 502, result.error());
  bj::object out;
  out["result"] = base::json::ToValue(*result);
  out["template"] = chosen->Key;
  // The new template is recorded after a conflict as well, since the switch is then already under
  // way. The other fields are written back as they were read.
  if (auto meta = pelmar::lumbra::ReadProject(dir); meta.ok() && meta->templ != chosen->Site())
    (void)pelmar::lumbra::WriteProject(dir, meta->project_id, meta->name, chosen->Site(),
                                       meta->created_at);  // best effort
  if (result->status == "merged") addProjectPlugins(s, dir, ctx, *plugins);
  out["plugins"] = idsOrNull(*plugins);
  writeJSON(w, out);
}

void apiTemplateRestore(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const bj::object body = bodyOf(req);
  if (chatRunning(s))
    return fail(
        w, 409,
        busy("运营助手正在执行，等它做完再恢复", "The assistant is working; wait until it finishes before restoring"));
  const std::string dir = projectWS(s).Dir;
  std::optional<projectTpl> tpl = templateOfProject(s, dir);
  if (!tpl)
    return fail(w, 400,
                i18n::New("这个项目不是从模板复制的，没有模板可以恢复",
                          "This project wasn't copied from a template, so there's nothing to restore from",
                          base::Kind::kInvalid));
  const std::vector<std::string> files = listOf(body, "files");
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kMergeLimit);
  // The look at the template's tags that decides whether the upgrade pass
  // below can be skipped goes on beside the restore (it reads the template's
  // repository, not the project's).
  std::future<std::string> looked = std::async(std::launch::async, [&ctx, source = tpl->source] {
    auto tags = wsgit::SourceTags(ctx, source);
    return tags.ok() ? *tags : std::string();
  });
  auto restored = wsgit::Restore(dir, files);
  if (!restored.ok()) return fail(w, 400, restored.error());
  bj::object out;
  out["commit"] = *restored;
  out["files"] = base::json::ToValue(files);
  const wsgit::MergeState merge = wsgit::Conflicts(dir);
  // No upgrade is started on top of an open merge; its marked files are reported as the result
  // instead.
  if (merge.merging) {
    wsgit::UpgradeResult open;
    open.status = "conflict";
    open.conflicts = merge.marked;
    out["result"] = base::json::ToValue(open);
    return writeJSON(w, out);
  }
  // When the template's tags are the ones the last pass of a restore found
  // the project up to date with, and nothing that pass reads has changed
  // since, the pass would find the same: it is skipped.
  const std::string tags = looked.get();
  // Read only after the restore, so that the mark is checked against the project as it is now.
  const int64_t base = wsgit::Base(dir);
  if (std::optional<int64_t> newest = upToDateLook(dir, tpl->source.Site, tags, base)) {
    wsgit::UpgradeResult same;
    same.status = "up_to_date";
    same.from = base;
    same.to = *newest;
    out["result"] = base::json::ToValue(same);
    return writeJSON(w, out);
  }
  std::string status;
  std::optional<wsgit::UpgradeResult> moved;
  // The files are already restored at this point, so failures from here on go into upgrade_error
  // beside the commit and not into an error status. The page needs that commit to undo the
  // restore.
  auto src = reanchorCopy(s, ctx, dir, *tpl, 0, &moved);
  if (!src.ok()) {
    out["upgrade_error"] = src.error().Message();
  } else if (moved) {
    out["result"] = base::json::ToValue(*moved);
  } else if (auto plugins = installTemplatePlugins(ctx, configOf(s)->Dir, dir, 0, *src); !plugins.ok()) {
    out["upgrade_error"] = plugins.error().Message();
  } else if (auto result = wsgit::Upgrade(ctx, dir, 0, *src); !result.ok()) {
    out["upgrade_error"] = result.error().Message();
  } else {
    out["result"] = base::json::ToValue(*result);
    status = result->status;
    // The mark is stored under the project's original site, so it is made only when reanchorCopy
    // didn't move the project to another one. By now the plugin step has run, so the state
    // recorded includes what it installed.
    if (status == "up_to_date" && src->Site == tpl->source.Site)
      rememberUpToDate(dir, tpl->source.Site, tags, wsgit::Base(dir), result->to);
  }
  // The plugins key is present only after a merge, and null then means that nothing had to be
  // installed.
  if (status == "merged") {
    std::vector<std::string> ids;
    addProjectPlugins(s, dir, ctx, ids);
    out["plugins"] = idsOrNull(ids);
  }
  writeJSON(w, out);
}

void apiTemplateRestoreUndo(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const bj::object body = bodyOf(req);
  if (chatRunning(s))
    return fail(
        w, 409,
        busy("运营助手正在执行，等它做完再撤销", "The assistant is working; wait until it finishes before undoing"));
  // The commit is the one apiTemplateRestore returned under the same key.
  auto files = wsgit::UndoRestore(projectWS(s).Dir, textOf(body, "commit"));
  if (!files.ok()) return fail(w, 400, files.error());
  bj::object out;
  out["files"] = base::json::ToValue(*files);
  writeJSON(w, out);
}

void apiTemplateTakeIncoming(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const bj::object body = bodyOf(req);
  if (chatRunning(s))
    return fail(w, 409,
                busy("运营助手正在执行，等它做完再处理冲突",
                     "The assistant is working; wait until it finishes before handling the conflicts"));
  const std::string dir = projectWS(s).Dir;
  // *done is false while other files are still in conflict; the answer then lists those, so the
  // page can send the next ones.
  auto done = wsgit::TakeIncoming(dir, listOf(body, "files"));
  if (!done.ok()) return fail(w, 400, done.error());
  bj::object out;
  out["done"] = *done;
  if (*done) {
    // Made only here, so the whole time limit goes to the plugin installs.
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kMergeLimit);
    std::vector<std::string> ids;
    addProjectPlugins(s, dir, ctx, ids);
    out["plugins"] = idsOrNull(ids);
  } else {
    out["conflicts"] = base::json::ToValue(wsgit::Conflicts(dir).marked);
  }
  writeJSON(w, out);
}

}  // namespace

void registerTemplateAPI(Registry& r) {
  // Drops the fourth argument of a route handler, which none of these use. The function pointer is
  // captured by value, so the stored handlers don't depend on anything local to this function.
  auto bind = [](void (*h)(const Server&, http::ResponseWriter&, http::Request&)) {
    return [h](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) { h(s, w, req); };
  };
  r.api[kApiTemplateGet] = bind(apiTemplateGet);
  r.api[kApiTemplateUpgrade] = bind(apiTemplateUpgrade);
  r.api[kApiTemplateSwitch] = bind(apiTemplateSwitch);
  r.api[kApiTemplateRestore] = bind(apiTemplateRestore);
  r.api[kApiTemplateRestoreUndo] = bind(apiTemplateRestoreUndo);
  r.api[kApiTemplateTakeIncoming] = bind(apiTemplateTakeIncoming);
}

}  // namespace pelmar::server::versions
