// The records of the Agent Client Protocol (version 1) that this system speaks:
// initialization, sessions, prompts, session updates, permission requests,
// content blocks and MCP server settings. Every record keeps `_meta` and the
// keys it does not name (see record.h). Session updates are kept as the JSON
// objects they arrived as, with typed accessors, because the chat log stores
// them as encoded.
//
// Plain values: built by one thread and handed over whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hoxel/acp/record.h"

namespace hoxel::acp {

inline constexpr int64_t kProtocolVersion = 1;

// Method names.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kAuthenticate = "authenticate";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kSessionNew = "session/new";
inline constexpr std::string_view kSessionLoad = "session/load";
inline constexpr std::string_view kSessionResume = "session/resume";
inline constexpr std::string_view kSessionList = "session/list";
inline constexpr std::string_view kSessionClose = "session/close";
inline constexpr std::string_view kSessionSetMode = "session/set_mode";
inline constexpr std::string_view kSessionSetConfigOption = "session/set_config_option";
inline constexpr std::string_view kSessionPrompt = "session/prompt";
inline constexpr std::string_view kSessionCancel = "session/cancel";
inline constexpr std::string_view kSessionUpdate = "session/update";
inline constexpr std::string_view kSessionRequestPermission = "session/request_permission";

// --- Content ---------------------------------------------------------------

struct EmbeddedResource : Ext {
  std::string uri;
  std::optional<std::string> mimeType;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};
HOXEL_ACP_RECORD(EmbeddedResource, uri, mimeType, text, blob)

// One content block: "text", "image", "audio", "resource_link" or "resource".
struct ContentBlock : Ext {
  std::string type;
  std::optional<std::string> text;      // text
  std::optional<std::string> data;      // image, audio: base64
  std::optional<std::string> mimeType;  // image, audio, resource_link
  std::optional<std::string> uri;       // image (optional), resource_link
  std::optional<std::string> name;      // resource_link
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<int64_t> size;
  std::optional<EmbeddedResource> resource;  // resource

