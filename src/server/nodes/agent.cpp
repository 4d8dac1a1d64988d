// Assistant turns on users' computers. On the server, the nodeACP hook opens
// an engine on a node: one call of capability "agent", operation "acp",
// carries the engine's byte stream (a relayPipe) for as long as the
// assistant keeps the engine, with a temporary access token of the node's
// owner that lives exactly as long as the call. On the node, the capability
// "agent" lists the installed engines' models and serves such a call through
// the assistant, pumping the engine's lines to and from the server.
#include <algorithm>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "accounts/store.h"
#include "agent/agent.h"
#include "base/json.h"
#include "base/log.h"
#include "base/stream.h"
#include "i18n/i18n.h"
#include "nodes/registry.h"
#include "relay/hub.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/nodes/agent.h"
#include "server/nodes/internal.h"

namespace pelmar::server::nodes {

namespace bj = boost::json;

namespace {

// An hour longer than kStreamLife, so the token can't expire while a connection it serves is still
// running.
constexpr auto kTokenLife = std::chrono::hours(12);
constexpr auto kStreamLife = std::chrono::hours(11);
// A recv that finds no line answers with an empty list after this time, and the node's poller
// simply asks again.
constexpr auto kRecvWait = std::chrono::seconds(20);
// 64 MiB (67,108,864 bytes), measured on a line whose newline has not come yet.
constexpr size_t kMaxLine = size_t{64} << 20;

base::Error errClosedPipe() { return base::IOError("io: read/write on closed pipe"); }

// One answer for several cases in nodeACP: no registry, hub or account store here, a node that is
// offline, and a node that is connected but doesn't offer the engine.
base::Error errNotConnected() {
  return i18n::KindErrorf(base::Kind::kNotConnected,
                          "你的电脑没连着服务器：打开电脑上的 Pelmar，确认 设置 → 节点 "
                          "是连上的（或者在对话的引擎菜单里换回服务器上的助手）",
                          "Your computer isn't connected to the server: open Pelmar on your computer and check "
                          "Settings → Nodes is connected (or switch back to the server's assistant in the "
                          "conversation's engine menu)");
}

}  // namespace

// --- The pipe --------------------------------------------------------------

relayPipe::relayPipe(base::Clock& clock, std::function<void()> cancel) : clock_(clock), cancel_(std::move(cancel)) {}

// Hands out at most n bytes and keeps the rest: with a 7-byte buffer the 9 bytes of {"id":1} and
// its newline come as 7, then 2. n must be above 0, because a result of 0 means end of input.
base::Result<size_t> relayPipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !fromNode_.empty() || closed_; });
  // Checked before the data, so bytes of a line still unread at the close are not delivered;
  // fromNode then reports that line as failed.
  if (closed_) return size_t{0};
  const size_t k = std::min(n, fromNode_.size());
  std::copy_n(fromNode_.data(), k, buf);
  fromNode_.erase(0, k);
  cv_.notify_all();
  return k;
}

// Joins the pieces and cuts them at newlines without waiting for the node: "ab" and then "c\nd\n"
// leave "abc" and "d" in waiting_ and nothing in partial_.
base::Status relayPipe::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return errClosedPipe();
  partial_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    waiting_.emplace_back(partial_, start, nl - start);
  // start is now just past the last newline, or still 0 when there was none, so exactly the
  // unfinished tail stays.
  partial_.erase(0, start);
  // Readers, toNode and fromNode share one condition variable with different conditions; waking a
  // single thread could pick one that can't go on.
  cv_.notify_all();
  return base::Ok();
}

base::Status relayPipe::CloseWrite() {
  Close();
  return base::Ok();
}

void relayPipe::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The thread in openRelayPipe closes the pipe after its call ends, even if the assistant
    // closed it before; this return keeps cancel_ to one run.
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  // Called with mu_ released: cancelling may run a finish callback registered by toNode, which
  // locks mu_ itself.
  if (cancel_) cancel_();
}

