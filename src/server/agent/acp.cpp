#include "server/agent/acp.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/agent.h"
#include "agent/chat_sessions.h"
#include "auth/user.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "http/sse.h"
#include "i18n/i18n.h"
#include "nodes/engine.h"
#include "nodes/registry.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/project/main_view.h"
#include "server/project/media.h"
#include "server/reply.h"
#include "wsgit/git.h"

namespace pelmar::server::agent {

namespace bj = boost::json;

namespace {

// The repository of a project folder is ensured in the background when the
// project opens (git's lookup, and for a folder that is not yet a repository
// git init, add and commit of the whole folder, which take seconds for a
// large one), so that opening it waits for no git. A send and the commit
// after a turn wait for it, so that the turn's changes stay out of the first
// commit; a making that outlasts the wait's limit is left to finish beside
// them (the commit's own making waits for it).
void waitForRepository(const std::string& dir) {
  if (!wsgit::WaitEnsured(dir, wsgit::kEnsureWait)) base::Logf("%s 的 git 仓库等了 2 分钟还没建好，先不等了", dir);
}

// Bodies of chat actions: a message's text, blocks and image addresses, a
// pasted image travelling inline.
constexpr size_t kMaxActionBody = 1 << 20;
// The longest first line of a commit message, in characters.
constexpr size_t kCommitLine = 60;

// The action request body; each action reads only its own keys.
struct actionBody {
  std::string messageId;
  std::vector<bj::value> content;
  std::string text;
  std::vector<std::string> images;
  bool now = false;
  std::string reqId;
  bj::value response;
  std::string taskId;
  std::string toolCallId;
};
constexpr auto JSONMembers(const actionBody*) {
  using namespace base::json;
  return Members(Member("messageId", &actionBody::messageId), Member("content", &actionBody::content),
                 Member("text", &actionBody::text), Member("images", &actionBody::images),
                 Member("now", &actionBody::now), Member("reqId", &actionBody::reqId),
                 Member("response", &actionBody::response), Member("taskId", &actionBody::taskId),
                 Member("toolCallId", &actionBody::toolCallId));
}

base::Error errNoEndpoint(const std::string& rest) { return errNoSuchEndpoint(rest); }

base::Error errUnavailable() {
  return i18n::KindErrorf(base::Kind::kUnsupported, "助手现在用不了", "The assistant isn't available");
}

// The pushes of one chat, shared by every stream open on it: one
// subscription, each push stored once, one wake-up for all its readers.
struct chatFeed {
  std::shared_ptr<http::EventQueue> queue;
  std::function<void()> unsubscribe;
  ~chatFeed() { unsubscribe(); }
};

// The feeds of the chats that have a stream open: state of the core (its
// state slot), which outlives every request and so every stream. A feed ends
// with its last stream. `mu_` guards the map only; a subscription is made
// under it and ended outside it.
class chatFeeds {
 public:
  base::Result<std::shared_ptr<chatFeed>> Open(const base::Context& ctx, pelmar::agent::ChatSessions* sessions,
                                               const std::string& id) {
    const key k{sessions, id};
    std::lock_guard<std::mutex> lock(mu_);
    auto it = feeds_.find(k);
    if (it != feeds_.end()) {
      if (auto f = it->second.lock()) return f;
    }
    auto queue = std::make_shared<http::EventQueue>();
    auto unsubscribe =
        sessions->SubscribeChat(ctx, id, [weak = std::weak_ptr<http::EventQueue>(queue)](std::string push) {
          if (auto q = weak.lock()) q->Push("push", std::move(push));
        });
    if (!unsubscribe.ok()) return unsubscribe.error();
    std::shared_ptr<chatFeed> f(new chatFeed{std::move(queue), std::move(*unsubscribe)}, [this, k](chatFeed* p) {
      {
        std::lock_guard<std::mutex> l(mu_);
        auto at = feeds_.find(k);
        // A stream opened since may have made a new feed already.
        if (at != feeds_.end() && at->second.expired()) feeds_.erase(at);
      }
      delete p;
    });
    feeds_[k] = f;
    return f;
  }

