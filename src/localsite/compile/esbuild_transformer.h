// The program's Transformer: esbuild, kept running in its service mode, one
// compile request per page file; the outputs come back in memory. Safe for
// concurrent use; compiles run in parallel in the one process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "localsite/compile/esbuild_service.h"
#include "localsite/compile/modules.h"

namespace pelmar::localsite::compile {

class EsbuildTransformer : public Transformer {
 public:
  // version: the bundler's own ("0.28.2"); asked of the binary when empty,
  // at the first compile or the first look at Version, so that making a
  // transformer starts nothing. limit: the longest a compile may take.
  explicit EsbuildTransformer(std::string version = "", std::chrono::seconds limit = std::chrono::seconds(60));
  ~EsbuildTransformer() override;
  std::string Version() const override;
  base::Result<Transformed> Transform(const std::string& root, const std::string& file,
                                      const std::string& source) override;
  // Compiler processes started so far.
  uint64_t spawns() const;
  // Compiles asked of the compiler so far.
  uint64_t compiles() const { return compiles_.load(); }

 private:
  // The compiler service, made with the version once it is known.
  EsbuildService& service() const;

  const std::chrono::seconds limit_;
  // An empty folder of this transformer's own: the compiles' working folder
  // and where their outputs are named (nothing is written there).
  std::string outDir_;
  mutable std::once_flag made_;
  mutable std::string version_;                      // set once, under made_
  mutable std::unique_ptr<EsbuildService> service_;  // set once, under made_
  std::atomic<uint64_t> compiles_{0};
};

}  // namespace pelmar::localsite::compile