std::vector<std::string> relayPipe::toNode(const base::Context& ctx, base::Clock::Duration wait) {
  // The timer and the context's end only mark the wait as over; both may
  // come after this call has returned, so the mark outlives it.
  struct over {
    // These point into the pipe, so they may be used only while the pipe is held; done is read and
    // written under mu_.
    std::mutex* mu;
    std::condition_variable* cv;
    bool done = false;
  };
  auto mark = std::make_shared<over>(over{&mu_, &cv_});
  auto finish = [mark, self = weak_from_this()] {
    // A late callback may find the pipe gone. Nobody waits then, and the pointers in mark must not
    // be touched.
    auto pipe = self.lock();
    if (!pipe) return;
    std::lock_guard<std::mutex> lock(*mark->mu);
    mark->done = true;
    mark->cv->notify_all();
  };
  base::Timer timer = clock_.AfterFunc(ctx, wait, finish);
  const uint64_t onCancel = ctx.OnCancel(finish);
  std::vector<std::string> out;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !waiting_.empty() || closed_ || mark->done || ctx.Done(); });
    // Lines win over an expired wait: one that arrives together with the timer is returned now.
    // After a close, the complete lines left over are still handed out once.
    if (!waiting_.empty() || closed_) out.swap(waiting_);
  }
  // Outside the lock, since a finish callback running at this moment needs mu_ to end.
  timer.Stop();
  ctx.RemoveOnCancel(onCancel);
  return out;
}

base::Status relayPipe::fromNode(const std::string& line) {
  std::unique_lock<std::mutex> lock(mu_);
  // One line at a time: an earlier one is read first.
  cv_.wait(lock, [&] { return fromNode_.empty() || closed_; });
  if (closed_) return errClosedPipe();
  // Lines travel without their newline; the assistant's side needs it back to tell where one ends.
  fromNode_ = line + "\n";
  cv_.notify_all();
  // Read wakes this wait after every piece, but it ends only when the whole line is gone, so a
  // slow assistant holds back the caller.
  cv_.wait(lock, [&] { return fromNode_.empty() || closed_; });
  if (!fromNode_.empty()) {
    fromNode_.clear();  // never read
    return errClosedPipe();
  }
  return base::Ok();
}

std::shared_ptr<relayPipe> openRelayPipe(const base::Context& ctx, std::function<void()> cancel,
                                         std::shared_ptr<relay::Hub> hub, const std::string& node, bj::value args,
                                         std::function<void(const base::Status&)> onEnd, base::Clock& clock) {
  auto pipe = std::make_shared<relayPipe>(clock, std::move(cancel));
  // The thread owns the pipe too, so dropping the returned pointer doesn't end the call: the
  // holder has to close the pipe, unless the node or ctx ends the call first. The clock is kept by
  // reference and must outlive the pipe.
  std::thread([ctx, pipe, hub = std::move(hub), node, args = std::move(args), onEnd = std::move(onEnd)] {
    relay::CallOpts opts;
    // The callbacks hold the pipe weakly, so call options that outlast the call don't keep it
    // alive.
    std::weak_ptr<relayPipe> weak = pipe;
    opts.Handle = [weak](const base::Context& cb, const std::string& op, const bj::value&) -> base::Result<bj::value> {
      if (op != "recv") return i18n::KindErrorf(base::Kind::kInvalid, "不认识的回调：%s", "Unknown callback: %s", op);
      bj::array lines;
      // With the pipe gone the list stays empty, the same answer as a recv that ran out of time.
      if (auto p = weak.lock())
        for (std::string& l : p->toNode(cb, kRecvWait)) lines.emplace_back(std::move(l));
      return bj::value(std::move(lines));
    };
    opts.Progress = [weak](const bj::value& data) {
      auto p = weak.lock();
      // Progress that is not a string is ignored, and a line that comes after the close is
      // dropped.
      if (p && data.is_string()) (void)p->fromNode(std::string(data.get_string()));
    };
    auto answer = hub->CallWith(ctx, node, "agent", "acp", args, opts);
    // Closing the pipe ends ctx: whether the call failed on its own is
    // known only before.
    const bool failed = !answer.ok() && !ctx.Done();
    pipe->Close();
    if (onEnd) onEnd(failed ? base::Status(answer.error()) : base::Ok());
  }).detach();
  return pipe;
}

std::string nodeTurnTokenName(const std::string& project) {
  // Short ids are kept whole, as substr needs a start within the string: "p1" stays "p1", while
  // "local-0123456789ab" (18 characters) is cut from position 10 to "456789ab".
  const std::string tail = project.size() <= 8 ? project : project.substr(project.size() - 8);
  return i18n::T("电脑上的助手 · 对话 ", "Assistant on computer · chat ") + tail;
}

