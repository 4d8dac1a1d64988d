// The pieces of the function runtime, for its own files and tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localfn/esbuild/esbuild.h"
#include "localfn/localfn.h"

namespace pelmar::localfn::run {

// One function file on disk.
struct fnFile {
  std::string Name;  // "geo" or "social/x"
  std::string Path;  // the full path
  std::string Rel;   // "local/geo.ts" or "plugins/social/local/x.ts"
};

// The file of a file part ("geo", "social/x") under the project folder.
base::Result<std::string> source(const std::string& project, const std::string& filePart);
// Every function file: the project's own, then each installed plugin's.
base::Result<std::vector<fnFile>> fnFiles(const std::string& project);
// Deletes the cloud copies of backend/func/local/; the count deleted.
int removeCloud(const std::string& project);
// The missing-plugin error among the bundler's errors, if any.
std::optional<base::Error> missingPlugin(const std::vector<esbuild::Message>& errors);
// The error of a failed bundle.
base::Error compileError(const std::vector<esbuild::Message>& errors);

// Bundles function files into CommonJS scripts and keeps each bundle while
// the files it read, the folders they stand in and the settings files that
// apply to them are unchanged. Every file a bundle takes in must lie, links
// followed, inside the project folder (or the folder it is a copy of, see
// Host::CopyOf); otherwise the compile fails naming the import.
class Bundler {
 public:
  base::Result<std::string> Compile(const base::Context& ctx, const std::string& project, const std::string& path,
                                    const std::string& copyOf = "");
  uint64_t Spawns() const { return spawns_.load(); }

 private:
  struct Entry {
    std::string script;
    // What was read: each file's path and content hash (0 for a settings
    // file that is missing), and each folder's path and the hash of its names.
    std::vector<std::pair<std::string, uint64_t>> files, dirs;
  };
  bool fresh(const Entry& e) const;
  std::atomic<uint64_t> spawns_{0};
  std::mutex mu_;
  std::map<std::string, Entry> cache_;  // by entry path; guarded by mu_
};

// The run log: the wrapped sink, and finish (the run's error or none).
struct RunLog {
  EventSink sink;
  std::function<void(const base::Error* err)> finish;
};
RunLog runLogger(const std::string& name, EventSink sink, const Host& host);

}  // namespace pelmar::localfn::run
