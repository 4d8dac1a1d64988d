// setup/move/folders: the work folder's folders and files a move may take
// along, with their sizes, the data-table records that point at them and
// what ignore rules above them already leave out.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workdir.h"
#include "server/handler_names.h"
#include "server/move/internal.h"
#include "server/project/tables.h"
#include "workfs/disk.h"
#include "workfs/folders.h"
#include "workfs/fs.h"
#include "workfs/ignore.h"

namespace pelmar::server::move {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// One entry of the reply, with its path relative to the work folder. The two listings fill it
// differently: refs is set only when the whole work folder is listed, ignored only when one
// folder's children are.
struct moveCandidate {
  std::string path;
  bool dir = false;
  int64_t size = 0;
  int64_t files = 0;
  std::vector<std::string> refs;
  bool ignored = false;
};

// The ignored key is sent only when true, so a reader must take its absence as false. The other
// keys are present in each entry.
bj::value candidateJSON(const moveCandidate& c) {
  bj::array refs;
  for (const std::string& r : c.refs) refs.emplace_back(r);
  bj::object o{{"path", c.path}, {"dir", c.dir}, {"size", c.size}, {"files", c.files}, {"refs", std::move(refs)}};
  if (c.ignored) o["ignored"] = true;
  return o;
}

// Never returns an empty list: an empty path gives one empty part. ignoredUnder relies on this
// when it subtracts 1 from the size.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t slash = path.find('/', at);
    // For the last part slash is npos, and the huge length that results is cut by substr to the
    // end of the string.
    parts.push_back(path.substr(at, slash - at));
    if (slash == std::string::npos) return parts;
    at = slash + 1;
  }
}

// Joins the half-open range from..to, so equal bounds give an empty string.
std::string join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i == from ? "" : "/") + parts[i];
  return out;
}

// A candidate's size and file count from its status, or its folder's walk.
void measure(const fs::path& full, moveCandidate& c) {
  // Sizes start at zero and stay there for links, special files and a failed status call, so such
  // an entry is still listed, with nothing counted.
  if (c.dir) {
    std::tie(c.size, c.files) = dirSize(full.string());
    return;
  }
  // A link is not followed out of the work folder: it counts nothing.
  struct stat st {};
  if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    c.size = st.st_size;
    c.files = 1;
  }
}

}  // namespace

// Best effort: a folder that can't be opened gives zeros, and an error during the walk ends it
// with what was counted so far. The name of full itself isn't tested, only the names beneath it.
std::pair<int64_t, int64_t> dirSize(const std::string& full) {
  int64_t bytes = 0, files = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(full, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) {
      // Must be called before the loop's increment, which is the step that would enter the folder.
      if (name[0] == '.') it.disable_recursion_pending();
      continue;
    }
    // The regular-file test follows links, so the link test is needed as well to keep a linked
    // file's size out.
    if (name[0] == '.' || !it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const auto size = it->file_size(sec);
    if (sec) continue;
    bytes += static_cast<int64_t>(size);
    ++files;
  }
  return {bytes, files};
}

// Asks each folder above path, nearest first, with the path rewritten relative to that folder. For
// "a/b/c" it matches "c" against a/b's ignore file, then "b/c" against a's. One match decides, so
// a nearer file can't bring back what a higher one leaves out. A path of one part reads no ignore
// file and gives false.
bool ignoredUnder(const std::string& workDir, const std::string& path, bool isDir) {
  const std::vector<std::string> parts = split(path);
  for (size_t k = parts.size() - 1; k >= 1; --k) {
    auto text = base::ReadFile(fs::path(workDir) / join(parts, 0, k) / ".pelmarignore");
    // For a folder, an invented child "/x" is tested, so the question becomes whether something
    // inside the folder would be left out.
    if (text.ok() && workfs::ParseIgnore(*text).Match(join(parts, k, parts.size()) + (isDir ? "/x" : ""))) return true;
  }
  return false;
}

