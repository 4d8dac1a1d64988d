#include "sitesync/workspace/state.h"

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

// A base copy goes through a temporary name, so its final name never holds
// part of a content. No fsync per copy (a first pull writes thousands): a copy
// left incomplete by a crash fails the hash check when read, and the next save
// writes it again.
base::Status writeCopy(const std::string& file, std::string_view body) {
  const std::string tmp = file + ".tmp-" + base::RandomHex(6);
  if (auto st = internal::writeFileInPlace(tmp, body); !st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::FromErrno(err, "rename " + tmp);
  }
  return base::Ok();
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
                                const Snapshot& snapshot) {
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  const Snapshot kept = FilterIgnoredSnapshot(rules, snapshot);
  PELMAR_ASSIGN(LoadedState current, LoadWorkspaceState(dir));

  WorkspaceState next;
  next.SiteID = siteID;
  next.APIHost = recordHost(current.state.APIHost, apiHost);
  next.UpdatedAt = base::RFC3339Nano(base::SystemClock().Now(), false);
  for (const auto& [path, e] : kept) next.Files[path] = StateEntry{e.Hash, e.Readonly};

  if (auto st = internal::mkdirAll(stateDir(dir)); !st.ok()) return base::Errorf("create state dir: %w", st.error());
  if (auto st = base::WriteFileAtomic(stateDir(dir) + "/state.json", EncodeWorkspaceState(next), 0644); !st.ok())
    return base::Errorf("write state: %w", st.error());
  PELMAR_TRY(writeBaseObjects(dir, kept));
  gcBaseObjects(dir, next.Files);
  return base::Ok();
}

base::Status writeBaseObjects(const std::string& dir, const Snapshot& snapshot) {
  bool haveDir = false;
  for (const auto& [path, e] : snapshot) {
    if (e.Hash.empty() || !hashName(e.Hash)) continue;
    const std::string file = baseDir(dir) + "/" + e.Hash;
    // An existing copy is kept; one cut short (a crash while it was written)
    // is written again.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) == e.Body.size()))
      continue;
    // A platform entry whose reported hash is not its body's gets no copy.
    if (QetagHash(e.Body) != e.Hash) continue;
    if (!haveDir) {
      if (auto st = internal::mkdirAll(baseDir(dir)); !st.ok()) return base::Errorf("create base dir: %w", st.error());
      haveDir = true;
    }
    if (auto st = writeCopy(file, e.Body); !st.ok())
      return base::Errorf("write base object %s: %w", e.Hash, st.error());
  }
  return base::Ok();
}

void gcBaseObjects(const std::string& dir, const StateFiles& files) {
  std::set<std::string> keep;
  for (const auto& [path, e] : files) keep.insert(e.Hash);
  auto entries = internal::listDir(baseDir(dir));
  if (!entries.ok()) return;  // nothing to list: nothing to remove
  for (const internal::DirEntry& e : *entries) {
    if (e.isDir || keep.count(e.name)) continue;
    std::error_code ec;
    std::filesystem::remove(baseDir(dir) + "/" + e.name, ec);  // a copy that stays is only wasted space
  }
}

std::optional<std::string> ReadBaseObject(const std::string& dir, const std::string& hash) {
  if (!hashName(hash)) return std::nullopt;
  auto text = base::ReadFile(baseDir(dir) + "/" + hash);
  if (!text.ok() || QetagHash(*text) != hash) return std::nullopt;
  return std::move(*text);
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
  PELMAR_TRY(WalkWorkspaceFiles(dir, [&](const std::string& local) -> base::Status {
    PELMAR_ASSIGN(std::string body, base::ReadFile(local));
    if (!base::ValidUTF8(body)) return base::Ok();  // only text files take part
    PELMAR_ASSIGN(std::string path, LocalPathToRemote(cleanPath(dir), local));
    std::string hash = QetagHash(body);
    out[path] = SnapshotEntry{"", path, std::move(hash), std::move(body), false};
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
