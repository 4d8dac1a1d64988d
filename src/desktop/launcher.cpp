#include "desktop/launcher.h"

#include <charconv>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/clock_sleep.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "desktop/system.h"

namespace pelmar::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusLimit = 1500ms;
constexpr size_t kStatusBody = 1 << 20;
constexpr auto kProbeLimit = 5s;
constexpr auto kAnswerLimit = 30s;
constexpr auto kPoll = 250ms;
constexpr auto kStopGrace = 3s;

// A port number: a decimal integer from 1 to 65535 (a larger one could name
// no service).
std::optional<int> portOf(std::string_view s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

int ServicePort(const std::string& dataDir, const Edition& ed) {
  if (auto p = portOf(brand::Env("PORT"))) return *p;
  if (auto text = base::ReadFile(std::filesystem::path(dataDir) / "port"); text.ok())
    if (auto p = portOf(base::TrimSpace(*text))) return *p;
  return ed.Port;
}

// What the task that waits for the child leaves for Start.
struct Backend::exitBox {
  std::mutex mu;
  std::optional<platform::ExitStatus> status;  // guarded by mu
  std::optional<base::Error> err;              // guarded by mu: the wait itself failed
};

Backend::Backend(std::string bin, std::string dataDir, Edition ed, int port, platform::Launcher& launcher,
                 base::Clock& clock)
    : bin_(std::move(bin)),
      dataDir_(std::move(dataDir)),
      ed_(std::move(ed)),
      launcher_(launcher),
      clock_(clock),
      client_(httpc::NewClient(kStatusLimit)),
      port_(port) {}

Backend::~Backend() {
  std::lock_guard<std::mutex> lk(mu_);
  stdin_.reset();  // the child ends by itself; the waiting task keeps it until then
}

std::string Backend::Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::string Backend::AppURL() const { return Origin() + "/_velmont/"; }

std::string Backend::Program() const { return (std::filesystem::path(bin_) / "pelmar").string(); }

std::optional<boost::json::object> Backend::Status(const base::Context& ctx) const {
  httpc::Request req;
  req.url = Origin() + "/_velmont/api/status";
  req.header.Set("X-Velmont", "1");
  auto resp = client_.Do(ctx, req, kStatusBody);
  if (!resp.ok() || resp->status != 200 || resp->header.Get("X-Velmont").empty()) return std::nullopt;
  auto v = base::json::Parse(resp->body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Runs `<bin>/pelmar --version` for at most 5 s (of real time: a limit on
// another program): the first "version <word>" of its output, or empty when
// it names none.
base::Result<std::string> Backend::probeVersion(const base::Context& ctx) {
  base::Context run = base::Context::WithTimeout(ctx, kProbeLimit);
  platform::RunLimits limits;
  limits.maxOut = limits.maxErr = 64 << 10;
  limits.drain = 1s;
  auto out = platform::RunLimited(run, launcher_, platform::Command(Program(), {"--version"}), "", limits);
  std::optional<base::Error> failed;
  if (!out.ok()) {
    failed = run.Done() && !ctx.Done() ? base::Timeout("5 秒内没有结束") : out.error();
  } else if (!out->status.Success()) {
    failed = base::Other(out->status.String());
  }
  if (failed) return base::Errorf("本机服务 %s 跑不起来：%w", Program(), *failed);
  static const std::regex kVersion(R"(version\s+(\S+))");
  std::smatch m;
  if (std::regex_search(out->out, m, kVersion)) return m[1].str();
  return std::string();
}

// The child's environment: the shell's own, the edition's entries, then the
// shell's settings for the service; where a name comes again, the last entry
// wins.
std::vector<std::string> Backend::childEnv() const {
  std::vector<std::string> all = base::Environ();
  for (const auto& [k, v] : ed_.Env) all.push_back(k + "=" + v);
  for (const std::string& e : {"PELMAR_DIR=" + dataDir_, "VELMONT_DIR=" + dataDir_, "PELMAR_APP_BIN=" + bin_,
                               "PELMAR_SYSTEM_LANGUAGE=" + SystemLanguage()})
    all.push_back(e);
  if (!ed_.Dir.empty()) all.push_back("PELMAR_EDITION=" + ed_.Dir);
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (seen.insert(nameOf(*it)).second) kept.push_back(*it);
  return {kept.rbegin(), kept.rend()};
}

base::Result<std::string> Backend::Start(const base::Context& ctx) {
  // The installed program's version.
  PELMAR_ASSIGN(std::string probed, probeVersion(ctx));

  // A service that already answers.
  if (auto st = Status(ctx)) {
    std::string running = base::json::StringAt(*st, "version");
    if (probed.empty() || probed == running) {
      base::Logf("用已经在跑的本机服务 %s", Origin());
      return AppURL();
    }
    return base::Errorf("另一个 %s 正在运行（%s），这个是 %s。先退出另一个，再打开这个。", ed_.Name, running, probed);
  }
  PELMAR_TRY(ctx.Err());

  // The child, in app mode, its output to electron.log.
  platform::Command cmd(Program(), {"--app"});
  cmd.env = childEnv();
  auto log = OpenLog((std::filesystem::path(dataDir_) / "logs" / "electron.log").string());
  if (log.ok()) {
    cmd.out = cmd.err = platform::Stdio::kFd;
    cmd.fd = log->get();
  }
  cmd.in = platform::Stdio::kPipe;
  auto started = launcher_.Start(cmd);
  if (!started.ok()) return base::Errorf("启动本机服务：%w", started.error());
  std::shared_ptr<platform::Process> child = std::move(*started);

  // Record it, and wait for its end on a task of its own.
  base::Context done = base::Context::WithCancel(base::Context::Background());
  auto box = std::make_shared<exitBox>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    cmd_ = child;
    stdin_ = std::move(child->Stdin());
    done_ = done;
  }
  std::thread([child, box, done] {
    auto st = child->Wait(base::Context::Background());
    {
      std::lock_guard<std::mutex> lk(box->mu);
      if (st.ok()) {
        box->status = *st;
      } else {
        box->err = st.error();
      }
    }
    done.Cancel();
  }).detach();

  // Wait for its answer: 30 s, a look every 250 ms or at its exit.
  const auto deadline = clock_.Monotonic() + kAnswerLimit;
  for (;;) {
    if (clock_.Monotonic() >= deadline) return base::Errorf("本机服务在 30 秒内没有应答");
    base::Context pass = base::Context::WithCancel(ctx);
    const uint64_t token = done.OnCancel([pass] { pass.Cancel(); });
    (void)base::SleepFor(clock_, pass, kPoll);  // ends early at the child's exit or ctx's end
    done.RemoveOnCancel(token);
    pass.Cancel();
    if (done.Done()) {
      std::lock_guard<std::mutex> lk(box->mu);
      std::string how = box->status ? box->status->String() : box->err->Message();
      return base::Errorf("本机服务启动后退出了：%s（日志在 %s）", how,
                          (std::filesystem::path(dataDir_) / "logs").string());
    }
    PELMAR_TRY(ctx.Err());
    port_ = ServicePort(dataDir_, ed_);
    if (Status(ctx)) {
      base::Logf("本机服务起来了：%s", Origin());
      return AppURL();
    }
  }
}

void Backend::Stop() {
  std::shared_ptr<platform::Process> child;
  base::Fd in;
  std::optional<base::Context> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    child = std::move(cmd_);
    in = std::move(stdin_);
    done = std::move(done_);
    cmd_.reset();
    done_.reset();
  }
  if (!child || !done) return;
  in.reset();                                                                 // the service's order to shut down
  if (base::SleepFor(clock_, *done, kStopGrace)) (void)child->KillTree(0ms);  // ended either way
}

}  // namespace pelmar::desktop
