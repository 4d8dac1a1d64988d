// Threads for tasks that may block (a node's calls, the pumps of a tunnel's
// streams): a task goes to an idle thread of the set, else to a new one, and
// a thread idle for a minute ends, so that a steady flow of short tasks runs
// on threads that exist already. Tasks never wait for one another here. A
// set lives as long as the process (its threads may still be finishing at
// exit): make one with `new` and keep it. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelmar::base {

class Workers {
 public:
  // what names the tasks in the log line of one that throws.
  explicit Workers(std::string what);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Run(std::function<void()> task);

 private:
  struct worker;
  void loop(const std::shared_ptr<worker>& w, std::function<void()> task);

  const std::string what_;
  std::mutex mu_;
  std::vector<std::shared_ptr<worker>> idle_;  // guarded by mu_
};

}  // namespace pelmar::base