base::Result<std::shared_ptr<base::Stream>> nodeACP(const Server& s, const std::string& node, const std::string& engine,
                                                    const bj::object& shipped) {
  const auto& reg = nodeRegistryOf(s);
  const auto& hub = nodeHubOf(s);
  const auto& accounts = accountsOf(s);
  if (!reg || !hub || !accounts) return errNotConnected();
  // The node's token, the account it belongs to, and its connection with
  // that engine.
  auto rec = reg->Get(node);
  if (!rec)
    return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑的节点令牌已经删了：在 设置 → 节点 里重新连",
                            "This computer's node token was deleted: reconnect it in Settings → Nodes");
  // A node without an owner and one whose account can't be found get the same refusal below.
  std::optional<accounts::User> owner = rec->owner.empty() ? std::nullopt : accounts->User(rec->owner);
  if (!owner)
    return i18n::KindErrorf(base::Kind::kPrecondition,
                            "这个节点不属于哪个账号，不能跑对话：在 设置 → 节点 里给自己的电脑生成令牌",
                            "This node doesn't belong to an account, so it can't run conversations: create a token "
                            "for your own computer in Settings → Nodes");
  // Must match what the node's Announce builds, for example "agent:claude-code".
  const std::string cap = "agent:" + engine;
  bool offers = false;
  for (const relay::Node& n : hub->Nodes())
    if (n.ID == node && std::find(n.Capabilities.begin(), n.Capabilities.end(), cap) != n.Capabilities.end())
      offers = true;
  if (!offers) return errNotConnected();

  // A token of the owner for the engine's own requests to this server.
  const std::string project = shipped.contains("project") && shipped.at("project").is_string()
                                  ? std::string(shipped.at("project").get_string())
                                  : std::string();
  // Created only after every refusal above, so a failed opening leaves no token behind.
  PELMAR_ASSIGN(accounts::Store::NewToken made,
                accounts->CreateToken(owner->id, nodeTurnTokenName(project), kTokenLife));
  // A copy, in which the two entries below replace whatever the assistant shipped under those
  // keys.
  bj::object args = shipped;
  args["token"] = made.text;
  args["can_push"] = accounts::CanEditBackend(&*owner);

  // Not the request's: the stream outlives it, and ends with the service.
  base::Context ctx = base::Context::WithTimeout(loopsOf(s), kStreamLife);
  // Runs on the call's thread after nodeACP has returned, hence the captures by value. If deleting
  // fails, that is only logged, and the token ends with its own lifetime.
  auto onEnd = [ctx, accounts, user = owner->id, id = made.token.id, node](const base::Status& st) {
    if (!st.ok()) base::Logf("到节点 %s 的助手管道断了：%v", node, st.error());
    ctx.Cancel();
    if (base::Status del = accounts->DeleteToken(user, id); !del.ok())
      base::Logf("删对话用的临时令牌失败：%v", del.error());
  };
  return std::shared_ptr<base::Stream>(openRelayPipe(
      ctx, [ctx] { ctx.Cancel(); }, hub, node, std::move(args), std::move(onEnd), *clockOf(s)));
}

// --- The node's side ---------------------------------------------------------

