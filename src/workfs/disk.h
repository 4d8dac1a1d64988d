// Disk: a work folder kept as an ordinary folder on the local disk.
//
// The work folder of a desktop installation, the local half of the linked
// backend, the scratch layer of trial runs, and the folder local functions and
// project moves use directly. Every path is confined to the root, also through
// links: a path is checked against the resolved root, and the access itself is
// made beneath the root's descriptor, so a link swapped in after the check
// cannot lead outside. Writes go to a temporary ".pelmar-write-*" file and
// replace the target in one rename, once the file is synced. Write reads its
// reader on the calling thread only; a large body is written to the file by
// a second thread meanwhile. Names that are not valid UTF-8, or hold a
// control character (which no path may hold), are listed with each stray
// byte, control character and "%" as "%XX" ("a\xff.txt" as "a%FF.txt");
// that form names the file in every call, unless a file of that very name
// exists. Anything but regular files and folders (FIFOs, sockets, devices) is
// listed but refused by Open, OpenFD and Copy, which never wait on it.
//
// Concurrency: safe for concurrent use. All Disk values on the same root share
// one lock (`mu`), held from a condition test of Write or Remove until the
// change it guards is done; the other operations take no lock. Set TrashDir
// before the value is shared.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "workfs/fs.h"

namespace pelmar::workfs {

// The name prefix of the temporary files of writes in progress.
inline constexpr std::string_view kWritePrefix = ".pelmar-write-";

class Disk : public FS, public AllFilesLister {
 public:
  // root: the work folder; made absolute and created with its parents on
  // first use.
  explicit Disk(std::string root);
  ~Disk() override;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // Where Trash puts things; unset, or an empty answer, means ".trash" at the root.
  std::function<std::string()> TrashDir;

  const std::string& Root() const { return root_; }

  // The disk path of a work path: refused when it (through links, or its
  // nearest existing ancestor for a path that does not exist yet) lies outside
  // the root; with mustExist, ErrNotExist when nothing is there.
  base::Result<std::string> Path(std::string_view rel, bool mustExist);

  std::string Kind() const override { return "disk"; }
  std::string Where() const override { return root_; }
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) override;
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path) override;
  // Opens the file for reading, confined as Open is, and hands over the
  // descriptor: for callers that need random access, such as serving byte
  // ranges. ErrNotExist when nothing is there; a folder is refused. When st
  // is given, it receives the status of the file as opened.
  base::Result<base::Fd> OpenFD(std::string_view path, struct stat* st = nullptr);
  // OpenFD for a file that is read again and again (the work-files
  // address): a small file opened before is handed out open again, with its
  // status now in *st, as long as nothing could have changed what the path
  // names since (see open_files.h): a file rewritten, replaced, moved,
  // removed or given other permissions, a link put on the way, a folder on
  // the way (the root included) replaced, is opened anew at the very next
  // call. The same answers and errors as OpenFD otherwise. The descriptor is
  // shared with other callers: read it with pread and fstat only.
  base::Result<std::shared_ptr<const base::Fd>> OpenShared(std::string_view path, struct stat* st);
  // OpenShared for a path that is already Clean's answer (a caller that
  // cleaned it to check it), which is not cleaned again.
  base::Result<std::shared_ptr<const base::Fd>> OpenSharedCleaned(const std::string& clean, struct stat* st);
  base::Result<Entry> Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size,
                            const Cond& cond) override;
  base::Status Remove(const base::Context& ctx, std::string_view path, const Cond& cond) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status Trash(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> Local(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> PresignGet(const base::Context& ctx, std::string_view path,
                                       std::chrono::seconds ttl) override;
  base::Result<Presigned> PresignPut(const base::Context& ctx, std::string_view path, std::chrono::seconds ttl,
                                     const Cond& cond) override;

  // Every regular file below folder, paths relative to it: dot folders are
  // entered except ".trash"; node_modules and ".DS_Store" files are left out.
  base::Result<std::vector<Entry>> AllFiles(const base::Context& ctx, std::string_view folder) override;

  // Deletes the temporary files of writes that never finished (a process
  // killed during an upload) anywhere below the root: ".pelmar-write-*"
  // files not changed for minAge that no writer holds (a write in progress
  // keeps its file locked). Returns how many went; a root that does not
  // exist has none, and is not made.
  base::Result<int> SweepWriteLeftovers(const base::Context& ctx, std::chrono::seconds minAge);

  struct Loc;  // a checked path (disk.cpp)

 private:
  base::Result<Loc> resolve(std::string_view rel, bool mustExist);
  // A read of an existing item the kernel can confine by itself: the cleaned
  // path opened beneath the root with flags in one call. Empty (and nothing
  // opened) whenever that does not plainly succeed; resolve then decides and
  // reports as always.
  base::Fd openDirect(const std::string& clean, int flags);
  // The root opened for openDirect, kept open and checked against the root's
  // path at most once a second; -1 when the root cannot be opened now.
  int keptRoot();
  // Makes the next keptRoot check the root's path again.
  void recheckRoot();
  // The folder opened for a walk; an empty descriptor when nothing is there
  // to list (no such folder, or a file).
  base::Result<base::Fd> openTree(std::string_view folder);

  std::string root_;
  std::shared_ptr<std::mutex> mu_;  // shared by every Disk on this root
  struct rootHandle;
  std::unique_ptr<rootHandle> kept_;
  const uint64_t serial_;  // tells this Disk from every other of the process
};

std::shared_ptr<Disk> NewDisk(std::string root);

// The ETag of a file on disk: modification time in nanoseconds since 1970 UTC
// and size, both lower-case hexadecimal, joined by "-".
std::string diskETag(Time mtime, int64_t size);
// The same of a file's status (as OpenShared gives it).
std::string diskETagOf(const struct stat& st);

}  // namespace pelmar::workfs
