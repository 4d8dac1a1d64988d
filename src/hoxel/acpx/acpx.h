// The `hoxel` extensions of the Agent Client Protocol: the extension methods
// (`_hoxel/*`, `_session/steering`) with their request and response records,
// the records carried under `_meta.hoxel`, and what the engines share around
// them (GetPendingFork, TokenMeter, the text for an unanswered question). The
// one definition for every engine and for the chat record.
//
// Records are plain values (see hoxel/acp/record.h for how they are read and
// written; keys they do not name are kept). TokenMeter is safe for use from
// several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "hoxel/acp/record.h"
#include "hoxel/acp/schema.h"

namespace hoxel::acpx {

namespace bj = boost::json;
using acp::Ext;

// Extension methods.
inline constexpr std::string_view kSteering = "_session/steering";
inline constexpr std::string_view kRewind = "_hoxel/rewind";
inline constexpr std::string_view kWithdraw = "_hoxel/withdraw";
inline constexpr std::string_view kTaskStop = "_hoxel/task_stop";
inline constexpr std::string_view kTaskBackground = "_hoxel/task_background";
inline constexpr std::string_view kComplete = "_hoxel/complete";
inline constexpr std::string_view kWarm = "_hoxel/warm";
inline constexpr std::string_view kUsage = "_hoxel/usage";
inline constexpr std::string_view kHolders = "_hoxel/holders";
inline constexpr std::string_view kTakeover = "_hoxel/takeover";
inline constexpr std::string_view kAllowRules = "_hoxel/allow_rules";
inline constexpr std::string_view kMCPReconnect = "_hoxel/mcp_reconnect";
inline constexpr std::string_view kTranscriptStat = "_hoxel/transcript_stat";
inline constexpr std::string_view kAsk = "_hoxel/ask";

// The key of the system's object in `_meta`.
inline constexpr std::string_view kMetaKey = "hoxel";

// Steering outcomes.
inline constexpr std::string_view kInjected = "injected";
inline constexpr std::string_view kPromptRequired = "promptRequired";
inline constexpr std::string_view kHold = "hold";

// --- Questions ---

struct AskOption : Ext {
  std::string label;
  std::string description;
};
constexpr auto JSONMembers(const AskOption*) {
  using namespace pelmar::base::json;
  return Members(Member("label", &AskOption::label), Member("description", &AskOption::description, kOmitEmpty),
                 Member("", &AskOption::extra, kRest));
}

struct AskQuestion : Ext {
  std::string id;
  std::string header;
  std::string question;
  std::vector<AskOption> options;
  bool multiSelect = false;
  bool allowOther = false;
  bool secret = false;
};
constexpr auto JSONMembers(const AskQuestion*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &AskQuestion::id), Member("header", &AskQuestion::header, kOmitEmpty),
                 Member("question", &AskQuestion::question), Member("options", &AskQuestion::options, kOmitEmpty),
                 Member("multiSelect", &AskQuestion::multiSelect, kOmitEmpty),
                 Member("allowOther", &AskQuestion::allowOther, kOmitEmpty),
                 Member("secret", &AskQuestion::secret, kOmitEmpty), Member("", &AskQuestion::extra, kRest));
}

struct AskRequest : Ext {
  std::string sessionId;
  std::string toolCallId;
  std::vector<AskQuestion> questions;
};
constexpr auto JSONMembers(const AskRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &AskRequest::sessionId), Member("toolCallId", &AskRequest::toolCallId, kOmitEmpty),
                 Member("questions", &AskRequest::questions), Member("", &AskRequest::extra, kRest));
}

struct AskResponse : Ext {
  std::map<std::string, std::vector<std::string>> answers;
  bool cancelled = false;
  std::string reason;
  std::string text;
};
constexpr auto JSONMembers(const AskResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("answers", &AskResponse::answers, kOmitEmpty),
                 Member("cancelled", &AskResponse::cancelled, kOmitEmpty),
                 Member("reason", &AskResponse::reason, kOmitEmpty), Member("text", &AskResponse::text, kOmitEmpty),
                 Member("", &AskResponse::extra, kRest));
}

// --- Steering, rewinding and withdrawing ---

