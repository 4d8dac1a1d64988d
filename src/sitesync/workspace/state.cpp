#include "sitesync/workspace/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/clock.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "sitesync/workspace/files.h"
#include "sitesync/workspace/internal.h"
#include "sitesync/workspace/paths.h"

namespace pelmar::sitesync::workspace {

namespace {

std::string stateDir(const std::string& dir) { return cleanPath(dir) + "/" + kStateDir; }
std::string baseDir(const std::string& dir) { return stateDir(dir) + "/base"; }

// A content hash is URL-safe Base64; nothing else names a base copy, so a
// hash the platform reports can never make a path of its own.
bool hashName(std::string_view h) {
  if (h.empty() || h.size() > 64) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '=') return false;
  return true;
}

constexpr char kBaseRel[] = ".lumbra/base";
constexpr char kStateRel[] = ".lumbra/state.json";

// The base folder when it exists (-1 when it does not); a link there is
// refused, so a copy is never written, and the clean-up never removes files,
// outside the folder.
base::Result<int> openBase(internal::Below& below) {
  auto fd = below.Folder(kBaseRel, false);
  if (fd.ok()) return *fd;
  if (base::Is(fd.error(), base::Kind::kNotExist)) return -1;
  return fd.error();
}

base::Status writeBaseObjectsIn(internal::Below& below, const Snapshot& snapshot) {
  auto opened = openBase(below);
  if (!opened.ok()) return base::Errorf("create base dir: %w", opened.error());
  int dir = *opened;
  for (const auto& [path, e] : snapshot) {
    if (e.Hash.empty() || !hashName(e.Hash)) continue;
    // An existing copy is kept; one cut short (a crash while it was written)
    // is written again.
    struct stat st {};
    if (dir >= 0 && ::fstatat(dir, e.Hash.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) == e.Body.size()))
      continue;
    // A platform entry whose reported hash is not its body's gets no copy.
    if (QetagHash(e.Body) != e.Hash) continue;
    if (dir < 0) {
      auto made = below.Folder(kBaseRel, true);
      if (!made.ok()) return base::Errorf("create base dir: %w", made.error());
      dir = *made;
    }
    // Written under its own name at once: a copy left short by a crash has
    // the wrong size and is written again at the next save, and a reader
    // checks the content against the name, so a torn copy is never a base.
    if (auto w = below.Write(std::string(kBaseRel) + "/" + e.Hash, e.Body); !w.ok())
      return base::Errorf("write base object %s: %w", e.Hash, w.error());
  }
  return base::Ok();
}

void gcBaseObjectsIn(internal::Below& below, const StateFiles& files) {
  auto dir = openBase(below);
  if (!dir.ok() || *dir < 0) return;  // nothing to list: nothing to remove
  auto entries = internal::listDirAt(*dir, below.pathOf(kBaseRel));
  if (!entries.ok()) return;
  std::set<std::string_view> keep;
  for (const auto& [path, e] : files) keep.insert(e.Hash);
  for (const internal::DirEntry& e : *entries)
    if (!e.isDir && !keep.count(e.name)) ::unlinkat(*dir, e.name.c_str(), 0);  // a copy that stays is only wasted space
}

}  // namespace

base::Result<LoadedState> LoadWorkspaceState(const std::string& dir) {
  auto text = base::ReadFile(stateDir(dir) + "/state.json");
  if (!text.ok()) {
    if (base::Is(text.error(), base::Kind::kNotExist)) return LoadedState{};
    return base::Errorf("read state: %w", text.error());
  }
  LoadedState out;
  if (auto st = base::json::Decode(*text, out.state); !st.ok()) return base::Errorf("parse state: %w", st.error());
  out.exists = true;
  return out;
}

std::string EncodeWorkspaceState(const WorkspaceState& st) { return base::json::WriteFile(base::json::ToValue(st)); }

