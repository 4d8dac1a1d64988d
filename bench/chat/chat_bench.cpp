// A chat through the running service, run by hand:
//   build/bench/chat/chat_bench [chunks [readers]]   (default 10000; with
//   readers, only the streaming part with that many readers)
//   build/bench/chat/chat_bench MiB long               (only the long chat)
//   build/bench/chat/chat_bench turns [N]              (only a chat's growth, 500 turns)
//   valgrind --tool=callgrind build/bench/chat/chat_bench turns N
//                       (two dumps, "early" of turns 6-15 and "late" of the
//                       last ten, whose instruction counts compare)
//
// The service is started in this process as the program starts it (a data
// folder, a free port, one project), its built-in engine talking over
// loopback to a paced model provider in this process, which streams an
// answer of 20-byte chunks (Chat Completions) and notes when it wrote each.
//
// Streaming: one chat with 1, 10 and 50 readers of its event stream.
//    Per run: chunk-to-reader latency p50/p99 (provider write to the push
//    arriving at a reader), CPU per chunk of the whole process in the first
//    and last tenth of the answer (flat when no step re-encodes the growing
//    message), peak memory and resync snapshots. Goal: p99 under 5 ms at 10
//    readers, CPU per chunk flat.
// A turn's overhead: the same one-line turn (instant answer) through the
//    service (send to turn_end on the stream) and through hoxel-native-acp
//    alone (session/prompt round trip), medians side by side. Goal: the
//    service adds under 10 ms.
// A long chat: the snapshot of a chat whose log is 20 MiB, read through
//    GET agent/acp/<chat> by a client that keeps nothing; time to the first
//    byte and to the last, and the peak memory the opening and the answer
//    added, against the log's size.
// Growth: N turns of one chat; the service's share of a turn (the turn less
//    the provider's own time, which grows with the history) at turn 10
//    against the last. Goal: 1.2x at most.
// Shutdown with chats streaming: 2 chats each in 20 projects, streaming
//    at once, then the service's shutdown; the longest gap between two
//    chunks of any stream and the shutdown time. Goal: no gap over 100 ms,
//    shutdown within 5 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define PELMAR_CALLGRIND 1
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/app.h"
#include "assistant/models/native_config.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/chats/log_line.h"
#include "bench/memory.h"
#include "http/http.h"
#include "httpc/client.h"
#include "platform/process.h"
#include "testkit/sse.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelmar::base::Format;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)))];
}

// The model provider: a streamed answer of `chunks` pieces of 20 bytes, the
// piece's number in its first eight, or one short answer when instant.
class Provider {
 public:
  explicit Provider(int chunks) : chunks_(chunks), sent_(static_cast<size_t>(chunks)) {
    srv_ = std::make_unique<pelmar::http::Server>(
        [this](pelmar::http::ResponseWriter& w, pelmar::http::Request& r) { serve(w, r); });
    auto l = pelmar::http::Listen("127.0.0.1", 0);
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  ~Provider() {
    srv_->Shutdown(3000ms);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // The next answers stream (with a pause between chunks) or come at once.
  void Stream(bool on, std::chrono::microseconds pace = 100us) {
    streaming_ = on;
    pace_ = pace;
  }
  Clock::time_point SentAt(int i) const { return sent_[static_cast<size_t>(i)]; }
  // Process CPU when chunk i·chunks/10 was written, i = 0..10.
  std::vector<double> cpu;

 private:
  void serve(pelmar::http::ResponseWriter& w, pelmar::http::Request& r) {
    const auto began = Clock::now();
    // Read and parsed whole, as a real provider must before it answers.
    auto body = r.ReadBody(64 << 20);
    boost::system::error_code ec;
    if (body.ok()) (void)bj::parse(*body, ec);
    w.header().Set("Content-Type", "text/event-stream");
    auto chunk = [&](const std::string& text) {
      std::string line = R"(data: {"choices":[{"index":0,"delta":{"content":)" +
                         pelmar::base::json::Write(bj::value(text)) + "}}]}\n\n";
      return w.Write(line) && w.Flush();
    };
    if (streaming_) {
      cpu.assign(11, 0);
      const int tenth = std::max(1, chunks_ / 10);
      for (int i = 0; i < chunks_; ++i) {
        if (i % tenth == 0 && i / tenth <= 10) cpu[static_cast<size_t>(i / tenth)] = cpuSeconds();
        std::string text = Format("%08d", i) + std::string(12, '.');
        sent_[static_cast<size_t>(i)] = Clock::now();
        if (!chunk(text)) return;
        if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
      }
      cpu[10] = cpuSeconds();
    } else if (!chunk("ok")) {
      return;
    }
    w.Write(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
            "\n\n"
            R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5}})"
            "\n\ndata: [DONE]\n\n");
    w.Flush();
    std::lock_guard<std::mutex> lock(windowsMu_);
    windows_.push_back({began, Clock::now()});
  }

 public:
  // From a request's arrival to its answer's last byte written, per request,
  // in order; Windows(true) forgets them.
  struct Window {
    Clock::time_point from, to;
  };
  std::vector<Window> Windows(bool forget = false) {
    std::lock_guard<std::mutex> lock(windowsMu_);
    std::vector<Window> out = windows_;
    if (forget) windows_.clear();
    return out;
  }

 private:
  std::mutex windowsMu_;
  std::vector<Window> windows_;  // guarded by windowsMu_

  const int chunks_;
  std::vector<Clock::time_point> sent_;
  std::atomic<bool> streaming_{false};
  std::chrono::microseconds pace_{100};
  std::unique_ptr<pelmar::http::Server> srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

