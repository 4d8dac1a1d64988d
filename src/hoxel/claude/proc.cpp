#include "hoxel/claude/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/uuid.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::claude {

namespace {

constexpr size_t kStderrMax = 8192;
constexpr size_t kTailShown = 1500;

// Moves an --mcp-config text (it holds the tool server's token and the
// servers' environment values) into a file only we can read, so it shows
// neither in the process list nor in the log. Returns the file's path, empty
// when there was no such argument.
base::Result<std::string> privateMCPConfig(std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--mcp-config" || args[i + 1].empty() || args[i + 1][0] != '{') continue;
    std::string dir = std::filesystem::temp_directory_path().string();
    std::string tmpl = dir + "/hoxel-mcp-XXXXXX.json";
    int fd = ::mkstemps(tmpl.data(), 5);  // 0600
    if (fd < 0) return base::FromErrno(errno, "mcp config");
    base::Fd f(fd);
    const std::string& text = args[i + 1];
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(f.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlink(tmpl.c_str());
        return base::FromErrno(errno, "mcp config");
      }
      off += static_cast<size_t>(n);
    }
    if (auto st = f.Close(); !st.ok()) {
      ::unlink(tmpl.c_str());
      return st.error();
    }
    args[i + 1] = tmpl;
    return tmpl;
  }
  return std::string();
}