struct SteerRequest : Ext {
  std::string sessionId;
  std::vector<acp::ContentBlock> prompt;
  std::string messageId;
  bool now = false;
};
constexpr auto JSONMembers(const SteerRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &SteerRequest::sessionId), Member("prompt", &SteerRequest::prompt),
                 Member("messageId", &SteerRequest::messageId, kOmitEmpty),
                 Member("now", &SteerRequest::now, kOmitEmpty), Member("", &SteerRequest::extra, kRest));
}

struct SteerResponse : Ext {
  std::string outcome;
};
constexpr auto JSONMembers(const SteerResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("outcome", &SteerResponse::outcome), Member("", &SteerResponse::extra, kRest));
}

struct PendingFork : Ext {
  std::string from;
  std::string at;
};
constexpr auto JSONMembers(const PendingFork*) {
  using namespace pelmar::base::json;
  return Members(Member("from", &PendingFork::from, kOmitEmpty), Member("at", &PendingFork::at, kOmitEmpty),
                 Member("", &PendingFork::extra, kRest));
}

struct RewindRequest : Ext {
  std::string sessionId;
  std::string messageId;
};
constexpr auto JSONMembers(const RewindRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &RewindRequest::sessionId), Member("messageId", &RewindRequest::messageId),
                 Member("", &RewindRequest::extra, kRest));
}

struct RewindResponse : Ext {
  std::string sessionId;
  std::optional<PendingFork> fork;
};
constexpr auto JSONMembers(const RewindResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &RewindResponse::sessionId), Member("fork", &RewindResponse::fork, kOmitEmpty),
                 Member("", &RewindResponse::extra, kRest));
}

struct WithdrawRequest : Ext {
  std::string sessionId;
  std::vector<std::string> messageIds;
};
constexpr auto JSONMembers(const WithdrawRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &WithdrawRequest::sessionId), Member("messageIds", &WithdrawRequest::messageIds),
                 Member("", &WithdrawRequest::extra, kRest));
}

struct WithdrawResponse : Ext {
  std::vector<std::string> withdrawn;
};
constexpr auto JSONMembers(const WithdrawResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("withdrawn", &WithdrawResponse::withdrawn), Member("", &WithdrawResponse::extra, kRest));
}

// --- Tasks, completion and the command-line adapters' housekeeping ---

struct TaskStopRequest : Ext {
  std::string sessionId;
  std::string taskId;
};
constexpr auto JSONMembers(const TaskStopRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &TaskStopRequest::sessionId), Member("taskId", &TaskStopRequest::taskId),
                 Member("", &TaskStopRequest::extra, kRest));
}

struct TaskBackgroundRequest : Ext {
  std::string sessionId;
  std::string toolCallId;
};
constexpr auto JSONMembers(const TaskBackgroundRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &TaskBackgroundRequest::sessionId),
                 Member("toolCallId", &TaskBackgroundRequest::toolCallId),
                 Member("", &TaskBackgroundRequest::extra, kRest));
}

struct TaskBackgroundResponse : Ext {
  bool backgrounded = false;
};
constexpr auto JSONMembers(const TaskBackgroundResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("backgrounded", &TaskBackgroundResponse::backgrounded),
                 Member("", &TaskBackgroundResponse::extra, kRest));
}

struct CompleteRequest : Ext {
  std::string prompt;
};
constexpr auto JSONMembers(const CompleteRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("prompt", &CompleteRequest::prompt), Member("", &CompleteRequest::extra, kRest));
}

struct CompleteResponse : Ext {
  std::string text;
};
constexpr auto JSONMembers(const CompleteResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("text", &CompleteResponse::text), Member("", &CompleteResponse::extra, kRest));
}

struct WarmRequest : Ext {
  std::string sessionId;
};
constexpr auto JSONMembers(const WarmRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &WarmRequest::sessionId), Member("", &WarmRequest::extra, kRest));
}

struct HoldersRequest : Ext {
  std::string sessionId;
};
constexpr auto JSONMembers(const HoldersRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &HoldersRequest::sessionId), Member("", &HoldersRequest::extra, kRest));
}