int freePort() {
  auto l = pelmar::http::Listen("127.0.0.1", 0);
  return l.ok() ? (*l)->Port() : 0;
}

// The service over a fresh data folder with `projects` projects p1…pN.
class Service {
 public:
  Service(const std::string& providerURL, int projects) {
    dir_ = fs::temp_directory_path() / ("pelmar-chat-bench-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    write(dir_ / "config.json",
          R"({"backend":"p1","language":"en","lumbra":"http://127.0.0.1:9","auto_title":false,)"
          R"("providers":[{"id":"f","name":"Fake","api":"openai-completions","base_url":")" +
              providerURL +
              R"(","api_key":"sk-bench"}],)"
              R"("models":[{"id":"m1","name":"Fake","provider":"f","model":"fake-1","context_window":32000}],)"
              R"("active_model":"m1"})");
    for (int i = 1; i <= projects; ++i) {
      std::string id = "p" + std::to_string(i);
      write(
          dir_ / "backends" / id / ".velmont" / "project.json",
          R"({"project_id":")" + id + R"(","name":")" + id + R"(","template":"","created_at":"2026-01-01T00:00:00Z"})");
    }
    fs::create_directories(dir_ / "home");
    port_ = freePort();
    setenv("PELMAR_DIR", dir_.c_str(), 1);
    setenv("PELMAR_PORT", std::to_string(port_).c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("SINGLE_ORIGIN", "", 1);
    auto inst = pelmar::app::Start("");
    if (!inst.ok()) {
      std::fprintf(stderr, "start: %s\n", inst.error().Message().c_str());
      std::exit(1);
    }
    inst_ = std::move(*inst);
    serving_ = std::thread([this] { (void)inst_->Serve(); });
    for (int i = 0; i < 200 && call("GET", "status", "", "p1").first != 200; ++i) std::this_thread::sleep_for(50ms);
  }
  ~Service() {
    Shutdown();
    fs::remove_all(dir_);
  }
  // The time the shutdown took.
  Clock::duration Shutdown() {
    if (!inst_) return {};
    auto t0 = Clock::now();
    inst_->Shutdown();
    serving_.join();
    auto took = Clock::now() - t0;
    inst_.reset();
    return took;
  }
  int port() const { return port_; }
  const fs::path& dir() const { return dir_; }

  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& project) {
    pelmar::httpc::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/api/" + path;
    req.header.Set("X-Pelmar", "1");
    req.header.Set("X-Pelmar-Project", project);
    req.body = body;
    auto r = client_.Do(pelmar::base::Context::WithTimeout(pelmar::base::Context::Background(), 60s), req);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->status, r->body};
  }
  std::unique_ptr<pelmar::testkit::SSEClient> Stream(const std::string& project, const std::string& chat) {
    return std::make_unique<pelmar::testkit::SSEClient>(
        port_, "/_velmont/api/agent/acp/" + chat + "/events",
        std::vector<std::string>{"X-Pelmar: 1", "X-Pelmar-Project: " + project});
  }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<pelmar::app::Instance> inst_;
  std::thread serving_;
  pelmar::httpc::Client client_;
};

