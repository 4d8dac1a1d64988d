// The pieces of the function runtime, for its own files and tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
//
// A kept bundle is checked at every use: each thing it depends on by its
// details on disk (device, inode, size, modification and change times), and
// by its content (a file's bytes, a folder's names, a missing file's absence)
// whenever those details could hide a change: they differ, or the thing
// changed so shortly before it was last checked that a later change could
// carry the same times.
class Bundler {
 public:
  // A bundle: its script and the hash of the script's text.
  struct Bundle {
    std::shared_ptr<const std::string> script;
    uint64_t hash = 0;
  };
  // The bundle of path, made by the bundler unless the cache holds it unchanged.
  base::Result<Bundle> Get(const base::Context& ctx, const std::string& project, const std::string& path,
                           const std::string& copyOf = "");
  // The bundle of path when the cache holds it unchanged; none otherwise
  // (nothing is bundled).
  std::optional<Bundle> Cached(const std::string& project, const std::string& path, const std::string& copyOf = "");
  // Get's script.
  base::Result<std::string> Compile(const base::Context& ctx, const std::string& project, const std::string& path,
                                    const std::string& copyOf = "");
  uint64_t Spawns() const { return spawns_.load(); }
  // How shortly before a check a change may carry the same times as the
  // state checked: file systems keep times at the kernel's coarse clock,
  // some only to the second or two. Tests set 0 to see the checks by
  // details alone.
  int64_t racyNs = 3'000'000'000;

  // The details of a path on disk; none when it cannot be read (missing).
  struct Sig {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime = 0, ctime = 0;  // times in ns
    bool operator==(const Sig&) const = default;
  };

 private:
  // One thing a bundle depends on: a file's content, a folder's names, or a
  // file's absence (guarded by its folder's details). Fixed once noted.
  struct Watched {
    enum class Kind { kFile, kDir, kAbsent } kind;
    std::string path;
    std::string at;     // whose details guard it: path, or its folder for kAbsent
    size_t first = 0;   // the first dependency with the same `at` (its details are read once per check)
    uint64_t hash = 0;  // of the content (kFile, kDir)
  };
  // What the last check of a dependency found.
  struct Checked {
    std::optional<Sig> sig;  // of its `at`
    int64_t verified = 0;    // when the content last matched sig (ns, wall clock)
  };
  struct Entry {
    std::shared_ptr<const std::string> script;
    uint64_t hash = 0;  // of *script
    std::shared_ptr<const std::vector<Watched>> deps;
    std::vector<Checked> checked;  // one for each of deps
  };
  // Whether every dependency is unchanged; marks in *renewed the ones whose
  // content was checked again and found the same.
  bool fresh(Entry& e, bool* renewed) const;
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
// Returns once every run log line made before the call is on disk.
void SyncRunLogs();

}  // namespace pelmar::localfn::run
