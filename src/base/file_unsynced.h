// ReplaceFileUnsynced: WriteFileAtomic (base/file.h) without waiting for the
// data to reach the disk before the rename. Readers still see the old
// contents or the new, and so does a crash of the program; only a crash of
// the whole system may leave an empty file. For small files that are written
// again at every start and may be lost, where a start must not wait for a
// busy disk.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace pelmar::base {

Status ReplaceFileUnsynced(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// WriteFilesAtomic (base/file.h) with the wait for the disk left to the
// caller: each file is written in full and its writing to the disk begun
// before it is renamed into place, in order, and SyncFiles later waits for
// the files and their folders. Readers, and a crash of the program, see each
// file whole or not at all. For files that must be there at once but need
// not hold up a start for a busy disk. A failure before the renames leaves
// none of the files in place; *failed (when given) is the index of the file
// that failed.
Status WriteFilesUnsynced(const std::vector<FileContent>& files, unsigned mode = 0644, size_t* failed = nullptr);
// Waits until each file and each folder holding one are on the disk; the
// first error (every one is tried).
Status SyncFiles(const std::vector<std::filesystem::path>& paths);

}  // namespace pelmar::base
