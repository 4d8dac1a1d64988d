// Git through the running service, run by hand from a Release build:
//   build/bench/wsgit/bench_wsgit_routes [--files N] [--rounds N]
//
// The service is started in this process as the program starts it (a data
// folder, a free port, one project made from v1.0.0 of a template of 2,000
// files, its built-in engine talking to an instant model provider of this
// process). Beside each route, the git commands a user runs by hand for the
// same change (plain git, started directly, as from a shell), in alternating
// rounds on the same repository; medians, and the ratio ours / by hand:
// - PUT project/instructions (the file written and committed) beside writing
//   INSTRUCTIONS.md and git add -A, git commit;
// - POST template/restore of one changed template file (committed before
//   the round) beside git checkout refs/heads/template -- <file>, git commit;
// - the commit after a chat turn that changed one file: from turn_end on the
//   chat's stream to the project's branch moving, beside git add -A, git
//   commit.
// Then the git programs each route starts (a git on PATH that notes each
// start). The machine's load average is printed before and after.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/app.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/timing.h"
#include "bench/wsgit/by_hand.h"
#include "bench/wsgit/counter.h"
#include "http/http.h"
#include "httpc/client.h"
#include "localcmd/localcmd.h"
#include "testkit/sse.h"
#include "wsgit/git.h"
#include "wsgit/offline.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace base = pelmar::base;
namespace wsgit = pelmar::wsgit;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelmar::bench::byHand;
using pelmar::bench::loadAverage;
using pelmar::bench::median;
using pelmar::bench::ms;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_wsgit_routes: %s\n", what.c_str());
  std::exit(1);
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  if (!base::WriteFileAtomic(p, text).ok()) die("cannot write " + p.string());
}
void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app);
  out << text;
  if (!out) die("cannot append to " + p.string());
}

// A Chat Completions provider that answers every request at once with "ok".
class Provider {
 public:
  Provider() {
    srv_ = std::make_unique<pelmar::http::Server>([](pelmar::http::ResponseWriter& w, pelmar::http::Request& r) {
      (void)r.ReadBody(64 << 20);
      w.header().Set("Content-Type", "text/event-stream");
      w.Write(
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}\n\n"
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
          "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":5}}\n\ndata: [DONE]\n\n");
      w.Flush();
    });
    auto l = pelmar::http::Listen("127.0.0.1", 0);
    if (!l.ok()) die("provider: " + l.error().Message());
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  ~Provider() {
    srv_->Shutdown(3000ms);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::unique_ptr<pelmar::http::Server> srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

int freePort() {
  auto l = pelmar::http::Listen("127.0.0.1", 0);
  return l.ok() ? (*l)->Port() : 0;
}

class Service {
 public:
  explicit Service(const fs::path& data) {
    port_ = freePort();
    setenv("PELMAR_DIR", data.c_str(), 1);
    setenv("PELMAR_PORT", std::to_string(port_).c_str(), 1);
    auto inst = pelmar::app::Start("");
    if (!inst.ok()) die("start: " + inst.error().Message());
    inst_ = std::move(*inst);
    serving_ = std::thread([this] { (void)inst_->Serve(); });
    for (int i = 0; i < 400 && call("GET", "status", "").first != 200; ++i) std::this_thread::sleep_for(50ms);
  }
  ~Service() {
    inst_->Shutdown();
    serving_.join();
  }
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body) {
    pelmar::httpc::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/api/" + path;
    req.header.Set("X-Pelmar", "1");
    req.header.Set("X-Pelmar-Project", "p1");
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto r = client_.Do(base::Context::WithTimeout(base::Context::Background(), 120s), req);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->status, r->body};
  }
  std::unique_ptr<pelmar::testkit::SSEClient> Stream(const std::string& chat) {
    return std::make_unique<pelmar::testkit::SSEClient>(
        port_, "/_velmont/api/agent/acp/" + chat + "/events",
        std::vector<std::string>{"X-Pelmar: 1", "X-Pelmar-Project: p1"});
  }

 private:
  int port_ = 0;
  std::unique_ptr<pelmar::app::Instance> inst_;
  std::thread serving_;
  pelmar::httpc::Client client_;
};

