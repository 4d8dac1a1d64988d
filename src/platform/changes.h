// Changes: a cheap and strict test of whether small files read earlier may
// have changed since, for caches that must never answer with an old copy (a
// sign-in that another process wrote is seen by the very next request).
//
// It listens to the kernel's notifications (inotify) for the folders of the
// files read through it, and any change in one of those folders moves one
// counter, the generation. A caller keeps what it read together with the
// generation that Watch gave just before the read, and trusts the copy while
// Current still gives that generation. Current asks the kernel without
// blocking at every call, so a change that finished before the call, made by
// any process, is always seen; a change in any watched folder counts for every
// copy. A file whose folder does not exist yet is watched through the nearest
// folder above it that does. Folders further up are not watched: a folder
// above a file's own folder renamed or replaced is not seen.
//
// Where the kernel's notifications cannot be had (no inotify instance or watch
// left), Watch and Current give 0, and the caller reads every time. One object
// serves the process; every function is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"

namespace pelmar::platform {

class Changes {
 public:
  // The one of the process.
  static Changes& Shared();

  Changes();
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Starts watching the folder of path (or the nearest existing folder above
  // it) and returns the generation to keep with what is read from path right
  // after this call. 0 when the folder cannot be watched.
  uint64_t Watch(const std::string& path);

  // The generation now: a copy kept with it is still the file's content.
  // Never 0 while watching works, so a copy kept with 0 is never trusted.
  // Inside a Moment on this thread the kernel is asked once, at the first
  // call, and later calls give what it gave then (or what a Watch gave since).
  uint64_t Current();

  // The calls of one request on one thread, taken as one moment: a change
  // that finished before the moment began is seen by every call in it, a
  // change during it by the calls of the next one. Moments nest; the
  // outermost one decides.
  class Moment {
   public:
    Moment();
    ~Moment();
    Moment(const Moment&) = delete;
    Moment& operator=(const Moment&) = delete;
  };

 private:
  // Whether the kernel has notifications that no one took yet.
  bool pending() const;
  // Takes the kernel's pending notifications; mu_ is held.
  void drainLocked();

  base::Fd fd_;  // the inotify instance; not ok when none could be had
  std::atomic<uint64_t> gen_{1};
  std::mutex mu_;                                     // held while watches are added and notifications taken
  std::map<std::string, int> wdOfDir_;                // guarded by mu_
  std::map<int, std::vector<std::string>> dirsOfWd_;  // guarded by mu_
};

}  // namespace pelmar::platform
