/*
 * Starts a browser as a child process with a command pipe and an answer pipe, and speaks the
 * protocol over them through a Conn. Two threads follow the child: one keeps the end of its
 * standard error, the other waits for its exit and then closes the connection, so that waiting
 * commands fail. Launch counts as done only after the browser has answered a first command. Every
 * way out, a failed launch included, ends in shutdown, which stops the process before it joins the
 * threads.
 */
#include <condition_variable>
#include <thread>

#include <boost/json/value.hpp>

#include "base/format.h"
#include "cdp/cdp.h"
#include "platform/process.h"

namespace pelmar::cdp {

namespace {
constexpr size_t kStderrTail = 4096;
}

// Both threads hold a plain pointer to this struct, so it must not go before shutdown has joined
// them; ~Browser sees to that by calling Close.
struct Browser::Impl {
  std::unique_ptr<platform::Process> proc;
  std::shared_ptr<Conn> conn;
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  std::thread errReader, watcher;

  std::mutex mu;
  std::condition_variable cv;
  std::string tail;      // guarded by mu
  bool exited = false;   // guarded by mu
  bool closing = false;  // guarded by mu

  // Reads for the browser's whole life, even past the kept tail, since a full pipe would block the
  // browser's writes.
  void readStderr(base::Fd fd) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lk(mu);
      tail.append(chunk, static_cast<size_t>(n));
      // Drops the oldest bytes: a tail of 4000 plus a chunk of 200 makes 4200, so the first 104
      // go.
      if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
    }
  }

  void watch() {
    auto st = proc->Wait(stop);
    if (!st.ok()) return;  // Close stopped the watch
    {
      std::lock_guard<std::mutex> lk(mu);
      exited = true;
      cv.notify_all();
    }
    // Whatever it left behind (a renderer holding the pipe) does not keep
    // the connection open.
    conn->Close();
  }

  // Waits up to d for the browser to end; true when it did.
  bool waitExit(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate also covers an exit that came before the wait, so a d of zero simply asks
    // whether the browser has ended.
    return cv.wait_for(lk, d, [&] { return exited; });
  }

  void shutdown(std::chrono::milliseconds grace) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return;
      closing = true;
    }
    if (!waitExit(std::chrono::milliseconds(0)) && conn && !conn->Done().Done()) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), grace);
      (void)conn->Call(ctx, "Browser.close");  // the answer may never come: the browser goes
      waitExit(grace);
    }
    (void)proc->KillTree(std::chrono::milliseconds(1000));  // ends the rest of its group; gone either way
    // Comes after the kill: cancelled sooner, the watch could end without ever setting exited, and
    // waitExit would run its full time.
    stop.Cancel();
    if (conn) conn->Close();
    if (watcher.joinable()) watcher.join();
    // The reader returns at end of file, which needs every holder of the pipe's write end gone;
    // hence the join follows KillTree.
    if (errReader.joinable()) errReader.join();
  }
};

Browser::Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), conn_(impl_->conn) {}

Browser::~Browser() { Close(); }

base::Result<std::shared_ptr<Browser>> Browser::Launch(const base::Context& ctx, const LaunchOptions& opts) {
  PELMAR_ASSIGN(base::Pipe commands, base::NewPipe());
  PELMAR_ASSIGN(base::Pipe answers, base::NewPipe());
  platform::Command cmd(opts.program, opts.args);
  cmd.args.push_back("--remote-debugging-pipe");
  if (!opts.env.empty()) cmd.env = opts.env;
  cmd.extraFds = {commands.read.get(), answers.write.get()};
  cmd.err = platform::Stdio::kPipe;
  auto proc = platform::RealLauncher().Start(cmd);
  if (!proc.ok()) return proc.error();
  // With this program's copies closed, the browser's exit brings end of file on the answer pipe.
  commands.read.reset();
  answers.write.reset();

  auto impl = std::make_shared<Impl>();
  impl->proc = std::move(*proc);
  impl->errReader =
      std::thread([i = impl.get(), fd = std::move(impl->proc->Stderr())]() mutable { i->readStderr(std::move(fd)); });
  impl->conn = Conn::New(NewPipeTransport(std::move(commands.write), std::move(answers.read)));
  // Started only once conn is set, because watch uses it without a lock or a null check.
  impl->watcher = std::thread([i = impl.get()] { i->watch(); });
  std::shared_ptr<Browser> b(new Browser(impl));

  auto version = b->conn_->Call(ctx, "Browser.getVersion");
  if (!version.ok()) {
    if (ctx.Done()) {
      b->Close(std::chrono::milliseconds(0));
      return ctx.Err().error();
    }
    // Close joins the stderr reader, so the tail read next holds the last words.
    b->Close(std::chrono::milliseconds(0));
    std::string why = b->Stderr();
    return base::Error(base::Kind::kIO, "the browser ended before it answered" +
                                            (why.empty() ? std::string() : ": " + base::TrimSpace(why)));
  }
  b->version_ = std::move(*version);
  // Target.targetDestroyed for every page, so that a tab knows when it went.
  if (auto r = b->conn_->Call(ctx, "Target.setDiscoverTargets", {{"discover", true}}); !r.ok()) {
    b->Close(std::chrono::milliseconds(0));
    return r.error();
  }
  return b;
}

int Browser::Pid() const { return impl_->proc->Pid(); }

std::string Browser::Stderr() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->tail;
}

base::Result<std::shared_ptr<Tab>> Browser::FirstTab(const base::Context& ctx) {
  // The browser's own first page shows up shortly after start; past a
  // moment a new one is made instead.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    PELMAR_ASSIGN(bj::object r, conn_->Call(ctx, "Target.getTargets"));
    if (const bj::value* infos = r.if_contains("targetInfos"); infos && infos->is_array())
      for (const bj::value& info : infos->get_array()) {
        if (!info.is_object()) continue;
        const bj::object& o = info.get_object();
        const bj::value* type = o.if_contains("type");
        const bj::value* id = o.if_contains("targetId");
        if (type && type->is_string() && type->get_string() == "page" && id && id->is_string())
          return Tab::Attach(ctx, conn_, std::string(id->get_string()));
      }
    // Checked after the look, so the targets are listed at least once.
    if (std::chrono::steady_clock::now() > until) break;
    if (!ctx.Wait(std::chrono::milliseconds(20))) return ctx.Err().error();
  }
  PELMAR_ASSIGN(bj::object made, conn_->Call(ctx, "Target.createTarget", {{"url", "about:blank"}}));
  const bj::value* id = made.if_contains("targetId");
  if (!id || !id->is_string()) return base::Other("Target.createTarget gave no target");
  return Tab::Attach(ctx, conn_, std::string(id->get_string()));
}

void Browser::Close(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

}  // namespace pelmar::cdp
