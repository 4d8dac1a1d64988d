// Package-internal: file-descriptor primitives that keep every disk access of
// the work folder beneath its root at the moment of use, not only when the path
// was checked, so a link swapped in between cannot lead outside.
//
// Functions return a descriptor or 0 on success and -errno on failure; -EXDEV
// means the path would have left the folder. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace pelmar::workfs::internal {

using Fd = base::Fd;

// Opens rel ("/"-separated, no ".." segments; empty means dirfd itself)
// beneath dirfd with open flags and mode. With openat2 (RESOLVE_BENEATH,
// RESOLVE_NO_MAGICLINKS) links that stay beneath are followed; without it every
// component is opened with O_NOFOLLOW and any link is refused, so rel must be
// a path already resolved through its links.
int OpenBeneath(int dirfd, std::string_view rel, int flags, unsigned mode = 0);

// Creates the folders of rel beneath dirfd (0755), existing ones being fine,
// and opens the last as an O_PATH folder descriptor. *made, when given,
// receives how many of rel's last segments this call created.
int MkdirAllBeneath(int dirfd, std::string_view rel, int* made = nullptr);

// Removes the last `count` segments of rel beneath dirfd, deepest first, each
// only while it is an empty folder: what MkdirAllBeneath made for a change
// that then failed. Errors are ignored (someone may have filled them since).
void RemoveMadeBeneath(int dirfd, std::string_view rel, int count);

// Renames without ever replacing what exists at the target (RENAME_NOREPLACE);
// -EEXIST when the target is taken. Where the file system lacks the flag it
// tests the target and renames, the best the platform offers.
int RenameNoReplace(int fromDir, const std::string& fromName, int toDir, const std::string& toName);

// Copies all bytes of the open file in into a new file name in dir (0644,
// never replacing one); a failure removes the partial file. -errno, or
// -EISDIR when in is a folder. *where receives "read" or "write" or "open" on failure.
int CopyInto(int in, int dir, const std::string& name, const char** where);

// Open flags that read a file without ever waiting on it (a FIFO would wait
// for a writer, a device for the device).
int ReadNoWaitFlags();

// Finishes an open made with ReadNoWaitFlags: fd is its result (a descriptor
// or -errno). Returns 0 for a regular file or a folder, with blocking reads
// restored and *st filled; -ENXIO for anything else (a FIFO, socket or
// device: opening a socket fails with it too); the open's -errno otherwise.
int CheckReadable(int fd, struct stat* st);

// Test knob: false makes OpenBeneath use the per-component walk, as on a
// kernel without openat2. Returns the previous setting.
bool SetUseOpenat2(bool use);

// Test knob: a non-zero time (nanoseconds since 1970) is given to every newly
// written file before it replaces the old one, as a file system with a coarse
// clock would. 0 turns it off.
void SetFixedWriteTimeForTest(int64_t unixNanos);

}  // namespace pelmar::workfs::internal
