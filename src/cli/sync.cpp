#include "cli/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/scope.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/work.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "platform/console.h"

namespace pelmar::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A manifest of a very large folder is still read whole, up to this much.
constexpr size_t kManifestLimit = 256u << 20;
// File names and paths the local file system can hold.
constexpr size_t kMaxElement = 255;
constexpr size_t kMaxPath = 4096;

std::string stateFile(const std::string& folder) { return (fs::path(folder) / ".pelmar" / "sync.json").string(); }

int64_t nanosOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

base::Result<localFile> statLocal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::FromErrno(errno, "stat " + path);
  return localFile{static_cast<int64_t>(st.st_size), nanosOf(st)};
}

// One entry of a folder being listed, with what the listing needs of it.
struct dirEntry {
  std::string name;
  struct stat st {};
  int err = 0;  // errno of the stat, 0 when st holds it
  bool linkedDir = false;
};

// The entries of one folder in lexical order, each examined (links followed),
// except names beginning with "." other than keepDot.
base::Result<std::vector<dirEntry>> entriesOf(const std::string& dir, std::string_view keepDot) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::FromErrno(errno, "open " + dir);
  auto closer = base::Defer([d] { ::closedir(d); });
  std::vector<dirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return base::FromErrno(errno, "read " + dir);
      break;
    }
    std::string_view n = e->d_name;
    if (n.empty() || (n[0] == '.' && n != keepDot)) continue;
    out.push_back(dirEntry{std::string(n)});
  }
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  const int fd = ::dirfd(d);
  for (dirEntry& e : out) {
    if (::fstatat(fd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.err = errno;
      continue;
    }
    if (!S_ISLNK(e.st.st_mode)) continue;
    if (::fstatat(fd, e.name.c_str(), &e.st, 0) != 0) {
      e.err = errno;
      continue;
    }
    // A linked folder is not entered: it may lead out of the folder or around in a circle.
    e.linkedDir = S_ISDIR(e.st.st_mode);
  }
  return out;
}

// A file the rules keep on this computer, as the copy report lists it.
struct keptFile {
  std::string path;
  int64_t size = 0;
  int64_t mtimeMs = 0;
};

// One listing of the local copy: the files that take part in the sync and
// those the rules keep here.
struct localListing {
  std::map<std::string, localFile> files;
  std::vector<keptFile> kept;
};

// Lists the folder at rel under top into out. Dot entries are left out (but
// for the top's .pelmarignore, which syncs), linked folders are not entered.
// An entry that takes part in the sync and cannot be read fails the listing,
// so a sync never takes it for deleted; inside a folder the rules keep here
// only kept files are gathered and unreadable entries are left out.
base::Status listInto(const std::string& top, const std::string& rel, const workfs::Ignore& rules, bool keptDir,
                      localListing& out) {
  const std::string dir = rel.empty() ? top : top + "/" + rel;
  auto entries = entriesOf(dir, rel.empty() && !keptDir ? ".pelmarignore" : "");
  if (!entries.ok()) return keptDir ? base::Ok() : entries.error();
  for (const dirEntry& e : *entries) {
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.err != 0) {
      if (keptDir || rules.Match(r)) continue;
      return base::FromErrno(e.err, "stat " + dir + "/" + e.name);
    }
    if (e.linkedDir) continue;
    if (S_ISDIR(e.st.st_mode)) {
      PELMAR_TRY(listInto(top, r, rules, keptDir || rules.Match(r + "/x"), out));
      continue;
    }
    if (!S_ISREG(e.st.st_mode)) continue;
    if (r == ".pelmarignore") {
      out.files[r] = localFile{static_cast<int64_t>(e.st.st_size), nanosOf(e.st)};
    } else if (rules.Match(r)) {
      out.kept.push_back(keptFile{r, static_cast<int64_t>(e.st.st_size),
                                  static_cast<int64_t>(e.st.st_mtim.tv_sec) * 1000 + e.st.st_mtim.tv_nsec / 1000000});
    } else if (!keptDir) {
      out.files[r] = localFile{static_cast<int64_t>(e.st.st_size), nanosOf(e.st)};
    }
  }
  return base::Ok();
}

base::Result<localListing> listLocal(const std::string& folder, const workfs::Ignore& rules) {
  localListing out;
  PELMAR_TRY(listInto(folder, "", rules, false, out));
  return out;
}