  static ContentBlock Text(std::string s);
  static ContentBlock Image(std::string base64, std::string mimeType);
};
HOXEL_ACP_RECORD(ContentBlock, type, text, data, mimeType, uri, name, title, description, size, resource)

// --- Initialization ----------------------------------------------------------

struct Implementation : Ext {
  std::string name;
  std::optional<std::string> title;
  std::string version;
};
HOXEL_ACP_RECORD(Implementation, name, title, version)

struct InitializeRequest : Ext {
  int64_t protocolVersion = kProtocolVersion;
  bj::value clientCapabilities;  // kept as sent
  std::optional<Implementation> clientInfo;
};
HOXEL_ACP_RECORD(InitializeRequest, protocolVersion, clientCapabilities, clientInfo)

struct PromptCapabilities : Ext {
  bool image = false;
  bool audio = false;
  bool embeddedContext = false;
};
HOXEL_ACP_RECORD(PromptCapabilities, image, audio, embeddedContext)

struct McpCapabilities : Ext {
  bool http = false;
  bool sse = false;
};
HOXEL_ACP_RECORD(McpCapabilities, http, sse)

// Each capability present as an (empty) object when supported.
struct SessionCapabilities : Ext {
  bj::value list;
  bj::value resume;
  bj::value close;
};
HOXEL_ACP_RECORD(SessionCapabilities, list, resume, close)

struct AgentCapabilities : Ext {
  bool loadSession = false;
  PromptCapabilities promptCapabilities;
  McpCapabilities mcpCapabilities;
  SessionCapabilities sessionCapabilities;
};
HOXEL_ACP_RECORD(AgentCapabilities, loadSession, promptCapabilities, mcpCapabilities, sessionCapabilities)

struct AuthMethod : Ext {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
HOXEL_ACP_RECORD(AuthMethod, id, name, description)

struct InitializeResponse : Ext {
  int64_t protocolVersion = kProtocolVersion;
  AgentCapabilities agentCapabilities;
  std::vector<AuthMethod> authMethods;
  std::optional<Implementation> agentInfo;
};
HOXEL_ACP_RECORD(InitializeResponse, protocolVersion, agentCapabilities, authMethods, agentInfo)

struct AuthenticateRequest : Ext {
  std::string methodId;
};
HOXEL_ACP_RECORD(AuthenticateRequest, methodId)

// A request or response without members of its own.
struct Empty : Ext {};
HOXEL_ACP_RECORD(Empty)

// --- Sessions ----------------------------------------------------------------

struct EnvVariable : Ext {
  std::string name;
  std::string value;
};
HOXEL_ACP_RECORD(EnvVariable, name, value)

struct HttpHeader : Ext {
  std::string name;
  std::string value;
};
HOXEL_ACP_RECORD(HttpHeader, name, value)

// An MCP server to connect: stdio (no type; command, args, env) or "http" /
// "sse" (url, headers). Written in the member set of its transport.
struct McpServer : Ext {
  std::string type;  // empty for stdio
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::string url;
  std::vector<HttpHeader> headers;
};
BOOST_DESCRIBE_STRUCT(McpServer, (), (type, name, command, args, env, url, headers))
base::Status FromJSON(const bj::value& v, McpServer& out);
bj::value ToJSON(const McpServer& in);

struct NewSessionRequest : Ext {
  std::string cwd;
  std::vector<McpServer> mcpServers;
};
HOXEL_ACP_RECORD(NewSessionRequest, cwd, mcpServers)

struct SessionMode : Ext {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
HOXEL_ACP_RECORD(SessionMode, id, name, description)

struct SessionModeState : Ext {
  std::string currentModeId;
  std::vector<SessionMode> availableModes;
};
HOXEL_ACP_RECORD(SessionModeState, currentModeId, availableModes)

struct ConfigSelectOption : Ext {
  std::string value;
  std::string name;
  std::optional<std::string> description;
};
HOXEL_ACP_RECORD(ConfigSelectOption, value, name, description)

// A session configuration option of type "select".
struct SessionConfigOption : Ext {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;  // "mode", "model", "thought_level", …
  std::string type = "select";
  std::string currentValue;
  std::vector<ConfigSelectOption> options;
};
HOXEL_ACP_RECORD(SessionConfigOption, id, name, description, category, type, currentValue, options)

struct NewSessionResponse : Ext {
  std::string sessionId;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> configOptions;
};
HOXEL_ACP_RECORD(NewSessionResponse, sessionId, modes, configOptions)

// session/load and session/resume share their request and response.
struct LoadSessionRequest : Ext {
  std::string sessionId;
  std::string cwd;
  std::vector<McpServer> mcpServers;
};
HOXEL_ACP_RECORD(LoadSessionRequest, sessionId, cwd, mcpServers)
using ResumeSessionRequest = LoadSessionRequest;

struct LoadSessionResponse : Ext {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> configOptions;
};
HOXEL_ACP_RECORD(LoadSessionResponse, modes, configOptions)
using ResumeSessionResponse = LoadSessionResponse;

struct ListSessionsRequest : Ext {
  std::optional<std::string> cwd;
  std::optional<std::string> cursor;
};
HOXEL_ACP_RECORD(ListSessionsRequest, cwd, cursor)

struct SessionInfo : Ext {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title;
  std::optional<std::string> updatedAt;  // RFC 3339
};
HOXEL_ACP_RECORD(SessionInfo, sessionId, cwd, title, updatedAt)

struct ListSessionsResponse : Ext {
  std::vector<SessionInfo> sessions;
  std::optional<std::string> nextCursor;
};
HOXEL_ACP_RECORD(ListSessionsResponse, sessions, nextCursor)

struct CloseSessionRequest : Ext {
  std::string sessionId;
};
HOXEL_ACP_RECORD(CloseSessionRequest, sessionId)

struct SetSessionModeRequest : Ext {
  std::string sessionId;
  std::string modeId;
};
HOXEL_ACP_RECORD(SetSessionModeRequest, sessionId, modeId)

struct SetSessionConfigOptionRequest : Ext {
  std::string sessionId;
  std::string configId;
  bj::value value;  // a text for select options; a bool is possible
};
HOXEL_ACP_RECORD(SetSessionConfigOptionRequest, sessionId, configId, value)

struct SetSessionConfigOptionResponse : Ext {
  std::vector<SessionConfigOption> configOptions;
};
HOXEL_ACP_RECORD(SetSessionConfigOptionResponse, configOptions)

// --- Prompts -----------------------------------------------------------------

struct PromptRequest : Ext {
  std::string sessionId;
  std::optional<std::string> messageId;
  std::vector<ContentBlock> prompt;
};
HOXEL_ACP_RECORD(PromptRequest, sessionId, messageId, prompt)

struct PromptResponse : Ext {
  std::string stopReason;  // "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled"
  bj::value usage;         // token usage of the turn, as the agent reports it
};
HOXEL_ACP_RECORD(PromptResponse, stopReason, usage)

struct CancelNotification : Ext {
  std::string sessionId;
};
HOXEL_ACP_RECORD(CancelNotification, sessionId)

// One `session/update` payload, held as the object it is on the wire. The
// kind is its "sessionUpdate" member: user_message_chunk, agent_message_chunk,
// agent_thought_chunk, tool_call, tool_call_update, plan,
// available_commands_update, current_mode_update, config_option_update,
// session_info_update, usage_update, or one this library does not know.
class SessionUpdate {
 public:
  SessionUpdate() = default;
  explicit SessionUpdate(bj::object raw) : raw_(std::move(raw)) {}

