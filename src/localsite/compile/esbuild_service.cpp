#include "localsite/compile/esbuild_service.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "platform/process.h"

namespace pelmar::localsite::compile {
namespace {

// No answer of the service comes near this; a larger length is garbage.
constexpr uint32_t kMaxPacket = 256u << 20;
// The grace a session's process gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kGrace{1000};

// A value of the protocol: JSON's shapes with 32-bit integers and a byte
// string beside the text string; objects keep their order.
struct Value {
  enum Kind : uint8_t { kNull = 0, kBool = 1, kInt = 2, kText = 3, kBytes = 4, kList = 5, kObject = 6 };
  Kind kind = kNull;
  bool flag = false;
  int32_t num = 0;
  std::string str;  // kText and kBytes
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  static Value Text(std::string s, Kind k = kText) {
    Value v;
    v.kind = k;
    v.str = std::move(s);
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.kind = kBool;
    v.flag = b;
    return v;
  }
  static Value Int(int32_t n) {
    Value v;
    v.kind = kInt;
    v.num = n;
    return v;
  }
  static Value List(std::vector<Value> items) {
    Value v;
    v.kind = kList;
    v.items = std::move(items);
    return v;
  }
  static Value Object() {
    Value v;
    v.kind = kObject;
    return v;
  }
  Value& add(std::string key, Value v) {
    members.emplace_back(std::move(key), std::move(v));
    return *this;
  }
  // The member's value; nullptr when absent or this is no object.
  const Value* at(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  // The text of a text or byte member; empty otherwise.
  std::string textAt(std::string_view key) const {
    const Value* v = at(key);
    return v && (v->kind == kText || v->kind == kBytes) ? v->str : std::string();
  }
  int32_t intAt(std::string_view key) const {
    const Value* v = at(key);
    return v && v->kind == kInt ? v->num : 0;
  }
};

void put32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

void encode(std::string& out, const Value& v) {
  out += static_cast<char>(v.kind);
  switch (v.kind) {
    case Value::kNull:
      break;
    case Value::kBool:
      out += static_cast<char>(v.flag ? 1 : 0);
      break;
    case Value::kInt:
      put32(out, static_cast<uint32_t>(v.num));
      break;
    case Value::kText:
    case Value::kBytes:
      put32(out, static_cast<uint32_t>(v.str.size()));
      out += v.str;
      break;
    case Value::kList:
      put32(out, static_cast<uint32_t>(v.items.size()));
      for (const auto& item : v.items) encode(out, item);
      break;
    case Value::kObject:
      put32(out, static_cast<uint32_t>(v.members.size()));
      for (const auto& [k, m] : v.members) {
        put32(out, static_cast<uint32_t>(k.size()));
        out += k;
        encode(out, m);
      }
      break;
  }
}

// One packet: its length, then the id shifted left with the low bit set on
// answers, then the value.
std::string packet(uint32_t id, bool answer, const Value& v) {
  std::string out(4, '\0');
  put32(out, (id << 1) | (answer ? 1u : 0u));
  encode(out, v);
  const uint32_t n = static_cast<uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// Reads values off a packet's bytes; every length is checked against what
// is left, so garbage gives false, never a read past the end.
class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}
  bool u32(uint32_t& n) {
    if (b_.size() - at_ < 4) return false;
    n = 0;
    for (int i = 3; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(b_[at_ + i]);
    at_ += 4;
    return true;
  }
  bool bytes(std::string& s) {
    uint32_t n = 0;
    if (!u32(n) || b_.size() - at_ < n) return false;
    s.assign(b_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool value(Value& v, int depth = 0) {
    if (depth > 64 || at_ >= b_.size()) return false;
    v.kind = static_cast<Value::Kind>(static_cast<unsigned char>(b_[at_++]));
    uint32_t n = 0;
    switch (v.kind) {
      case Value::kNull:
        return true;
      case Value::kBool:
        if (at_ >= b_.size()) return false;
        v.flag = b_[at_++] != 0;
        return true;
      case Value::kInt:
        if (!u32(n)) return false;
        v.num = static_cast<int32_t>(n);
        return true;
      case Value::kText:
      case Value::kBytes:
        return bytes(v.str);
      case Value::kList:
        // Every value takes at least one byte, which bounds the count.
        if (!u32(n) || n > b_.size() - at_) return false;
        v.items.resize(n);
        for (auto& item : v.items)
          if (!value(item, depth + 1)) return false;
        return true;
      case Value::kObject:
        if (!u32(n) || n > b_.size() - at_) return false;
        v.members.resize(n);
        for (auto& [k, m] : v.members)
          if (!bytes(k) || !value(m, depth + 1)) return false;
        return true;
    }
    return false;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

Value strings(const std::vector<std::string>& list) {
  std::vector<Value> items;
  for (const auto& s : list) items.push_back(Value::Text(s));
  return Value::List(std::move(items));
}

}  // namespace

// One running process and the Builds waiting on it.
class EsbuildService::Session {
 public:
  Session(std::unique_ptr<platform::Process> proc, std::string version)
      : proc_(std::move(proc)), version_(std::move(version)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      stopRead_.reset(fds[0]);
      stopWrite_.reset(fds[1]);
    }
    in_ = std::move(proc_->Stdin());
    out_ = std::move(proc_->Stdout());
    ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Session() {
    end("the service was stopped");
    in_.reset();  // the service ends when its input closes
    // Whatever it does with SIGTERM, KillTree waits for it to go; its output
    // closes then, which ends the reader even without the stop pipe.
    (void)proc_->KillTree(kGrace);
    reader_.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a request and waits for its answer until ctx ends. A failure to
  // send or a missed deadline ends the session; an answer that is an error
  // (esbuild's own text) fails this request only. A "key" member is set to
  // the request's id: the service wants every build it runs at once to have
  // a key of its own.
  base::Result<Value> call(const base::Context& ctx, Value request) {
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ended_.empty()) return base::IOError("esbuild: " + ended_);
      id = nextId_++;
      answers_[id];
    }
    for (auto& [k, v] : request.members)
      if (k == "key") v = Value::Int(static_cast<int32_t>(id & 0x7fffffff));
    uint64_t token = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    base::Status sent = send(ctx, packet(id, false, request));
    std::unique_lock<std::mutex> lock(mu_);
    if (sent.ok()) cv_.wait(lock, [&] { return answers_[id].has_value() || !ended_.empty() || ctx.Done(); });
    std::optional<Value> answer = std::move(answers_[id]);
    answers_.erase(id);
    std::string ended = ended_;
    lock.unlock();
    ctx.RemoveOnCancel(token);
    if (answer) {
      const std::string err = answer->textAt("error");
      if (!err.empty()) return base::Other("esbuild: " + err);
      return std::move(*answer);
    }
    if (!ended.empty()) return base::IOError("esbuild: " + ended);
    // A request left half-written or unanswered leaves the stream of no use.
    if (!sent.ok()) {
      end("writing to the service failed: " + sent.error().Message());
      return sent.error();
    }
    end("a compile did not finish in time");
    base::Status st = ctx.Err();
    if (st.ok() || base::Is(st.error(), base::Kind::kTimeout))
      return base::Timeout("esbuild: the compile did not finish in time");
    return st.error();
  }

  bool ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_.empty();
  }

  // Fails every waiting Build and stops the reader; the first reason stays.
  void end(const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_.empty()) return;
    ended_ = why;
    cv_.notify_all();
    if (stopWrite_.ok()) (void)!::write(stopWrite_.get(), "x", 1);  // wakes the reader
  }

 private:
  // Writes a whole packet, at most PIPE_BUF bytes each time the pipe has
  // that much room, so a non-blocking write never stops part way.
  base::Status send(const base::Context& ctx, std::string_view data) {
    std::lock_guard<std::mutex> lock(writeMu_);
    while (!data.empty()) {
      int wait = 1000;
      if (auto d = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now()).count();
        wait = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
      }
      if (ctx.Done()) return ctx.Err();
      if (ended()) return base::IOError("esbuild: the service has ended");
      pollfd p{in_.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
      if (r <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return base::IOError("esbuild: the service stopped reading");
      const std::string_view chunk = data.substr(0, PIPE_BUF);
      PELMAR_TRY(platform::WriteToChild(in_.get(), chunk));
      data.remove_prefix(chunk.size());
    }
    return base::Ok();
  }

  void readLoop() {
    std::string buf;
    bool first = true;
    char chunk[65536];
    for (;;) {
      pollfd p[2] = {{out_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents) return end("the service was stopped");
      ssize_t k = ::read(out_.get(), chunk, sizeof chunk);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) return end("the service ended");
      buf.append(chunk, static_cast<size_t>(k));
      size_t used = 0;
      while (buf.size() - used >= 4) {
        uint32_t n = 0;
        Decoder(std::string_view(buf).substr(used, 4)).u32(n);
        if (n > kMaxPacket) return end("the service sent a packet of " + std::to_string(n) + " bytes");
        if (buf.size() - used - 4 < n) break;
        std::string_view body = std::string_view(buf).substr(used + 4, n);
        used += 4 + n;
        // The service's first packet is its version, bare.
        if (first) {
          first = false;
          if (body != version_)
            return end(base::Format("the service is version %q, not %q", std::string(body), version_));
          continue;
        }
        Decoder d(body);
        uint32_t id = 0;
        Value v;
        if (!d.u32(id) || !d.value(v) || !d.done()) return end("the service sent a packet that does not decode");
        if (id & 1) {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = answers_.find(id >> 1);
          if (it != answers_.end()) it->second = std::move(v);  // else its Build gave up
          cv_.notify_all();
        } else {
          // A request of the service's own (a ping): it waits for an answer.
          base::Status st = send(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
                                 packet(id >> 1, true, Value::Object()));
          if (!st.ok()) return end("answering the service failed: " + st.error().Message());
        }
      }
      buf.erase(0, used);
    }
  }

  std::unique_ptr<platform::Process> proc_;
  const std::string version_;
  base::Fd in_, out_;
  base::Fd stopRead_, stopWrite_;  // a byte on stopWrite_ ends the reader
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::optional<Value>> answers_;  // guarded by mu_: the Builds waiting
  uint32_t nextId_ = 0;                               // guarded by mu_
  std::string ended_;                                 // guarded by mu_: why it ended; empty while it runs
  std::mutex writeMu_;                                // one packet at a time on the service's input
  std::thread reader_;
};

EsbuildService::EsbuildService(std::string program, std::string version, platform::Launcher* launcher)
    : program_(std::move(program)), version_(std::move(version)), launcher_(launcher) {}

EsbuildService::~EsbuildService() = default;

base::Result<std::shared_ptr<EsbuildService::Session>> EsbuildService::session() {
  // An ended session is let go after the lock: its process may take a
  // moment to end, and no other Build should wait for that.
  std::shared_ptr<Session> ended;
  std::lock_guard<std::mutex> lock(mu_);
  if (current_ && !current_->ended()) return current_;
  ended = std::move(current_);
  platform::Command cmd(program_, {"--service=" + version_});
  cmd.in = platform::Stdio::kPipe;
  cmd.out = platform::Stdio::kPipe;
  platform::Launcher& l = launcher_ ? *launcher_ : platform::RealLauncher();
  PELMAR_ASSIGN(std::unique_ptr<platform::Process> proc, l.Start(cmd));
  starts_++;
  current_ = std::make_shared<Session>(std::move(proc), version_);
  return current_;
}

void EsbuildService::retire(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  // The caller still holds s, so the session (and its process) ends when the
  // last Build holding it lets go, never under this lock.
  if (current_ == s) current_.reset();
}

base::Result<EsbuildService::Result> EsbuildService::Build(const base::Context& ctx, const Request& req) {
  PELMAR_ASSIGN(std::shared_ptr<Session> s, session());
  Value r = Value::Object();
  r.add("command", Value::Text("build"))
      .add("key", Value::Int(0))  // set by call
      .add("entries", Value::List({}))
      .add("flags", strings(req.flags))
      .add("write", Value::Bool(false))
      .add("stdinContents", Value::Text(req.input, Value::kBytes))
      .add("stdinResolveDir", Value::Text(req.resolveDir))
      .add("absWorkingDir", Value::Text(req.workingDir))
      .add("nodePaths", Value::List({}))
      .add("context", Value::Bool(false));
  base::Result<Value> answer = s->call(ctx, std::move(r));
  if (!answer.ok()) {
    if (s->ended()) retire(s);
    return answer.error();
  }
  Result out;
  if (const Value* errs = answer->at("errors"); errs && errs->kind == Value::kList) {
    for (const auto& e : errs->items) {
      Message m{e.textAt("text"), "", 0, 0};
      if (const Value* loc = e.at("location"); loc && loc->kind == Value::kObject) {
        m.file = loc->textAt("file");
        m.line = loc->intAt("line");
        m.column = loc->intAt("column");
      }
      out.errors.push_back(std::move(m));
    }
  }
  if (const Value* files = answer->at("outputFiles"); files && files->kind == Value::kList)
    for (const auto& f : files->items) out.outputs.push_back(File{f.textAt("path"), f.textAt("contents")});
  out.metafile = answer->textAt("metafile");
  return out;
}

}  // namespace pelmar::localsite::compile