// Merges the names of more (a map by name) into the sorted names, each new
// one with whether keptHere says the rules keep it here.
template <typename Map, typename Kept>
void mergeNames(std::vector<std::pair<std::string, bool>>& names, const Map& more, const Kept& keptHere) {
  std::vector<std::pair<std::string, bool>> out;
  out.reserve(names.size() + more.size());
  auto a = names.begin();
  for (const auto& [n, _] : more) {
    while (a != names.end() && a->first < n) out.push_back(std::move(*a++));
    if (a != names.end() && a->first == n) {
      out.push_back(std::move(*a++));
      continue;
    }
    out.emplace_back(n, keptHere(n));
  }
  for (; a != names.end(); ++a) out.push_back(std::move(*a));
  names = std::move(out);
}

bool sameFolder(const workfs::Folder& a, const workfs::Folder& b) {
  return a.ID == b.ID && a.Path == b.Path && a.Name == b.Name && a.CreatedBy == b.CreatedBy &&
         a.CreatedAt == b.CreatedAt;
}

std::string workPathOf(const syncState& s, const std::string& name) {
  std::string p = s.Folder.Path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? name : p + "/" + name;
}

// Whether writing name under folder stays inside it (no linked folder on the
// way leads elsewhere).
bool contained(const std::string& folder, const std::string& name) {
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(fs::absolute(fs::path(folder) / name, ec).parent_path(), ec);
  if (ec) return false;
  auto rel = parent.lexically_relative(top);
  const std::string text = rel.generic_string();
  return !rel.empty() && text != ".." && !base::HasPrefix(text, "../");
}

base::Error unsafeName(const std::string& name) {
  std::string shown = name.size() > 120 ? name.substr(0, 120) + "…" : name;
  return i18n::KindErrorf(base::Kind::kInvalid, "服务器给的文件名不能用，什么都没改：%q",
                          "The server listed a file name that can't be used, so nothing was changed: %q", shown);
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  auto closer = base::Defer([fa, fb] {
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
  });
  if (!fa || !fb) return false;
  char ba[65536], bb[65536];
  for (;;) {
    size_t na = std::fread(ba, 1, sizeof ba, fa), nb = std::fread(bb, 1, sizeof bb, fb);
    if (na != nb || std::memcmp(ba, bb, na) != 0) return false;
    if (na == 0) return !std::ferror(fa) && !std::ferror(fb);
  }
}

std::string machineName() {
  std::string h = platform::HostName();
  if (base::HasSuffix(h, ".local")) h.resize(h.size() - 6);
  return h;
}

// Tells the server which files the rules keep on this computer.
void reportCopy(const Target& t, const std::vector<keptFile>& kept, const workfs::Folder& f) {
  bj::array files;
  for (const keptFile& k : kept) files.push_back(bj::object{{"path", k.path}, {"size", k.size}, {"mtime", k.mtimeMs}});
  // Its answer and error are of no use to the sync.
  (void)t.call("POST", "folders/" + http::PathEscape(f.ID) + "/copy",
               bj::value(bj::object{{"machine", machineName()}, {"files", std::move(files)}}));
}

}  // namespace

// --- State ---------------------------------------------------------------------

base::Status syncState::save(const std::string& folder) const {
  PELMAR_TRY(base::MkdirAll(fs::path(folder) / ".pelmar", 0755));
  base::json::WriteOptions w;
  w.indent = 2;
  return base::WriteFileAtomic(stateFile(folder), base::json::Write(base::json::ToValue(*this), w) + "\n", 0644);
}

base::Result<syncState> loadSync(const std::string& folder) {
  PELMAR_ASSIGN(std::string text, base::ReadFile(stateFile(folder)));
  // The parsed text is read into s and dropped at once: its memory goes in one piece.
  PELMAR_ASSIGN(bj::value v, base::json::Parse(text, bj::make_shared_resource<bj::monotonic_resource>()));
  syncState s;
  PELMAR_TRY(base::json::Bind(v, s));
  s.ReadFrom = stateFile(folder);
  return s;
}

std::optional<pulledFolder> findSynced(const std::string& folder) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (auto s = loadSync(dir.string()); s.ok()) return pulledFolder{dir.string(), std::move(*s)};
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

syncState newSyncState(const Target& t, const workfs::Folder& folder) {
  syncState s;
  s.Server = t.Server;
  s.Project = t.remote() ? t.Project : CurrentProject();
  s.Folder = folder;
  return s;
}

// --- Manifest ------------------------------------------------------------------