struct Holder : Ext {
  int64_t pid = 0;
  std::string name;
  std::string status;
  std::string cwd;
};
constexpr auto JSONMembers(const Holder*) {
  using namespace pelmar::base::json;
  return Members(Member("pid", &Holder::pid), Member("name", &Holder::name, kOmitEmpty),
                 Member("status", &Holder::status, kOmitEmpty), Member("cwd", &Holder::cwd, kOmitEmpty),
                 Member("", &Holder::extra, kRest));
}

struct HoldersResponse : Ext {
  std::vector<Holder> holders;
};
constexpr auto JSONMembers(const HoldersResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("holders", &HoldersResponse::holders), Member("", &HoldersResponse::extra, kRest));
}

struct TakeoverRequest : Ext {
  std::string sessionId;
  std::string action;  // "fork" or "kill"
};
constexpr auto JSONMembers(const TakeoverRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &TakeoverRequest::sessionId), Member("action", &TakeoverRequest::action),
                 Member("", &TakeoverRequest::extra, kRest));
}

struct TakeoverResponse : Ext {
  std::string sessionId;
};
constexpr auto JSONMembers(const TakeoverResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &TakeoverResponse::sessionId), Member("", &TakeoverResponse::extra, kRest));
}

struct AllowRulesRequest : Ext {
  std::string sessionId;
  std::vector<std::string> rules;
};
constexpr auto JSONMembers(const AllowRulesRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &AllowRulesRequest::sessionId), Member("rules", &AllowRulesRequest::rules),
                 Member("", &AllowRulesRequest::extra, kRest));
}

struct MCPReconnectRequest : Ext {
  std::string server;
};
constexpr auto JSONMembers(const MCPReconnectRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("server", &MCPReconnectRequest::server), Member("", &MCPReconnectRequest::extra, kRest));
}

struct MCPReconnectResponse : Ext {
  int64_t reconnected = 0;
  std::string error;
};
constexpr auto JSONMembers(const MCPReconnectResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("reconnected", &MCPReconnectResponse::reconnected),
                 Member("error", &MCPReconnectResponse::error, kOmitEmpty),
                 Member("", &MCPReconnectResponse::extra, kRest));
}

struct TranscriptStatRequest : Ext {
  std::string sessionId;
  std::string cwd;
  int64_t since = 0;  // negative asks for no texts
};
constexpr auto JSONMembers(const TranscriptStatRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &TranscriptStatRequest::sessionId),
                 Member("cwd", &TranscriptStatRequest::cwd, kOmitEmpty), Member("since", &TranscriptStatRequest::since),
                 Member("", &TranscriptStatRequest::extra, kRest));
}

struct TranscriptStatResponse : Ext {
  int64_t size = 0;
  int64_t modTime = 0;  // ms since the Unix epoch
  std::vector<std::string> newUserTexts;
};
constexpr auto JSONMembers(const TranscriptStatResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("size", &TranscriptStatResponse::size), Member("modTime", &TranscriptStatResponse::modTime),
                 Member("newUserTexts", &TranscriptStatResponse::newUserTexts, kOmitEmpty),
                 Member("", &TranscriptStatResponse::extra, kRest));
}

struct UsageLimit : Ext {
  std::string kind;
  std::string label;
  double percent = 0;
  int64_t resetsAt = 0;
  int64_t windowMins = 0;
};
constexpr auto JSONMembers(const UsageLimit*) {
  using namespace pelmar::base::json;
  return Members(Member("kind", &UsageLimit::kind), Member("label", &UsageLimit::label),
                 Member("percent", &UsageLimit::percent), Member("resetsAt", &UsageLimit::resetsAt, kOmitEmpty),
                 Member("windowMins", &UsageLimit::windowMins, kOmitEmpty), Member("", &UsageLimit::extra, kRest));
}

struct UsageResponse : Ext {
  std::string plan;
  std::vector<UsageLimit> limits;
};
constexpr auto JSONMembers(const UsageResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("plan", &UsageResponse::plan, kOmitEmpty), Member("limits", &UsageResponse::limits),
                 Member("", &UsageResponse::extra, kRest));
}

// --- Records carried in _meta.hoxel ---

