// The root command: serving, app mode and the browser opener.
//
// Background tasks of a serving process: the standard-input watcher and the
// pipe copier (app mode), the browser opener, the serving task and the signal
// subscription. They all report to the entry's task through one event pipe,
// written with single-byte writes (safe from a signal handler); the entry's
// task takes the first event and ignores the rest.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/lang.h"
#include "brand/brand.h"
#include "cmd/pelmar/entry.h"
#include "config/config.h"
#include "platform/platform.h"
#include "version/version.h"

namespace pelmar::cmd {
namespace {

// Events of one serving run, in the order of the wait's choices.
constexpr char kServed = 'r';
constexpr char kSignal = 's';
constexpr char kHostClosed = 'h';

// A pipe that carries one byte per event. Lives for the rest of the process
// (tasks may still post after the entry has moved on).
class Events {
 public:
  Events() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      r_ = p[0];
      w_ = p[1];
      ::fcntl(w_, F_SETFL, O_NONBLOCK);
    }
  }
  // Async-signal-safe. A full pipe drops the byte: events are already waiting.
  void Post(char c) const { (void)base::WriteAllErrno(w_, &c, 1); }
  char Wait() const {
    char c = 0;
    auto n = base::ReadSome(r_, &c, 1);
    if (n.ok() && *n == 1) return c;
    return kSignal;  // the pipe failed: treat it as being told to stop
  }
  int writeFd() const { return w_; }

 private:
  int r_ = -1;
  int w_ = -1;
};

std::atomic<int> g_signalFd{-1};

extern "C" void onSignal(int) {
  int saved = errno;
  int fd = g_signalFd.load();
  if (fd >= 0) {
    char c = kSignal;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

void subscribeSignals(const Events& ev) {
  g_signalFd.store(ev.writeFd());
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The result of serving, handed from the serving task to the entry's task.
struct ServeResult {
  std::mutex mu;
  std::optional<base::Status> status;  // guarded by mu
};

// The app-mode copier: what the program prints reaches logs/app.log and the
// standard error stream the process started with.
struct Copier {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};
Copier* g_copier = nullptr;  // set once by logToFile, then never changed

void writeAll(int fd, const char* p, size_t n) {
  // A destination that is gone is skipped; the other one still gets the text.
  (void)base::WriteAllErrno(fd, p, n);
}

void copyLoop(int from, int logFd, int origErr, Copier* c) {
  // A closed reader of the original standard error must not end the process:
  // the write fails with EPIPE instead, and the signal stays with this task.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  char buf[8192];
  while (true) {
    auto n = base::ReadSome(from, buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    writeAll(logFd, buf, *n);
    writeAll(origErr, buf, *n);
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  std::lock_guard<std::mutex> lk(c->mu);
  c->done = true;
  c->cv.notify_all();
}

void logToFile() {
  int logFd = openAppLog(brand::DataDir());
  if (logFd < 0) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::close(logFd);  // the header stays; output is not copied
    return;
  }
  int origErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (origErr < 0) {
    ::close(logFd);
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(p[1], 1);
  ::dup2(p[1], 2);
  ::close(p[1]);
  g_copier = new Copier;
  std::thread(copyLoop, p[0], logFd, origErr, g_copier).detach();
}

void watchHost(std::function<void()> onClosed) {
  std::thread([onClosed = std::move(onClosed)] {
    char buf[4096];
    // Until the end of input or a read error.
    for (auto n = base::ReadSome(0, buf, sizeof buf); n.ok() && *n > 0; n = base::ReadSome(0, buf, sizeof buf)) {
    }
    app::Print(2, base::Rename("Pelmar 窗口已退出，关闭服务\n"));
    onClosed();
  }).detach();
}

void openBrowser(const std::string& url) {
  std::thread([url] {
    (void)platform::OpenURL(url);  // a failure to start the opener is ignored
  }).detach();
}

}  // namespace

int openAppLog(const std::string& dataDir) {
  std::string dir = dataDir + "/logs";
  if (!base::MkdirAll(dir, 0700).ok()) return -1;
  int fd = ::open((dir + "/app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::string header = base::Format("\n==== %s Pelmar %s ====\n",
                                    base::RFC3339(std::chrono::system_clock::now(), false), version::Version());
  writeAll(fd, header.data(), header.size());
  return fd;
}

void appMode(std::function<void()> onHostClosed) {
  base::SetEnv("VELMONT_IN_APP", "1");
  logToFile();
  watchHost(std::move(onHostClosed));
}

void FinishOutput() {
  Copier* c = g_copier;
  if (!c) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Let go of our ends of the pipe; children that inherited them may keep it
  // open, so the wait is bounded.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  std::unique_lock<std::mutex> lk(c->mu);
  c->cv.wait_for(lk, std::chrono::seconds(1), [c] { return c->done; });
}

base::Status serve(const std::string& web, bool openBrowserFlag, bool appFlag) {
  // The event pipe that also carries the host-closed event.
  static const Events* ev = new Events;

  // App mode, and a service already answering for this computer.
  if (appFlag) {
    appMode([] { ev->Post(kHostClosed); });
    auto cfg = config::Load();
    if (cfg.ok()) {
      std::string addr = (*cfg)->LocalAddr();
      if (app::Running(addr)) {
        app::Print(2, base::Rename(base::Format("已有 Pelmar 在 %s 运行，直接用它\n", addr)));
        return base::Ok();
      }
    }
    // A failed load is reported by the start below.
  }

  // Start.
  PELMAR_ASSIGN(std::shared_ptr<app::Instance> inst, app::Start(web));

  // The browser.
  if (openBrowserFlag) openBrowser(inst->URL());

  // Serving, in the background.
  auto result = std::make_shared<ServeResult>();
  std::thread([inst, result] {
    base::Status st = inst->Serve();
    {
      std::lock_guard<std::mutex> lk(result->mu);
      result->status = st;
    }
    ev->Post(kServed);
  }).detach();

  // Signals.
  subscribeSignals(*ev);

  // The first event decides.
  char event = ev->Wait();
  if (event == kServed) {
    std::lock_guard<std::mutex> lk(result->mu);
    return *result->status;
  }
  inst->Shutdown();
  return base::Ok();
}

}  // namespace pelmar::cmd
