/*
 * Registers artifact folders, finds them again by id or path, moves them and lists their files.
 * The record inside a folder is the truth; the index at the root only shortens the way from an id
 * to a path. Lookups by id follow the index, compare the record they reach with the id, and
 * otherwise list the whole tree and rewrite the index. Creation writes the record first and the
 * index second, so a break between the two leaves a folder that FolderByID can still find by
 * scanning.
 */
#include "workfs/folders.h"

#include <algorithm>
#include <functional>
#include <map>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"

namespace pelmar::workfs {

namespace bj = boost::json;
using base::Kind;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kIndexFile = ".pelmar/folders.json";
constexpr int64_t kJSONMax = 4194304;
constexpr int kIndexTries = 5;
// Creation starts over when another writer's record appeared meanwhile; a
// record that blocks the write but cannot be used would meet us every time.
constexpr int kCreateTries = 4;

using IDMap = std::map<std::string, std::string>;  // id → work path, sorted

std::string join(std::string_view folder, std::string_view rel) {
  if (folder.empty()) return std::string(rel);
  return std::string(folder) + "/" + std::string(rel);
}

std::string recordPath(std::string_view folder) { return join(folder, ".pelmar/folder.json"); }

std::string lastSegment(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The stored path is replaced by the place of the record, since a folder moved by other means
// keeps its old text. The id is not checked here; callers that depend on it compare or validate
// it.
Result<Folder> folderAt(const base::Context& ctx, FS& fs, const std::string& path) {
  bj::value v;
  PELMAR_TRY(readJSONFile(ctx, fs, recordPath(path), v));
  Folder f;
  PELMAR_TRY(FromJSON(v, f));
  f.Path = path;
  return f;
}

// The index; a missing file is an empty one with an empty ETag.
Result<IDMap> readIndex(const base::Context& ctx, FS& fs, std::string* etag) {
  bj::value v;
  Status st = readJSONFile(ctx, fs, kIndexFile, v, etag);
  if (!st.ok()) {
    if (base::Is(st.error(), ErrNotExist())) {
      if (etag) etag->clear();
      return IDMap{};
    }
    return st.error();
  }
  IDMap m;
  // A null document, like a missing or null folders member below, is an empty index, but its ETag
  // is already set and marks the file as present.
  if (v.is_null()) return m;
  if (!v.is_object()) return base::KindErrorf(Kind::kInvalid, "json: %s is not an object", kIndexFile);
  const bj::value* folders = base::json::FindFold(v.get_object(), "folders");
  if (!folders || folders->is_null()) return m;
  if (!folders->is_object())
    return base::KindErrorf(Kind::kInvalid, "json: folders of %s is not an object", kIndexFile);
  // One path that isn't text fails the whole index: lookups then scan, and updateIndex stops
  // before writing.
  for (const auto& kv : folders->get_object()) {
    if (!kv.value().is_string())
      return base::KindErrorf(Kind::kInvalid, "json: folders of %s holds a non-text path", kIndexFile);
    m[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return m;
}

// The change runs on a freshly read map in each round, up to five times, so it must work from the
// map it is handed. A malformed index ends the update with an error and keeps its text.
Status updateIndex(const base::Context& ctx, FS& fs, const std::function<void(IDMap&)>& change) {
  for (int i = 0; i < kIndexTries; ++i) {
    std::string etag;
    PELMAR_ASSIGN(IDMap m, readIndex(ctx, fs, &etag));
    change(m);
    bj::object folders;
    for (const auto& [id, p] : m) folders[id] = p;
    bj::object doc;
    doc["folders"] = std::move(folders);
    base::json::WriteOptions w;
    w.indent = 2;
    // With an ETag the write succeeds only on the version just read; with none, only if the file
    // is still absent. Losing to another writer gives ErrPrecondition and a new round.
    Result<Entry> wr = WriteBytes(ctx, fs, kIndexFile, base::json::Write(doc, w), Cond{etag, etag.empty()});
    if (wr.ok()) return {};
    if (!base::Is(wr.error(), ErrPrecondition())) return wr.error();
  }
  return i18n::KindErrorf(Kind::kPrecondition, "产物文件夹的索引一直在被别人改，稍后再试",
                          "The artifact folder index keeps changing; try again later");
}

Result<std::vector<Folder>> scanFolders(const base::Context& ctx, FS& fs) {
  PELMAR_ASSIGN(std::vector<Entry> all, fs.List(ctx, "", 0));
  std::vector<Folder> found;
  for (const Entry& e : all) {
    if (!e.Dir) continue;
    if (ctx.Done()) return ctx.Err().error();
    Result<Folder> f = folderAt(ctx, fs, e.Path);
    if (f.ok() && ValidFolderID(f->ID)) found.push_back(std::move(*f));
  }
  // Clearing first drops ids whose folders are gone. Folders sharing an id all stay in found, but
  // the last one listed takes the index entry.
  Status st = updateIndex(ctx, fs, [&](IDMap& m) {
    m.clear();
    for (const Folder& f : found) m[f.ID] = f.Path;
  });
  (void)st;  // the index is only a cache; the next lookup scans again
  return found;
}

// Six random bytes make 12 hex digits, which with the f are the 13 characters ValidFolderID asks
// for.
std::string newFolderID() { return "f" + base::RandomHex(6); }

}  // namespace

bj::value ToJSON(const Folder& f) { return base::json::ToValue(f); }

Status FromJSON(const bj::value& v, Folder& f) { return base::json::Bind(v, f); }

bool ValidFolderID(std::string_view id) {
  if (id.size() != 13 || id[0] != 'f') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status readJSONFile(const base::Context& ctx, FS& fs, std::string_view path, bj::value& out, std::string* etag) {
  Entry e;
  Result<std::string> data = ReadAll(ctx, fs, path, kJSONMax, &e);
  if (etag) *etag = e.ETag;
  if (!data.ok()) return data.error();
  PELMAR_ASSIGN(out, base::json::Parse(*data));
  return {};
}

Result<Folder> CreateFolderID(const base::Context& ctx, FS& fs, std::string_view path, std::string_view name,
                              std::string_view createdBy, std::string_view id) {
  std::string chosenName(name);
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    PELMAR_ASSIGN(std::string p, Clean(path));
    // Clean turns "." into an empty path, so the emptiness test must come before [0].
    if (p.empty() || lastSegment(p)[0] == '.')
      return i18n::KindErrorf(Kind::kInvalid, "产物文件夹要是工作目录里的一个目录：%s",
                              "An artifact folder must be a folder inside the work folder: %s", path);

    // Already registered: that record, whatever was asked for.
    Result<Folder> existing = folderAt(ctx, fs, p);
    if (existing.ok() && ValidFolderID(existing->ID)) {
      const Folder f = *existing;
      Status st = updateIndex(ctx, fs, [&](IDMap& m) { m[f.ID] = p; });
      (void)st;  // the index is a cache; lookups verify and rebuild it
      return f;
    }

    // A path that doesn't exist passes here; writing the record below brings the folder into
    // being.
    Result<Entry> st = fs.Stat(ctx, p);
    if (st.ok() && !st->Dir)
      return i18n::KindErrorf(Kind::kInvalid, "%s 是文件，不是目录", "%s is a file, not a folder", path);

    Folder f;
    f.ID = newFolderID();
    // The requested id is taken only when the lookup ends in ErrNoFolder. If it finds a folder or
    // fails in another way, the random id stays. Asking for a free id therefore costs a scan of
    // the whole tree.
    if (ValidFolderID(id)) {
      Result<Folder> taken = FolderByID(ctx, fs, id);
      if (!taken.ok() && base::Is(taken.error(), ErrNoFolder())) f.ID = std::string(id);
    }
    f.Name = base::TrimSpace(chosenName);
    if (f.Name.empty()) f.Name = base::TrimSpace(lastSegment(p));
    f.CreatedAt = base::RFC3339(std::chrono::system_clock::now(), true);
    f.CreatedBy = std::string(createdBy);
    f.Path = p;

    base::json::WriteOptions w;
    w.indent = 2;
    // Create-only: of several writers racing for one folder a single one succeeds, and the others
    // go round again to read its record.
    Result<Entry> wr = WriteBytes(ctx, fs, recordPath(p), base::json::Write(ToJSON(f), w), Cond{"", true});
    if (wr.ok()) {
      // A failure here is reported although the record is already written; a second call finds
      // that record and returns it.
      PELMAR_TRY(updateIndex(ctx, fs, [&](IDMap& m) { m[f.ID] = p; }));
      return f;
    }
    if (!base::Is(wr.error(), ErrPrecondition())) return wr.error();
    // Another writer registered the folder meanwhile: its record wins.
    chosenName = f.Name;
  }
  return ErrPrecondition();
}

Result<Folder> CreateFolder(const base::Context& ctx, FS& fs, std::string_view path, std::string_view name,
                            std::string_view createdBy) {
  return CreateFolderID(ctx, fs, path, name, createdBy, "");
}

Result<Folder> FolderByID(const base::Context& ctx, FS& fs, std::string_view id) {
  if (!ValidFolderID(id)) return ErrNoFolder();
  Result<IDMap> index = readIndex(ctx, fs, nullptr);
  if (index.ok()) {
    auto it = index->find(std::string(id));
    if (it != index->end()) {
      Result<Folder> f = folderAt(ctx, fs, it->second);
      if (f.ok() && f->ID == id) return f;
    }
  }
  PELMAR_ASSIGN(std::vector<Folder> all, scanFolders(ctx, fs));
  for (Folder& f : all)
    if (f.ID == id) return std::move(f);
  return ErrNoFolder();
}

Result<Folder> FolderByPath(const base::Context& ctx, FS& fs, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  Result<Folder> f = folderAt(ctx, fs, p);
  if (!f.ok() && base::Is(f.error(), ErrNotExist())) return ErrNoFolder();
  return f;
}

Result<std::vector<Folder>> Folders(const base::Context& ctx, FS& fs) {
  // An index that exists is trusted, also when it is empty (a work folder
  // without artifact folders): only a missing, unreadable or stale one costs
  // a scan of the whole tree.
  std::string etag;
  Result<IDMap> index = readIndex(ctx, fs, &etag);
  // An existing index has an ETag even when its map is empty, so the ETag and not the map tells
  // whether there is one.
  bool missing = !index.ok() || etag.empty();
  IDMap m = index.ok() ? *index : IDMap{};
  std::vector<Folder> out;
  bool stale = false;
  for (const auto& [id, p] : m) {
    Result<Folder> f = folderAt(ctx, fs, p);
    if (!f.ok() || f->ID != id) {
      stale = true;
      break;  // the scan below replaces everything collected
    }
    out.push_back(std::move(*f));
  }
  if (stale || missing) {
    PELMAR_ASSIGN(out, scanFolders(ctx, fs));
  }
  std::sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.Path < b.Path; });
  return out;
}

Result<Folder> MoveFolder(const base::Context& ctx, FS& fs, std::string_view id, std::string_view to) {
  PELMAR_ASSIGN(Folder f, FolderByID(ctx, fs, id));
  PELMAR_ASSIGN(std::string dst, Clean(to));
  // The folder moves before the index. If the index update fails, the error is returned with the
  // folder already at dst, and a later lookup by id finds the old entry stale and scans.
  PELMAR_TRY(fs.Move(ctx, f.Path, dst));
  f.Path = dst;
  PELMAR_TRY(updateIndex(ctx, fs, [&](IDMap& m) { m[f.ID] = dst; }));
  return f;
}

Result<std::vector<Entry>> Manifest(const base::Context& ctx, FS& fs, const Folder& folder) {
  PELMAR_ASSIGN(std::vector<Entry> all, fs.List(ctx, folder.Path, 0));
  std::vector<Entry> out;
  for (Entry& e : all)
    if (!e.Dir) out.push_back(std::move(e));
  // The ignore file is optional, so a failed Stat is no error. Its path is set relative to the
  // folder, like those of the other entries.
  Result<Entry> ig = fs.Stat(ctx, join(folder.Path, ".pelmarignore"));
  if (ig.ok() && !ig->Dir) {
    ig->Path = ".pelmarignore";
    out.push_back(std::move(*ig));
  }
  return out;
}

}  // namespace pelmar::workfs