struct Task : Ext {
  std::string id;
  std::string type;  // "local_bash", "local_agent", …
  std::string description;
  std::string subagent;
  std::string toolCallId;
  std::string parent;
  bool background = false;
  std::string status;  // "running", or a final "completed", "failed", "killed"
  std::string progress;
  int64_t toolUses = 0;
  std::string summary;
  int64_t startedAt = 0;
  int64_t endedAt = 0;
};
constexpr auto JSONMembers(const Task*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Task::id), Member("type", &Task::type), Member("description", &Task::description),
                 Member("subagent", &Task::subagent, kOmitEmpty), Member("toolCallId", &Task::toolCallId, kOmitEmpty),
                 Member("parent", &Task::parent, kOmitEmpty), Member("background", &Task::background),
                 Member("status", &Task::status), Member("progress", &Task::progress, kOmitEmpty),
                 Member("toolUses", &Task::toolUses, kOmitEmpty), Member("summary", &Task::summary, kOmitEmpty),
                 Member("startedAt", &Task::startedAt), Member("endedAt", &Task::endedAt, kOmitEmpty),
                 Member("", &Task::extra, kRest));
}

struct Wake : Ext {
  std::string task;
  std::string description;
  std::string event;
  std::string status;
};
constexpr auto JSONMembers(const Wake*) {
  using namespace pelmar::base::json;
  return Members(Member("task", &Wake::task), Member("description", &Wake::description, kOmitEmpty),
                 Member("event", &Wake::event, kOmitEmpty), Member("status", &Wake::status, kOmitEmpty),
                 Member("", &Wake::extra, kRest));
}

struct Tokens : Ext {
  std::string model;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
};
constexpr auto JSONMembers(const Tokens*) {
  using namespace pelmar::base::json;
  return Members(Member("model", &Tokens::model), Member("input", &Tokens::input, kOmitEmpty),
                 Member("output", &Tokens::output, kOmitEmpty), Member("cacheRead", &Tokens::cacheRead, kOmitEmpty),
                 Member("cacheWrite", &Tokens::cacheWrite, kOmitEmpty), Member("", &Tokens::extra, kRest));
}

// --- Utilities ---

// What an engine tells the model in place of answers when the user answered
// none of an ask request's questions: they answered in the chat (with or
// without the text at hand), skipped the questions, or the request was
// withdrawn (answer is null when the request itself failed).
std::string AskUnansweredText(const AskResponse* answer);

// The note on Hoxel's chat view that the command-line engines add to their
// system prompt: how to show files, and how to suggest a command for the user
// to run.
extern const std::string_view kGUIHint;

// The initialize answer every engine gives: protocol 1, session load, images
// and embedded context in prompts, session list/resume/close, the engine's
// name and title, and its steering abilities under _meta.steering.
acp::InitializeResponse EngineInitialize(std::string name, std::string title, bj::object steering);

// The fork asked for in a session request's `_meta` (`_meta.hoxel.fork`);
// nullopt when `hoxel` is not an object, `fork` is missing or null, or it does
// not read as a PendingFork. An empty object gives an empty record.
std::optional<PendingFork> GetPendingFork(const bj::object& meta);
std::optional<PendingFork> GetPendingFork(const acp::Ext& request);

// Estimates the output tokens of one turn from streamed text and exact counts,
// and throttles progress reports to one per 400 ms. Every method takes the
// meter's lock `mu_` for its whole work and no other lock.
class TokenMeter {
 public:
  // clock: what Due reads (tests give a ManualClock); the system clock when null.
  explicit TokenMeter(pelmar::base::Clock* clock = nullptr);
  TokenMeter(const TokenMeter&) = delete;
  TokenMeter& operator=(const TokenMeter&) = delete;

  // Forgets every count and the last report time.
  void Reset();
  // Adds n bytes of streamed text to key's length.
  void Chars(const std::string& key, int64_t n);
  // Records n as key's exact output-token count, replacing an earlier one.
  void Exact(const std::string& key, int64_t n);
  // The estimate: (length + 3) / 4 for every key without an exact count, plus every exact count.
  int64_t Total();
  // Whether a progress report may be sent now: true when 400 ms have passed
  // since the last true answer (always for the first call), and then the
  // clock restarts.
  bool Due();

 private:
  pelmar::base::Clock& clock_;
  std::mutex mu_;  // guards the members below
  std::map<std::string, int64_t> exact_;
  std::map<std::string, int64_t> chars_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace hoxel::acpx
