// The program's Transformer: one esbuild process per page compile, writing
// into a temporary folder of its own that is removed afterwards. Safe for
// concurrent use; every Transform is a separate process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "localsite/build/modules.h"

namespace pelmar::localsite::build {

class EsbuildTransformer : public Transformer {
 public:
  // version: the bundler's own ("0.28.2"); asked of the binary when empty.
  explicit EsbuildTransformer(std::string version = "", std::chrono::seconds limit = std::chrono::seconds(60));
  std::string Version() const override;
  base::Result<Transformed> Transform(const std::string& root, const std::string& file,
                                      const std::string& source) override;
  // Compiler processes started so far.
  uint64_t spawns() const { return spawns_.load(); }

 private:
  const std::string version_;
  const std::chrono::seconds limit_;
  std::atomic<uint64_t> spawns_{0};
};

}  // namespace pelmar::localsite::build
