// acp-probe-client: the library's client side over standard input and output,
// run by tests/interop/acp-agent.mjs against an agent made with the reference
// SDK. It walks a fixed script and exits 0 when every step held, 1 with a
// "FAIL:" line on standard error otherwise:
//   initialize, session/new; a prompt "count 30" whose 30 chunks must all
//   arrive, in order, before its answer, with the permission request, the
//   `_hoxel/ask` question and an unknown `_hoxel/other` request answered on
//   the way; an unknown `_hoxel/foo` sent to the agent (-32601); a "wait"
//   prompt ended by session/cancel; a "wait" prompt given up by its caller
//   (the agent must see `$/cancel_request`); and a "hangup" prompt during
//   which the agent closes the stream, which must fail the call at once.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"

namespace {

using namespace hoxel;
namespace base = pelmar::base;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Answers the agent's requests on behalf of the script and records what arrived, so that main can
// check it afterwards. The connection's callbacks and main share this state, hence the mutex
// around texts and the atomic counters.
struct ProbeClient : acp::Client {
  std::mutex m;
  std::vector<std::string> texts;
  std::atomic<int> permissions{0}, asks{0};

  void SessionUpdate(const acp::SessionNotification& n) override {
    std::lock_guard l(m);
    // Every update is recorded whatever its kind, so an update that is not one of the expected
    // chunks also breaks the comparison in main.
    texts.emplace_back(n.update.ContentText());
  }
  // The first option of kind "allow_once" wins, whatever its position; with no such option, or an
  // empty list, the answer is cancelled.
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context&,
                                                                 const acp::RequestPermissionRequest& req) override {
    permissions++;
    for (const auto& o : req.options)
      if (o.kind == "allow_once") return acp::RequestPermissionResponse::Selected(o.optionId);
    return acp::RequestPermissionResponse::Cancelled();
  }
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    if (method == acpx::kAsk) {
      auto req = acp::DecodeParams<acpx::AskRequest>(params);
      // A request that does not decode is refused before asks is raised, so the counter covers
      // only questions that were really answered.
      if (!req.ok()) return req.error();
      asks++;
      acpx::AskResponse r;
      // Picks the first option of each question: options yes and no under id "q1" give
      // answers["q1"] = {"yes"}. A question without options gets "typed", as if the user had
      // written it.
      for (const auto& q : req->questions) r.answers[q.id] = {q.options.empty() ? "typed" : q.options[0].label};
      return acp::Encode(r);
    }
    return Client::HandleExtensionMethod(ctx, method, params);
  }
};

// _Exit ends the process without static destructors or exit handlers, which could otherwise run
// while the connection or an async prompt still uses its threads. It need not flush stdio either,
// so the flush comes first.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Progress goes to standard error because standard output carries the protocol.
void ok(const char* step) { std::fprintf(stderr, "ok %s\n", step); }

// The time starts running at this call, so each request needs a fresh context rather than a shared
// one.
base::Context within(std::chrono::seconds s) { return base::Context::WithTimeout(base::Context::Background(), s); }

acp::PromptRequest promptOf(const std::string& session, const std::string& text) {
  acp::PromptRequest p;
  p.sessionId = session;
  p.prompt = {acp::ContentBlock::Text(text)};
  return p;
}

}  // namespace

