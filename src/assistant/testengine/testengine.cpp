/*
 * Plays an agent from a fixed script and records what the client sent, for tests to read back.
 * Prompt walks through the script's steps, sending updates and requests to the client over conn_
 * or blocking until something ends the turn. Two locks split the state: rec_->mu_ guards the
 * recorded data, mu_ the engine's own sessions, running turns and pending cancels. They are taken
 * one after the other and never nested, which new code has to keep up. Blocked calls wait on cv_,
 * which Cancel and Close notify.
 */
#include "assistant/testengine/testengine.h"

#include "hoxel/acpx/acpx.h"
#include "hoxel/jsonrpc/peer.h"

namespace pelmar::assistant::testengine {

namespace acp = hoxel::acp;
namespace bj = boost::json;

base::Result<acp::InitializeResponse> Engine::Initialize(const base::Context& ctx, const acp::InitializeRequest& req) {
  ++rec_->initializes_;
  {
    std::lock_guard<std::mutex> lock(rec_->mu_);
    rec_->init_ = acp::Encode(req);
  }
  // The end of ctx does not notify cv_, so the wait is cut into slices of 5 ms and the conditions
  // are checked again after each.
  if (script_.hangInitialize) {
    // Until the client gives up on the request (its limit ends it) or the engine closes.
    std::unique_lock<std::mutex> lock(mu_);
    while (!ctx.Done() && !rec_->closed_) cv_.wait_for(lock, std::chrono::milliseconds(5));
    return base::Canceled("initialize given up");
  }
  acp::InitializeResponse r;
  r.protocolVersion = 1;
  return r;
}

namespace {

// Joins the text blocks without a separator and skips blocks that have no text: "a", an image and
// "b" give "ab".
std::string promptText(const std::vector<acp::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks)
    if (b.text) out += *b.text;
  return out;
}

}  // namespace

