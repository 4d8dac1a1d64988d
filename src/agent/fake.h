// A recording assistant for tests: chats that run until they are aborted, and
// what the core last gave it (tools, hooks, hosts, tool-server address).
// Forks are fakes too, kept in `forks`. FakeChatAgent adds scripted chat
// sessions (FakeChatSessions) and recorded titles. Safe for use from any
// thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/agent.h"
#include "agent/chat_sessions.h"
#include "agent/null.h"
#include "base/context.h"
#include "i18n/i18n.h"
#include "i18n/unavailable.h"

namespace pelmar::agent {

class FakeAgent : public BasicAgent {
 public:
  // Chats reported as running until Abort stops them.
  void SetRunning(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lock(mu);
    running = std::move(ids);
  }

  void Abort(const std::string& chatID) override {
    std::lock_guard<std::mutex> lock(mu);
    aborted.push_back(chatID);
    if (chatID.empty()) running.clear();
    std::erase(running, chatID);
  }
  std::vector<std::string> RunningChats() override {
    std::lock_guard<std::mutex> lock(mu);
    return running;
  }
  std::vector<std::string> AllRunningChats() override {
    std::vector<std::string> all = RunningChats();
    for (auto& f : Forks())
      for (auto& id : f->RunningChats()) all.push_back(id);
    return all;
  }
  std::map<std::string, std::string> ChatStatuses() override {
    std::map<std::string, std::string> out;
    for (auto& id : RunningChats()) out[id] = "running";
    return out;
  }
  base::Result<std::vector<ChatSummary>> ListChats() override { return std::vector<ChatSummary>{}; }
  base::Result<boost::json::value> LoadChat(const std::string&) override { return i18n::Unavailable(); }
  base::Status DeleteChat(const std::string&) override { return i18n::Unavailable(); }
  base::Status SetTitle(const std::string&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  void Reset() override { SetRunning({}); }

  std::shared_ptr<Agent> Fork(const std::string& projectID, const std::string&) override {
    auto f = std::make_shared<FakeAgent>();
    f->projectID = projectID;
    std::lock_guard<std::mutex> lock(mu);
    f->mcpURL = mcpURL;
    f->tools = tools;
    forks.push_back(f);
    return f;
  }
  void SetTools(ToolList t) override {
    std::lock_guard<std::mutex> lock(mu);
    tools = std::move(t);
  }
  void SetHooks(Hooks h) override {
    std::lock_guard<std::mutex> lock(mu);
    hooks = std::move(h);
  }
  void SetProjectHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    projectHost = host;
  }
  void SetLumbraHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    lumbraHost = host;
  }
  void SetMCPURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    mcpURL = url;
  }
  std::string MCPURL() override {
    std::lock_guard<std::mutex> lock(mu);
    return mcpURL;
  }

  std::string Locale() override { return "en"; }
  std::string LanguagePref() override { return "auto"; }
  base::Status SetLanguage(const std::string&) override { return base::Ok(); }
  std::string ThinkingLevel() override { return "medium"; }
  config::Resolved LLM() override { return {}; }
  void RefreshLumbraModels(const base::Context&, bool) override {}
  base::Status InstallSkills() override { return base::Ok(); }
  base::Result<boost::json::value> Usage(int) override { return i18n::Unavailable(); }

  std::vector<std::shared_ptr<FakeAgent>> Forks() {
    std::lock_guard<std::mutex> lock(mu);
    return forks;
  }
  ToolList Tools() {
    std::lock_guard<std::mutex> lock(mu);
    return tools;
  }

  std::mutex mu;
  std::string projectID;                          // set for a fork
  std::vector<std::string> running;               // guarded by mu
  std::vector<std::string> aborted;               // guarded by mu; every Abort's argument
  ToolList tools;                                 // guarded by mu
  Hooks hooks;                                    // guarded by mu
  std::string projectHost, lumbraHost, mcpURL;    // guarded by mu
  std::vector<std::shared_ptr<FakeAgent>> forks;  // guarded by mu
};