// Waits for the project's branch to move (git renames the ref's lock file
// into place), up to 30 s; the moment it saw it.
class BranchWatch {
 public:
  explicit BranchWatch(const fs::path& heads) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || inotify_add_watch(fd_, heads.c_str(), IN_MOVED_TO) < 0) die("inotify on " + heads.string());
  }
  ~BranchWatch() { ::close(fd_); }
  void Drain() {
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  Clock::time_point Wait() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) die("the branch did not move");
    const auto at = Clock::now();
    Drain();
    return at;
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  int rounds = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const std::string load0 = loadAverage();
  std::printf("load average at start: %s (%u cores)\n", load0.c_str(), std::thread::hardware_concurrency());

  const fs::path root = fs::temp_directory_path() / ("pelmar-git-routes-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path home = root / "home", data = root / "data", tpl = root / "template", project = data / "backends/p1";
  write(home / ".gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.com\n");
  setenv("HOME", home.c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("LC_ALL", "C", 1);
  setenv("SINGLE_ORIGIN", "", 1);
  wsgit::ResetForTest();
  pelmar::localcmd::ResetForTest();
  auto git = wsgit::gitBin();
  if (!git.ok()) die(git.error().Message());
  const std::vector<std::string> env = base::Environ();
  auto hand = [&](const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    if (!byHand(*git, args, env)) die("git " + args[2] + " by hand failed");
  };

  // The template: 2,000 files in 100 folders under pages/, at v1.0.0; the
  // project made from it as project setup makes one.
  auto fileOf = [](int i) { return "pages/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".tsx"; };
  for (int i = 0; i < files; ++i) {
    const std::string text = "export const v" + std::to_string(i) + " = '" + std::string(200, 'a' + i % 26) + "';\n";
    write(tpl / fileOf(i), text);
    write(project / fileOf(i), text);
  }
  write(tpl / "pelmar.json", "{}");
  write(project / "pelmar.json", "{}");
  hand(tpl, {"init", "-q"});
  hand(tpl, {"add", "-A"});
  hand(tpl, {"commit", "-q", "-m", "v1"});
  hand(tpl, {"tag", "v1.0.0"});
  write(project / ".velmont/project.json", R"({"project_id":"p1","name":"P1","template":"git:)" + tpl.string() +
                                               R"(","created_at":"2026-01-01T00:00:00Z"})");
  if (auto st = wsgit::InitOffline(project.string(), {1000000, "v1.0.0", "", ""}, "git:" + tpl.string()); !st.ok())
    die("InitOffline: " + st.error().Message());
  Provider provider;
  write(data / "config.json",
        R"({"backend":"p1","language":"en","lumbra":"http://127.0.0.1:9","auto_title":false,)"
        R"("providers":[{"id":"f","name":"Fake","api":"openai-completions","base_url":")" +
            provider.URL() +
            R"(","api_key":"sk-bench"}],)"
            R"("models":[{"id":"m1","name":"Fake","provider":"f","model":"fake-1","context_window":32000}],)"
            R"("active_model":"m1"})");

  std::vector<double> instrOurs, instrHand, restoreOurs, restoreHand, turnOurs, turnHand;
  {
    Service s(data);
    BranchWatch watch(project / ".git/refs/heads");
    auto sse = s.Stream("c1");
    (void)sse->NextEvent(10s);
    auto turnEnd = [&]() -> Clock::time_point {
      for (;;) {
        auto e = sse->NextEvent(60s);
        if (!e) die("the turn did not end");
        if (e->name == "push" && e->data.find(R"("kind":"turn_end")") != std::string::npos &&
            e->data.find(R"("replace":true)") == std::string::npos)
          return Clock::now();
      }
    };
    for (int r = 0; r <= rounds; ++r) {
      const bool timed = r > 0;  // the first round opens the engine and looks at the template once
      // PUT project/instructions, then the same change by hand.
      auto t0 = Clock::now();
      auto put = s.call("PUT", "project/instructions",
                        base::json::Write(bj::object{{"text", "Round " + std::to_string(r) + " of ours."}}));
      if (put.first != 200) die("PUT project/instructions: " + put.second);
      if (timed) instrOurs.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      write(project / "INSTRUCTIONS.md", "Round " + std::to_string(r) + " by hand.\n");
      hand(project, {"add", "-A"});
      hand(project, {"commit", "-q", "-m", "instructions by hand"});
      if (timed) instrHand.push_back(ms(Clock::now() - t0));

      // POST template/restore of a template file the project changed.
      const std::string mine = fileOf(4 * r), theirs = fileOf(4 * r + 1);
      append(project / mine, "// changed\n");
      hand(project, {"add", "-A"});
      hand(project, {"commit", "-q", "-m", "change"});
      t0 = Clock::now();
      auto restored = s.call("POST", "template/restore", base::json::Write(bj::object{{"files", bj::array{mine}}}));
      if (restored.first != 200 || restored.second.find("up_to_date") == std::string::npos)
        die("POST template/restore: " + restored.second);
      if (timed) restoreOurs.push_back(ms(Clock::now() - t0));
      append(project / theirs, "// changed\n");
      hand(project, {"add", "-A"});
      hand(project, {"commit", "-q", "-m", "change"});
      t0 = Clock::now();
      hand(project, {"checkout", "refs/heads/template", "--", theirs});
      hand(project, {"commit", "-q", "-m", "restore by hand"});
      if (timed) restoreHand.push_back(ms(Clock::now() - t0));

      // A chat turn that changed a file: its commit.
      append(project / fileOf(4 * r + 2), "// the assistant's edit\n");
      watch.Drain();
      auto sent =
          s.call("POST", "agent/acp/c1/send", base::Format(R"({"messageId":"u%d","text":"change it %d"})", r, r));
      if (sent.first != 200) die("send: " + sent.second);
      const auto ended = turnEnd();
      const auto moved = watch.Wait();
      if (timed) turnOurs.push_back(ms(moved - ended));
      append(project / fileOf(4 * r + 3), "// an edit by hand\n");
      t0 = Clock::now();
      hand(project, {"add", "-A"});
      hand(project, {"commit", "-q", "-m", "edit by hand"});
      if (timed) turnHand.push_back(ms(Clock::now() - t0));
      watch.Drain();
    }

    // The git programs of each route.
    pelmar::bench::Counter count(*git);
    auto programs = [&](const std::function<void()>& route) {
      count.Clear();
      route();
      return count.Count();
    };
    const long instr = programs([&] {
      (void)s.call("PUT", "project/instructions", base::json::Write(bj::object{{"text", "Counted."}}));
    });
    append(project / fileOf(4 * rounds + 4), "// changed\n");
    hand(project, {"add", "-A"});
    hand(project, {"commit", "-q", "-m", "change"});
    const long restore = programs([&] {
      (void)s.call("POST", "template/restore",
                   base::json::Write(bj::object{{"files", bj::array{fileOf(4 * rounds + 4)}}}));
    });
    append(project / fileOf(4 * rounds + 5), "// edit\n");
    watch.Drain();
    const long turn = programs([&] {
      (void)s.call("POST", "agent/acp/c1/send", R"({"messageId":"uc","text":"counted"})");
      (void)turnEnd();
      (void)watch.Wait();
    });
    std::printf(
        "git programs started: PUT project/instructions %ld, POST template/restore %ld, a chat turn's commit %ld\n",
        instr, restore, turn);
  }

  auto line = [](const char* what, const std::vector<double>& ours, const std::vector<double>& hand) {
    const double o = median(ours), h = median(hand);
    std::printf("%-28s ours %7.1f ms   by hand %7.1f ms   ratio %.2fx   (%zu rounds, medians)\n", what, o, h, o / h,
                ours.size());
  };
  std::printf("a project of %d files:\n", files);
  line("PUT project/instructions", instrOurs, instrHand);
  line("POST template/restore", restoreOurs, restoreHand);
  line("commit after a chat turn", turnOurs, turnHand);
  std::printf("load average at end: %s\n", loadAverage().c_str());
  fs::remove_all(root);
  return 0;
}