// Reads a chat's stream on a thread of its own: the arrival time of every
// chunk of the answer, and the snapshots taken after the first.
class Reader {
 public:
  Reader(Service& s, const std::string& project, const std::string& chat, int chunks)
      : arrived_(static_cast<size_t>(chunks)), c_(s.Stream(project, chat)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the turn ended (or limit).
  bool WaitEnd(std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (!ended_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return ended_;
  }
  bool Opened() const { return opened_; }
  const std::vector<Clock::time_point>& Arrived() const { return arrived_; }
  int resyncs = 0;
  // The longest pause between two chunks reaching this reader.
  Clock::duration maxGap{};

 private:
  void run() {
    Clock::time_point last{};
    while (!stop_ && !ended_) {
      auto e = c_->NextEvent(200ms);
      if (!e) {
        if (c_->ended()) return;
        continue;
      }
      if (e->name == "snapshot") {
        if (opened_) ++resyncs;
        opened_ = true;
        continue;
      }
      // A light look at the push, so that the readers (in this process)
      // cost little beside the service: pushes of one event each, the
      // chunk's text right after its "text" key.
      const std::string& d = e->data;
      if (d.find(R"("replace":true)") != std::string::npos) continue;
      if (d.find(R"("kind":"turn_end")") != std::string::npos) ended_ = true;
      if (d.find(R"("sessionUpdate":"agent_message_chunk")") == std::string::npos) continue;
      size_t at = d.find(R"("text":")");
      if (at == std::string::npos) continue;
      at += 8;
      size_t end = d.find('"', at);
      std::string_view text(d.data() + at, (end == std::string::npos ? d.size() : end) - at);
      auto now = Clock::now();
      if (last != Clock::time_point{}) maxGap = std::max(maxGap, now - last);
      last = now;
      for (size_t i = 0; i + 20 <= text.size(); i += 20) {
        int n = std::atoi(std::string(text.substr(i, 8)).c_str());
        if (n >= 0 && static_cast<size_t>(n) < arrived_.size()) arrived_[static_cast<size_t>(n)] = now;
      }
    }
  }
  std::vector<Clock::time_point> arrived_;
  std::unique_ptr<pelmar::testkit::SSEClient> c_;
  std::atomic<bool> stop_{false}, ended_{false}, opened_{false};
  std::thread thread_;
};

void waitOpened(const std::vector<std::unique_ptr<Reader>>& readers) {
  for (auto& r : readers)
    for (int i = 0; i < 400 && !r->Opened(); ++i) std::this_thread::sleep_for(5ms);
}

void streaming(Service& s, Provider& p, int chunks, int readerCount, int round) {
  p.Stream(true);
  const std::string chat = "s" + std::to_string(round);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < readerCount; ++i) readers.push_back(std::make_unique<Reader>(s, "p1", chat, chunks));
  waitOpened(readers);
  pelmar::bench::resetPeak();
  long rssBefore = pelmar::bench::statusKiB("VmRSS:");
  auto sent = s.call("POST", "agent/acp/" + chat + "/send", R"({"messageId":"u1","text":"stream please"})", "p1");
  if (sent.first != 200) std::fprintf(stderr, "send: %d %s\n", sent.first, sent.second.c_str());
  bool ended = true;
  for (auto& r : readers) ended = r->WaitEnd(120s) && ended;
  long peak = pelmar::bench::statusKiB("VmHWM:");
  std::vector<double> lat;
  int resyncs = 0, missing = 0;
  for (auto& r : readers) {
    resyncs += r->resyncs;
    for (int i = 0; i < chunks; ++i) {
      if (r->Arrived()[static_cast<size_t>(i)] == Clock::time_point{}) {
        ++missing;
        continue;
      }
      lat.push_back(ms(r->Arrived()[static_cast<size_t>(i)] - p.SentAt(i)));
    }
  }
  const std::vector<double>& cpu = p.cpu;
  const double tenth = std::max(1, chunks / 10);
  double first = (cpu[1] - cpu[0]) / tenth * 1e6, lastTenth = (cpu[10] - cpu[9]) / tenth * 1e6;
  std::printf(
      "streaming  %2d reader(s)  %d chunks%s  latency p50 %6.2f ms  p99 %7.2f ms  "
      "CPU/chunk first tenth %6.1f us  last tenth %6.1f us  peak +%.1f MiB  resyncs %d  missing %d\n",
      readerCount, chunks, ended ? "" : " (not all ended)", percentile(lat, 0.5), percentile(lat, 0.99), first,
      lastTenth, (peak - rssBefore) / 1024.0, resyncs, missing);
}

// A session/prompt round trip over hoxel-native-acp's standard input and output.
class NativeACP {
 public:
  NativeACP(const fs::path& dir, const std::string& providerURL) {
    pelmar::config::LLM m;
    m.ID = "m1";
    m.Provider = "f";
    m.Model = "fake-1";
    m.Api = "openai-completions";
    m.BaseURL = providerURL;
    m.APIKey = "sk-bench";
    m.ContextWindow = 32000;
    write(dir / "native.json",
          pelmar::base::json::Write(pelmar::base::json::ToValue(pelmar::assistant::NativeConfigFor(m))));
    pelmar::platform::Command cmd(NATIVE_ACP,
                                  {"--dir", (dir / "native").string(), "--config", (dir / "native.json").string()});
    cmd.in = cmd.out = pelmar::platform::Stdio::kPipe;
    auto p = pelmar::platform::RealLauncher().Start(cmd);
    if (!p.ok()) {
      std::fprintf(stderr, "hoxel-native-acp: %s\n", p.error().Message().c_str());
      std::exit(1);
    }
    p_ = std::move(*p);
    call("initialize", R"({"protocolVersion":1})");
    auto r = call("session/new", R"({"cwd":")" + dir.string() + R"(","mcpServers":[]})");
    sid_ = std::string(r.at("result").at("sessionId").as_string());
  }
  ~NativeACP() {
    p_->Stdin().reset();
    (void)p_->KillTree(1000ms);
  }
  Clock::duration Prompt(const std::string& text) {
    auto t0 = Clock::now();
    call("session/prompt", R"({"sessionId":")" + sid_ + R"(","prompt":[{"type":"text","text":")" + text + R"("}]})");
    return Clock::now() - t0;
  }

