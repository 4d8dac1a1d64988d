// The assistant's chat sessions as the chat HTTP API reaches them through the
// seam (agent/chat_sessions.h): the chat-session methods of Assistant with
// their values turned into the JSON the web application reads, the send of a
// message as the user wrote it (message.cpp), and the automatic title of a
// chat.
#include <map>
#include <mutex>

#include "agent/chat_sessions.h"
#include "assistant/assistant.h"
#include "assistant/complete/complete.h"
#include "assistant/message.h"
#include "assistant/models/catalog.h"
#include "assistant/models/native_config.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/acp/schema.h"
#include "hoxel/native/complete.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"

namespace pelmar::assistant {

namespace bj = boost::json;
namespace acp = hoxel::acp;
namespace chatlog = hoxel::chatlog;

namespace {

// The instruction of the title model: a short title saying what the user wants.
constexpr char kTitleSystem[] =
    "给这段对话起一个标题，只输出标题本身。\n"
    "不超过 14 个字，直说用户要做什么，比如「对比两篇文章的阅读量」「修好站点检查报的错」；"
    "不要引号，不要句末标点，不要“关于”“请求”这类虚词；用用户说话的语言。";
// The first message is cut to this many characters before GenerateTitle sends it to the title
// model.
constexpr size_t kTitleInput = 800;

// Writes a snapshot {engine, events, state, pending}, one event at a time.
class snapshotJSON : public agent::ChatSnapshot {
 public:
  explicit snapshotJSON(assistant::ChatSnapshot s) : s_(std::move(s)) {}

  // Two events reach `out` as five pieces: the head up to the opening bracket, the first event, a
  // comma with the second, the closing bracket, and the tail that starts at the state. With no
  // events there are two pieces, head and tail. Encoding one event at a time avoids holding the
  // whole log as a single string. The first false from `out` ends the writing and is returned, so
  // what was written by then is not complete JSON.
  bool WriteJSON(const std::function<bool(std::string_view)>& out) const override {
    std::string head = "{\"engine\":" + base::json::Write(bj::value(s_.Engine)) + ",\"events\":";
    // No events are written as null, not as an empty array, and pending below follows the same
    // rule, so whoever reads this JSON has to accept null in both places.
    if (s_.Events.empty()) {
      head += "null";
      if (!out(head)) return false;
    } else {
      head += "[";
      if (!out(head)) return false;
      std::string piece;
      for (size_t i = 0; i < s_.Events.size(); ++i) {
        piece.clear();
        if (i > 0) piece += ',';
        piece += base::json::Write(base::json::ToValue(s_.Events[i]));
        if (!out(piece)) return false;
      }
      if (!out("]")) return false;
    }
    std::string tail = ",\"state\":" + base::json::Write(base::json::ToValue(s_.State)) + ",\"pending\":";
    tail += s_.Pending.empty() ? std::string("null") : base::json::Write(base::json::ToValue(s_.Pending));
    tail += "}";
    return out(tail);
  }

 private:
  // WriteJSON leaves this untouched, so one snapshot can be written more than once.
  const assistant::ChatSnapshot s_;
};

bj::value stopJSON(const chatlog::StopResult& r) { return base::json::ToValue(r); }

// The readers of one chat's pushes: each push is encoded once for all of
// them. `mu` guards the readers only and is never held while one runs.
struct fanOut {
  std::mutex mu;
  std::map<int, std::function<void(std::string)>> readers;  // guarded by mu
  // Goes up with every subscription and is not reset when a reader leaves: if readers 0 and 1
  // exist and 0 leaves, the next one gets 2. An old unsubscribe function can therefore not remove
  // a newer reader of the same fan.
  int next = 0;                                             // guarded by mu
  std::function<void()> unsubscribe;                        // guarded by chatSessions::mu_

  void deliver(const ChatPush& p) {
    // The callbacks are copied under the lock and run after it is released, so a reader that
    // leaves in between can still receive this push.
    std::vector<std::function<void(std::string)>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      fns.reserve(readers.size());
      for (auto& [n, fn] : readers) fns.push_back(fn);
    }
    // With nobody listening the push is not encoded at all.
    if (fns.empty()) return;
    const std::string text = PushJSON(p);
    for (auto& fn : fns) fn(text);
  }
};

}  // namespace

// Adapts Assistant to the agent::ChatSessions interface. Most methods pass straight through; the
// others convert values, check input first, or, for subscriptions, share one Assistant
// subscription among all readers of a chat. The Assistant owns this object through sessions_,
// which is why a plain reference back to it is enough.
class chatSessions : public agent::ChatSessions {
 public:
  explicit chatSessions(Assistant& a) : a_(a) {}

  base::Result<std::shared_ptr<const agent::ChatSnapshot>> OpenChat(const base::Context& ctx,
                                                                    const std::string& id) override {
    PELMAR_ASSIGN(assistant::ChatSnapshot s, a_.OpenChat(ctx, id));
    return std::shared_ptr<const agent::ChatSnapshot>(std::make_shared<snapshotJSON>(std::move(s)));
  }

