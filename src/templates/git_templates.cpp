// Git templates: the template record, the user's template sources, and the
// display texts of git templates.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/workspace.h"
#include "templates/internal.h"
#include "templates/templates.h"
#include "wsgit/template.h"

namespace pelmar::templates {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryUnread = 60s;  // a template never read is tried again after this
constexpr auto kRetryRead = 5min;   // one read once, after this
constexpr auto kMetaLimit = 15s;

// The source state: set at start and by the settings routes.
std::mutex srcMu;
std::string srcDataDir;               // guarded by srcMu; empty until setTemplateSources
std::vector<std::string> srcSources;  // guarded by srcMu

// The display texts of git templates, by key.
struct metaEntry {
  wsgit::TemplateMeta meta;
  std::chrono::system_clock::time_point attempt;
  bool read = false;  // a read has succeeded once
};
std::mutex metaMu;
std::map<std::string, metaEntry> metaCache;  // guarded by metaMu

std::string dropGitPrefix(std::string_view s) { return std::string(::pelmar::wsgit::WithoutGitPrefix(s)); }

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string withoutGitSuffix(std::string s) {
  if (base::HasSuffix(s, ".git")) s.resize(s.size() - 4);
  return s;
}

// A platform template's version folder was once named after its project
// alone, shared by every site of the project. The version it holds moves to
// the site's own folder when its marker names this site and that folder does
// not exist yet; a folder holding another site's version stays for that one.
void adoptOldFolder(const fs::path& old, const fs::path& folder, const std::string& site) {
  std::error_code ec;
  if (fs::exists(folder, ec) || !fs::is_directory(fs::symlink_status(old, ec))) return;
  auto marker = base::ReadFile(old / ".lumbra" / "state.json");
  if (!marker.ok()) return;
  auto v = base::json::Parse(*marker);
  if (!v.ok() || !v->is_object() || base::json::StringAt(v->as_object(), "site_id") != site) return;
  fs::rename(old, folder, ec);  // a failure (another caller moved it first) leaves the folder to be filled anew
}

}  // namespace

// --- the template record ----------------------------------------------------------------

std::string templateDef::Name() const { return i18n::T(name.first, name.second); }
std::string templateDef::Desc() const { return i18n::T(desc.first, desc.second); }
std::string templateDef::Site() const { return !Git.empty() ? Git : ProjectID + "/" + SiteID; }

std::string templateDef::PreviewURL() const {
  if (!Git.empty()) return "";
  std::string p = preview;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty()) return p + "/";
  return lumbra::PreviewURL(Host, SiteID) + "/";
}

std::string templateDef::sourceLabel() const {
  if (Git.empty()) {
    std::string h = lumbra::normHost(Host);
    for (std::string_view scheme : {"https://", "http://"})
      if (base::HasPrefix(h, scheme)) return h.substr(scheme.size());
    return h;
  }
  const std::string repo = wsgit::ParseGitSite(Git).first;
  if (size_t scheme = repo.find("://"); scheme != std::string::npos) {
    // A URL: its host (without user) and its path.
    const std::string rest = repo.substr(scheme + 3);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string host = authority.substr(authority.rfind('@') + 1);
    if (!host.empty()) return host + withoutGitSuffix(slash == std::string::npos ? "" : rest.substr(slash));
  }
  if (size_t at = repo.find('@'); at != std::string::npos && repo.find(':') != std::string::npos) {
    std::string rest = withoutGitSuffix(repo.substr(at + 1));
    if (size_t colon = rest.find(':'); colon != std::string::npos) rest[colon] = '/';
    return rest;
  }
  std::string plain = withoutGitSuffix(repo);
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  const size_t slash = plain.find_last_of('/');
  return slash == std::string::npos ? plain : plain.substr(slash + 1);
}

bj::value templateDef::view() const {
  bj::object o;
  o["key"] = Key;
  o["id"] = ProjectID;
  o["name"] = Name();
  o["description"] = Desc();
  o["preview_url"] = PreviewURL();
  o["source"] = sourceLabel();
  if (!Git.empty() && isUserSource(Key)) o["removable"] = true;
  return o;
}