// A loose hint, matched anywhere in the name and in any case: "targetFolder" and "FILE_1" both
// pass. tableRefs uses it only for values that have no slash of their own.
bool pathKey(const std::string& field) {
  const std::string name = base::ToLower(field);
  for (const char* word : {"folder", "dir", "path", "file"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// Maps work-folder paths to the labels of records whose top-level string fields point there.
// Unreadable databases, tables and rows are passed over, so the result may be partial but never an
// error. The paths are guesses from text; the caller must check that they exist.
std::map<std::string, std::vector<std::string>> tableRefs(const Server& s, const std::string& id,
                                                          const std::map<std::string, std::string>& folderIDs) {
  std::map<std::string, std::vector<std::string>> refs;
  auto db = openLocalData(s, id);
  if (!db.ok()) return refs;
  auto tables = (*db)->Tables();
  if (!tables.ok()) return refs;
  for (const std::string& table : *tables) {
    auto rows = (*db)->Dump(table);
    if (!rows.ok()) continue;
    for (const records::Record& r : *rows) {
      auto body = base::json::Parse(r.body);
      if (!body.ok() || !body->is_object()) continue;
      const bj::object& o = body->as_object();
      std::string label;
      for (const char* key : {"title", "name"}) {
        const bj::value* v = o.if_contains(key);
        if (label.empty() && v && v->is_string() && !v->as_string().empty()) label = v->as_string();
      }
      // Without a usable title or name, the label is the table and the id, such as "orders o1".
      if (label.empty()) label = table + " " + r.id;
      // Kept per record, so two fields naming the same folder add one label, while two records
      // with equal titles add two.
      std::set<std::string> counted;
      for (const auto& field : o) {
        if (!field.value().is_string()) continue;
        const std::string value(field.value().as_string());
        if (value.empty() || value.size() > 300) continue;
        std::string path;
        if (base::HasPrefix(value, "folder:") || base::HasPrefix(value, "work:")) {
          const bool folderRef = base::HasPrefix(value, "folder:");
          // A "work:" value passes through unchanged here and loses its prefix on the next line,
          // which also handles "folder:work:".
          std::string rest = folderRef ? value.substr(7) : value;
          if (base::HasPrefix(rest, "work:")) rest = rest.substr(5);
          rest = rest.substr(0, rest.find('#'));
          const size_t slash = rest.find('/');
          auto known = slash == std::string::npos ? folderIDs.end() : folderIDs.find(rest.substr(0, slash));
          if (folderRef && known != folderIDs.end()) {
            // The id before the slash wins over the text after it, so the reference gives the path
            // now recorded for that id.
            path = known->second;
          } else {
            const size_t last = rest.rfind('/');
            // The reference names an entry, so its parent is taken: "work:docs/a.pdf#p2" becomes
            // "docs/a.pdf" and then "docs". An entry at the top gives ".", which apiMoveFolders
            // drops.
            path = last == std::string::npos ? "." : rest.substr(0, last);
          }
        } else if (auto known = folderIDs.find(value); known != folderIDs.end()) {
          path = known->second;
        } else {
          std::string_view v = value;
          while (!v.empty() && v.front() == '/') v.remove_prefix(1);
          while (!v.empty() && v.back() == '/') v.remove_suffix(1);
          // Outer slashes are gone by now, so "/docs/" is tested as "docs" and counts only in a
          // field whose name suggests a path. "docs/a" counts in any field.
          if (v.find('/') == std::string_view::npos && !pathKey(std::string(field.key()))) continue;
          path = std::string(v);
        }
        if (counted.insert(path).second) refs[path].push_back(label);
      }
    }
  }
  return refs;
}

// Answers in two ways. With a path parameter it lists that folder's direct children; without one
// it walks the whole work folder, opening only the folders that lead to a referenced one.
void apiMoveFolders(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const std::string id = r.Query().Get("project_id");
  const std::shared_ptr<config::Config>& cfg = configOf(s);
  auto meta = localProject(s, id);
  if (!meta.ok()) return fail(w, 404, meta.error());
  const std::string work = lumbra::WorkFilesDir(cfg->Dir, cfg->Server, meta->name, id);
  const std::string wanted = r.Query().Get("path");
  std::vector<moveCandidate> out;

  // Presence decides, not content: an empty path parameter is refused below instead of listing the
  // whole work folder.
  if (r.Query().Has("path")) {
    // The direct children of one folder, inside the work folder.
    auto clean = workfs::Clean(wanted);
    std::error_code ec;
    const fs::path top = fs::weakly_canonical(work, ec);
    // Both sides are resolved through links before they are compared, so a link leading out of the
    // work folder yields a relative path that starts with "..". A folder that doesn't exist still
    // passes and gives an empty list.
    const fs::path folder = fs::weakly_canonical(fs::path(work) / (clean.ok() ? *clean : ""), ec);
    const auto rel = folder.lexically_relative(top).generic_string();
    if (!clean.ok() || clean->empty() || work.empty() || rel.empty() || rel == "." || base::HasPrefix(rel, ".."))
      return fail(w, 400, i18n::New("路径不对", "Invalid path", base::Kind::kInvalid));
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      std::error_code sec;
      const fs::file_status st = e.symlink_status(sec);
      // The status is that of the entry itself, so links are left out here, while the walk of the
      // whole folder lists them with size zero.
      if (name[0] == '.' || !(fs::is_directory(st) || fs::is_regular_file(st))) continue;
      moveCandidate c;
      c.path = *clean + "/" + name;
      c.dir = fs::is_directory(st);
      measure(e.path(), c);
      c.ignored = ignoredUnder(work, c.path, c.dir);
      out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(), [](const moveCandidate& a, const moveCandidate& b) {
      return a.dir != b.dir ? a.dir : a.path < b.path;
    });
    bj::array list;
    for (const moveCandidate& c : out) list.push_back(candidateJSON(c));
    return writeJSON(w, bj::value{{"folders", std::move(list)}});
  }

  // The whole work folder, walked level by level down to its referenced folders.
  std::map<std::string, std::string> folderIDs;
  if (!work.empty()) {
    auto disk = workfs::NewDisk(work);
    // If the folders can't be read the map stays empty, and references by id are then treated as
    // plain paths.
    if (auto folders = workfs::Folders(r.ctx, *disk); folders.ok())
      for (const workfs::Folder& f : *folders) folderIDs[f.ID] = f.Path;
  }
  const auto refs = tableRefs(s, id, folderIDs);
  std::set<std::string> referenced;
  for (const auto& [path, labels] : refs) {
    std::error_code ec;
    // Keeps only guesses that are clean relative paths to real folders. The empty check must come
    // first, since path[0] is read right after it.
    if (!path.empty() && path[0] != '.' && path.find("..") == std::string::npos && workfs::IsClean(path) &&
        fs::is_directory(fs::symlink_status(fs::path(work) / path, ec)))
      referenced.insert(path);
  }
  // The set is sorted, so if anything lies under the path, the first entry not less than "path/"
  // does too. With "a-b" and "a/x" in the set, "a" looks up "a/", passes "a-b" and finds "a/x".
  auto below = [&](const std::string& path) {
    auto it = referenced.lower_bound(path + "/");
    return it != referenced.end() && base::HasPrefix(*it, path + "/");
  };
  std::deque<std::string> level{""};
  while (!work.empty() && !level.empty()) {
    const std::string parent = level.front();
    level.pop_front();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(fs::path(work) / parent, ec)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : entries) {
      const std::string name = e.path().filename().string();
      if (name[0] == '.') continue;
      const std::string path = parent.empty() ? name : parent + "/" + name;
      std::error_code sec;
      const bool dir = fs::is_directory(e.symlink_status(sec));
      // A folder that is opened isn't listed itself, so candidates never overlap. With only
      // "clients/acme" referenced, clients is opened and acme is listed beside its siblings. If
      // clients is referenced too, it is listed whole and the labels of acme don't appear.
      if (dir && !referenced.count(path) && below(path)) {
        level.push_back(path);
        continue;
      }
      moveCandidate c;
      c.path = path;
      c.dir = dir;
      measure(e.path(), c);
      // The lookup can't fail, because referenced holds only keys taken from refs.
      if (dir && referenced.count(path)) c.refs = refs.at(path);
      out.push_back(std::move(c));
    }
  }
  // Entries that records point at come first, and each group is sorted by path.
  std::stable_sort(out.begin(), out.end(), [](const moveCandidate& a, const moveCandidate& b) {
    return a.refs.empty() != b.refs.empty() ? !a.refs.empty() : a.path < b.path;
  });
  bj::array list;
  for (const moveCandidate& c : out) list.push_back(candidateJSON(c));
  writeJSON(w, bj::value{{"folders", std::move(list)}, {"dir", work}});
}

void registerMoveFolders(Registry& r) { r.api[kApiMoveFolders] = apiMoveFolders; }

}  // namespace pelmar::server::move
