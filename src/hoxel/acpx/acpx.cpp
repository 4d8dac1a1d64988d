/*
 * Implements the helpers that engines share around the extension records: wording for unanswered
 * questions, the common initialize answer, reading a pending fork from request metadata, and token
 * metering. The metadata readers treat missing and malformed input alike and return no fork, so
 * callers need no error path. The meter is the only part with changing state: streamed lengths and
 * exact counts gather per key, and a total is worked out from both on demand. Its report throttle
 * keeps a separate time that only a reset or a granted report changes.
 */
#include "hoxel/acpx/acpx.h"

namespace hoxel::acpx {

std::string AskUnansweredText(const AskResponse* answer) {
  // A null answer becomes an empty reason and so reaches the last text, as does any reason not
  // matched below. Past this line, "replied" implies that answer is not null.
  std::string reason = answer ? answer->reason : "";
  if (reason == "replied" && !answer->text.empty())
    return "The user did not pick an option; they answered in the chat instead: \"" + answer->text +
           "\". Treat that as their answer to this question and continue. (The same text also arrives as their next "
           "chat message — no need to acknowledge it twice.) Do not ask this question again.";
  if (reason == "replied")
    return "The user did not pick an option; they replied in the chat instead. Their next message is their answer to "
           "this question — read it and continue. Do not ask this question again.";
  if (reason == "skipped")
    return "The user deliberately chose not to answer this question (they clicked \"skip\" in the Hoxel UI; the "
           "question was displayed fine — this is not a UI problem). Do not ask it again with the question tool. "
           "Continue with your best judgment, or ask in plain text in your reply if you really need the answer.";
  return "The question was withdrawn because the turn was interrupted. Do not re-ask it unless the user brings it up.";
}

// The adjacent literals join into one string with nothing between them, so each piece must carry
// its own space or line break at the seam.
const std::string_view kGUIHint =
    "You are running inside Hoxel, a GUI for coding agents. Its chat view renders Markdown image syntax inline: "
    "when the user should see or hear a local image, video, audio file or PDF (a screenshot, a generated or "
    "downloaded image/video, a QR code, a voice-over…), embed it in your reply with image syntax and an absolute "
    "path, e.g. ![login QR code](/Users/me/project/out/qr.png) (wrap the path in <> if it contains spaces: "
    "![demo](</Users/me/my dir/demo.mp4>)). Several images on consecutive lines show as a grid. Use a plain link "
    "instead when the file is just being mentioned, not shown. Absolute file paths in your reply are clickable and "
    "open the file in a viewer (Markdown rendered, code, text…), so when the user asks about a file or wants to "
    "read one (a doc, a plan, a report you wrote), include its absolute path.\n\n"
    "If you need the user to run a shell command themselves (e.g., an interactive login like `gcloud auth login`), "
    "suggest it as inline code starting with `!` (e.g. `! gcloud auth login`) — Hoxel shows a run button next to "
    "it that runs the command in this session and brings its output back to you (it gets no stdin, so for "
    "commands that need input, tell the user to use the terminal option in the button's menu instead; you don't "
    "see a terminal's output unless you read it with `hoxel pane read`).";

acp::InitializeResponse EngineInitialize(std::string name, std::string title, bj::object steering) {
  acp::InitializeResponse r;
  r.protocolVersion = 1;
  r.agentCapabilities.loadSession = true;
  r.agentCapabilities.promptCapabilities.image = true;
  r.agentCapabilities.promptCapabilities.embeddedContext = true;
  // An empty object announces the ability without further options; leaving the field unset would
  // mean it is not supported.
  r.agentCapabilities.sessionCapabilities.list = bj::object{};
  r.agentCapabilities.sessionCapabilities.resume = bj::object{};
  r.agentCapabilities.sessionCapabilities.close = bj::object{};
  r.agentInfo = acp::Implementation{{}, std::move(name), std::move(title), "1"};
  r.MutableMeta()["steering"] = std::move(steering);
  return r;
}

std::optional<PendingFork> GetPendingFork(const bj::object& meta) {
  const bj::value* hoxel = meta.if_contains(kMetaKey);
  if (!hoxel || !hoxel->is_object()) return std::nullopt;
  const bj::value* fork = hoxel->get_object().if_contains("fork");
  if (!fork || fork->is_null()) return std::nullopt;
  PendingFork out;
  // A fork that does not bind is dropped along with whatever was already read into out, so a
  // caller cannot tell it from a missing one.
  if (!pelmar::base::json::Bind(*fork, out).ok()) return std::nullopt;
  return out;
}

std::optional<PendingFork> GetPendingFork(const acp::Ext& request) {
  const bj::object* meta = request.Meta();
  if (!meta) return std::nullopt;
  return GetPendingFork(*meta);
}

// The clock is held by reference and not owned, so one passed in must outlive the meter.
TokenMeter::TokenMeter(pelmar::base::Clock* clock) : clock_(clock ? *clock : pelmar::base::SystemClock()) {}

void TokenMeter::Reset() {
  std::lock_guard lock(mu_);
  exact_.clear();
  chars_.clear();
  // With no last time, the next Due answers true at once, even within 400 ms of the previous
  // report.
  last_.reset();
}

void TokenMeter::Chars(const std::string& key, int64_t n) {
  std::lock_guard lock(mu_);
  chars_[key] += n;
}

void TokenMeter::Exact(const std::string& key, int64_t n) {
  std::lock_guard lock(mu_);
  // Assigns where Chars adds. The key's length is kept but no longer counts, even when n is 0.
  exact_[key] = n;
}

int64_t TokenMeter::Total() {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& [key, n] : chars_)
    if (!exact_.contains(key)) total += (n + 3) / 4;
  for (const auto& [key, n] : exact_) total += n;
  return total;
}

bool TokenMeter::Due() {
  std::lock_guard lock(mu_);
  auto now = clock_.Monotonic();
  // A refusal leaves last_ alone, so frequent calls cannot put off a report: calls at 0, 300 and
  // 450 ms give true, false, true, and the next true comes at 850 ms or later. Checking and
  // setting under one lock lets only one of several threads win an interval.
  if (last_ && now - *last_ < std::chrono::milliseconds(400)) return false;
  last_ = now;
  return true;
}

}  // namespace hoxel::acpx
