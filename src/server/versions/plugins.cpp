// The project's plugin list, the user's choices in user/pelmar.json, and the
// plugins API (list, install, upgrade, remove).
#include "server/versions/plugins.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "i18n/i18n.h"
#include "plugin/plugin.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "templates/templates.h"
#include "wsgit/git.h"
#include "wsgit/plugins.h"
#include "wsgit/restore.h"

namespace pelmar::server::versions {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using namespace std::chrono_literals;

// One deadline for the whole list answer: the rows share it, so a slow source leaves less time for
// those after it.
constexpr auto kListLimit = 30s;
constexpr auto kMergeLimit = 5min;
constexpr char kUserFile[] = "user/pelmar.json";

// The object of a folder's JSON file; none when it is missing or no object.
std::optional<bj::object> readObject(const fs::path& file) {
  // A missing, unreadable or malformed file all look the same here, which suits the lists: they go
  // on without it. recordPlugin must tell these apart before it writes, so it reads the file
  // itself.
  auto body = base::ReadFile(file);
  if (!body.ok()) return std::nullopt;
  auto v = base::json::Parse(*body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// The form used in answers and in user/pelmar.json; pluginSource puts the prefix back.
std::string withoutGit(std::string_view site) { return std::string(wsgit::WithoutGitPrefix(site)); }

// Inner slashes stay: "/a/b/" becomes "a/b", and "//" becomes "".
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, or the loop would never end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Changes the wording but keeps the kind, by which callers tell errors apart.
base::Error plainError(const base::Error& err, std::string text) {
  return base::Error(err.kind(), base::Text::Plain(std::move(text)));
}

// One row of the plugin list answer.
struct pluginView {
  std::string id, source, name, description;
  // 0 means that no installed version is known; versions are compared by these numbers, and the
  // labels are for display.
  int64_t base = 0;
  std::string baseLabel;
  int64_t latest = 0;
  std::string latestLabel;
  std::vector<wsgit::Version> updates;
  int64_t minAPI = 0;
  bool installed = false;
  std::string error;

  // Unknown values are left out rather than sent as 0 or ""; id, source, name and installed are
  // present in every row.
  bj::object json() const {
    bj::object o;
    o["id"] = id;
    o["source"] = source;
    o["name"] = name;
    if (!description.empty()) o["description"] = description;
    if (base != 0) o["base"] = base;
    if (!baseLabel.empty()) o["base_label"] = baseLabel;
    if (latest != 0) o["latest"] = latest;
    if (!latestLabel.empty()) o["latest_label"] = latestLabel;
    if (!updates.empty()) o["updates"] = base::json::ToValue(updates);
    if (minAPI != 0) o["requires"] = minAPI;
    o["installed"] = installed;
    if (!error.empty()) o["error"] = error;
    return o;
  }
};

// The version keys of a row from its source.
void pluginVersions(const base::Context& ctx, pluginView& row, const wsgit::Template& t) {
  // A failure here goes into the row's error, so one unreachable source does not spoil the rest of
  // the list.
  auto versions = wsgit::Versions(ctx, t);
  if (!versions.ok()) {
    row.error = pluginErr(versions.error());
    return;
  }
  if (versions->empty()) {
    row.error = i18n::T("插件还没有发过版本", "The plugin has no published versions yet");
    return;
  }
  // Relies on Versions listing the newest first.
  const wsgit::Version& newest = versions->front();
  row.latest = newest.no;
  row.latestLabel = wsgit::VersionLabel(t.Site, newest.no);
  // With base 3 and versions 5, 4, 3 the updates are 5 and 4. A plugin that is not installed has
  // base 0, so its versions above 0 all count.
  for (const wsgit::Version& v : *versions)
    if (v.no > row.base) row.updates.push_back(v);
  // An up-to-date plugin needs nothing from the newest version's metadata, which saves reading it.
  if (row.installed && row.updates.empty()) return;
  auto meta = wsgit::PluginVersionMeta(ctx, t, row.id, newest.no);
  if (!meta.ok()) return;  // a version without readable metadata only leaves requires out
  row.minAPI = meta->MinAPI;
  // An installed plugin keeps the name and description of the copy in the project, which may be
  // older than the newest version.
  if (row.installed) return;
  row.name = i18n::T(meta->Name.zh, meta->Name.en);
  row.description = i18n::T(meta->Description.zh, meta->Description.en);
}

bool runningChats(const Server& s) {
  const auto& agent = projectAgent(s);
  // A project without an agent has no chats that could be running.
  return agent != nullptr && !agent->RunningChats().empty();
}

bool isInstalled(const std::string& project, const std::string& id) {
  const std::vector<std::string> ids = plugin::IDs(project);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void apiPluginsGet(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const std::string project = projectWS(s).Dir;
  const std::string dataDir = configOf(s)->Dir;
  base::Context ctx = base::Context::WithTimeout(req.ctx, kListLimit);
  // Without git the installed plugins are still listed from the project's files, just without
  // looking for their updates.
  const bool gitOK = wsgit::Available().ok();
  const pluginList listed = projectPlugins(project);
  // Puts an id into one list only: the first to take it wins, in the order installed, missing,
  // available.
  std::set<std::string> seen;

  bj::array installed;
  for (const std::string& id : plugin::IDs(project)) {
    pluginView row;
    row.id = id;
    row.installed = true;
    plugin::Meta meta;
    (void)plugin::ReadMeta((fs::path(project) / "plugins" / id).string(), id, &meta);  // defaults on failure
    row.name = i18n::T(meta.Name.zh, meta.Name.en);
    row.description = i18n::T(meta.Description.zh, meta.Description.en);
    row.base = wsgit::PluginBase(project, id);
    // The source recorded for the installed copy comes first; the project's list is asked only
    // when there is none. With neither, the row stays without source and versions.
    std::string site = wsgit::PluginSource(project, id);
    if (site.empty())
      if (auto it = listed.find(id); it != listed.end()) site = pluginSource(dataDir, it->second).Site;
    if (!site.empty()) {
      row.source = withoutGit(site);
      if (row.base != 0) row.baseLabel = wsgit::VersionLabel(site, row.base);
      if (gitOK) pluginVersions(ctx, row, pluginSource(dataDir, site));
    }
    seen.insert(id);
    installed.push_back(row.json());
  }

  // The id stands in as the name until pluginVersions reads the real one, and remains when that
  // fails. Ids are marked as seen here, so callers need not do it.
  auto listedRow = [&](const std::string& id, const std::string& text) {
    pluginView row;
    row.id = id;
    row.source = text;
    row.name = id;
    pluginVersions(ctx, row, pluginSource(dataDir, text));
    seen.insert(id);
    return row.json();
  };
  bj::array missing;
  // What the project lists but does not have in its folder.
  for (const auto& [id, text] : listed)
    if (!seen.count(id)) missing.push_back(listedRow(id, text));
  bj::array available;
  // The template's plugins not seen so far are those the user turned off: projectPlugins has
  // dropped them from listed, and they are offered again here.
  for (const auto& [id, text] : templatePlugins(project))
    if (!seen.count(id)) available.push_back(listedRow(id, text));
  for (const std::string& src : templates::pluginsCatalog().sources(dataDir)) {
    const wsgit::Template t = pluginSource(dataDir, src);
    // Catalog entries carry no id of their own, so it is derived from the address; an entry that
    // yields none is skipped.
    auto id = wsgit::PluginID(t.Site);
    if (!id.ok() || seen.count(*id)) continue;
    pluginView row;
    row.id = *id;
    row.source = withoutGit(t.Site);
    row.name = *id;
    pluginVersions(ctx, row, t);
    seen.insert(*id);
    available.push_back(row.json());
  }

  // conflicts is an array during a merge, even when no file is marked, and null otherwise.
  const wsgit::MergeState merge = wsgit::Conflicts(project);
  bj::object out;
  out["api"] = wsgit::kPelmarAPI;
  out["installed"] = std::move(installed);
  out["missing"] = std::move(missing);
  out["available"] = std::move(available);
  out["merging"] = merge.merging;
  if (merge.merging)
    out["conflicts"] = base::json::ToValue(merge.marked);
  else
    out["conflicts"] = nullptr;
  writeJSON(w, out);
}

// Install and upgrade: the merge under a limit of its own, then the user's
// choice recorded and committed.
void runPluginMerge(const Server& s, http::ResponseWriter& w, const std::string& id, int64_t no,
                    const wsgit::Template& t) {
  // Asked before anything is touched, as a chat may be changing the files that the merge would
  // write.
  if (runningChats(s))
    return fail(w, 409,
                i18n::New("运营助手正在执行，等它做完再装插件",
                          "The assistant is working; wait until it finishes before installing plugins",
                          base::Kind::kPrecondition));
  const std::string project = projectWS(s).Dir;
  // Not tied to the request: a client that goes away must not stop a merge halfway. The limit
  // alone ends it.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kMergeLimit);
  auto result = wsgit::UpgradePlugin(ctx, project, id, no, t);
  ctx.Cancel();
  if (!result.ok()) return fail(w, 502, plainError(result.error(), pluginErr(result.error())));
  bj::object out;
  out["result"] = base::json::ToValue(*result);
  out["id"] = id;
  // Any other status leaves the user's choice unrecorded and reaches the client through result.
  if (result->status == "merged") {
    base::Status recorded = recordPlugin(project, id, withoutGit(t.Site));
    if (recorded.ok()) {
      auto committed = wsgit::Commit(project, "记下装了插件 " + id);
      if (!committed.ok()) recorded = committed.error();
    }
    // The plugin is already merged by now, so a failed record or commit is reported beside the
    // result instead of failing the request.
    if (!recorded.ok()) out["record_error"] = recorded.error().Message();
  }
  writeJSON(w, out);
}

void apiPluginInstall(const Server& s, http::ResponseWriter& w, http::Request& req) {
  struct body {
    std::string source;
  } in;
  const base::Error noSource =
      i18n::New("要给出插件来源（<仓库>#<子目录>）", "A plugin source (<repository>#<directory>) is required",
                base::Kind::kInvalid);
  // Taken apart by hand so that a missing source, a wrong type and a broken body all get the same
  // answer, which names what is needed.
  auto v = readJSONValue(req);
  if (!v.ok() || !v->is_object()) return fail(w, 400, noSource);
  if (const bj::value* src = base::json::FindFold(v->as_object(), "source"); src != nullptr && src->is_string())
    in.source = std::string(src->as_string());
  if (base::TrimSpace(in.source).empty()) return fail(w, 400, noSource);
  wsgit::Template t = pluginSource(configOf(s)->Dir, in.source);
  // Set after pluginSource, which judges only by the address and would leave it false for sources
  // outside the catalog.
  t.Typed = true;  // the user entered it
  auto id = wsgit::PluginID(t.Site);
  if (!id.ok()) return fail(w, 400, id.error());
  // Only new plugins come this way; a later version of an installed one goes through upgrade.
  if (isInstalled(projectWS(s).Dir, *id))
    return fail(w, 409, i18n::KindErrorf(base::Kind::kExist, "已经装了插件 %s", "Plugin %s is already installed", *id));
  // 0 because an install request names no version.
  runPluginMerge(s, w, *id, 0, t);
}

struct upgradeBody {
  std::string id;
  // Stays 0 when the request names no version, the same value an install passes on.
  int64_t to = 0;
};
constexpr auto JSONMembers(const upgradeBody*) {
  using namespace base::json;
  return Members(Member("id", &upgradeBody::id), Member("to", &upgradeBody::to));
}
struct removeBody {
  std::string id;
};
constexpr auto JSONMembers(const removeBody*) {
  using namespace base::json;
  return Members(Member("id", &removeBody::id));
}

void apiPluginUpgrade(const Server& s, http::ResponseWriter& w, http::Request& req) {
  upgradeBody in;
  if (auto st = readJSON(req, in); !st.ok()) return fail(w, 400, st.error());
  const std::string project = projectWS(s).Dir;
  // Looks in the same order as the list answer, so an upgrade uses the source that the row showed.
  std::string text = wsgit::PluginSource(project, in.id);
  if (text.empty()) {
    const pluginList listed = projectPlugins(project);
    if (auto it = listed.find(in.id); it != listed.end()) text = it->second;
  }
  if (text.empty())
    return fail(w, 400,
                i18n::KindErrorf(base::Kind::kInvalid, "不知道插件 %s 从哪来：先卸载，再按来源重新装",
                                 "Don't know where plugin %s came from: remove it, then install it again from its "
                                 "source",
                                 in.id));
  runPluginMerge(s, w, in.id, in.to, pluginSource(configOf(s)->Dir, text));
}

void apiPluginRemove(const Server& s, http::ResponseWriter& w, http::Request& req) {
  removeBody in;
  if (auto st = readJSON(req, in); !st.ok()) return fail(w, 400, st.error());
  if (runningChats(s))
    return fail(w, 409,
                i18n::New("运营助手正在执行，等它做完再卸载插件",
                          "The assistant is working; wait until it finishes before removing plugins",
                          base::Kind::kPrecondition));
  const std::string project = projectWS(s).Dir;
  if (!isInstalled(project, in.id))
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有装插件 %s", "Plugin %s isn't installed", in.id));
  // Removal comes first: if it fails, the user's choice stays as it was and still matches the
  // folder.
  if (auto st = wsgit::RemovePlugin(project, in.id); !st.ok()) return fail(w, 400, st.error());
  bj::object out;
  out["ok"] = true;
  // The empty source stands for removal: userValue turns it into null for a template's plugin and
  // into no member for another.
  base::Status recorded = recordPlugin(project, in.id, "");
  if (recorded.ok()) {
    auto committed = wsgit::Commit(project, "记下卸载了插件 " + in.id);
    if (!committed.ok()) recorded = committed.error();
  }
  // ok stays true here, since the plugin itself is gone; only the record of it is incomplete.
  if (!recorded.ok()) out["record_error"] = recorded.error().Message();
  writeJSON(w, out);
}

void handlePlugins(const Server& s, http::ResponseWriter& w, http::Request& req, const std::string& rest) {
  // The list answers with and without the trailing slash. Actions need POST, so a GET of install
  // ends in the 404 below.
  if ((rest.empty() || rest == "/") && req.method == "GET") return apiPluginsGet(s, w, req);
  if (req.method == "POST") {
    if (rest == "install") return apiPluginInstall(s, w, req);
    if (rest == "upgrade") return apiPluginUpgrade(s, w, req);
    if (rest == "remove") return apiPluginRemove(s, w, req);
  }
  fail(w, 404, errNoSuchEndpoint(""));
}

// The user's member value for id: the source, null for a template plugin
// turned off, or none (the member goes).
std::optional<std::string> userValue(const std::string& project, const std::string& id, const std::string& source) {
  // Only differences from the template are stored. If it lists a plugin from A, installing from A
  // stores nothing, installing from B stores "B", and removing stores null. A plugin the template
  // does not list is stored on install and simply dropped on removal.
  const pluginList tmpl = templatePlugins(project);
  const auto it = tmpl.find(id);
  const std::string own = it == tmpl.end() ? "" : it->second;
  // The result is raw JSON text, quotes included, ready to be placed in the file by marshal.
  if (!source.empty() && source != own) return base::json::Write(bj::value(source));
  if (source.empty() && !own.empty()) return std::string("null");
  return std::nullopt;
}

}  // namespace

// --- lists ---------------------------------------------------------------------------

pluginList templatePlugins(const std::string& dir) {
  pluginList out;
  // The order decides: an id found in pelmar.json is not overwritten by velmont.json, while ids
  // found in just one of them are merged.
  for (const char* name : {"pelmar.json", "velmont.json"}) {
    auto obj = readObject(fs::path(dir) / name);
    if (!obj) continue;
    const bj::object* plugins = base::json::ObjectAt(*obj, "plugins");
    if (plugins == nullptr) continue;
    for (const auto& [key, value] : *plugins) {
      const std::string id(key);
      if (!plugin::ValidID(id) || !value.is_string() || value.as_string().empty() || out.count(id)) continue;
      out[id] = std::string(value.as_string());
    }
  }
  return out;
}

std::map<std::string, int64_t> templatePluginMins(const std::string& dir) {
  std::map<std::string, int64_t> out;
  for (const char* name : {"pelmar.json", "velmont.json"}) {
    auto obj = readObject(fs::path(dir) / name);
    if (!obj) continue;
    const bj::object* mins = base::json::ObjectAt(*obj, "plugins_min");
    if (mins == nullptr) continue;
    for (const auto& [key, value] : *mins) {
      const std::string id(key);
      int64_t no = 0;
      if (!plugin::ValidID(id) || !value.is_string() || out.count(id)) continue;
      // An unreadable version is skipped without claiming the id, so a bad value in pelmar.json
      // still lets the one in velmont.json count.
      if (!wsgit::SemverNo(base::TrimSpace(std::string(value.as_string())), &no)) continue;
      out[id] = no;
    }
  }
  return out;
}

// A source means the user chose it, an empty optional means turned off, and an absent id leaves
// the template's word. An empty string counts as turned off like null; values of other types are
// ignored.
std::map<std::string, std::optional<std::string>> userPlugins(const std::string& project) {
  std::map<std::string, std::optional<std::string>> out;
  auto obj = readObject(fs::path(project) / kUserFile);
  if (!obj) return out;
  const bj::object* plugins = base::json::ObjectAt(*obj, "plugins");
  if (plugins == nullptr) return out;
  for (const auto& [key, value] : *plugins) {
    const std::string id(key);
    if (!plugin::ValidID(id)) continue;
    if (value.is_string() && !value.as_string().empty())
      out[id] = std::string(value.as_string());
    else if (value.is_null() || value.is_string())
      out[id] = std::nullopt;
  }
  return out;
}

pluginList projectPluginsWith(const std::string& project, pluginList list) {
  // The user's word wins: with a and b in list, a user file saying a is null and c is X leaves b
  // and c.
  for (const auto& [id, source] : userPlugins(project)) {
    if (source)
      list[id] = *source;
    else
      list.erase(id);
  }
  return list;
}

pluginList projectPlugins(const std::string& project) { return projectPluginsWith(project, templatePlugins(project)); }

// --- the user's file -----------------------------------------------------------------

base::Result<orderedObject> readOrdered(std::string_view text) {
  // Values are kept as raw text and in their order, so members this code knows nothing about come
  // through a rewrite unchanged.
  PELMAR_ASSIGN(auto members, base::json::RawMembers(text));
  orderedObject out;
  out.reserve(members.size());
  for (auto& [key, val] : members) out.push_back({std::move(key), std::move(val), false});
  return out;
}

// prefix is the indentation of the closing brace; members sit two spaces deeper. The opening brace
// gets none, because it follows a key or starts the file.
std::string marshal(const orderedObject& o, const std::string& prefix) {
  if (o.empty()) return "{}";
  std::string out = "{\n";
  for (size_t i = 0; i < o.size(); ++i) {
    std::string val = o[i].Val;
    // Only values set by this code are laid out anew; the user's own formatting is left alone.
    if (o[i].Fresh) {
      auto indented = base::json::Indent(val, prefix + "  ", "  ");
      if (indented.ok()) val = std::move(*indented);  // the raw text stays when it can't be re-indented
    }
    out += prefix + "  " + base::json::Write(bj::value(o[i].Key)) + ": " + val;
    if (i + 1 < o.size()) out += ",";
    out += "\n";
  }
  return out + prefix + "}";
}

base::Status recordPlugin(const std::string& project, const std::string& id, const std::string& source) {
  // Worked out first, because having no value to store decides below whether a file is needed at
  // all.
  const std::optional<std::string> value = userValue(project, id, source);
  const fs::path file = fs::path(project) / kUserFile;
  std::string text;
  if (auto body = base::ReadFile(file); body.ok()) {
    text = *body;
  } else if (!base::Is(body.error(), base::Kind::kNotExist)) {
    return body.error();
  }
  if (base::TrimSpace(text).empty()) {
    // Nothing to store and nothing stored: no file is created just to say so.
    if (!value) return base::Ok();
    text = "{}";
  }
  auto outer = readOrdered(text);
  // A malformed file is refused rather than rewritten, so the user's text is not lost; the same
  // holds for its plugins member below.
  if (!outer.ok()) return i18n::Errorf("%s 格式不对：%w", "%s is malformed: %w", std::string(kUserFile), outer.error());
  auto member = std::find_if(outer->begin(), outer->end(), [](const orderedField& f) { return f.Key == "plugins"; });
  orderedObject plugins;
  if (member != outer->end()) {
    auto inner = readOrdered(member->Val);
    if (!inner.ok())
      return i18n::Errorf("%s 的 plugins 格式不对：%w", "plugins in %s is malformed: %w", std::string(kUserFile),
                          inner.error());
    plugins = std::move(*inner);
  }
  auto entry = std::find_if(plugins.begin(), plugins.end(), [&](const orderedField& f) { return f.Key == id; });
  // An existing entry is replaced in place, which keeps the file's order; a new one goes to the
  // end.
  if (value) {
    if (entry != plugins.end())
      *entry = {id, *value, true};
    else
      plugins.push_back({id, *value, true});
  } else if (entry != plugins.end()) {
    plugins.erase(entry);
  }
  if (!plugins.empty()) {
    // Written with no prefix and marked fresh, so the outer marshal shifts the whole object to its
    // depth.
    orderedField set{"plugins", marshal(plugins, ""), true};
    if (member != outer->end())
      *member = std::move(set);
    else
      outer->push_back(std::move(set));
  } else if (member != outer->end()) {
    outer->erase(member);
  }
  // When the last member goes, the file goes too, instead of leaving "{}" behind.
  if (outer->empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::FromErrno(ec.value(), "remove " + file.string());
    return base::Ok();
  }
  // The user folder may not exist before the first choice is recorded.
  PELMAR_TRY(base::MkdirAll(file.parent_path(), 0755));
  return base::WriteFileAtomic(file, marshal(*outer, "") + "\n", 0644);
}

// --- sources -------------------------------------------------------------------------

wsgit::Template pluginSource(const std::string& dataDir, std::string_view text) {
  std::string site = base::TrimSpace(text);
  // An address that already has the prefix is taken as it is; only others are normalized.
  if (!wsgit::HasGitPrefix(site)) {
    const std::string norm = templates::normalizeSource(site);
    const size_t hash = norm.find('#');
    const std::string dir = hash == std::string::npos ? "" : trimSlashes(norm.substr(hash + 1));
    // A normalized "host/repo#/a/" gives "git:host/repo#a". Without a '#' the whole text is the
    // repository, and an empty directory leaves no '#' behind.
    site = "git:" + norm.substr(0, hash) + (dir.empty() ? "" : "#" + dir);
  }
  wsgit::Template t;
  t.Site = site;
  // Named by a hash of the finished address, so spellings that normalize to the same address share
  // one cache folder.
  t.Cache = (fs::path(dataDir) / "plugins" / templates::templateSHA1Prefix(site)).string();
  t.API = wsgit::kPelmarAPI;
  // The makers' plugins catalog is named by the settings; any other source
  // here comes from a project's files unless the install route says the
  // user entered it.
  t.Typed = wsgit::ParseGitSite(site).first == templates::pluginsCatalog().repo();
  return t;
}

std::string pluginErr(const base::Error& err) {
  // Both languages are replaced because the message may be in either; the one that is not there
  // changes nothing.
  return replaceAll(replaceAll(err.Message(), "模板仓库", "插件仓库"), "template repository", "plugin repository");
}

void registerPlugins(Registry& r) {
  // One handler takes the whole family of routes and tells them apart by the rest of the path.
  r.api[kHandlePlugins] = handlePlugins;
  registerPluginInstaller(r);
}

}  // namespace pelmar::server::versions