base::Status SaveWorkspaceState(const std::string& dir, const std::string& siteID, const std::string& apiHost,
                                Snapshot snapshot) {
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  std::erase_if(snapshot, [&](const auto& e) { return rules.Matches(e.first); });
  const Snapshot& kept = snapshot;
  PELMAR_ASSIGN(LoadedState current, LoadWorkspaceState(dir));

  WorkspaceState next;
  next.SiteID = siteID;
  next.APIHost = recordHost(current.state.APIHost, apiHost);
  next.UpdatedAt = base::RFC3339Nano(base::SystemClock().Now(), false);
  for (const auto& [path, e] : kept) next.Files[path] = StateEntry{e.Hash, e.Readonly};

  if (auto st = internal::mkdirAll(dir); !st.ok()) return base::Errorf("create state dir: %w", st.error());
  auto below = internal::Below::Open(dir);
  if (!below.ok()) return base::Errorf("create state dir: %w", below.error());
  if (auto st = below->Folder(kStateDir, true); !st.ok()) return base::Errorf("create state dir: %w", st.error());
  if (auto st = below->Replace(kStateRel, EncodeWorkspaceState(next), true); !st.ok())
    return base::Errorf("write state: %w", st.error());
  PELMAR_TRY(writeBaseObjectsIn(*below, kept));
  gcBaseObjectsIn(*below, next.Files);
  return base::Ok();
}

base::Status writeBaseObjects(const std::string& dir, const Snapshot& snapshot) {
  PELMAR_ASSIGN(internal::Below below, internal::Below::Open(dir));
  return writeBaseObjectsIn(below, snapshot);
}

void gcBaseObjects(const std::string& dir, const StateFiles& files) {
  if (auto below = internal::Below::Open(dir); below.ok()) gcBaseObjectsIn(*below, files);
}

base::Status internal::checkEngineFolders(Below& below) {
  PELMAR_TRY(below.Check(kBaseRel));
  return below.Check(std::string(kStateDir) + "/backup");
}

std::optional<std::string> ReadBaseObject(const std::string& dir, const std::string& hash) {
  if (!hashName(hash)) return std::nullopt;
  auto text = internal::readRegularFile(baseDir(dir) + "/" + hash, false);
  if (!text.ok() || !*text || QetagHash(**text) != hash) return std::nullopt;
  return std::move(**text);
}

Snapshot RemoteFileSnapshot(const std::vector<site::File>& files) {
  Snapshot out;
  for (const site::File& f : files) {
    if (f.IsDir) continue;
    SnapshotEntry e{f.ID, f.Path, base::TrimSpace(f.Hash), f.Body, f.Readonly};
    if (e.Hash.empty()) e.Hash = QetagHash(f.Body);
    out[f.Path] = std::move(e);
  }
  return out;
}

base::Result<Snapshot> RemoteFileSnapshotForWorkspace(const std::string& dir, const std::vector<site::File>& files) {
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  return FilterIgnoredSnapshot(rules, RemoteFileSnapshot(files));
}

base::Result<Snapshot> LocalFileSnapshot(const std::string& dir) {
  Snapshot out;
  PELMAR_TRY(
      internal::walkWorkspace(dir, [&](const std::string& local, const std::string& path, bool listed) -> base::Status {
        PELMAR_ASSIGN(std::optional<std::string> read, internal::readRegularFile(local, true, listed));
        // Only text files take part: no FIFO (which would never end) nor device.
        if (!read || !base::ValidUTF8(*read)) return base::Ok();
        std::string body = std::move(*read);
        std::string hash = QetagHash(body);
        out.insert_or_assign(out.end(), path, SnapshotEntry{"", path, std::move(hash), std::move(body), false});
        return base::Ok();
      }));
  return out;
}

Snapshot MergeStateSnapshot(const StateFiles& base, const Snapshot& local, const Snapshot& remote) {
  std::set<std::string> paths;
  for (const auto& [p, e] : base) paths.insert(p);
  for (const auto& [p, e] : local) paths.insert(p);
  for (const auto& [p, e] : remote) paths.insert(p);
  Snapshot out;
  for (const std::string& p : paths) {
    auto b = base.find(p);
    auto l = local.find(p);
    auto r = remote.find(p);
    const bool inBase = b != base.end(), hasL = l != local.end(), hasR = r != remote.end();
    auto keepBase = [&] { out[p] = SnapshotEntry{"", p, b->second.Hash, "", b->second.Readonly}; };
    if (hasL && inBase && l->second.Hash == b->second.Hash && (!hasR || r->second.Hash != b->second.Hash)) {
      keepBase();  // a remote change not brought in
    } else if (hasL && hasR && inBase && l->second.Hash != b->second.Hash && r->second.Hash != b->second.Hash &&
               l->second.Hash != r->second.Hash) {
      keepBase();  // changed on both sides and skipped
    } else if (hasL) {
      out[p] = hasR ? r->second : l->second;
    } else if (inBase && hasR && r->second.Hash == b->second.Hash) {
      keepBase();  // a local deletion not pushed
    }
  }
  return out;
}

}  // namespace pelmar::sitesync::workspace