 private:
  bj::value call(const std::string& method, const std::string& params) {
    int id = ++next_;
    std::string line = Format(R"({"jsonrpc":"2.0","id":%d,"method":"%s","params":%s})", id, method, params) + "\n";
    if (::write(p_->Stdin().get(), line.data(), line.size()) < 0) std::perror("write");
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        char tmp[65536];
        ssize_t n = ::read(p_->Stdout().get(), tmp, sizeof tmp);
        if (n <= 0) return bj::value();
        buf_.append(tmp, static_cast<size_t>(n));
      }
      std::string one = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      auto v = pelmar::base::json::Parse(one);
      if (!v.ok() || !v->is_object()) continue;
      const bj::object& o = v->as_object();
      if (o.contains("method") && o.contains("id")) {
        // A request of the engine (a permission): allowed once.
        std::string answer = R"({"jsonrpc":"2.0","id":)" + pelmar::base::json::Write(o.at("id")) +
                             R"(,"result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})" + "\n";
        if (::write(p_->Stdin().get(), answer.data(), answer.size()) < 0) std::perror("write");
        continue;
      }
      if (o.contains("id") && o.at("id") == id) return *v;
    }
  }
  std::unique_ptr<pelmar::platform::Process> p_;
  std::string sid_, buf_;
  int next_ = 0;
};

void overhead(Service& s, Provider& p) {
  p.Stream(false);
  constexpr int kTurns = 30;
  std::vector<double> service, native;
  auto sse = s.Stream("p1", "o1");
  (void)sse->NextEvent(10s);
  int ends = 0;
  auto waitEnd = [&] {
    for (;;) {
      auto e = sse->NextEvent(30s);
      if (!e) return false;
      if (e->name == "push" && e->data.find(R"("kind":"turn_end")") != std::string::npos &&
          e->data.find(R"("replace":true)") == std::string::npos) {
        ++ends;
        return true;
      }
    }
  };
  for (int i = 0; i <= kTurns; ++i) {
    auto t0 = Clock::now();
    auto r = s.call("POST", "agent/acp/o1/send", Format(R"({"messageId":"u%d","text":"one line %d"})", i, i), "p1");
    if (r.first != 200) std::fprintf(stderr, "send: %d %s\n", r.first, r.second.c_str());
    if (!waitEnd()) break;
    if (i > 0) service.push_back(ms(Clock::now() - t0));  // the first opens the engine
  }
  fs::path dir = fs::temp_directory_path() / ("pelmar-chat-bench-native-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    NativeACP n(dir, p.URL());
    for (int i = 0; i <= kTurns; ++i) {
      auto took = n.Prompt(Format("one line %d", i));
      if (i > 0) native.push_back(ms(took));
    }
  }
  fs::remove_all(dir);
  double a = percentile(service, 0.5), b = percentile(native, 0.5);
  std::printf(
      "turn       service %6.2f ms  hoxel-native-acp %6.2f ms  the service adds %6.2f ms  (medians of %zu turns)\n", a,
      b, a - b, service.size());
}