bool safeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPath || name.front() == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  size_t at = 0;
  for (;;) {
    size_t slash = name.find('/', at);
    std::string_view el(name.data() + at, (slash == std::string::npos ? name.size() : slash) - at);
    if (el.empty() || el == "." || el == ".." || el.size() > kMaxElement) return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

base::Result<manifest> folderManifest(const Target& t, const std::string& idOrPath) {
  const std::string route = workfs::ValidFolderID(idOrPath) ? "folders/" + http::PathEscape(idOrPath)
                                                            : "folders/by-path?path=" + http::QueryEscape(idOrPath);
  PELMAR_ASSIGN(httpc::Opened answer, t.Do("GET", route));
  std::string text;
  if (answer.body) {
    PELMAR_ASSIGN(text, base::ReadAllFrom(*answer.body, kManifestLimit));
  }
  PELMAR_ASSIGN(bj::value v, base::json::Parse(text, bj::make_shared_resource<bj::monotonic_resource>()));
  manifest m;
  const bj::object* o = v.if_object();
  if (!o) return base::Invalid("folder manifest: not an object");
  if (const bj::value* f = o->if_contains("folder")) PELMAR_TRY(base::json::Bind(*f, m.folder));
  if (const bj::value* files = o->if_contains("files"); files && files->is_array())
    for (const bj::value& e : files->as_array()) {
      const bj::object* eo = e.if_object();
      if (!eo) continue;
      remoteFile r;
      r.Path = base::json::StringAt(*eo, "path");
      if (!safeName(r.Path)) return unsafeName(r.Path);
      if (const bj::value* s = eo->if_contains("size"); s && s->is_int64()) r.Size = s->as_int64();
      r.ETag = base::json::StringAt(*eo, "etag");
      std::string key = r.Path;
      m.files.emplace(std::move(key), std::move(r));
    }
  return m;
}

// --- Local copy ----------------------------------------------------------------

workfs::Ignore ignoreOf(const std::string& folder) {
  auto text = base::ReadFile(fs::path(folder) / ".pelmarignore");
  return workfs::ParseIgnore(text.ok() ? *text : "");
}

base::Result<std::map<std::string, localFile>> scanLocal(const std::string& folder, const workfs::Ignore& rules) {
  PELMAR_ASSIGN(localListing l, listLocal(folder, rules));
  return std::move(l.files);
}

std::string conflictName(const std::string& name, const std::string& label,
                         const std::function<bool(const std::string&)>& taken) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = name.substr(dir.size());
  const size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (stem.empty()) {
    stem = base;
    ext.clear();
  }
  for (int k = 1;; ++k) {
    const std::string mark = k == 1 ? label : label + " " + std::to_string(k);
    std::string candidate = dir + stem + " (" + mark + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

base::Status mergeIgnore(const Target& t, const std::string& workPath, const std::string& localPath) {
  std::string tmpl = (fs::temp_directory_path() / "pelmarignore-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::FromErrno(errno, "mkstemp");
  ::close(fd);
  auto removeTemp = base::Defer([&tmpl] { ::unlink(tmpl.c_str()); });
  PELMAR_TRY(workDownload(t, workPath, tmpl));
  PELMAR_ASSIGN(std::string server, base::ReadFile(tmpl));
  std::string local = base::ReadFile(localPath).value_or("");
  while (!local.empty() && (local.back() == '\n' || local.back() == '\r')) local.pop_back();
  std::set<std::string> seen;
  for (const std::string& line : base::Split(local, "\n")) seen.insert(std::string(base::TrimSpace(line)));
  for (const std::string& line : base::Split(server, "\n")) {
    std::string l(base::TrimSpace(line));
    if (l.empty() || seen.count(l)) continue;
    local += "\n" + l;
    seen.insert(l);
  }
  return base::WriteFileAtomic(localPath, local + "\n", 0644);
}

void syncReport::print() const {
  std::string out;
  for (const auto& n : down) out += "  ↓ " + n + "\n";
  for (const auto& n : up) out += "  ↑ " + n + "\n";
  for (const auto& n : removed) out += "  × " + n + "\n";
  for (const auto& n : conflicts) out += "  ! " + n + "\n";
  if (out.empty()) out = i18n::T("  · 已经一样了\n", "  · Already in sync\n");
  PrintErr(out);
}

// --- One sync ------------------------------------------------------------------

base::Status syncFolder(const Target& t, const std::string& folder, syncState& state, bool push, syncReport& report) {
  // The manifest is on its way while the local copy is listed: neither needs
  // the other until they are compared. Its request runs on a copy of the
  // target, which carries the local context filled in here.
  (void)t.loadLocal();  // without a configuration each request looks again
  std::future<base::Result<manifest>> fetched =
      std::async(std::launch::async, [t, id = state.Folder.ID] { return folderManifest(t, id); });
  const workfs::Ignore rules = ignoreOf(folder);
  // One listing serves the comparison and the copy report: the sync never
  // touches the files the rules keep here.
  base::Result<localListing> listed = listLocal(folder, rules);
  PELMAR_ASSIGN(manifest m, fetched.get());
  PELMAR_ASSIGN(localListing listing, std::move(listed));
  const workfs::Folder folderBefore = state.Folder;
  state.Folder = m.folder;
  std::string label = i18n::T("本机", "local");
  if (t.remote())
    if (auto me = t.me(); me.ok() && !me->user.name.empty()) label = me->user.name;
  auto& scan = listing.files;

  // Every name in order, with whether the rules keep it here (the listing
  // let only unmatched files through, the top's .pelmarignore aside).
  std::vector<std::pair<std::string, bool>> names;
  auto matched = [&rules](const std::string& n) { return rules.Match(n); };
  mergeNames(names, scan, [&rules](const std::string& n) { return n == ".pelmarignore" && rules.Match(n); });
  mergeNames(names, m.files, matched);
  mergeNames(names, state.Files, matched);

  auto localOf = [&folder](const std::string& n) { return folder + "/" + n; };
  auto taken = [&](const std::string& c) { return scan.count(c) > 0 || m.files.count(c) > 0; };
  // Moves the local file aside under a free conflict name.
  auto moveAside = [&](const std::string& n) -> base::Result<std::string> {
    std::string copy = conflictName(n, label, taken);
    if (::rename(localOf(n).c_str(), localOf(copy).c_str()) != 0) return base::FromErrno(errno, "rename " + localOf(n));
    scan.erase(n);
    PELMAR_ASSIGN(localFile lf, statLocal(localOf(copy)));
    scan[copy] = lf;
    return copy;
  };
  auto download = [&](const std::string& n) -> base::Status {
    if (!contained(folder, n)) return unsafeName(n);
    PELMAR_ASSIGN(std::string etag, workDownload(t, workPathOf(state, n), localOf(n)));
    PELMAR_ASSIGN(localFile lf, statLocal(localOf(n)));
    state.Files[n] = syncedFile{etag, lf.Size, lf.MTime};
    scan[n] = lf;
    report.down.push_back(n);
    return base::Ok();
  };
  const std::string keptMsg = i18n::T(" 两边都改了：服务器上的留在原名，你的改名成 ",
                                      " changed on both sides: the server's copy keeps the name, yours is now ");

  // Each record changes only once its transfer went through, so when the
  // sync ends early what it did is kept and the rest stays to do: the next
  // sync neither sends it again nor takes it for a change on both sides. A
  // state that cannot be written leaves the old one, and the sync's own
  // error is the one shown.
  const std::map<std::string, syncedFile> before = state.Files;
  bool finished = false;
  auto keepDone = base::Defer([&] {
    if (!finished && state.Files != before) (void)state.save(folder);
  });

  // Pull phase.
  for (const auto& [n, kept] : names) {
    if (kept) continue;
    auto mf = m.files.find(n);
    auto rec = state.Files.find(n);
    auto lf = scan.find(n);
    const bool inManifest = mf != m.files.end();
    const bool recorded = rec != state.Files.end();
    const bool here =
        lf != scan.end() && (!recorded || rec->second.Size != lf->second.Size || rec->second.MTime != lf->second.MTime);
    const bool there = inManifest && (!recorded || rec->second.ETag != mf->second.ETag);
    if (inManifest && !recorded && lf != scan.end() && lf->second.Size == mf->second.Size) {
      // Same size on first sight: the server's copy is fetched beside the
      // local one and compared, so a different file is never taken as in sync.
      if (!contained(folder, n)) return unsafeName(n);
      const std::string part = localOf(n) + ".pelmar-part";
      PELMAR_ASSIGN(std::string etag, workDownload(t, workPathOf(state, n), part));
      auto dropPart = base::Defer([&part] { ::unlink(part.c_str()); });
      if (sameBytes(part, localOf(n))) {
        state.Files[n] = syncedFile{etag, lf->second.Size, lf->second.MTime};
        continue;
      }
      PELMAR_ASSIGN(std::string copy, moveAside(n));
      if (::rename(part.c_str(), localOf(n).c_str()) != 0) return base::FromErrno(errno, "rename " + part);
      PELMAR_ASSIGN(localFile got, statLocal(localOf(n)));
      state.Files[n] = syncedFile{etag, got.Size, got.MTime};
      scan[n] = got;
      report.down.push_back(n);
      report.conflicts.push_back(n + keptMsg + copy);
      continue;
    }
    if (n == ".pelmarignore" && there && here) {
      PELMAR_TRY(mergeIgnore(t, workPathOf(state, n), localOf(n)));
      PELMAR_ASSIGN(localFile got, statLocal(localOf(n)));
      scan[n] = got;
      state.Files[n] = syncedFile{mf->second.ETag, -1, 0};
      continue;
    }
    if (there) {
      if (here) {
        PELMAR_ASSIGN(std::string copy, moveAside(n));
        report.conflicts.push_back(n + keptMsg + copy);
      }
      PELMAR_TRY(download(n));
      continue;
    }
    if (!inManifest && recorded) {
      if (lf != scan.end() && !here) {
        // A file that cannot be removed stays; it is no longer recorded.
        (void)::unlink(localOf(n).c_str());
        scan.erase(n);
        report.removed.push_back(n);
      }
      state.Files.erase(rec);
    }
  }

  if (push) {
    for (const auto& [n, kept] : names) {
      if (kept || scan.count(n)) continue;
      auto rec = state.Files.find(n);
      if (rec == state.Files.end()) continue;
      httpc::Request req;
      req.method = "DELETE";
      req.url = t.api("work/file?path=" + http::QueryEscape(workPathOf(state, n)));
      req.header.Set("X-Pelmar", "1");
      req.header.Set("If-Match", "\"" + rec->second.ETag + "\"");
      t.decorate(req.header);
      auto r = Client().Open(base::Context::Background(), req);
      // Not delivered or refused: the record stays and the next push tries again.
      if (!r.ok()) continue;
      if (r->response.status == 200 || r->response.status == 404) {
        report.removed.push_back(n);
        state.Files.erase(rec);
      }
    }
    // The conflict copies made aside in the pull phase.
    mergeNames(names, scan, matched);
    auto statETag = [&t](const std::string& path) {
      auto v = t.call("GET", "work/stat?path=" + http::QueryEscape(path));
      if (!v.ok() || !v->is_object()) return std::string();
      return base::json::StringAt(v->as_object(), "etag");
    };
    for (const auto& [n, kept] : names) {
      if (kept) continue;
      auto lf = scan.find(n);
      if (lf == scan.end()) continue;
      auto rec = state.Files.find(n);
      const bool recorded = rec != state.Files.end();
      if (recorded && rec->second.Size == lf->second.Size && rec->second.MTime == lf->second.MTime) continue;
      const std::string wp = workPathOf(state, n);
      auto e = workUpload(t, localOf(n), wp, recorded ? rec->second.ETag : "", !recorded);
      if (e.ok()) {
        std::string etag = e->ETag.empty() ? statETag(wp) : e->ETag;
        // The size and time as listed: a change made while the file was on
        // its way is not taken for sent, and goes up with the next push.
        state.Files[n] = syncedFile{etag, lf->second.Size, lf->second.MTime};
        report.up.push_back(n);
        continue;
      }
      if (!IsConflict(e.error())) return e.error();
      PELMAR_ASSIGN(std::string copy, moveAside(n));
      const std::string copyPath = workPathOf(state, copy);
      PELMAR_TRY(workUpload(t, localOf(copy), copyPath, "", true));
      const localFile cl = scan[copy];
      state.Files[copy] = syncedFile{statETag(copyPath), cl.Size, cl.MTime};
      state.Files.erase(n);
      PELMAR_TRY(download(n));
      report.up.push_back(copy);
      report.conflicts.push_back(
          n +
          i18n::T(" 两边都改了：服务器上的留在原名，你的推成了 ",
                  " changed on both sides: the server's copy keeps the name, yours was pushed as ") +
          copy);
    }
  }

  finished = true;
  reportCopy(t, listing.kept, state.Folder);
  // Nothing changed: the state file it was read from already says so.
  if (state.ReadFrom == stateFile(folder) && state.Files == before && sameFolder(state.Folder, folderBefore))
    return base::Ok();
  return state.save(folder);
}

}  // namespace pelmar::cli
