// One running `claude` child and its control channel.
//
// spawn starts the child in a process group of its own with stdin and stdout
// as pipes (one JSON object per line) and stderr kept in an 8 KiB ring. One
// reader task reads stdout: `control_response` lines answer the adapter's own
// control requests, every other line goes to onLine on that task, in arrival
// order. When reading ends (end of output, or an error such as a line over
// 256 MiB, after which the child is killed so it cannot block on a full pipe)
// the same task waits for the child, stores the exit error, answers every
// pending control request with it and marks the proc done.
//
// send, control, respond, stop, err and costDelta may be called from any
// task; `mu` guards pending, exitErr and costUSD and is never held while
// writing or waiting; `wmu` keeps whole lines from interleaving. The last
// reference to a proc must not be dropped on its own reader task (onLine).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/childio/childio.h"
#include "hoxel/claude/agent.h"
#include "hoxel/claude/args.h"
#include "hoxel/jsonrpc/stream.h"
#include "platform/process.h"

namespace hoxel::claude {

namespace base = pelmar::base;
namespace platform = pelmar::platform;
namespace bj = boost::json;

class proc {
 public:
  using OnLine = std::function<void(const bj::object& fields, const std::string& line)>;

  // Starts the child. "start claude: …" when it cannot be started.
  static base::Result<std::shared_ptr<proc>> spawn(Logger log, OnLine onLine, const spawnOpts& o,
                                                   const Timing& timing = {},
                                                   platform::Launcher& launcher = platform::RealLauncher());
  ~proc();
  proc(const proc&) = delete;
  proc& operator=(const proc&) = delete;

  base::Status send(const bj::value& v);
  // Sends {"type":"control_request","request_id":uuid,"request":request} and
  // waits for the answer's `response` (raw; null when absent).
  base::Result<bj::value> control(const base::Context& ctx, bj::object request);
  void deliver(const bj::value& raw);
  void respond(const std::string& requestID, const bj::value& response, const std::string& errText);
  // Closes stdin, waits up to stopGrace, then kills the whole process group;
  // returns once the child has exited. Any number of calls, any task.
  void stop();
  // The exit error once done.
  std::optional<base::Error> err() const;
  bool done() const;
  // Waits until done or ctx ends; true when done.
  bool waitDone(const base::Context& ctx) const;
  int pid() const;
  // The increase of a cumulative cost since the last report.
  static double costDelta(proc* p, double total);

 private:
  proc(Logger log, OnLine onLine, const Timing& timing);
  void readLoop();

  Logger log_;
  OnLine onLine_;
  Timing timing_;
  std::unique_ptr<platform::Process> cmd_;
  std::shared_ptr<jsonrpc::Reader> out_;  // the child's stdout; Close ends the reading
  std::string mcpFile_;                   // private file holding the MCP configuration; removed at exit
  std::shared_ptr<childio::RingBuf> stderr_;
  std::shared_ptr<std::atomic<bool>> stderrDone_;

  std::mutex wmu_;  // held for the whole of one line written to stdin
  base::Fd stdin_;  // guarded by wmu_

  // The lock and the condition of the state below, shared with the
  // cancellation callbacks of the waits: a context's callback may still be
  // running when the wait has returned and the proc is gone.
  struct sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<sync> sync_ = std::make_shared<sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  std::map<std::string, std::shared_ptr<std::optional<base::Result<bj::value>>>> pending_;  // guarded by mu_
  std::optional<base::Error> exitErr_;                                                      // guarded by mu_
  double costUSD_ = 0;                                                                      // guarded by mu_
  bool done_ = false;                                                                       // guarded by mu_

  std::mutex stopMu_;  // one stop at a time
  std::thread reader_;
};

}  // namespace hoxel::claude