// Turns of one growing chat through the service: the time from the send to
// turn_end on the chat's stream, less the time the provider spent between the
// request's arrival and its answer's last byte (its reading and parsing grow
// with the history, as a real provider's do). What is left is the service's
// share: the engine writing the request, the stream read back, the events,
// the chat's files. Printed every hundred turns, and turn 10 (median of 6-15)
// against the last ten.
void growth(Service& s, Provider& p, int turns) {
  p.Stream(false);
  auto sse = s.Stream("p1", "g1");
  (void)sse->NextEvent(10s);
  auto waitEnd = [&] {
    for (;;) {
      auto e = sse->NextEvent(60s);
      if (!e) return false;
      if (e->name == "push" && e->data.find(R"("kind":"turn_end")") != std::string::npos &&
          e->data.find(R"("replace":true)") == std::string::npos)
        return true;
    }
  };
  const std::string load0 = loadavg();
  std::vector<double> total, share;
  std::vector<double> cpu;
  for (int i = 0; i <= turns; ++i) {
#ifdef PELMAR_CALLGRIND
    // Under callgrind, two dumps of ten turns each: turns 6-15 ("early")
    // and the last ten ("late"), to compare their instruction counts.
    if (i == 6 || i == turns - 9) CALLGRIND_ZERO_STATS;
    if (i == 16) CALLGRIND_DUMP_STATS_AT("early");
#endif
    (void)p.Windows(true);
    const double c0 = cpuSeconds();
    auto t0 = Clock::now();
    auto r = s.call("POST", "agent/acp/g1/send",
                    Format(R"({"messageId":"u%d","text":"turn %d: carry on with the next step"})", i, i), "p1");
    if (r.first != 200) std::fprintf(stderr, "send: %d %s\n", r.first, r.second.c_str());
    if (!waitEnd()) {
      std::fprintf(stderr, "turn %d did not end\n", i);
      break;
    }
    const double all = ms(Clock::now() - t0);
    double provider = 0;
    for (const auto& w : p.Windows()) provider += ms(w.to - w.from);
    if (i > 0) {  // the first opens the engine
      total.push_back(all);
      share.push_back(all - provider);
      cpu.push_back((cpuSeconds() - c0) * 1e3);
    }
  }
#ifdef PELMAR_CALLGRIND
  CALLGRIND_DUMP_STATS_AT("late");
#endif
  auto med = [](const std::vector<double>& v, size_t from, size_t to) {
    std::vector<double> part(v.begin() + static_cast<long>(std::min(from, v.size())),
                             v.begin() + static_cast<long>(std::min(to, v.size())));
    return percentile(part, 0.5);
  };
  std::printf("growth     %zu turns of one chat, load %s at the start, %s at the end\n", total.size(), load0.c_str(),
              loadavg().c_str());
  for (size_t from = 0; from + 100 <= total.size(); from += 100)
    std::printf("  turns %4zu-%4zu: turn %.2f ms, the service's share %.2f ms, process CPU %.2f ms\n", from + 1,
                from + 100, med(total, from, from + 100), med(share, from, from + 100), med(cpu, from, from + 100));
  if (total.size() >= 20) {
    const size_t n = total.size();
    const double early = med(share, 5, 15), late = med(share, n - 10, n);
    std::printf(
        "the service's share: turn 10 (median of 6-15) %.2f ms; turn %zu (median of the last ten) %.2f ms; "
        "ratio %.2f\n",
        early, n, late, late / early);
    std::printf("whole turn: turn 10 %.2f ms; turn %zu %.2f ms; ratio %.2f\n", med(total, 5, 15), n,
                med(total, n - 10, n), med(total, n - 10, n) / med(total, 5, 15));
  }
}

