// File helpers shared by every package that keeps state files.
//
// WriteFileAtomic writes to a temporary file beside the target (created with
// the final mode from the start, so a private file is never readable by others
// even briefly), syncs it and renames it into place: a reader or a crash sees
// the old contents or the new, never a torn file. Thread-safe for distinct
// temporary names; concurrent writers of one target end with one whole version.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::base {

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);
// WriteFileAtomic for several files: every temporary file is written before
// any is synced, so the disk commits them together (one wait instead of one
// per file), then each is renamed into place in order. A failure before the
// renames leaves none of the files in place; *failed (when given) is then
// the index of the file that failed.
struct FileContent {
  std::filesystem::path path;
  std::string data;
};
Status WriteFilesAtomic(const std::vector<FileContent>& files, unsigned mode = 0644, size_t* failed = nullptr);
Result<std::string> ReadFile(const std::filesystem::path& path);
// Creates the folder and its parents with mode (existing folders keep theirs).
Status MkdirAll(const std::filesystem::path& dir, unsigned mode = 0755);

// Random bytes from the system's source, raw or as lower-case hexadecimal.
std::string RandomBytes(size_t n);
std::string RandomHex(size_t bytes);

}  // namespace pelmar::base