 private:
  using key = std::pair<pelmar::agent::ChatSessions*, std::string>;
  std::mutex mu_;
  std::map<key, std::weak_ptr<chatFeed>> feeds_;  // guarded by mu_
};

// Writes one snapshot as an event, piece by piece.
bool sendSnapshot(http::EventStream& es, const pelmar::agent::ChatSnapshot& snap) {
  return es.SendPieces("snapshot", [&](const http::EventStream::Sink& out) { return snap.WriteJSON(out); });
}

// GET <chat>/events.
void acpEvents(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& chatID) {
  std::shared_ptr<pelmar::agent::Agent> ag = projectAgent(s);
  pelmar::agent::ChatSessions* sessions = ag ? ag->Sessions() : nullptr;
  if (!sessions) return fail(w, 400, errUnavailable());
  // Read before the snapshot is taken: the push that an opening sends is then
  // already queued.
  auto feed = coreState(s).Get<chatFeeds>().Open(base::Context::WithoutCancel(r.ctx), sessions, chatID);
  if (!feed.ok()) return fail(w, 400, feed.error());
  http::EventStream es(w, r.ctx, (*feed)->queue);
  auto snap = sessions->OpenChat(r.ctx, chatID);
  if (!snap.ok()) return fail(w, 400, snap.error());
  if (!sendSnapshot(es, **snap)) return;
  snap->reset();
  // A reader that fell more than a queue behind gets a fresh snapshot.
  es.Run([&](http::EventStream& stream) {
    auto fresh = sessions->OpenChat(r.ctx, chatID);
    return fresh.ok() && sendSnapshot(stream, **fresh);
  });
}

void writeSnapshot(http::ResponseWriter& w, const pelmar::agent::ChatSnapshot& snap) {
  jsonHeaders(w);
  if (snap.WriteJSON([&](std::string_view piece) { return w.Write(piece); })) w.Write("\n");
}

// In a server deployment, a message of a signed-in account (not the
// command-line user) runs on the engine that account chose for its chats.
std::optional<pelmar::agent::ChatSender> chatSender(const Server& s, const http::Request& r) {
  const auth::User* u = auth::UserOf(r);
  if (!configOf(s)->Server || !u || auth::IsCLI(u)) return std::nullopt;
  std::string engine;
  if (const auto& reg = nodeRegistryOf(s)) engine = pelmar::nodes::ChatEngine(reg->Engines(), *reg, u->id);
  return pelmar::agent::ChatSender{u->id, std::move(engine)};
}

// POST <chat>/<action>.
void acpAction(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& chatID,
               const std::string& action, const std::string& rest) {
  // The body, at most 1 MiB; a body cut there is not valid JSON.
  bool truncated = false;
  auto raw = r.ReadBody(kMaxActionBody, &truncated);
  std::string body = raw.ok() ? std::move(*raw) : std::string();  // a read error keeps what was read: nothing
  actionBody in;
  if (truncated) return fail(w, 400, errBadJSON());
  if (!base::TrimSpaceView(body).empty()) {
    auto v = base::json::Parse(body);
    if (!v.ok() || !v->is_object() || !base::json::Bind(*v, in).ok()) return fail(w, 400, errBadJSON());
  }
  // The client's going away does not cancel the action; the request's
  // values stay readable.
  const base::Context ctx = base::Context::WithoutCancel(r.ctx);
  std::shared_ptr<pelmar::agent::Agent> ag = projectAgent(s);
  pelmar::agent::ChatSessions* sessions = ag ? ag->Sessions() : nullptr;
  static const bj::object kOK = {{"ok", true}};
  auto need = [&]() -> bool {
    if (sessions) return true;
    fail(w, 400, errUnavailable());
    return false;
  };
  auto answer = [&](const base::Result<bj::value>& res) {
    if (!res.ok()) return fail(w, 400, res.error());
    writeJSON(w, *res);
  };
  auto status = [&](const base::Status& st) {
    if (!st.ok()) return fail(w, 400, st.error());
    writeJSON(w, kOK);
  };
  // Each action calls its operation of the chat sessions.
  if (action == "send") {
    if (!need()) return;
    waitForRepository(projectWS(s).Dir);
    const pelmar::agent::ChatMessage msg{in.messageId,         in.text, std::move(in.content),
                                         std::move(in.images), in.now,  mainViewSentence(s),
                                         chatSender(s, r)};
    auto sent = sessions->SendMessage(ctx, chatID, msg, *refsProject(s));
    if (!sent.ok()) return fail(w, 400, sent.error());
    bj::object out{{"messageId", sent->messageId}};
    if (sent->steered) out["steered"] = true;
    return writeJSON(w, out);
  }
  if (action == "stop") return need() ? answer(sessions->StopChat(ctx, chatID)) : void();
  if (action == "answer") return need() ? status(sessions->AnswerChat(chatID, in.reqId, in.response)) : void();
  if (action == "rewind") {
    if (!need()) return;
    auto blocks = sessions->RewindChat(ctx, chatID, in.messageId);
    if (!blocks.ok()) return fail(w, 400, blocks.error());
    return writeJSON(w, bj::object{{"content", bj::array(blocks->begin(), blocks->end())}});
  }
  if (action == "withdraw") return need() ? answer(sessions->WithdrawChat(ctx, chatID, in.messageId)) : void();
  if (action == "withdraw-last") return need() ? answer(sessions->WithdrawLastChat(ctx, chatID)) : void();
  if (action == "task/stop") return need() ? status(sessions->StopChatTask(ctx, chatID, in.taskId)) : void();
  if (action == "task/background") {
    if (!need()) return;
    auto moved = sessions->BackgroundChatTool(ctx, chatID, in.toolCallId);
    if (!moved.ok()) return fail(w, 400, moved.error());
    return writeJSON(w, bj::object{{"moved", *moved}});
  }
  fail(w, 404, errNoEndpoint(rest));
}

// agent/acp/<rest>.
void apiACP(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  // The chat id and the action.
  size_t slash = rest.find('/');
  const std::string chatID = rest.substr(0, slash);
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (r.method == "GET") {
    // The snapshot, the stream, or nothing.
    if (action.empty()) {
      std::shared_ptr<pelmar::agent::Agent> ag = projectAgent(s);
      pelmar::agent::ChatSessions* sessions = ag ? ag->Sessions() : nullptr;
      if (!sessions) return fail(w, 400, errUnavailable());
      auto snap = sessions->OpenChat(r.ctx, chatID);
      if (!snap.ok()) return fail(w, 400, snap.error());
      return writeSnapshot(w, **snap);
    }
    if (action == "events") return acpEvents(s, w, r, chatID);
    return fail(w, 404, errNoEndpoint(rest));
  }
  if (r.method == "POST") return acpAction(s, w, r, chatID, action, rest);
  fail(w, 405, i18n::KindErrorf(base::Kind::kUnsupported, "只支持 GET / POST", "Only GET / POST"));
}

}  // namespace

std::string commitMessage(const std::string& prompt) {
  std::string_view line = base::TrimSpaceView(prompt);
  line = line.substr(0, line.find('\n'));
  bool cut = false;
  std::string first(base::FirstChars(line, kCommitLine, &cut));
  if (cut) first += "…";
  return "助手：" + (first.empty() ? std::string("（图片）") : first);
}

void acpTurnEnd(const Server& s, const std::string& chatID, const bj::value&) {
  const std::string dir = projectWS(s).Dir;
  if (dir.empty() || !wsgit::Available().ok()) return;
  std::shared_ptr<pelmar::agent::Agent> ag = projectAgent(s);
  pelmar::agent::ChatSessions* sessions = ag ? ag->Sessions() : nullptr;
  const std::string prompt = sessions ? sessions->ChatPrompt(chatID) : "";
  waitForRepository(dir);
  auto committed = wsgit::Commit(dir, commitMessage(prompt));
  if (!committed.ok()) base::Logf("自动提交项目失败：%v", committed.error());
}

void registerACP(Registry& r) {
  r.api[kApiACP] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string& rest) {
    apiACP(s, w, req, rest);
  };
  r.turnEnd = acpTurnEnd;
  // The project folder is a repository from the start, so that the commit
  // after a turn holds that turn's changes alone. The whole step runs in the
  // background (git's lookup, which runs `git --version`, included), so that
  // opening the project waits for no git; a send and the commit after a turn
  // wait for it.
  r.attach[kGitEnsure] = [](const Server& s) -> base::Status {
    const std::string dir = projectWS(s).Dir;
    if (dir.empty()) return base::Ok();
    if (!wsgit::MarkEnsuring(dir)) return base::Ok();  // an earlier opening's making is still under way
    startTask(s, [dir](const Server&, const base::Context&) {
      if (auto st = wsgit::EnsureMarked(dir); !st.ok()) base::Logf("初始化项目的 git 失败：%v", st.error());
    });
    return base::Ok();
  };
}

}  // namespace pelmar::server::agent