// GET of target over a connection of its own, the answer read and dropped;
// the times to its first and last byte.
std::pair<Clock::duration, Clock::duration> fetchAndDrop(int port, const std::string& target, size_t* bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t0 = Clock::now();
  Clock::duration first{};
  *bytes = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Pelmar: 1\r\nX-Pelmar-Project: p1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) < 0) std::perror("send");
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (*bytes == 0) first = Clock::now() - t0;
      *bytes += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return {first, Clock::now() - t0};
}

void longChat(Service& s, size_t mib) {
  const std::string answer(1500, 'a'), output(3000, 'o');
  std::string log;
  int64_t seq = 0;
  while (log.size() < (mib << 20)) {
    std::string m = "m" + std::to_string(seq), call = "t" + std::to_string(seq);
    log += pelmar::bench::logLine(++seq, "user",
                                  R"("messageId":")" + m + R"(","content":[{"type":"text","text":"fix it"}])");
    log += pelmar::bench::logLine(++seq, "turn_start", R"("messageId":")" + m + "\"");
    log += pelmar::bench::logLine(
        ++seq, "update",
        R"("update":{"sessionUpdate":"tool_call_update","toolCallId":")" + call +
            R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" + output +
            R"("}}]})");
    log += pelmar::bench::logLine(
        ++seq, "update",
        R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + answer + R"("}})");
    log += pelmar::bench::logLine(++seq, "turn_end", R"("stopReason":"end_turn","durationMs":1200)");
  }
  write(s.dir() / "workspaces" / "p1" / "chats" / "long.events.jsonl", log);
  const double logMiB = log.size() / 1048576.0;
  log.clear();
  log.shrink_to_fit();
  malloc_trim(0);
  long before = pelmar::bench::statusKiB("VmRSS:");
  pelmar::bench::resetPeak();
  size_t bytes = 0;
  auto [first, all] = fetchAndDrop(s.port(), "/_velmont/api/agent/acp/long", &bytes);
  long peak = pelmar::bench::statusKiB("VmHWM:");
  std::printf(
      "long chat  log %.1f MiB  snapshot %.1f MiB  first byte %.0f ms  whole %.0f ms  peak +%.1f MiB = %.2fx the log\n",
      logMiB, bytes / 1048576.0, ms(first), ms(all), (peak - before) / 1024.0, (peak - before) / 1024.0 / logMiB);
}

void manyAtOnce(Service& s, Provider& p, int chunks) {
  p.Stream(true, 1000us);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int proj = 1; proj <= 20; ++proj)
    for (int c = 1; c <= 2; ++c)
      readers.push_back(std::make_unique<Reader>(s, "p" + std::to_string(proj), "m" + std::to_string(c), chunks));
  waitOpened(readers);
  std::vector<std::thread> sends;
  for (int proj = 1; proj <= 20; ++proj)
    for (int c = 1; c <= 2; ++c)
      sends.emplace_back([&, proj, c] {
        auto r = s.call("POST", "agent/acp/m" + std::to_string(c) + "/send", R"({"messageId":"u1","text":"go"})",
                        "p" + std::to_string(proj));
        if (r.first != 200) std::fprintf(stderr, "send p%d/m%d: %d %s\n", proj, c, r.first, r.second.c_str());
      });
  for (auto& t : sends) t.join();
  std::this_thread::sleep_for(2s);  // the streams are under way
  Clock::duration gap{};
  for (auto& r : readers) gap = std::max(gap, r->maxGap);
  auto took = s.Shutdown();
  std::printf("many       20 projects x 2 chats streaming  longest gap %.1f ms  shutdown %.0f ms\n", ms(gap), ms(took));
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  // A second argument runs only the streaming part with that many readers.
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  Provider provider(chunks);
  if (argc > 1 && std::string(argv[1]) == "turns") {
    Service s(provider.URL(), 1);
    growth(s, provider, argc > 2 ? std::max(20, std::atoi(argv[2])) : 500);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "long") {
    Service s(provider.URL(), 1);
    longChat(s, static_cast<size_t>(std::max(1, chunks)));
    return 0;
  }
  if (only > 0) {
    Service s(provider.URL(), 1);
    streaming(s, provider, chunks, only, 1);
    return 0;
  }
  {
    Service s(provider.URL(), 1);
    int round = 0;
    for (int readers : {1, 10, 50}) streaming(s, provider, chunks, readers, ++round);
    overhead(s, provider);
    longChat(s, 20);
  }
  {
    Service s(provider.URL(), 20);
    manyAtOnce(s, provider, 2000);
  }
  return 0;
}