  base::Result<std::function<void()>> SubscribeChat(const base::Context& ctx, const std::string& id,
                                                    std::function<void(std::string)> fn) override {
    // Held for the whole call, so two first readers of the same chat cannot both find no fan and
    // subscribe twice.
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<fanOut>& f = fans_[id];
    // Just the first reader subscribes at the Assistant; later ones join the fan that is already
    // there. The fan goes into the map only once that subscription has succeeded.
    if (!f) {
      auto made = std::make_shared<fanOut>();
      // The callback holds the fan weakly. A strong pointer would let the subscription keep alive
      // a fan that fans_ has already dropped.
      auto unsubscribe = a_.SubscribeChat(ctx, id, [weak = std::weak_ptr<fanOut>(made)](const ChatPush& p) {
        if (auto f = weak.lock()) f->deliver(p);
      });
      if (!unsubscribe.ok()) {
        // The lookup by operator[] above has already inserted an empty entry for this id; it is
        // taken out again so that a failed subscription leaves nothing behind.
        fans_.erase(id);
        return unsubscribe.error();
      }
      made->unsubscribe = std::move(*unsubscribe);
      f = made;
    }
    int n;
    {
      std::lock_guard<std::mutex> l(f->mu);
      n = f->next++;
      f->readers[n] = std::move(fn);
    }
    // The returned function uses `this`, so it must not be called once the Assistant, and with it
    // this object, is gone. It takes mu_ before the fan's mu, the same order as the subscription
    // above.
    return std::function<void()>([this, id, n, weak = std::weak_ptr<fanOut>(f)] {
      std::lock_guard<std::mutex> lock(mu_);
      auto f = weak.lock();
      if (!f) return;
      bool empty;
      {
        std::lock_guard<std::mutex> l(f->mu);
        f->readers.erase(n);
        empty = f->readers.empty();
      }
      // The last reader to leave ends the Assistant's subscription and drops the fan; the next
      // SubscribeChat for this id starts afresh. The fan's own mu is already released here, so a
      // push being delivered can still take it.
      if (!empty) return;
      f->unsubscribe();
      fans_.erase(id);
    });
  }

  bool HasChat(const std::string& id) override { return a_.HasChat(id); }
  std::string ChatPrompt(const std::string& id) override { return a_.ChatPrompt(id); }
  void SetChatUnattended(const std::string& id, bool on) override { a_.SetChatUnattended(id, on); }
  base::Status SetChatEngine(const std::string& id, const std::string& engine) override {
    return a_.SetChatEngine(id, engine);
  }
  base::Status SetChatUser(const std::string& id, const std::string& user) override { return a_.SetChatUser(id, user); }

  base::Result<agent::ChatSent> SendMessage(const base::Context& ctx, const std::string& id,
                                            const agent::ChatMessage& msg, const refs::Project& refs) override {
    // shared_from_this passes on shared ownership, which requires that the Assistant itself is
    // held by a shared_ptr; otherwise the call throws std::bad_weak_ptr.
    return assistant::SendMessage(ctx, a_.shared_from_this(), a_.cfg_->Dir, refs, id, msg);
  }

  base::Result<agent::ChatSent> SendChatContent(const base::Context& ctx, const std::string& id,
                                                const std::string& messageID, bool now,
                                                const std::vector<bj::value>& content) override {
    std::vector<acp::ContentBlock> blocks;
    blocks.reserve(content.size());
    // Every block is checked before the chat is touched: a block of no known
    // type, or one without what its type needs, sends nothing.
    for (const bj::value& v : content) {
      base::Result<acp::ContentBlock> b = acp::DecodeContentBlock(v);
      // The decoder's own error is dropped: the caller sees one localized text of kind kInvalid,
      // whichever block failed.
      if (!b.ok()) return i18n::KindErrorf(base::Kind::kInvalid, "消息内容不合法", "Invalid message content");
      blocks.push_back(std::move(*b));
    }
    PELMAR_ASSIGN(chatlog::SendResult r, a_.SendChatContent(ctx, id, messageID, now, blocks));
    return agent::ChatSent{r.MessageID, r.Steered};
  }

