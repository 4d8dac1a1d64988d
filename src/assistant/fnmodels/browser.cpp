/*
 * Runs a command-line agent as a child process and hands its MCP tool calls to a run through a
 * queue in memory. StartBrowserSession builds the shared state, registers the session under its
 * token and starts a waiter thread, which runs the child and records its end. On a server thread,
 * Call queues a call and blocks; Next takes it for the run, and the Reply it hands out wakes Call
 * again. These waits share one mutex and one condition variable. The registry owns a reference to
 * each session, so Close is what ends one, while the tool server refers to the state only weakly.
 */
#include "assistant/fnmodels/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include <boost/json.hpp>

#include "assistant/models/cli_catalog.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "mcpserver/mcpserver.h"
#include "version/version.h"

namespace pelmar::assistant::fnmodels {

namespace bj = boost::json;

namespace {

// 16 MiB of output, which has to hold the agent's whole answer, and below it 64 KiB of error
// output, of which at most kErrTail bytes reach a message.
constexpr size_t kMaxStdout = 16u << 20;
constexpr size_t kMaxStderr = 64u << 10;
constexpr size_t kErrTail = 1000;
// In seconds. Claude Code is given it in milliseconds, 2400 * 1000 = 2400000, and Codex as it
// stands. It equals the default callLimit, so a change to one calls for a look at the other.
constexpr int kToolTimeoutSec = 2400;
// Also part of the allowed tool name mcp__pelmar_browser, which is spelled out in the Claude Code
// arguments and has to change with it. Codex gets it as an unquoted TOML key, so only letters,
// digits, underscores and hyphens will do.
constexpr char kServer[] = "pelmar_browser";
constexpr char kTokenVar[] = "PELMAR_BROWSER_MCP_TOKEN";
constexpr char kEnded[] = "this browser session has ended; stop now";
constexpr char kTimedOut[] = "timed out waiting for the browser";

// One tool call of the agent, from the tool server to the run.
struct pendingCall {
  std::string id, name;
  bj::object args;
  // Set by Next when the run takes the call. It separates a call still in the queue, which Call
  // must remove on giving up, from one already handed out.
  bool taken = false;    // guarded by the session's mu
  bool replied = false;  // guarded by the session's mu: only the first Reply counts
  std::string reply;     // guarded by the session's mu
  bool replyError = false;
};

}  // namespace

struct sessionState {
  std::string engine, name, token;
  std::chrono::milliseconds limit{0};
  // Derived from the caller's context, so either the caller's end or Close stops the child.
  base::Context ctx = base::Context::Background();  // the agent's life; replaced at the start
  http::Handler handler;
  std::vector<complete::ToolSpec> tools;
  // Written before the waiter thread starts and then read by that thread, so it needs no lock.
  // Empty for Codex.
  std::string configDir;  // Claude Code's configuration file, removed at the end

  std::mutex mu;
  std::condition_variable cv;
  int seq = 0;                                       // guarded by mu
  std::deque<std::shared_ptr<pendingCall>> offered;  // guarded by mu: calls not yet taken, oldest first
  bool done = false;                                 // guarded by mu
  std::string text;                                  // set before done
  std::optional<base::Error> err;                    // set before done

  // Wakes the waiters of the session when ctx ends, for the life of the value.
  class wake {
   public:
    wake(sessionState& st, const base::Context& ctx) : ctx_(ctx) {
      // The callback takes mu before notifying. Without it, a cancellation could fall between a
      // waiter's check of ctx.Done() and its sleep, and the waiter would sleep on until its
      // deadline. The state is captured by reference, so it has to outlive this object.
      token_ = ctx.OnCancel([&st] {
        std::lock_guard<std::mutex> lock(st.mu);
        st.cv.notify_all();
      });
    }
    ~wake() { ctx_.RemoveOnCancel(token_); }