base::Status serveRelayPipe(
    const base::Context& ctx, const relay::Call& call,
    const std::function<base::Status(const base::Context&, std::shared_ptr<base::Stream>)>& serve) {
  // A child context, so the poller can stop the engine without ending the caller's ctx.
  base::Context run = base::Context::WithCancel(ctx);
  // Before the threads start, so a failure here returns with nothing to join.
  PELMAR_ASSIGN(base::SocketPair pair, base::NewSocketPair());
  std::shared_ptr<base::Stream> engine = base::NewSocketStream(std::move(pair.a));
  std::shared_ptr<base::Stream> mine = base::NewSocketStream(std::move(pair.b));

  // The engine's output, line by line, as progress of the call.
  std::thread reader([&call, mine] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto got = mine->Read(chunk, sizeof chunk);
      if (!got.ok() || *got == 0) break;
      buf.append(chunk, *got);
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t end = nl;
        // Engines may end lines with "\r\n"; "echo:x\r\n" is sent as "echo:x".
        if (end > start && buf[end - 1] == '\r') --end;
        call.Progress(bj::value(std::string_view(buf).substr(start, end - start)));
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {  // no message could carry it: the engine's output ends here
        mine->Close();
        return;
      }
    }
    // Output that ends without a newline still counts as a last line.
    if (!buf.empty()) {
      if (buf.back() == '\r') buf.pop_back();
      call.Progress(bj::value(buf));
    }
  });
  // The server's lines for the engine, asked for again as soon as they came.
  std::thread poller([&call, run, mine] {
    while (!run.Done()) {
      // Asked under run, so the cancel after serve also reaches a request that is still waiting.
      // An empty list writes nothing and leads to the next request.
      auto got = call.Request(run, "recv", nullptr);
      if (!got.ok()) break;
      std::vector<std::string> lines;
      if (!base::json::Bind(*got, lines).ok()) break;
      bool ok = true;
      for (const std::string& l : lines)
        if (ok && !mine->Write(l + "\n").ok()) ok = false;
      if (!ok) break;
    }
    // However the loop ended, the engine learns it twice: its context is cancelled and its input
    // ends.
    run.Cancel();
    (void)mine->CloseWrite();
  });

  base::Status st = serve(run, engine);
  (void)engine->CloseWrite();
  // Must come before the joins: the poller loops until run is done, while the reader stops at the
  // end of input that closing the engine's side gives it.
  run.Cancel();
  poller.join();
  reader.join();
  return st;
}

namespace {

// Just the field to be checked here; the other arguments go to the assistant as they came.
struct acpProject {
  std::string project;
};
constexpr auto JSONMembers(const acpProject*) {
  return base::json::Members(base::json::Member("project", &acpProject::project));
}

base::Result<bj::value> nodeServeACP(const Server& s, const base::Context& ctx, const relay::Call& call,
                                     const std::string& server) {
  acpProject in;
  PELMAR_TRY(base::json::Bind(call.Args, in));
  if (!validProjectID(in.project))
    return i18n::KindErrorf(base::Kind::kInvalid, "项目 id 不对：%q", "Invalid project id: %q", in.project);
  // Bind has already refused arguments that are not an object, on which as_object would throw.
  bj::object args = call.Args.as_object();
  // The engine talks to the server this link reaches, whatever it sent.
  args["server"] = server;
  std::shared_ptr<pelmar::agent::Agent> assistant = rootAgentOf(s);
  PELMAR_TRY(serveRelayPipe(ctx, call, [&](const base::Context& run, std::shared_ptr<base::Stream> stream) {
    return assistant->ServeNodeACP(run, args, std::move(stream));
  }));
  // Null, because the engine's output has already gone out as progress.
  return bj::value();
}

base::Result<bj::value> nodeAgentTurn(const Server& s, const base::Context& ctx, const relay::Call& call,
                                      const std::string& server) {
  if (call.Op == "models") return rootAgentOf(s)->NodeModels();
  if (call.Op == "acp") return nodeServeACP(s, ctx, call, server);
  return i18n::KindErrorf(base::Kind::kUnsupported, "不认识的操作：agent/%s", "Unknown operation: agent/%s", call.Op);
}

}  // namespace

void registerNodeAgent(Registry& r) {
  r.attach[kNodeACP] = [](const Server& s) -> base::Status {
    // The hook stays with the assistant, so it holds the server weakly and locks it for each
    // opening; after shutdown it answers with a cancelled error.
    const WeakServer weak(s);
    projectAgent(s)->SetNodeACPHook([weak](const std::string& node, const std::string& engine,
                                           const bj::object& args) -> base::Result<std::shared_ptr<base::Stream>> {
      std::optional<Server> v = weak.Lock();
      if (!v) return base::Canceled("the service is shutting down");
      return nodeACP(*v, node, engine, args);
    });
    return base::Ok();
  };
  NodeCap& cap = r.nodeCaps["agent"];
  cap.Handle = nodeAgentTurn;
  cap.Announce = [](const Server& s) {
    std::vector<std::string> out;
    const auto& assistant = rootAgentOf(s);
    std::vector<std::string> engines = assistant ? assistant->NodeEngines() : std::vector<std::string>{};
    // Without engines not even "agent" is announced; with claude-code alone the list is "agent",
    // "agent:claude-code".
    if (engines.empty()) return out;
    out.emplace_back("agent");
    for (const std::string& e : engines) out.push_back("agent:" + e);
    return out;
  };
}

}  // namespace pelmar::server::nodes
