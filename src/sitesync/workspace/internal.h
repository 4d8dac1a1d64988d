// Helpers shared by the files of the workspace package; not for other packages.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pelmar::sitesync::workspace::internal {

struct DirEntry {
  std::string name;
  bool isDir = false;   // a folder itself, not a link to one
  bool isFile = false;  // a regular file itself, not a link to one
};

// The entries of a folder in byte order of their names.
base::Result<std::vector<DirEntry>> listDir(const std::string& dir);
// The same for an open folder (the descriptor stays the caller's); path
// names it in messages.
base::Result<std::vector<DirEntry>> listDirAt(int dir, const std::string& path);

// The content of the regular file at path (a final link followed unless
// followLink is false); nullopt for anything else there (a FIFO, a socket, a
// device, a folder), which is opened without waiting and never read. listed:
// a listing of its folder just found a regular file there (not a link), which
// spares looking at it again.
base::Result<std::optional<std::string>> readRegularFile(const std::string& path, bool followLink = true,
                                                         bool listed = false);

// Creates a folder and its parents with mode 0755.
base::Status mkdirAll(const std::string& dir);

// Whether path exists (without following a final link); false on any error.
bool lexists(const std::string& path);

// The folder part of a "/"-separated relative path ("" for a name at the
// top).
std::string parentOf(const std::string& path);

// The path below the folder that a site path names ("a/b.txt" for
// "/a/b.txt"), with the refusals of RemotePathToLocal.
base::Result<std::string> siteRel(std::string_view sitePath);

// The refusal of a write that would go through a link.
base::Error linkRefused(const std::string& path);

// Writes below one folder (a site folder, or a backup folder) without ever
// following a link below it: every folder on the way is opened from its
// parent's descriptor with O_NOFOLLOW, and files with O_NOFOLLOW too, so a
// link already in the project (docs -> ~) is refused instead of written
// through, whatever it points at. Links in the path of the folder itself are
// the caller's and are followed.
//
// Paths are "/"-separated, relative to the folder and clean ("" is the folder
// itself). Folders once opened are kept for later calls. Owns descriptors:
// move-only; one operation's thread.
class Below {
 public:
  // The existing folder at dir.
  static base::Result<Below> Open(const std::string& dir);

  // Fails with linkRefused when an existing entry on the way to rel, or rel
  // itself, is a link; missing parts are fine. Creates nothing.
  base::Status Check(std::string_view rel) const;
  // The descriptor of folder rel (valid while this lives), made with mode
  // 0755 where missing when create is set.
  base::Result<int> Folder(std::string_view rel, bool create);
  // Writes file rel in place (created or truncated, mode exactly 0644); its
  // folder must exist. A link at rel is refused, or with replaceLink removed
  // first (the link itself, never what it points at).
  base::Status Write(std::string_view rel, std::string_view data, bool replaceLink = false);
  // Replaces file rel through a temporary name in its folder (mode 0644,
  // synced first when sync is set); a link at rel is replaced, not followed.
  base::Status Replace(std::string_view rel, std::string_view data, bool sync);
  // Removes file rel (a link there is removed itself); one already gone is
  // fine.
  base::Status Remove(std::string_view rel);

  // The folder's path, and that of rel below it, for messages.
  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view rel) const;

 private:
  Below(base::Fd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  // The folder and name of rel, the folder opened.
  base::Result<std::pair<int, std::string>> split(std::string_view rel);

  base::Fd root_;
  std::string path_;
  std::map<std::string, base::Fd, std::less<>> folders_;
};

// Fails with linkRefused when .lumbra, its base folder or its backup folder
// is a link: the engine's own writes stay inside the folder too.
base::Status checkEngineFolders(Below& below);

// Calls fn for every file of dir that takes part in syncing, as
// WalkWorkspaceFiles does, with its local path, its site path and whether the
// listing found a regular file (else a link, or something stranger).
using WalkFileFn = std::function<base::Status(const std::string& local, const std::string& sitePath, bool listed)>;
base::Status walkWorkspace(const std::string& dir, const WalkFileFn& fn);

}  // namespace pelmar::sitesync::workspace::internal
