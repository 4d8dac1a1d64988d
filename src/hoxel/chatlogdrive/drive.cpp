// chatlog-drive: one chat with an agent program over the protocol's stdio,
// recorded by a chat Session, for checks by hand and by tests:
//   chatlog-drive --agent CMD --file F --send TEXT [--send TEXT]... [--stop] [--cwd DIR]
// CMD runs through /bin/sh. Each --send waits for its turn to end (with
// --stop, the turn is stopped right after the send and the stop's result is
// printed). Questions get their first option and permission requests their
// first allowing option. The session's final state is printed as JSON.
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/chatlog/session.h"
#include "hoxel/jsonrpc/peer.h"
#include "platform/process.h"

namespace {

using namespace hoxel;
namespace base = pelmar::base;
namespace bj = boost::json;

struct ConnAgent : chatlog::Agent {
  acp::ClientSideConnection* conn = nullptr;
  base::Result<bj::value> CallExtension(const base::Context& ctx, std::string_view method,
                                        const bj::value& p) override {
    return conn->CallExtension(ctx, method, p);
  }
  base::Status Cancel(const base::Context&, const acp::CancelNotification& n) override { return conn->Cancel(n); }
  base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) override {
    return conn->Prompt(ctx, req);
  }
};

struct DriveClient : acp::Client {
  // Set before the first prompt, while the connection's threads may already
  // deliver notifications.
  std::shared_ptr<chatlog::Session> get() {
    std::lock_guard l(mu);
    return session;
  }
  void set(std::shared_ptr<chatlog::Session> s) {
    std::lock_guard l(mu);
    session = std::move(s);
  }
  void SessionUpdate(const acp::SessionNotification& n) override {
    if (auto session = get()) session->Update(n.update);
  }
  void SessionUpdate(acp::SessionNotification&& n) override {
    if (auto session = get()) session->Update(std::move(n.update));
  }
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context& ctx,
                                                                 const acp::RequestPermissionRequest& req) override {
    auto session = get();
    if (!session) return acp::RequestPermissionResponse::Cancelled();
    return session->RequestPermission(ctx, req);
  }
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    if (method != acpx::kAsk) return jsonrpc::MethodNotFound(method);
    auto req = acp::DecodeParams<acpx::AskRequest>(params);
    if (!req.ok()) return req.error();
    auto session = get();
    if (!session) return acp::Encode(acpx::AskResponse{{}, {}, true, "no chat", ""});
    return acp::Encode(session->Ask(ctx, *req));
  }

 private:
  std::mutex mu;
  std::shared_ptr<chatlog::Session> session;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "chatlog-drive: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  base::InitLog();
  std::string agentCmd, file, cwd = "/tmp";
  std::vector<std::string> sends;
  bool stop = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--agent")
      agentCmd = next();
    else if (a == "--file")
      file = next();
    else if (a == "--send")
      sends.push_back(next());
    else if (a == "--cwd")
      cwd = next();
    else if (a == "--stop")
      stop = true;
    else
      return fail("unknown argument " + a);
  }
  if (agentCmd.empty() || sends.empty()) return fail("usage: --agent CMD --file F --send TEXT [--stop]");

  pelmar::platform::Command cmd = pelmar::platform::Command::Shell(agentCmd);
  cmd.in = pelmar::platform::Stdio::kPipe;
  cmd.out = pelmar::platform::Stdio::kPipe;
  cmd.err = pelmar::platform::Stdio::kInherit;
  auto proc = pelmar::platform::RealLauncher().Start(cmd);
  if (!proc.ok()) return fail("start the agent: " + proc.error().Message());
  DriveClient client;
  ConnAgent agent;
  auto conn = std::make_unique<acp::ClientSideConnection>(
      &client,
      jsonrpc::Stream{jsonrpc::FdInput(std::move((*proc)->Stdout())), jsonrpc::FdOutput(std::move((*proc)->Stdin()))},
      acp::ConnOptions{.name = "chatlog-drive"});
  agent.conn = conn.get();
  auto limit = [] { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)); };
  auto init = conn->Initialize(limit(), acp::InitializeRequest{});
  if (!init.ok()) return fail("initialize: " + init.error().Message());
  acp::NewSessionRequest nr;
  nr.cwd = cwd;
  auto ns = conn->NewSession(limit(), nr);
  if (!ns.ok()) return fail("session/new: " + ns.error().Message());

  chatlog::Options o;
  o.File = file;
  o.Steering = init->MetaObject("steering") != nullptr;
  o.OnEvents = [&client](const chatlog::EventList& events, bool replaced) {
    auto self = client.get();
    if (replaced || !self) return;
    for (const auto& e : events) {
      // Answer what the engine asks, as a user picking the first choice would.
      if (e.Kind == "ask") {
        acpx::AskRequest req;
        if (!base::json::Bind(e.Request, req).ok()) continue;
        acpx::AskResponse r;
        for (const auto& q : req.questions) r.answers[q.id] = {q.options.empty() ? "ok" : q.options[0].label};
        (void)self->Answer(e.ReqID, acp::Encode(r));  // settled meanwhile: nothing to answer
      } else if (e.Kind == "permission") {
        acp::RequestPermissionRequest req;
        if (!base::json::Bind(e.Request, req).ok()) continue;
        for (const auto& opt : req.options)
          if (opt.kind.rfind("allow", 0) == 0) {
            (void)self->Answer(e.ReqID, bj::value{{"optionId", opt.optionId}, {"cancelled", false}});
            break;
          }
      }
    }
  };
  auto made = chatlog::Session::New(&agent, ns->sessionId, o);
  if (!made.ok()) return fail("open the chat log: " + made.error().Message());
  client.set(*made);
  auto& s = **made;
  s.SetOptions(ns->modes, ns->configOptions);

  int code = 0;
  // The number of turns recorded as ended; a turn is over for this program once its end is in the log.
  auto turnEnds = [&s] {
    size_t n = 0;
    for (const auto& e : s.Events()) n += e.Kind == "turn_end";
    return n;
  };
  for (const std::string& text : sends) {
    size_t endsBefore = turnEnds();
    auto r = s.Send(limit(), {acp::ContentBlock::Text(text)}, "", false);
    if (!r.ok()) {
      code = fail("send: " + r.error().Message());
      break;
    }
    if (stop) {
      auto st = s.Stop(limit());
      if (!st.ok()) {
        code = fail("stop: " + st.error().Message());
        break;
      }
      std::printf("%s\n", base::json::Write(base::json::ToValue(*st), {.escape_html = false}).c_str());
      continue;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (turnEnds() == endsBefore) {
      if (std::chrono::steady_clock::now() > until) {
        code = fail("the turn did not end within 120 s");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  s.Close();
  std::printf("%s\n", base::json::Write(base::json::ToValue(s.GetState()), {.escape_html = false}).c_str());
  std::fflush(stdout);
  conn->Close();
  conn.reset();
  (void)(*proc)->KillTree(std::chrono::milliseconds(500));  // the agent's end is ours to bring about
  client.set(nullptr);
  return code;
}
