// ReplaceFileUnsynced: WriteFileAtomic (base/file.h) without waiting for the
// data to reach the disk before the rename. Readers still see the old
// contents or the new, and so does a crash of the program; only a crash of
// the whole system may leave an empty file. For small files that are written
// again at every start and may be lost, where a start must not wait for a
// busy disk.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace pelmar::base {

Status ReplaceFileUnsynced(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

}  // namespace pelmar::base
