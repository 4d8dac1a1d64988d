// The `hoxel` extensions of the Agent Client Protocol: the extension methods
// (`_hoxel/*`, `_session/steering`) with their request and response records,
// the records carried under `_meta.hoxel`, and two utilities of the engines,
// GetPendingFork and TokenMeter. The one definition for every engine and for
// the chat record.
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
  static constexpr const char* kOmitEmpty = "description";
};
HOXEL_ACP_RECORD(AskOption, label, description)

struct AskQuestion : Ext {
  std::string id;
  std::string header;
  std::string question;
  std::vector<AskOption> options;
  bool multiSelect = false;
  bool allowOther = false;
  bool secret = false;
  static constexpr const char* kOmitEmpty = "header options multiSelect allowOther secret";
};
HOXEL_ACP_RECORD(AskQuestion, id, header, question, options, multiSelect, allowOther, secret)

struct AskRequest : Ext {
  std::string sessionId;
  std::string toolCallId;
  std::vector<AskQuestion> questions;
  static constexpr const char* kOmitEmpty = "toolCallId";
};
HOXEL_ACP_RECORD(AskRequest, sessionId, toolCallId, questions)

struct AskResponse : Ext {
  std::map<std::string, std::vector<std::string>> answers;
  bool cancelled = false;
  std::string reason;
  std::string text;
  static constexpr const char* kOmitEmpty = "answers cancelled reason text";
};
HOXEL_ACP_RECORD(AskResponse, answers, cancelled, reason, text)

// --- Steering, rewinding and withdrawing ---

struct SteerRequest : Ext {
  std::string sessionId;
  std::vector<acp::ContentBlock> prompt;
  std::string messageId;
  bool now = false;
  static constexpr const char* kOmitEmpty = "messageId now";
};
HOXEL_ACP_RECORD(SteerRequest, sessionId, prompt, messageId, now)

struct SteerResponse : Ext {
  std::string outcome;
};
HOXEL_ACP_RECORD(SteerResponse, outcome)

struct PendingFork : Ext {
  std::string from;
  std::string at;
  static constexpr const char* kOmitEmpty = "from at";
};
HOXEL_ACP_RECORD(PendingFork, from, at)

struct RewindRequest : Ext {
  std::string sessionId;
  std::string messageId;
};
HOXEL_ACP_RECORD(RewindRequest, sessionId, messageId)

struct RewindResponse : Ext {
  std::string sessionId;
  std::optional<PendingFork> fork;
};
HOXEL_ACP_RECORD(RewindResponse, sessionId, fork)

struct WithdrawRequest : Ext {
  std::string sessionId;
  std::vector<std::string> messageIds;
};
HOXEL_ACP_RECORD(WithdrawRequest, sessionId, messageIds)

struct WithdrawResponse : Ext {
  std::vector<std::string> withdrawn;
};
HOXEL_ACP_RECORD(WithdrawResponse, withdrawn)

// --- Tasks, completion and the command-line adapters' housekeeping ---

struct TaskStopRequest : Ext {
  std::string sessionId;
  std::string taskId;
};
HOXEL_ACP_RECORD(TaskStopRequest, sessionId, taskId)

struct TaskBackgroundRequest : Ext {
  std::string sessionId;
  std::string toolCallId;
};
HOXEL_ACP_RECORD(TaskBackgroundRequest, sessionId, toolCallId)

struct TaskBackgroundResponse : Ext {
  bool backgrounded = false;
};
HOXEL_ACP_RECORD(TaskBackgroundResponse, backgrounded)

struct CompleteRequest : Ext {
  std::string prompt;
};
HOXEL_ACP_RECORD(CompleteRequest, prompt)

struct CompleteResponse : Ext {
  std::string text;
};
HOXEL_ACP_RECORD(CompleteResponse, text)

struct WarmRequest : Ext {
  std::string sessionId;
};
HOXEL_ACP_RECORD(WarmRequest, sessionId)

struct HoldersRequest : Ext {
  std::string sessionId;
};
HOXEL_ACP_RECORD(HoldersRequest, sessionId)

struct Holder : Ext {
  int64_t pid = 0;
  std::string name;
  std::string status;
  std::string cwd;
  static constexpr const char* kOmitEmpty = "name status cwd";
};
HOXEL_ACP_RECORD(Holder, pid, name, status, cwd)

struct HoldersResponse : Ext {
  std::vector<Holder> holders;
};
HOXEL_ACP_RECORD(HoldersResponse, holders)

struct TakeoverRequest : Ext {
  std::string sessionId;
  std::string action;  // "fork" or "kill"
};
HOXEL_ACP_RECORD(TakeoverRequest, sessionId, action)

struct TakeoverResponse : Ext {
  std::string sessionId;
};
HOXEL_ACP_RECORD(TakeoverResponse, sessionId)

struct AllowRulesRequest : Ext {
  std::string sessionId;
  std::vector<std::string> rules;
};
HOXEL_ACP_RECORD(AllowRulesRequest, sessionId, rules)

struct MCPReconnectRequest : Ext {
  std::string server;
};
HOXEL_ACP_RECORD(MCPReconnectRequest, server)

struct MCPReconnectResponse : Ext {
  int64_t reconnected = 0;
  std::string error;
  static constexpr const char* kOmitEmpty = "error";
};
HOXEL_ACP_RECORD(MCPReconnectResponse, reconnected, error)

struct TranscriptStatRequest : Ext {
  std::string sessionId;
  std::string cwd;
  int64_t since = 0;  // negative asks for no texts
  static constexpr const char* kOmitEmpty = "cwd";
};
HOXEL_ACP_RECORD(TranscriptStatRequest, sessionId, cwd, since)

struct TranscriptStatResponse : Ext {
  int64_t size = 0;
  int64_t modTime = 0;  // ms since the Unix epoch
  std::vector<std::string> newUserTexts;
  static constexpr const char* kOmitEmpty = "newUserTexts";
};
HOXEL_ACP_RECORD(TranscriptStatResponse, size, modTime, newUserTexts)

struct UsageLimit : Ext {
  std::string kind;
  std::string label;
  double percent = 0;
  int64_t resetsAt = 0;
  int64_t windowMins = 0;
  static constexpr const char* kOmitEmpty = "resetsAt windowMins";
};
HOXEL_ACP_RECORD(UsageLimit, kind, label, percent, resetsAt, windowMins)

struct UsageResponse : Ext {
  std::string plan;
  std::vector<UsageLimit> limits;
  static constexpr const char* kOmitEmpty = "plan";
};
HOXEL_ACP_RECORD(UsageResponse, plan, limits)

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
  static constexpr const char* kOmitEmpty = "subagent toolCallId parent progress toolUses summary endedAt";
};
HOXEL_ACP_RECORD(Task, id, type, description, subagent, toolCallId, parent, background, status, progress, toolUses,
                 summary, startedAt, endedAt)

struct Wake : Ext {
  std::string task;
  std::string description;
  std::string event;
  std::string status;
  static constexpr const char* kOmitEmpty = "description event status";
};
HOXEL_ACP_RECORD(Wake, task, description, event, status)

struct Tokens : Ext {
  std::string model;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  static constexpr const char* kOmitEmpty = "input output cacheRead cacheWrite";
};
HOXEL_ACP_RECORD(Tokens, model, input, output, cacheRead, cacheWrite)

// --- Utilities ---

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
