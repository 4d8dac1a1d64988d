// One running instance per profile folder: the first start holds
// <folder>/instance.lock (flock, so a process that died holds nothing) and
// listens on <folder>/instance.sock; a later start finds the lock taken,
// sends its links over the socket (none: bring the window forward) and ends.
//
// An Instance is owned by the run that claimed it; its handler runs on the
// instance's own thread, one connection at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/file_lock.h"

namespace pelmar::webview::gtk {

class Instance {
 public:
  using Handler = std::function<void(std::vector<std::string> links)>;

  // Claims the folder (which must exist). When another process holds it,
  // hands links to that one and returns nullptr; an error when neither works.
  static base::Result<std::unique_ptr<Instance>> Claim(const std::string& folder,
                                                       const std::vector<std::string>& links);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts taking later starts' messages: each one's links go to handler.
  void Serve(Handler handler);

 private:
  Instance() = default;
  void loop(Handler handler);

  platform::FileLock lock_;
  base::Fd listen_;
  base::Pipe wake_;
  std::string socketPath_;
  std::thread thread_;
};

}  // namespace pelmar::webview::gtk