  const bj::object& Raw() const { return raw_; }
  bj::object& Raw() { return raw_; }

  std::string_view Kind() const { return Str("sessionUpdate"); }
  // A member's text; empty when absent or not a text.
  std::string_view Str(std::string_view key) const;
  // The chunk's content block (the *_chunk kinds); nullopt when absent or malformed.
  std::optional<ContentBlock> Content() const;
  // The text of a chunk's text block; empty otherwise.
  std::string_view ContentText() const;
  std::string_view MessageId() const { return Str("messageId"); }
  std::string_view ToolCallId() const { return Str("toolCallId"); }
  const bj::object* Meta() const;
  // `_meta.hoxel` when it is an object.
  const bj::object* HoxelMeta() const;

  // A chunk update of the given kind (user_message_chunk, agent_message_chunk, agent_thought_chunk).
  static SessionUpdate Chunk(std::string_view kind, const ContentBlock& content, std::string_view messageId = "");
  // A session_info_update; title left out when empty; hoxel becomes `_meta.hoxel` when not null.
  static SessionUpdate Info(std::string_view title, const bj::value& hoxel = nullptr);

 private:
  bj::object raw_;
};
base::Status FromJSON(const bj::value& v, SessionUpdate& out);
bj::value ToJSON(const SessionUpdate& in);

struct SessionNotification : Ext {
  std::string sessionId;
  SessionUpdate update;
};
HOXEL_ACP_RECORD(SessionNotification, sessionId, update)

// --- Permissions -------------------------------------------------------------

struct PermissionOption : Ext {
  std::string optionId;
  std::string name;
  std::string kind;  // "allow_once", "allow_always", "reject_once", "reject_always"
};
HOXEL_ACP_RECORD(PermissionOption, optionId, name, kind)

struct RequestPermissionRequest : Ext {
  std::string sessionId;
  bj::value toolCall;  // a tool call update, as sent
  std::vector<PermissionOption> options;
};
HOXEL_ACP_RECORD(RequestPermissionRequest, sessionId, toolCall, options)

struct PermissionOutcome : Ext {
  std::string outcome;  // "selected" or "cancelled"
  std::optional<std::string> optionId;
};
HOXEL_ACP_RECORD(PermissionOutcome, outcome, optionId)

struct RequestPermissionResponse : Ext {
  PermissionOutcome outcome;

  static RequestPermissionResponse Selected(std::string optionId);
  static RequestPermissionResponse Cancelled();
};
HOXEL_ACP_RECORD(RequestPermissionResponse, outcome)

}  // namespace hoxel::acp