wsgit::Template templateDef::wsgit(const std::string& dataDir) const {
  ::pelmar::wsgit::Template t;
  t.Site = Site();
  const fs::path folders = fs::path(dataDir) / "templates";
  if (!Git.empty()) {
    t.Cache = (folders / ("git-" + templateSHA1Prefix(Git))).string();
    // The user's own sources and the makers' catalog the settings name were
    // entered by the user; one a project's files name was not.
    t.Typed = isUserSource(Key) || ::pelmar::wsgit::ParseGitSite(Git).first == templatesCatalog().repo();
  } else {
    // A platform template's folder is "<project id>.<12 hex of its site
    // text>": each site of a project has its own, and the "." keeps it apart
    // from the git templates' folders and from the project-only name folders
    // had before. An id that breaks the project-id rule (a broken or hostile
    // platform answer: "/home/u", "../..") never becomes a part of the path:
    // the folder is emptied whenever another version fills it.
    const bool valid = lumbra::ValidProjectID(ProjectID);
    const fs::path folder = folders / ((valid ? ProjectID : std::string("project")) + "." + templateSHA1Prefix(t.Site));
    if (valid) adoptOldFolder(folders / ProjectID, folder, t.Site);
    t.Cache = folder.string();
  }
  t.API = ::pelmar::wsgit::kPelmarAPI;
  t.Host = Host;
  return t;
}

// --- sources -------------------------------------------------------------------------

void setTemplateSources(const std::string& dataDir, std::vector<std::string> sources) {
  std::lock_guard<std::mutex> lock(srcMu);
  srcDataDir = dataDir;
  srcSources = std::move(sources);
}

std::string normalizeSource(std::string_view source) {
  std::string s = dropGitPrefix(base::TrimSpace(source));
  const size_t hash = s.find('#');
  const std::string repo = base::TrimSpace(s.substr(0, hash));
  const std::string dir = hash == std::string::npos ? "" : trimSlashes(base::TrimSpace(s.substr(hash + 1)));
  if (dir.empty()) return repo;
  return repo + "#" + dir;
}

std::string sourceKey(std::string_view normalized) {
  const size_t hash = normalized.find('#');
  const std::string repo(normalized.substr(0, hash));
  const std::string dir = hash == std::string_view::npos ? "" : trimSlashes(normalized.substr(hash + 1));
  return "git:" + repo + (dir.empty() ? "" : "#" + dir);
}

bool isUserSource(const std::string& key) {
  std::lock_guard<std::mutex> lock(srcMu);
  return std::any_of(srcSources.begin(), srcSources.end(),
                     [&](const std::string& s) { return sourceKey(normalizeSource(s)) == key; });
}

void forgetTemplateMeta(const std::string& key) {
  std::lock_guard<std::mutex> lock(metaMu);
  metaCache.erase(key);
}

templateDef gitTemplate(const std::string& key) {
  std::string dataDir;
  {
    std::lock_guard<std::mutex> lock(srcMu);
    dataDir = srcDataDir;
  }
  templateDef def;
  def.Key = def.Git = key;
  std::optional<metaEntry> entry;
  {
    std::lock_guard<std::mutex> lock(metaMu);
    if (auto it = metaCache.find(key); it != metaCache.end()) entry = it->second;
  }
  const auto now = templatesClock().Now();
  const bool due = !dataDir.empty() &&
                   (!entry || now - entry->attempt > (entry->read ? std::chrono::system_clock::duration(kRetryRead)
                                                                  : std::chrono::system_clock::duration(kRetryUnread)));
  if (due) {
    // No lock is held while git runs; two readers of one key store in turn.
    wsgit::TemplateMeta meta;
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kMetaLimit);
    auto st = wsgit::GitMeta(ctx, def.wsgit(dataDir), &meta);
    ctx.Cancel();
    metaEntry next = entry.value_or(metaEntry{});
    if (!st.ok()) {
      base::Logf("读 git 模板 %s 失败：%v", key, st.error());
      if (!next.read) next.meta = meta;  // the defaults GitMeta leaves: the folder's name
    } else {
      next.meta = meta;
      next.read = true;
    }
    next.attempt = now;
    entry = next;
    std::lock_guard<std::mutex> lock(metaMu);
    metaCache[key] = next;
  }
  if (entry) {
    def.name = entry->meta.Name;
    def.desc = entry->meta.Desc;
  }
  return def;
}

std::vector<templateDef> gitTemplates() {
  std::string dataDir;
  std::vector<std::string> users;
  {
    std::lock_guard<std::mutex> lock(srcMu);
    dataDir = srcDataDir;
    users = srcSources;
  }
  std::vector<std::string> candidates = templatesCatalog().sources(dataDir);
  candidates.insert(candidates.end(), users.begin(), users.end());
  std::vector<std::string> keys;
  for (const std::string& c : candidates) {
    std::string s = base::TrimSpace(c);
    if (s.empty()) continue;
    const std::string key = sourceKey(dropGitPrefix(s));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  std::vector<templateDef> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(gitTemplate(k));
  return out;
}

}  // namespace pelmar::templates
