// File access lent to the built-in engine for a project whose work folder is
// in an object store: paths under the local work-files folder (root) are read
// and written through the work folder, with the version tag of a read
// checked on the write. Safe from any thread; holds no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/native/config.h"

namespace pelmar::workfs {
class FS;
}

namespace pelmar::assistant {

class workOps {
 public:
  workOps(std::string root, std::function<std::shared_ptr<workfs::FS>()> fs);

  // The path relative to root with "/" separators ("" for the root itself);
  // nullopt when the path is not below root.
  std::optional<std::string> relative(const std::string& path) const;
  bool Owns(const std::string& path) const { return relative(path).has_value(); }
  // The bytes (at most 50 MiB) and their ETag.
  base::Result<std::pair<std::string, std::string>> Read(const base::Context& ctx, const std::string& path) const;
  // Writes when the stored ETag still equals version (no check when empty).
  base::Status Write(const base::Context& ctx, const std::string& path, const std::string& data,
                     const std::string& version) const;
  // The same operations as the built-in engine takes them.
  hoxel::native::Files Files() const;

 private:
  // The relative path and the work folder of a path below root.
  base::Result<std::pair<std::string, std::shared_ptr<workfs::FS>>> target(const std::string& path) const;

  std::string root_;
  std::function<std::shared_ptr<workfs::FS>()> fs_;
};

}  // namespace pelmar::assistant