   private:
    base::Context ctx_;
    uint64_t token_ = 0;
  };
};

namespace {

bj::object textResult(const std::string& text, bool isError) {
  bj::object r{{"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}}};
  // The key is added only for failures; a successful result has no isError at all.
  if (isError) r["isError"] = true;
  return r;
}

// The tool server of one session: its tools, and each call handed to the run.
class sessionTools : public mcpserver::Tools {
 public:
  explicit sessionTools(std::weak_ptr<sessionState> st) : st_(std::move(st)) {}

  bj::array List() override {
    bj::array out;
    auto st = st_.lock();
    if (!st) return out;
    for (const auto& t : st->tools)
      out.push_back(
          bj::object{{"name", t.Name}, {"description", t.Description}, {"inputSchema", browserToolSchema(t.Params)}});
    return out;
  }

  base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
    auto st = st_.lock();
    // The state is gone once the session and its waiter have let go of it. The agent then gets an
    // ordinary tool result telling it to stop, not a protocol error.
    if (!st) return textResult(kEnded, true);
    auto call = std::make_shared<pendingCall>();
    call->name = name;
    // Null arguments count as an empty object. An array such as [1] is refused with a tool result
    // the agent can read, and is never queued.
    if (!args.is_null()) {
      if (!args.is_object())
        return textResult("invalid arguments: " + base::Format("the arguments must be a JSON object, not %s",
                                                               std::string(bj::to_string(args.kind()))),
                          true);
      call->args = args.get_object();
    }
    // One deadline covers both waits below: with a limit of 2400 s, a call taken after 1000 s has
    // 1400 s left to be answered.
    const auto deadline = std::chrono::steady_clock::now() + st->limit;
    // Built before the lock and so destroyed after it is released. The callback locks mu itself,
    // so it must not be registered or removed while this thread holds mu.
    sessionState::wake w(*st, ctx);
    std::unique_lock<std::mutex> lock(st->mu);
    // Incremented first, so the ids of a session run call-1, call-2 and so on.
    call->id = "call-" + std::to_string(++st->seq);
    st->offered.push_back(call);
    // Wakes all, because Next and other calls wait on the same condition variable with different
    // conditions; a single wake-up could go to the wrong one.
    st->cv.notify_all();
    // Handed over to the run.
    st->cv.wait_until(lock, deadline, [&] { return call->taken || st->done || ctx.Done(); });
    if (!call->taken) {
      // Still under mu, so Next cannot take the call in between. Removing it keeps the run from
      // carrying out a call nobody waits for.
      std::erase(st->offered, call);
      return textResult(st->done ? kEnded : kTimedOut, true);
    }
    // Answered.
    st->cv.wait_until(lock, deadline, [&] { return call->replied || st->done || ctx.Done(); });
    // Looked at before done, so an answer that arrived is returned even if the session ended at
    // the same moment.
    if (call->replied) return textResult(call->reply, call->replyError);
    return textResult(st->done ? kEnded : kTimedOut, true);
  }

 private:
  std::weak_ptr<sessionState> st_;
};

http::Handler sessionHandler(const std::shared_ptr<sessionState>& st) {
  // The state owns this handler, the handler owns the server, and the server keeps the newSession
  // callback. A strong pointer in that callback would close the circle and the state would never
  // be freed.
  std::weak_ptr<sessionState> weak = st;
  mcpserver::Options o;
  o.name = kServer;
  o.version = version::Version();
  o.newSession = [weak](const http::Request&) { return std::make_shared<sessionTools>(weak); };
  o.owner = http::BearerToken;
  auto srv = std::make_shared<mcpserver::Server>(std::move(o));
  // Copied now, so the state's token has to be set before this function is called.
  std::string token = st->token;
  return [srv, token](http::ResponseWriter& w, http::Request& r) {
    // Compared on each request, before the MCP server sees it; a request with another token gets
    // 401.
    if (!mcpserver::SameSecret(token, http::BearerToken(r))) return http::Error(w, "unauthorized", 401);
    srv->Serve(w, r);
  };
}

// --- The token registry -------------------------------------------------------------

std::mutex registryMu;
std::map<std::string, std::shared_ptr<BrowserSession>>& registry() {
  // Allocated once and never deleted, so no destructor of the map runs at program exit while
  // another thread may still use it. Callers hold registryMu.
  static auto* m = new std::map<std::string, std::shared_ptr<BrowserSession>>();  // guarded by registryMu
  return *m;
}

void forget(const std::string& token) {
  // Declared before the lock so that it is destroyed after it. If this was the last reference, the
  // session's destructor runs Close, which may call forget again, and registryMu cannot be locked
  // twice by one thread.
  std::shared_ptr<BrowserSession> gone;  // released outside the lock
  std::lock_guard<std::mutex> lock(registryMu);
  auto it = registry().find(token);
  if (it == registry().end()) return;
  gone = std::move(it->second);
  registry().erase(it);
}

// Tells the starter whether the child started.
class signalLauncher : public platform::Launcher {
 public:
  // Keeps a reference only, so the launcher given in BrowserEnv has to live until the waiter
  // thread has finished with it.
  explicit signalLauncher(platform::Launcher& inner) : inner_(inner) {}
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::Command& cmd) override {
    auto r = inner_.Start(cmd);
    signal(r.ok() ? base::Ok() : base::Status(r.error()));
    return r;
  }
  void signal(base::Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    // A promise takes one value and throws on a second. Start signals first, and the waiter
    // signals again after the run, so the later call has to do nothing.
    if (signalled_) return;
    signalled_ = true;
    started_.set_value(std::move(st));
  }
  std::future<base::Status> started() { return started_.get_future(); }

 private:
  platform::Launcher& inner_;
  std::mutex mu_;
  bool signalled_ = false;  // guarded by mu_
  std::promise<base::Status> started_;
};

// The tail of at most n bytes, starting on a whole UTF-8 character.
std::string tail(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // Bytes of the form 10xxxxxx continue a character. With 1001 bytes and n = 1000 the cut is at
  // byte 1; if that byte continues a two-byte character, the tail starts at byte 2 and is 999
  // bytes long.
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return s.substr(from);
}

// A folder of this user's only, with Claude Code's configuration file in it.
base::Result<std::string> writeClaudeConfig(const std::string& tempDir, const std::string& json, std::string* dir) {
  std::string tmpl = tempDir + "/pelmar-browser-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // copy. The folder it makes has mode 0700.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return base::FromErrno(errno, "mkdtemp " + tempDir);
  *dir = buf.data();
  // dir is already set at this point, so the caller can remove the folder even when opening or
  // writing the file fails.
  std::string path = *dir + "/mcp.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  size_t off = 0;
  while (off < json.size()) {
    // write may accept fewer bytes than asked, hence the loop from off.
    ssize_t n = ::write(fd, json.data() + off, json.size() - off);
    if (n <= 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return base::FromErrno(e, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace

const base::Error& ErrNotLocalAgent() {
  // Static, so the tag's address inside the error stays the same and valid for as long as the
  // program runs.
  static const base::SentinelTag tag{"not a local agent"};
  static const base::Error e = base::Error::Sentinel(
      &tag, base::Kind::kUnsupported, base::Text::Plain("the browser assistant's model is not a local agent"));
  return e;
}

bj::object browserToolSchema(const bj::object& params) {
  bj::object s{{"type", "object"}, {"properties", bj::object{}}};
  // The tool's own keys win over the two defaults. Parameters of {"required": []} end as {"type":
  // "object", "properties": {}}, since the empty list is dropped below.
  for (const auto& kv : params) s[kv.key()] = kv.value();
  if (auto* req = s.if_contains("required"); req && (req->is_null() || (req->is_array() && req->get_array().empty())))
    s.erase("required");
  if (auto* props = s.if_contains("properties"); !props || props->is_null()) s["properties"] = bj::object{};
  return s;
}

BrowserSession::BrowserSession(std::string engine, std::shared_ptr<sessionState> st)
    : Engine(std::move(engine)), st_(std::move(st)) {}

BrowserSession::~BrowserSession() { Close(); }

const http::Handler& BrowserSession::handler() const { return st_->handler; }
const std::string& BrowserSession::token() const { return st_->token; }

base::Result<std::optional<localfn::SessionCall>> BrowserSession::Next(const base::Context& ctx,
                                                                       std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Keeps the state alive for the whole wait, and longer than the wake object that refers to it.
  std::shared_ptr<sessionState> st = st_;
  sessionState::wake w(*st, ctx);
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait_until(lock, deadline, [&] { return !st->offered.empty() || st->done || ctx.Done(); });
  // The order decides what is reported: a queued call first, then the session's end, then the
  // caller's cancellation, and an empty result when only the time ran out.
  if (!st->offered.empty()) {
    std::shared_ptr<pendingCall> c = st->offered.front();
    st->offered.pop_front();
    c->taken = true;
    st->cv.notify_all();
    localfn::SessionCall out;
    out.ID = c->id;
    out.Name = c->name;
    out.Args = c->args;
    std::weak_ptr<sessionState> weak = st;
    // May run on any thread and at any time. Holding the state weakly, a kept Reply does not
    // prolong the session, and one that comes after Call gave up is stored where nobody reads it.
    out.Reply = [weak, c](const std::string& text, bool isError) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard<std::mutex> l(s->mu);
      if (c->replied) return;
      c->replied = true;
      c->reply = text;
      c->replyError = isError;
      s->cv.notify_all();
    };
    return std::optional<localfn::SessionCall>(std::move(out));
  }
  if (st->done) return localfn::SessionEnded(st->text, st->err);
  if (ctx.Done()) return ctx.Err().error();
  return std::optional<localfn::SessionCall>();
}

void BrowserSession::Close() {
  std::thread waiter;
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    // A second caller returns at once, even while the first is still waiting for the agent below.
    if (closed_) return;
    closed_ = true;
    // Moved out so that the join happens without closeMu_, which would otherwise be held for as
    // long as the child takes to stop.
    waiter = std::move(waiter_);
  }
  // Has to come before the join: cancelling is what makes a running child end and the waiter
  // return.
  st_->ctx.Cancel();
  forget(st_->token);
  if (waiter.joinable()) {
    // A thread that joins itself gets a std::system_error, so in that case it is let go instead.
    if (waiter.get_id() == std::this_thread::get_id())
      waiter.detach();  // closed by the last owner on the waiter's own thread
    else
      waiter.join();
  }
}

base::Result<std::shared_ptr<BrowserSession>> StartBrowserSession(const base::Context& ctx, const config::LLM& model,
                                                                  const std::string& mcpURL, const std::string& system,
                                                                  const std::string& task,
                                                                  const std::vector<complete::ToolSpec>& tools,
                                                                  const BrowserEnv& env) {
  // A command-line agent, installed, and an address for its tool server.
  if (model.Provider != "claude-code" && model.Provider != "codex") return ErrNotLocalAgent();
  const CLIAgent* agent = FindCLIAgent(model.Provider);
  const std::string name = agent ? agent->name : model.Provider;
  std::string path = agent && env.Find ? env.Find(agent->cmd) : std::string();
  if (path.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "本机没找到 %s", "%s wasn't found on this computer", name);
  if (mcpURL.empty())
    return i18n::New("这里没有给外部 agent 的 MCP 接口，浏览器助手用不了它",
                     "There's no MCP endpoint for local agents here, so the browser assistant can't use one",
                     base::Kind::kUnsupported);

  // The session, its token and its tool server.
  auto st = std::make_shared<sessionState>();
  st->engine = model.Provider;
  st->name = name;
  st->token = base::RandomHex(24);
  st->limit = env.callLimit;
  st->tools = tools;
  st->ctx = base::Context::WithCancel(ctx);
  st->handler = sessionHandler(st);
  // The constructor is private and this function is a friend, which std::make_shared is not; hence
  // the plain new.
  std::shared_ptr<BrowserSession> s(new BrowserSession(model.Provider, st));
  // For failures before registration and before the waiter exists; afterwards the waiter removes
  // the configuration folder.
  auto failed = [&](base::Error e) -> base::Error {
    st->ctx.Cancel();
    if (!st->configDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(st->configDir, ec);  // nothing else uses it
    }
    return e;
  };

  // The command.
  std::string modelArg = !model.Model.empty() && model.Model != model.Provider ? model.Model : "";
  std::error_code ec;
  std::string tempDir = env.TempDir.empty() ? std::filesystem::temp_directory_path(ec).string() : env.TempDir;
  std::vector<std::string> args, extra;
  std::string input;
  if (model.Provider == "claude-code") {
    // The configuration holds the token: it goes in a private file, never on
    // the command line where other users of the computer could read it.
    bj::object cfg{
        {"mcpServers",
         bj::object{{kServer, bj::object{{"type", "http"},
                                         {"url", mcpURL},
                                         {"headers", bj::object{{"Authorization", "Bearer " + st->token}}}}}}}};
    auto file = writeClaudeConfig(tempDir, base::json::Write(cfg), &st->configDir);
    if (!file.ok()) return failed(file.error());
    args = {"-p",
            "--output-format",
            "json",
            "--no-session-persistence",
            "--effort",
            "low",
            "--tools",
            "",
            "--strict-mcp-config",
            "--mcp-config",
            *file,
            "--permission-mode",
            "dontAsk",
            "--allowedTools",
            "mcp__pelmar_browser",
            "--system-prompt",
            system};
    if (!modelArg.empty()) args.insert(args.end(), {"--model", modelArg});
    // Claude Code takes the system prompt as an argument and only the task on standard input.
    // Codex below gets both on standard input, joined by a blank line.
    input = task;
    extra = {"ENABLE_TOOL_SEARCH=false", "MCP_TOOL_TIMEOUT=" + std::to_string(kToolTimeoutSec * 1000)};
  } else {
    // The URL is written as a JSON string, whose quoting also suits a TOML string. The
    // configuration names only the environment variable; the token itself travels in extra.
    std::string servers = base::Format(
        "mcp_servers={%s={url=%s,bearer_token_env_var=\"%s\",tool_timeout_sec=%d,default_tools_approval_mode="
        "\"approve\"}}",
        std::string(kServer), base::json::Write(bj::value(mcpURL)), std::string(kTokenVar),
        static_cast<int64_t>(kToolTimeoutSec));
    args = {"exec",      "--json", "--skip-git-repo-check",          "--ephemeral", "-s",
            "read-only", "-c",     "model_reasoning_effort=\"low\"", "-c",          servers};
    for (const char* f : {"plugins", "apps", "browser_use", "browser_use_external", "in_app_browser", "computer_use"})
      args.insert(args.end(), {"-c", std::string("features.") + f + "=false"});
    if (!modelArg.empty()) args.insert(args.end(), {"-m", modelArg});
    // Tells codex exec to read the prompt from standard input.
    args.push_back("-");
    input = system + "\n\n" + task;
    extra = {std::string(kTokenVar) + "=" + st->token};
  }
  platform::Command cmd(path, std::move(args));
  if (env.CLIEnv) {
    cmd.env = env.CLIEnv(extra);
  } else {
    std::vector<std::string> all = base::Environ();
    all.insert(all.end(), extra.begin(), extra.end());
    cmd.env = std::move(all);
  }
  cmd.dir = tempDir;

  // Registered before the child can call.
  {
    std::lock_guard<std::mutex> lock(registryMu);
    registry()[st->token] = s;
  }

  // The child and the task that waits for its end.
  auto launcher = std::make_shared<signalLauncher>(env.Launcher ? *env.Launcher : platform::RealLauncher());
  std::future<base::Status> started = launcher->started();
  // Captures the state and not the session, so the thread does not keep the session itself alive.
  // It is mutable so that the command and input can be moved on.
  std::thread waiter([st, launcher, cmd = std::move(cmd), input = std::move(input)]() mutable {
    platform::RunLimits limits;
    limits.maxOut = kMaxStdout;
    limits.maxErr = kMaxStderr;
    limits.drain = std::chrono::seconds(3);
    auto out = platform::RunLimited(st->ctx, *launcher, std::move(cmd), std::move(input), limits);
    // Counts only when the run ended without reaching Start; without it, started.get() below would
    // block forever.
    launcher->signal(out.ok() ? base::Ok() : base::Status(out.error()));
    std::string text;
    std::optional<base::Error> err;
    std::optional<base::Error> readErr;
    if (out.ok()) {
      auto answer = complete::cliOutput(st->engine, out->out);
      if (answer.ok())
        text = *answer;
      else
        readErr = answer.error();
    }
    // Checked first, because a child stopped by cancellation also ends without success and would
    // otherwise be reported as having exited by itself. An unreadable answer is reported only when
    // the exit was a success.
    if (st->ctx.Done()) {
      err = st->ctx.Err().error();
    } else if (!out.ok() || !out->status.Success()) {
      // Prefers the end of the error output, then the exit status; if the run itself failed, its
      // own message is used.
      std::string why = out.ok() ? tail(base::TrimSpace(out->err), kErrTail) : "";
      if (why.empty()) why = out.ok() ? out->status.String() : out.error().Message();
      err = i18n::Errorf("%s 退出了：%s", "%s exited: %s", st->name, why);
    } else if (readErr) {
      err = readErr;
    }
    if (!st->configDir.empty()) {
      // Done only now, when the child that reads the file has ended, and before done is set, so
      // the folder has been dealt with when Next reports the end.
      std::error_code ec;
      std::filesystem::remove_all(st->configDir, ec);  // a leftover is this user's own temporary file
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->text = std::move(text);
    st->err = std::move(err);
    // Set under mu together with text and err, so whoever sees done also sees both. Waiting calls
    // and Next then wake and finish.
    st->done = true;
    st->cv.notify_all();
  });
  // Blocks until the launcher has tried to start the child, so a failed start is returned here and
  // not later through Next.
  base::Status ok = started.get();
  if (!ok.ok()) {
    forget(st->token);
    st->ctx.Cancel();
    // A joinable std::thread must not be destroyed. Joining also means the waiter has removed the
    // configuration folder by the time the error is returned.
    waiter.join();
    {
      std::lock_guard<std::mutex> lock(s->closeMu_);
      // Makes the destructor's Close return at once, as its work has been done here.
      s->closed_ = true;
    }
    return ok.error();
  }
  {
    std::lock_guard<std::mutex> lock(s->closeMu_);
    // From here on Close owns the join.
    s->waiter_ = std::move(waiter);
  }
  return s;
}

std::shared_ptr<BrowserSession> browserSessionFor(const std::string& token) {
  if (token.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(registryMu);
  auto it = registry().find(token);
  // Returns a reference of its own, so the session stays alive while a request uses it, even if
  // Close forgets the token meanwhile.
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace pelmar::assistant::fnmodels