// Claude Code will not skip its permission prompts for root (the usual user
// in a container) outside a sandbox, and says so on standard error: what it
// said, with what to do about it in front.
std::string withRootAdvice(const std::string& text, const std::string& tail) {
  if (tail.find("cannot be used with root/sudo privileges") == std::string::npos) return text;
  return std::string(i18n::T("Claude Code 不肯以 root 身份运行不经确认的对话：请用普通用户运行 Pelmar 服务；"
                             "确实在沙箱（容器）里时，给服务设环境变量 IS_SANDBOX=1",
                             "Claude Code won't run an unconfirmed chat as root: run the Pelmar service as an "
                             "ordinary user, or, inside a sandbox (a container), set IS_SANDBOX=1 in the service's "
                             "environment")) +
         " (" + text + ")";
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

proc::proc(Logger log, OnLine onLine, const Timing& timing)
    : log_(std::move(log)),
      onLine_(std::move(onLine)),
      timing_(timing),
      stderr_(std::make_shared<childio::RingBuf>(kStderrMax)) {}

base::Result<std::shared_ptr<proc>> proc::spawn(Logger log, OnLine onLine, const spawnOpts& o, const Timing& timing,
                                                platform::Launcher& launcher) {
  // A write to a child that has gone must fail, not end the service.
  static const bool pipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipeIgnored;

  std::shared_ptr<proc> p(new proc(std::move(log), std::move(onLine), timing));
  std::vector<std::string> args = buildArgs(o);
  auto mcp = privateMCPConfig(args);
  if (!mcp.ok()) return mcp.error();
  p->mcpFile_ = *mcp;
  if (p->log_) p->log_("spawn claude args=" + joined(args) + " cwd=" + o.Dir);

  platform::Command cmd(o.Bin, args);
  cmd.env = childEnvFor(o);
  cmd.dir = o.Dir;
  cmd.in = cmd.out = cmd.err = platform::Stdio::kPipe;
  auto child = launcher.Start(cmd);
  if (!child.ok()) {
    if (!p->mcpFile_.empty()) ::unlink(p->mcpFile_.c_str());
    return base::Error::Wrap("start claude: ", child.error());
  }
  p->cmd_ = std::move(*child);
  p->costUSD_ = o.Cost;
  p->stdin_ = std::move(p->cmd_->Stdin());
  p->out_ = jsonrpc::FdInput(std::move(p->cmd_->Stdout()));
  // Detached: a descendant of the child may hold standard error open past its end.
  childio::Drain(std::move(p->cmd_->Stderr()), p->stderr_).detach();
  // The reader begins once reader_ is set: a thread it starts (a control
  // request's task) may hold the last reference, and ~proc reads reader_.
  {
    std::lock_guard lock(p->mu_);
    p->reader_ = std::thread([raw = p.get()] {
      { std::lock_guard started(raw->mu_); }
      raw->readLoop();
    });
  }
  return p;
}

proc::~proc() {
  stop();
  if (reader_.joinable()) reader_.join();
}

void proc::readLoop() {
  auto st = childio::ReadLines(
      *out_,
      [&](std::string_view line) {
        if (line.empty()) return;
        boost::system::error_code ec;
        bj::value v = bj::parse(line, ec);
        if (ec || !v.is_object()) {
          if (log_) log_("claude: non-json line line=" + childio::CutHead(line, 200));
          return;
        }
        const bj::object& fields = v.as_object();
        if (base::json::StringAt(fields, "type") == "control_response") {
          auto* r = fields.if_contains("response");
          deliver(r ? *r : bj::value());
          return;
        }
        if (onLine_) onLine_(fields, std::string(line));
      },
      childio::kFirstLine, timing_.maxLine);
  bool outputClosed = false;
  if (!st.ok()) {
    // The child may be blocked writing the rest of that line: end it (with
    // everything it started), or the turn would wait for it forever.
    if (log_) log_("claude: stdout reading ended: " + st.error().Message());
    (void)cmd_->KillTree(timing_.killGrace);  // its status is read below
  } else if (!cmd_->Wait(base::Context::WithTimeout(base::Context::Background(), timing_.stopGrace)).ok()) {
    // Its output ended but it lives on: it can answer nothing more, so this
    // is its end too, or the next turn would wait for it forever.
    if (log_) log_("claude: closed its output but runs on; ending it");
    outputClosed = true;
    (void)cmd_->KillTree(timing_.killGrace);  // its status is read below
  }

  // The exit waiter.
  auto status = cmd_->Wait(base::Context::Background());
  std::string baseText = outputClosed        ? std::string("claude closed its output and was ended")
                         : !status.ok()      ? status.error().Message()
                         : status->Success() ? std::string("claude exited")
                                             : status->String();
  (void)stderr_->WaitFinished(timing_.stderrSettle);  // a descendant may hold it open: then take what came
  std::string tail = trim(stderr_->String());
  std::string text = tail.empty() ? baseText : baseText + ": " + childio::CutHead(tail, kTailShown);
  base::Error exitErr(base::Kind::kIO, withRootAdvice(text, tail));
  if (!mcpFile_.empty()) ::unlink(mcpFile_.c_str());
  {
    std::lock_guard lock(mu_);
    exitErr_ = exitErr;
    for (auto& [id, slot] : pending_) *slot = base::Result<bj::value>(exitErr);
    pending_.clear();
    done_ = true;
  }
  cv_.notify_all();
}

base::Status proc::send(const bj::value& v) {
  std::string line = base::json::Write(v) + "\n";
  std::lock_guard w(wmu_);
  if (done() || !stdin_.ok()) return base::Error(base::Kind::kNotConnected, "claude process is not running");
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(stdin_.get(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FromErrno(errno, "write");
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<bj::value> proc::control(const base::Context& ctx, bj::object request) {
  std::string id = pelmar::base::NewUUID();
  auto slot = std::make_shared<std::optional<base::Result<bj::value>>>();
  {
    std::lock_guard lock(mu_);
    if (exitErr_) return *exitErr_;
    pending_[id] = slot;
  }
  auto st = send(bj::object{{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}});
  if (!st.ok()) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return st.error();
  }
  uint64_t token = ctx.OnCancel([sync = sync_] {
    std::lock_guard lock(sync->mu);
    sync->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot->has_value() || ctx.Done(); });
  if (slot->has_value()) {
    auto r = std::move(**slot);
    lock.unlock();
    ctx.RemoveOnCancel(token);
    return r;
  }
  pending_.erase(id);
  lock.unlock();
  ctx.RemoveOnCancel(token);
  return ctx.Err().error();
}

void proc::deliver(const bj::value& raw) {
  if (!raw.is_object()) return;
  const bj::object& o = raw.as_object();
  std::string id = base::json::StringAt(o, "request_id");
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // unknown, or its waiter gave up
    if (base::json::StringAt(o, "subtype") == "error") {
      *it->second = base::Result<bj::value>(base::Error(base::Kind::kOther, base::json::StringAt(o, "error")));
    } else {
      auto* r = o.if_contains("response");
      *it->second = base::Result<bj::value>(r ? *r : bj::value());
    }
    pending_.erase(it);
  }
  cv_.notify_all();
}

void proc::respond(const std::string& requestID, const bj::value& response, const std::string& errText) {
  bj::object r = errText.empty() ? bj::object{{"subtype", "success"}, {"request_id", requestID}, {"response", response}}
                                 : bj::object{{"subtype", "error"}, {"request_id", requestID}, {"error", errText}};
  if (auto st = send(bj::object{{"type", "control_response"}, {"response", std::move(r)}}); !st.ok())
    if (log_) log_("claude: respond failed err=" + st.error().Message());
}

void proc::stop() {
  std::lock_guard one(stopMu_);
  {
    std::lock_guard w(wmu_);
    stdin_.reset();  // the child finishes when its input ends
  }
  if (!cmd_) return;
  auto grace = base::Context::WithTimeout(base::Context::Background(), timing_.stopGrace);
  bool ended = waitDone(grace);
  // Whatever the child started (shells, MCP servers, dev servers) ends with it.
  (void)cmd_->KillTree(timing_.killGrace);  // failures show as the child still running below
  if (!ended) {
    auto limit = base::Context::WithTimeout(base::Context::Background(), timing_.stopGrace + timing_.stderrSettle);
    if (!waitDone(limit)) {
      // A process outside the group still holds standard output open.
      out_->Close();
      (void)waitDone(base::Context::Background());
    }
  }
}

std::optional<base::Error> proc::err() const {
  std::lock_guard lock(mu_);
  return exitErr_;
}

bool proc::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool proc::waitDone(const base::Context& ctx) const {
  uint64_t token = ctx.OnCancel([sync = sync_] {
    std::lock_guard lock(sync->mu);
    sync->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  bool d = done_;
  lock.unlock();
  ctx.RemoveOnCancel(token);
  return d;
}

int proc::pid() const { return cmd_ ? cmd_->Pid() : -1; }

double proc::costDelta(proc* p, double total) {
  if (!p) return total;
  std::lock_guard lock(p->mu_);
  double prev = p->costUSD_;
  p->costUSD_ = total;
  double d = total - prev;
  return d < 0 ? total : d;
}

}  // namespace hoxel::claude