int main() {
  // A write to a pipe the agent has closed must come back as an error; the default action of
  // SIGPIPE would kill the probe before the hangup step could report.
  std::signal(SIGPIPE, SIG_IGN);
  base::InitLog();
  // Declared before conn, which keeps a pointer to it, so that it is destroyed after the
  // connection.
  ProbeClient client;
  acp::ClientSideConnection conn(&client, jsonrpc::StdioStream(), acp::ConnOptions{.name = "acp-probe-client"});

  acp::InitializeRequest init;
  init.clientCapabilities =
      bj::object{{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}};
  init.clientInfo = acp::Implementation{{}, "acp-probe-client", std::nullopt, "1"};
  auto ir = conn.Initialize(within(20s), init);
  if (!ir.ok()) fail("initialize: " + ir.error().Message());
  if (ir->protocolVersion != 1) fail("initialize: protocol version " + std::to_string(ir->protocolVersion));
  if (!ir->agentInfo || ir->agentInfo->name != "sdk-agent") fail("initialize: agent info");
  ok("initialize");

  acp::NewSessionRequest nr;
  nr.cwd = "/tmp";
  nr.MutableMeta()["hoxel"] = bj::object{{"mode", "default"}};
  auto ns = conn.NewSession(within(20s), nr);
  if (!ns.ok()) fail("session/new: " + ns.error().Message());
  std::string sid = ns->sessionId;
  ok("session/new");

  auto pr = conn.Prompt(within(20s), promptOf(sid, "count 30"));
  if (!pr.ok()) fail("prompt: " + pr.error().Message());
  if (pr->stopReason != "end_turn") fail("prompt: stop reason " + pr->stopReason);
  {
    std::lock_guard l(client.m);
    std::vector<std::string> want;
    for (int i = 0; i < 30; i++) want.push_back(std::to_string(i));
    // There is no waiting here: all 30 texts, "0" to "29", must have been handled by the time
    // Prompt returned. A missing, repeated or swapped chunk makes the vectors differ.
    if (client.texts != want)
      fail("prompt: updates not all delivered in order before the answer (" + std::to_string(client.texts.size()) +
           " seen)");
  }
  const bj::object* seen = pr->MetaObject("seen");
  if (!seen) fail("prompt: no _meta.seen");
  // Compares the agent's own account of the three replies as text, so the order of the keys
  // matters too. -32601 is the JSON-RPC code for an unknown method.
  if (base::json::Write(*seen) != R"({"permission":"allow","ask":"yes","other":-32601})")
    fail("prompt: agent saw " + base::json::Write(*seen));
  if (client.permissions != 1 || client.asks != 1) fail("prompt: permission and ask not answered once each");
  ok("prompt with updates, permission and _hoxel/ask");

  auto foo = conn.CallExtension(within(20s), "_hoxel/foo", bj::object{});
  if (foo.ok()) fail("_hoxel/foo answered");
  const jsonrpc::RpcError* fe = jsonrpc::AsRpcError(foo.error());
  // A failure that carries no RPC error, which leaves fe null, does not pass either: the agent
  // itself must have refused the method.
  if (!fe || fe->code != -32601) fail("_hoxel/foo: " + foo.error().Message());
  ok("unknown extension method");

  // launch::async gives the prompt its own thread. A deferred task would not start before get(),
  // and the polling below would wait for a prompt never sent.
  auto waiting = std::async(std::launch::async, [&] { return conn.Prompt(within(20s), promptOf(sid, "wait")); });
  // Wait until the agent holds the prompt, then cancel the session.
  for (auto until = std::chrono::steady_clock::now() + 20s;;) {
    auto st = conn.CallExtension(within(20s), "_test/state", bj::object{});
    // The object check comes first because at() throws on any other kind of value, and also when
    // the key is missing.
    if (st.ok() && st->is_object() && st->at("waiting") == true) break;
    // The deadline is looked at only after a poll has returned, and each poll has 20 s of its own:
    // one begun at 19 s can delay the failure to about 39 s.
    if (std::chrono::steady_clock::now() > until) fail("the agent never held the wait prompt");
    std::this_thread::yield();
  }
  if (!conn.Cancel(acp::CancelNotification{{}, sid}).ok()) fail("session/cancel not sent");
  if (waiting.wait_for(20s) != std::future_status::ready) fail("session/cancel did not end the prompt");
  auto wr = waiting.get();
  // A session cancelled this way still answers its prompt, so a normal result with the stop reason
  // "cancelled" is expected, not an error.
  if (!wr.ok() || wr->stopReason != "cancelled")
    fail("session/cancel: " + (wr.ok() ? wr->stopReason : wr.error().Message()));
  ok("session/cancel");

  // Without a deadline, this context can end the call only through Cancel, so a timeout cannot
  // pass for it.
  base::Context giveUp = base::Context::WithCancel(base::Context::Background());
  auto abandoned = std::async(std::launch::async, [&] { return conn.Prompt(giveUp, promptOf(sid, "wait")); });
  for (auto until = std::chrono::steady_clock::now() + 20s;;) {
    auto st = conn.CallExtension(within(20s), "_test/state", bj::object{});
    if (st.ok() && st->is_object() && st->at("waiting") == true) break;
    if (std::chrono::steady_clock::now() > until) fail("the agent never held the second wait prompt");
    std::this_thread::yield();
  }
  giveUp.Cancel();
  auto ar = abandoned.get();
  // Here the caller gave up, so the call itself must fail with kCanceled; any answer, even one
  // with the stop reason "cancelled", is a failure.
  if (ar.ok() || !base::Is(ar.error(), base::Kind::kCanceled)) fail("giving up did not end the call");
  // The local call can end before the agent has handled the notice, so the agent's side is polled
  // separately.
  for (auto until = std::chrono::steady_clock::now() + 20s;;) {
    auto st = conn.CallExtension(within(20s), "_test/state", bj::object{});
    if (st.ok() && st->is_object() && st->at("aborted") == true) break;
    if (std::chrono::steady_clock::now() > until) fail("the agent never saw $/cancel_request");
    std::this_thread::yield();
  }
  ok("$/cancel_request");

  auto hang =
      std::async(std::launch::async, [&] { return conn.Prompt(base::Context::Background(), promptOf(sid, "hangup")); });
  if (hang.wait_for(20s) != std::future_status::ready) fail("closing the stream left the prompt hanging");
  auto hr = hang.get();
  // kNotConnected tells a lost stream apart from an error the agent sent as its reply.
  if (hr.ok() || !base::Is(hr.error(), base::Kind::kNotConnected))
    fail("hangup: " + (hr.ok() ? hr->stopReason : hr.error().Message()));
  ok("stream closed while a prompt was pending");
  return 0;
}