// Chat sessions whose turns follow a script: every send starts a turn of its
// chat that ends at once with the scripted reply, runs until EndTurn (or the
// waiter's context ends, which stops it), ends with a failure, or the send
// itself fails. What was sent, the unattended marks and the per-chat
// thinking levels are recorded.
class FakeChatSessions : public ChatSessions {
 public:
  enum class Turn { kReply, kEndless, kFails, kSendFails };

  // One message as it reached the fake.
  struct Sent {
    std::string id, messageID, text;
    std::string thinking;     // the chat's own level when it was sent
    bool unattended = false;  // the chat was marked when it was sent
  };

  // What later sends do; reply is the answer of kReply turns and the error
  // text of kFails turns and kSendFails sends.
  void Script(Turn turn, std::string reply = "") {
    std::lock_guard<std::mutex> lock(mu_);
    turn_ = turn;
    reply_ = std::move(reply);
  }
  // Ends the chat's running turn with that answer.
  void EndTurn(const std::string& id, std::string reply, base::Status err = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    chat& c = chats_[id];
    c.running = false;
    c.answer = TurnAnswer{std::move(reply), std::move(err)};
    cv_.notify_all();
  }

  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> lock(mu_);
    return sends_;
  }
  bool Unattended(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return unattended_.count(id) > 0;
  }
  std::string Thinking(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = thinking_.find(id);
    return it == thinking_.end() ? std::string() : it->second;
  }
  bool Running(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chats_.find(id);
    return it != chats_.end() && it->second.running;
  }
  // Chats whose turn a waiter's end stopped, in order.
  std::vector<std::string> Stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  // How many WaitTurn calls are waiting now.
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

  base::Result<std::shared_ptr<const ChatSnapshot>> OpenChat(const base::Context&, const std::string&) override {
    return i18n::Unavailable();
  }
  base::Result<std::function<void()>> SubscribeChat(const base::Context&, const std::string&,
                                                    std::function<void(std::string)>) override {
    return std::function<void()>([] {});
  }
  bool HasChat(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return chats_.count(id) > 0;
  }
  std::string ChatPrompt(const std::string&) override { return ""; }
  void SetChatUnattended(const std::string& id, bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (on)
      unattended_[id] = true;
    else
      unattended_.erase(id);
  }
  base::Status SetChatEngine(const std::string& id, const std::string& engine) override {
    std::lock_guard<std::mutex> lock(mu_);
    engines_[id] = engine;
    return base::Ok();
  }
  base::Status SetChatUser(const std::string& id, const std::string& user) override {
    std::lock_guard<std::mutex> lock(mu_);
    users_[id] = user;
    return base::Ok();
  }
  // What SetChatEngine and SetChatUser recorded for a chat; none when never
  // called.
  std::optional<std::string> ChatEngine(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = engines_.find(id);
    return it == engines_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> ChatUser(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = users_.find(id);
    return it == users_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // A sender is recorded first; the text (when there is one) and the
  // content blocks go as they are.
  base::Result<ChatSent> SendMessage(const base::Context& ctx, const std::string& id, const ChatMessage& msg,
                                     const refs::Project&) override {
    if (msg.sender) {
      PELMAR_TRY(SetChatEngine(id, msg.sender->engine));
      PELMAR_TRY(SetChatUser(id, msg.sender->user));
    }
    std::vector<boost::json::value> blocks;
    if (!msg.text.empty()) blocks.push_back(boost::json::object{{"type", "text"}, {"text", msg.text}});
    blocks.insert(blocks.end(), msg.content.begin(), msg.content.end());
    return SendChatContent(ctx, id, msg.messageId, msg.now, blocks);
  }
  base::Result<ChatSent> SendChatContent(const base::Context&, const std::string& id, const std::string& messageID,
                                         bool, const std::vector<boost::json::value>& blocks) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (turn_ == Turn::kSendFails) return base::Error(base::Kind::kIO, reply_);
    Sent s{id, messageID, "", "", unattended_.count(id) > 0};
    for (const auto& b : blocks)
      if (const auto* o = b.if_object())
        if (const auto* t = o->if_contains("text"); t && t->is_string()) s.text += std::string(t->get_string());
    if (auto it = thinking_.find(id); it != thinking_.end()) s.thinking = it->second;
    sends_.push_back(s);
    chat& c = chats_[id];
    c.running = turn_ == Turn::kEndless;
    c.answer = TurnAnswer{};
    if (turn_ == Turn::kReply) c.answer.text = reply_;
    if (turn_ == Turn::kFails) c.answer.err = base::Error(base::Kind::kIO, reply_);
    cv_.notify_all();
    return ChatSent{messageID, false};
  }
  base::Result<boost::json::value> StopChat(const base::Context&, const std::string& id) override {
    EndTurn(id, "");
    return boost::json::value();
  }
  base::Result<boost::json::value> WithdrawChat(const base::Context&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  base::Result<boost::json::value> WithdrawLastChat(const base::Context&, const std::string&) override {
    return i18n::Unavailable();
  }
  base::Result<std::vector<boost::json::value>> RewindChat(const base::Context&, const std::string&,
                                                           const std::string&) override {
    return i18n::Unavailable();
  }
  base::Status AnswerChat(const std::string&, const std::string&, const boost::json::value&) override {
    return i18n::Unavailable();
  }
  base::Status StopChatTask(const base::Context&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  base::Result<bool> BackgroundChatTool(const base::Context&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  TurnAnswer WaitTurn(const base::Context& ctx, const std::string& id) override {
    // Registered before the lock: a context already ended runs it at once.
    const uint64_t token = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    TurnAnswer out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto it = chats_.find(id);
      if (it == chats_.end()) {
        out.err = i18n::New("这段对话没有在运行", "This chat isn't running", base::Kind::kNotExist);
      } else {
        ++waiting_;
        cv_.wait(lock, [&] { return !chats_[id].running || ctx.Done(); });
        --waiting_;
        chat& c = chats_[id];
        if (c.running) {
          c.running = false;
          stopped_.push_back(id);
          out.err = ctx.Err();
        } else {
          out = c.answer;
        }
      }
    }
    ctx.RemoveOnCancel(token);
    return out;
  }
  void SetChatThinking(const std::string& id, const std::string& level) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (level.empty())
      thinking_.erase(id);
    else
      thinking_[id] = level;
  }
  bool NeedsTitle(const std::string&) override { return false; }
  base::Result<std::string> GenerateTitle(const base::Context&, const std::string&) override { return std::string(); }

 private:
  struct chat {
    bool running = false;
    TurnAnswer answer;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  Turn turn_ = Turn::kReply;                     // guarded by mu_
  std::string reply_;                            // guarded by mu_
  std::map<std::string, chat> chats_;            // guarded by mu_
  std::vector<Sent> sends_;                      // guarded by mu_
  std::map<std::string, bool> unattended_;       // guarded by mu_
  std::map<std::string, std::string> thinking_;  // guarded by mu_
  std::map<std::string, std::string> engines_;   // guarded by mu_
  std::map<std::string, std::string> users_;     // guarded by mu_
  std::vector<std::string> stopped_;             // guarded by mu_
  int waiting_ = 0;                              // guarded by mu_
};

// A recording assistant with FakeChatSessions and titles: SetTitle keeps a
// title the user set against an "auto" one, as the assistant does.
class FakeChatAgent : public FakeAgent {
 public:
  ChatSessions* Sessions() override { return &sessions; }
  base::Status SetTitle(const std::string& chatID, const std::string& title, const std::string& source) override {
    if (title.empty()) return i18n::New("标题是空的", "The title is empty", base::Kind::kInvalid);
    std::lock_guard<std::mutex> lock(titleMu);
    auto it = titles.find(chatID);
    if (source == "auto" && it != titles.end() && it->second.second == "user") return base::Ok();
    titles[chatID] = {title, source};
    return base::Ok();
  }
  // The chat's title; empty when it has none.
  std::string Title(const std::string& chatID) {
    std::lock_guard<std::mutex> lock(titleMu);
    auto it = titles.find(chatID);
    return it == titles.end() ? std::string() : it->second.first;
  }

  FakeChatSessions sessions;
  std::mutex titleMu;
  std::map<std::string, std::pair<std::string, std::string>> titles;  // guarded by titleMu: title, source
};

}  // namespace pelmar::agent