base::Result<acp::NewSessionResponse> Engine::NewSession(const base::Context&, const acp::NewSessionRequest& req) {
  {
    std::lock_guard<std::mutex> lock(rec_->mu_);
    rec_->sessions_.push_back(acp::Encode(req));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // With two resumable ids in the script the first session is test-session-3 and the next
  // test-session-4.
  acp::NewSessionResponse r;
  // Numbered after the sessions an earlier engine made, so that ids never repeat.
  r.sessionId = "test-session-" + std::to_string(script_.resumable.size() + ++sessions_);
  // Remembered so that ResumeSession accepts this engine's own sessions besides those the script
  // names.
  made_.insert(r.sessionId);
  return r;
}

base::Result<acp::ResumeSessionResponse> Engine::ResumeSession(const base::Context&,
                                                               const acp::ResumeSessionRequest& req) {
  {
    std::lock_guard<std::mutex> lock(rec_->mu_);
    bj::value v = acp::Encode(req);
    // Resumed and new sessions share one list in the record; this added field tells them apart.
    v.as_object()["resume"] = true;
    rec_->sessions_.push_back(std::move(v));
  }
  std::lock_guard<std::mutex> lock(mu_);
  bool known = made_.count(req.sessionId) > 0;
  for (const std::string& id : script_.resumable) known = known || id == req.sessionId;
  // The request was recorded before this check, so a test also sees attempts that were refused.
  if (!known) return base::Error(base::Kind::kNotExist, "no such session: " + req.sessionId);
  made_.insert(req.sessionId);
  return acp::ResumeSessionResponse{};
}

base::Result<acp::SetSessionConfigOptionResponse> Engine::SetSessionConfigOption(
    const base::Context&, const acp::SetSessionConfigOptionRequest& req) {
  std::lock_guard<std::mutex> lock(rec_->mu_);
  // Kept as "id=value"; a value that isn't a string leaves the part after the sign empty, as in
  // "mode=".
  rec_->settings_.push_back(req.configId + "=" + (req.value.is_string() ? std::string(req.value.get_string()) : ""));
  return acp::SetSessionConfigOptionResponse{};
}

base::Result<bj::value> Engine::HandleExtensionMethod(const base::Context&, std::string_view method,
                                                      const bj::value& params) {
  if (method == hoxel::acpx::kSteering) {
    auto req = acp::DecodeParams<hoxel::acpx::SteerRequest>(params);
    if (!req.ok()) return req.error();
    // Copied out under mu_ so that this lock is released before the record's is taken.
    bool running;
    {
      std::lock_guard<std::mutex> lock(mu_);
      running = turns_.count(req->sessionId) > 0;
    }
    if (running) {
      std::lock_guard<std::mutex> lock(rec_->mu_);
      // Text is recorded here only when a turn takes it in. Without a running turn the client is
      // told that a prompt is needed, and nothing is noted.
      rec_->prompts_.push_back(promptText(req->prompt));
    }
    return bj::value(bj::object{{"outcome", running ? hoxel::acpx::kInjected : hoxel::acpx::kPromptRequired}});
  }
  if (method == hoxel::acpx::kRewind) {
    auto req = acp::DecodeParams<hoxel::acpx::RewindRequest>(params);
    if (!req.ok()) return req.error();
    // Repeats the session id as the answer; neither the record nor the engine's state changes.
    return bj::value(bj::object{{"sessionId", req->sessionId}});
  }
  return hoxel::jsonrpc::MethodNotFound(method);
}

base::Result<acp::PromptResponse> Engine::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  const std::string& sid = req.sessionId;
  {
    std::lock_guard<std::mutex> lock(rec_->mu_);
    rec_->prompts_.push_back(promptText(req.prompt));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    turns_.insert(sid);
  }
  // Takes the session out of turns_ on every way out of Prompt, so that steering after the turn is
  // answered with kPromptRequired. The steps that lock mu_ and return release it before this
  // destructor runs; otherwise it would wait for a lock its own thread holds.
  struct Leave {
    Engine* e;
    std::string sid;
    ~Leave() {
      std::lock_guard<std::mutex> lock(e->mu_);
      e->turns_.erase(sid);
    }
  } leave{this, sid};
  acp::PromptResponse out;
  // Stands when the steps run to their end; the two waiting steps replace it and return at once,
  // so steps after them are not run.
  out.stopReason = "end_turn";
  out.usage = script_.usage;
  for (const Step& s : script_.steps) {
    switch (s.kind) {
      case Step::kText:
      case Step::kThought:
        (void)conn_->SessionUpdate(
            sid, acp::SessionUpdate::Chunk(s.kind == Step::kText ? "agent_message_chunk" : "agent_thought_chunk",
                                           acp::ContentBlock::Text(s.text)));
        break;
      case Step::kToolCall:
        (void)conn_->SessionUpdate(sid, acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"},
                                                                      {"toolCallId", "call-" + s.text},
                                                                      {"title", s.text},
                                                                      {"status", "completed"}}));
        break;
      case Step::kAsk:
      case Step::kRequest: {
        // kAsk wraps its parameters as questions, adding the session and a fixed call id; kRequest
        // sends them unchanged to the method named in s.text.
        bj::value params =
            s.kind == Step::kAsk
                ? bj::value(bj::object{{"sessionId", sid}, {"toolCallId", "ask-1"}, {"questions", s.params}})
                : s.params;
        auto r = conn_->CallExtension(ctx, s.kind == Step::kAsk ? "_hoxel/ask" : s.text, params);
        // A failed call leaves an entry too, so each call that returns adds one answer. A protocol
        // error is stored with code, message and any data, another error with its message alone.
        bj::value got = r.ok() ? *r : bj::value(bj::object{{"error", r.error().Message()}});
        if (!r.ok())
          if (const auto* rpc = hoxel::jsonrpc::AsRpcError(r.error())) {
            bj::object e{{"code", rpc->code}, {"message", rpc->message}};
            if (rpc->data) e["data"] = *rpc->data;
            got = std::move(e);
          }
        // Locked only after the call has returned, so the record stays readable while the client
        // is still answering.
        std::lock_guard<std::mutex> lock(rec_->mu_);
        rec_->answers_.push_back(std::move(got));
        break;
      }
      case Step::kWaitCancel: {
        std::unique_lock<std::mutex> lock(mu_);
        while (!ctx.Done() && !rec_->closed_ && !cancelled_.count(sid))
          cv_.wait_for(lock, std::chrono::milliseconds(5));
        // Uses the cancel up, so that a later turn of this session waits for its own. One that
        // arrived before this step is still in the set and ends the wait at once.
        cancelled_.erase(sid);
        out.stopReason = "cancelled";
        return out;
      }
      case Step::kHang: {
        // Cancel does not end this step, although it wakes the wait: only the context, Close or
        // released_ does.
        std::unique_lock<std::mutex> lock(mu_);
        while (!ctx.Done() && !rec_->closed_ && !rec_->released_) cv_.wait_for(lock, std::chrono::milliseconds(5));
        out.stopReason = "cancelled";
        return out;
      }
    }
  }
  return out;
}

void Engine::Cancel(const acp::CancelNotification& n) {
  {
    // A cancel is noted twice: the record's entry stays for tests to read, the engine's is taken
    // out by the waiting turn.
    std::lock_guard<std::mutex> lock(rec_->mu_);
    rec_->cancelled_.insert(n.sessionId);
  }
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_.insert(n.sessionId);
  cv_.notify_all();
}

void Engine::Close() {
  // Set before the notification, so a woken wait finds it true and ends.
  rec_->closed_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

// Like the other readers of the record, returns a copy made under the lock, so a test can go
// through it while a turn is still adding entries.
std::vector<bj::value> Record::answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

bj::value Record::lastInitialize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_;
}

}  // namespace pelmar::assistant::testengine

namespace pelmar::assistant::testengine {

std::vector<std::string> Record::prompts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prompts_;
}

std::vector<bj::value> Record::sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}

int Record::cancels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(cancelled_.size());
}

std::vector<std::string> Record::settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

}  // namespace pelmar::assistant::testengine
