// A watcher of one folder tree: tells which paths under it changed (created,
// written, removed, renamed, their attributes changed), in batches. The page
// renderer watches a project's folder with it.
//
// It listens to the kernel (inotify) over every folder of the tree, adding new
// folders as they appear; where the kernel's watches run out (or when asked, as
// tests do) it walks the tree on an interval instead and compares sizes,
// times and kinds. Either way the changes of a short window are gathered into
// one call of the callback, which runs on the watcher's own thread, one call at
// a time; changes made while it runs come in the next call. A watcher is used
// by its owner's thread; Stop (or the destructor) waits for a running callback,
// so never call it from inside the callback.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::platform {

enum class WatchMode {
  kAuto,    // the kernel's notifications, polling when they cannot be had
  kNotify,  // the kernel's notifications only (Start fails without them)
  kPoll,    // polling only
};

struct WatchOptions {
  WatchMode mode = WatchMode::kAuto;
  // Time between two walks of the polling mode.
  std::chrono::milliseconds poll{250};
  // Changes within this time after the first one come together in one call.
  std::chrono::milliseconds coalesce{50};
  // With the kernel's notifications: the call comes as soon as every file
  // created or written since the first change has been closed again (the
  // last notice of a save), and at the latest after coalesce.
  bool endAtClose = false;
  // Whether a folder (its path relative to the root, "/"-separated) is
  // watched; null watches every folder. The root itself is always watched.
  std::function<bool(const std::string& rel)> enter;
};

// Paths relative to the root, "/"-separated, sorted and without repeats. An
// empty path stands for the whole tree: events were lost (the kernel's queue
// overflowed, or the watcher fell back to polling), so anything may have
// changed.
using WatchCallback = std::function<void(const std::vector<std::string>& changed)>;

class Watcher {
 public:
  // Starts watching root (an existing folder). Fails when root is no folder,
  // or in kNotify mode when the kernel's watches cannot be had.
  static base::Result<std::unique_ptr<Watcher>> Start(const std::filesystem::path& root, WatchOptions opts,
                                                      WatchCallback cb);
  virtual ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends watching and waits for the watcher's thread; no call of the callback
  // starts after it returns. Idempotent.
  virtual void Stop() = 0;
  // kNotify or kPoll: how the watcher watches now (an inotify watcher that ran
  // out of watches goes on polling).
  virtual WatchMode mode() const = 0;

 protected:
  Watcher() = default;
};

}  // namespace pelmar::platform