  base::Result<bj::value> StopChat(const base::Context& ctx, const std::string& id) override {
    // A chat that is not open has nothing to give back.
    if (!a_.findChat(id).ok()) return bj::value(bj::object{{"content", nullptr}});
    PELMAR_ASSIGN(chatlog::StopResult r, a_.StopChat(ctx, id));
    return stopJSON(r);
  }
  // Unlike StopChat, this does not look the chat up first, so an error from the Assistant reaches
  // the caller instead of an empty result.
  base::Result<bj::value> WithdrawChat(const base::Context& ctx, const std::string& id,
                                       const std::string& messageID) override {
    PELMAR_ASSIGN(chatlog::StopResult r, a_.WithdrawChat(ctx, id, messageID));
    return stopJSON(r);
  }
  base::Result<bj::value> WithdrawLastChat(const base::Context& ctx, const std::string& id) override {
    PELMAR_ASSIGN(chatlog::StopResult r, a_.WithdrawLastChat(ctx, id));
    return stopJSON(r);
  }
  base::Result<std::vector<bj::value>> RewindChat(const base::Context& ctx, const std::string& id,
                                                  const std::string& messageID) override {
    return a_.RewindChat(ctx, id, messageID);
  }
  base::Status AnswerChat(const std::string& id, const std::string& reqID, const bj::value& response) override {
    return a_.AnswerChat(id, reqID, response);
  }
  base::Status StopChatTask(const base::Context& ctx, const std::string& id, const std::string& taskID) override {
    return a_.StopChatTask(ctx, id, taskID);
  }
  base::Result<bool> BackgroundChatTool(const base::Context& ctx, const std::string& id,
                                        const std::string& toolCallID) override {
    return a_.BackgroundChatTool(ctx, id, toolCallID);
  }

  agent::TurnAnswer WaitTurn(const base::Context& ctx, const std::string& id) override {
    TurnAnswer a = a_.WaitTurn(ctx, id);
    return agent::TurnAnswer{std::move(a.Text), std::move(a.Err)};
  }
  void SetChatThinking(const std::string& id, const std::string& level) override { a_.SetChatThinking(id, level); }

  bool NeedsTitle(const std::string& id) override {
    // The answer is a plain bool with no room for an error, so a malformed id simply counts as
    // needing no title.
    if (!ValidChatID(id)) return false;
    return a_.files()->NeedsTitle(id, a_.cfg_->Current()->AutoTitle);
  }

  // Asks a model for a title and returns it cleaned. It is given no chat id and stores nothing;
  // saving the title is left to the caller.
  base::Result<std::string> GenerateTitle(const base::Context& ctx, const std::string& firstMessage) override {
    const std::string text(base::FirstChars(base::TrimSpaceView(firstMessage), kTitleInput));
    // Holding this one pointer keeps the model choice and the thinking level below on the same
    // settings object.
    std::shared_ptr<const config::Settings> set = a_.cfg_->Current();
    // The title model, else the active one.
    config::Resolved model;
    std::optional<config::LLM> chosen;
    // `chosen` stays empty when no title model is set or the registry yields none for that name;
    // both cases fall back to the active model.
    if (!set->TitleModel.empty()) chosen = a_.registry().Model(set->TitleModel);
    model = chosen ? a_.registry().Resolve(*set, *chosen) : a_.registry().Resolved();
    if (!model.Err.ok()) return model.Err.error();
    complete::Env env;
    env.NativeConfig = [](const config::LLM& m) { return NativeConfigFor(m); };
    env.NativeEffort = [](const std::string& level, const config::LLM& m) { return NativeEffort(level, m); };
    env.Complete = [](const base::Context& c, const hoxel::native::Config& cfg, const std::string& key,
                      const std::string& effort,
                      hoxel::llm::Request req) { return hoxel::native::Complete(c, cfg, key, effort, std::move(req)); };
    env.Find = [](const std::string& program) { return localcmd::Find(program); };
    // The options are captured by copy and not through `this`. Without a CLIEnv hook the
    // environment comes from localcmd.
    env.CliEnv = [opts = a_.opts_] { return opts->CLIEnv ? opts->CLIEnv({}) : localcmd::Env(); };
    // The workspace is read now, when the callback is made, and not when usage is reported.
    // Without a RecordUsage hook the usage is dropped.
    env.Record = [opts = a_.opts_, ws = a_.Workspace()](const usage::UsageRecord& u) {
      if (!opts->RecordUsage) return;
      TurnUsage line = u;
      // A fixed label, since no chat id is known here.
      line.Chat = "local";
      line.Workspace = ws;
      opts->RecordUsage(line);
    };
    // An unset thinking level means "off" for titles, not the level chosen for the chat.
    std::string thinking = set->TitleThinking.empty() ? "off" : set->TitleThinking;
    PELMAR_ASSIGN(std::string answer,
                  complete::completeLLM(ctx, env, model.Model, kTitleSystem, "用户的第一句话：\n" + text, thinking));
    // The result can be empty, for instance when the answer holds nothing but quotes.
    return cleanTitle(answer);
  }

 private:
  Assistant& a_;
  std::mutex mu_;                                        // guards fans_; taken before a fanOut's mu
  std::map<std::string, std::shared_ptr<fanOut>> fans_;  // chat id → its readers
};

// call_once makes concurrent first callers share a single object. The pointer stays owned by the
// Assistant and must not be deleted or kept beyond its life.
agent::ChatSessions* Assistant::Sessions() {
  std::call_once(sessionsOnce_, [this] { sessions_ = std::make_unique<chatSessions>(*this); });
  return sessions_.get();
}

}  // namespace pelmar::assistant
