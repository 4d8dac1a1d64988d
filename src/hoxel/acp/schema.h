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

// The default of protocolVersion in both InitializeRequest and InitializeResponse, so a record
// built here states this version unless the caller sets another.
inline constexpr int64_t kProtocolVersion = 1;

// Method names.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kAuthenticate = "authenticate";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kSessionNew = "session/new";
inline constexpr std::string_view kSessionLoad = "session/load";
// Uses the same record types as session/load, through the Resume aliases below.
inline constexpr std::string_view kSessionResume = "session/resume";
inline constexpr std::string_view kSessionList = "session/list";
inline constexpr std::string_view kSessionClose = "session/close";
inline constexpr std::string_view kSessionSetMode = "session/set_mode";
inline constexpr std::string_view kSessionSetConfigOption = "session/set_config_option";
inline constexpr std::string_view kSessionPrompt = "session/prompt";
// Sent as a notification, so under JSON-RPC no response comes back for it.
inline constexpr std::string_view kSessionCancel = "session/cancel";
inline constexpr std::string_view kSessionUpdate = "session/update";
inline constexpr std::string_view kSessionRequestPermission = "session/request_permission";

// --- Content ---------------------------------------------------------------

struct EmbeddedResource : Ext {
  std::string uri;
  std::optional<std::string> mimeType;
  // DecodeContentBlock wants at least one of text and blob to be present; both together pass as
  // well.
  std::optional<std::string> text;
  std::optional<std::string> blob;
};
// The pointer argument is never read; its type alone picks the overload, here and in the tables
// below. Each entry ties a JSON key to a field, and the unnamed kRest entry gathers the remaining
// keys in extra. A new field needs its own entry, or its key goes to extra and the field keeps its
// default.
constexpr auto JSONMembers(const EmbeddedResource*) {
  using namespace pelmar::base::json;
  return Members(Member("uri", &EmbeddedResource::uri), Member("mimeType", &EmbeddedResource::mimeType, kOmitEmpty),
                 Member("text", &EmbeddedResource::text, kOmitEmpty),
                 Member("blob", &EmbeddedResource::blob, kOmitEmpty), Member("", &EmbeddedResource::extra, kRest));
}

// One content block: "text", "image", "audio", "resource_link" or "resource".
struct ContentBlock : Ext {
  // One struct serves all five types, and type says which of the optional members matter. It has
  // no default, so code that fills a block by hand must set it.
  std::string type;
  std::optional<std::string> text;      // text
  // An image may carry data, uri or both, while an audio block needs data.
  std::optional<std::string> data;      // image, audio: base64
  std::optional<std::string> mimeType;  // image, audio, resource_link
  std::optional<std::string> uri;       // image (optional), resource_link
  std::optional<std::string> name;      // resource_link
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<int64_t> size;
  // Held by value inside the optional, which is why EmbeddedResource has to be defined before this
  // struct.
  std::optional<EmbeddedResource> resource;  // resource

  // The two factories set type together with the members DecodeContentBlock asks for, so their
  // blocks pass its check. Image expects data that is already base64 and does no encoding itself.
  static ContentBlock Text(std::string s);
  static ContentBlock Image(std::string base64, std::string mimeType);
};
// Only type is listed without kOmitEmpty; the members that a block's type does not use are meant
// to stay out of the JSON.
constexpr auto JSONMembers(const ContentBlock*) {
  using namespace pelmar::base::json;
  return Members(Member("type", &ContentBlock::type), Member("text", &ContentBlock::text, kOmitEmpty),
                 Member("data", &ContentBlock::data, kOmitEmpty),
                 Member("mimeType", &ContentBlock::mimeType, kOmitEmpty), Member("uri", &ContentBlock::uri, kOmitEmpty),
                 Member("name", &ContentBlock::name, kOmitEmpty), Member("title", &ContentBlock::title, kOmitEmpty),
                 Member("description", &ContentBlock::description, kOmitEmpty),
                 Member("size", &ContentBlock::size, kOmitEmpty),
                 Member("resource", &ContentBlock::resource, kOmitEmpty), Member("", &ContentBlock::extra, kRest));
}

// Reads v as a content block: one of the five types, its members of the
// right JSON types, and what its type cannot go without (a text block's
// text; an image's data or uri; an audio block's data; a link's uri and name;
// a resource's text or blob). Fails kInvalid otherwise.
base::Result<ContentBlock> DecodeContentBlock(const bj::value& v);

// --- Initialization ----------------------------------------------------------

struct Implementation : Ext {
  // The same record describes either side: the client in InitializeRequest::clientInfo and the
  // agent in InitializeResponse::agentInfo.
  std::string name;
  std::optional<std::string> title;
  std::string version;
};
constexpr auto JSONMembers(const Implementation*) {
  using namespace pelmar::base::json;
  return Members(Member("name", &Implementation::name), Member("title", &Implementation::title, kOmitEmpty),
                 Member("version", &Implementation::version), Member("", &Implementation::extra, kRest));
}

struct InitializeRequest : Ext {
  int64_t protocolVersion = kProtocolVersion;
  // Null until set, and it may hold any JSON type, so test for an object before looking inside.
  bj::value clientCapabilities;  // kept as sent
  std::optional<Implementation> clientInfo;
};
constexpr auto JSONMembers(const InitializeRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("protocolVersion", &InitializeRequest::protocolVersion),
                 Member("clientCapabilities", &InitializeRequest::clientCapabilities, kOmitEmpty),
                 Member("clientInfo", &InitializeRequest::clientInfo, kOmitEmpty),
                 Member("", &InitializeRequest::extra, kRest));
}

struct PromptCapabilities : Ext {
  bool image = false;
  bool audio = false;
  bool embeddedContext = false;
};
// The flags have no kOmitEmpty, so an unsupported kind is stated as false and not left out.
constexpr auto JSONMembers(const PromptCapabilities*) {
  using namespace pelmar::base::json;
  return Members(Member("image", &PromptCapabilities::image), Member("audio", &PromptCapabilities::audio),
                 Member("embeddedContext", &PromptCapabilities::embeddedContext),
                 Member("", &PromptCapabilities::extra, kRest));
}

// Covers the two transports that McpServer::type names. Stdio has no flag here, just as it has no
// type text there.
struct McpCapabilities : Ext {
  bool http = false;
  bool sse = false;
};
constexpr auto JSONMembers(const McpCapabilities*) {
  using namespace pelmar::base::json;
  return Members(Member("http", &McpCapabilities::http), Member("sse", &McpCapabilities::sse),
                 Member("", &McpCapabilities::extra, kRest));
}

// Each capability present as an (empty) object when supported.
struct SessionCapabilities : Ext {
  // A default bj::value is null and means unsupported; assign bj::object() to announce the
  // capability. Readers should test for an object and not for content, since {} already means yes.
  bj::value list;
  bj::value resume;
  bj::value close;
};
constexpr auto JSONMembers(const SessionCapabilities*) {
  using namespace pelmar::base::json;
  return Members(Member("list", &SessionCapabilities::list, kOmitEmpty),
                 Member("resume", &SessionCapabilities::resume, kOmitEmpty),
                 Member("close", &SessionCapabilities::close, kOmitEmpty),
                 Member("", &SessionCapabilities::extra, kRest));
}

struct AgentCapabilities : Ext {
  // Loading is a plain flag at this level, while list, resume and close are objects inside
  // sessionCapabilities. Code that asks what an agent can do with sessions has to look in both
  // places.
  bool loadSession = false;
  PromptCapabilities promptCapabilities;
  McpCapabilities mcpCapabilities;
  SessionCapabilities sessionCapabilities;
};
// The nested groups are plain members without kOmitEmpty, so an agent that supports nothing still
// writes them, with their flags at false.
constexpr auto JSONMembers(const AgentCapabilities*) {
  using namespace pelmar::base::json;
  return Members(Member("loadSession", &AgentCapabilities::loadSession),
                 Member("promptCapabilities", &AgentCapabilities::promptCapabilities),
                 Member("mcpCapabilities", &AgentCapabilities::mcpCapabilities),
                 Member("sessionCapabilities", &AgentCapabilities::sessionCapabilities),
                 Member("", &AgentCapabilities::extra, kRest));
}

struct AuthMethod : Ext {
  // The client sends this id back as AuthenticateRequest::methodId; name is the label for people.
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
constexpr auto JSONMembers(const AuthMethod*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &AuthMethod::id), Member("name", &AuthMethod::name),
                 Member("description", &AuthMethod::description, kOmitEmpty), Member("", &AuthMethod::extra, kRest));
}

struct InitializeResponse : Ext {
  int64_t protocolVersion = kProtocolVersion;
  AgentCapabilities agentCapabilities;
  // Listed without kOmitEmpty, so an agent that offers no method still has the key, with an empty
  // list.
  std::vector<AuthMethod> authMethods;
  std::optional<Implementation> agentInfo;
};
constexpr auto JSONMembers(const InitializeResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("protocolVersion", &InitializeResponse::protocolVersion),
                 Member("agentCapabilities", &InitializeResponse::agentCapabilities),
                 Member("authMethods", &InitializeResponse::authMethods),
                 Member("agentInfo", &InitializeResponse::agentInfo, kOmitEmpty),
                 Member("", &InitializeResponse::extra, kRest));
}

struct AuthenticateRequest : Ext {
  std::string methodId;
};
constexpr auto JSONMembers(const AuthenticateRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("methodId", &AuthenticateRequest::methodId), Member("", &AuthenticateRequest::extra, kRest));
}

// A request or response without members of its own.
struct Empty : Ext {};
// With kRest as the only entry, everything received goes to extra, `_meta` included, and is there
// to be written again.
constexpr auto JSONMembers(const Empty*) {
  using namespace pelmar::base::json;
  return Members(Member("", &Empty::extra, kRest));
}

// --- Sessions ----------------------------------------------------------------

struct EnvVariable : Ext {
  // Variables travel as a list of name and value objects and not as one JSON map, so their order
  // is kept and a repeated name is not merged.
  std::string name;
  std::string value;
};
constexpr auto JSONMembers(const EnvVariable*) {
  using namespace pelmar::base::json;
  return Members(Member("name", &EnvVariable::name), Member("value", &EnvVariable::value),
                 Member("", &EnvVariable::extra, kRest));
}

// Has the same shape as EnvVariable but is a type of its own, so the two lists of an McpServer
// cannot be mixed up by accident.
struct HttpHeader : Ext {
  std::string name;
  std::string value;
};
constexpr auto JSONMembers(const HttpHeader*) {
  using namespace pelmar::base::json;
  return Members(Member("name", &HttpHeader::name), Member("value", &HttpHeader::value),
                 Member("", &HttpHeader::extra, kRest));
}

// An MCP server to connect: stdio (no type; command, args, env) or "http" /
// "sse" (url, headers). Written in the member set of its transport.
struct McpServer : Ext {
  std::string type;  // empty for stdio
  // Written for both transports, unlike the members after it.
  std::string name;
  // ToJSON writes command, args and env only while type is empty, and then even when the lists are
  // empty.
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  // ToJSON writes url and headers only when type is not empty. Setting url alone does not make a
  // server remote; type has to be set with it.
  std::string url;
  std::vector<HttpHeader> headers;
};
// These two functions stand in for a member table, because a table would write the same members
// for either transport. A new field must be added to the reading struct and its table in
// schema.cpp, to the moves in FromJSON and to the right branch of ToJSON. A null value reads as
// success and leaves out unchanged.
base::Status FromJSON(const bj::value& v, McpServer& out);
// Any type that is not empty gets the url form, not just "http" and "sse", so a type unknown here
// keeps its text when written.
bj::value ToJSON(const McpServer& in);

struct NewSessionRequest : Ext {
  std::string cwd;
  // Listed without kOmitEmpty: a session without servers is requested with an empty list, not with
  // the key missing.
  std::vector<McpServer> mcpServers;
};
constexpr auto JSONMembers(const NewSessionRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("cwd", &NewSessionRequest::cwd), Member("mcpServers", &NewSessionRequest::mcpServers),
                 Member("", &NewSessionRequest::extra, kRest));
}

struct SessionMode : Ext {
  // The key by which SessionModeState::currentModeId and SetSessionModeRequest::modeId refer to
  // the mode; name is only its label.
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
constexpr auto JSONMembers(const SessionMode*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &SessionMode::id), Member("name", &SessionMode::name),
                 Member("description", &SessionMode::description, kOmitEmpty), Member("", &SessionMode::extra, kRest));
}

struct SessionModeState : Ext {
  // Refers to an entry of availableModes by id. The record does not enforce this, so code that
  // looks the mode up must cope with finding no match.
  std::string currentModeId;
  std::vector<SessionMode> availableModes;
};
constexpr auto JSONMembers(const SessionModeState*) {
  using namespace pelmar::base::json;
  return Members(Member("currentModeId", &SessionModeState::currentModeId),
                 Member("availableModes", &SessionModeState::availableModes),
                 Member("", &SessionModeState::extra, kRest));
}

struct ConfigSelectOption : Ext {
  // The text that selects this choice: it is what currentValue holds and what a set request sends,
  // while name is for display.
  std::string value;
  std::string name;
  std::optional<std::string> description;
};
constexpr auto JSONMembers(const ConfigSelectOption*) {
  using namespace pelmar::base::json;
  return Members(Member("value", &ConfigSelectOption::value), Member("name", &ConfigSelectOption::name),
                 Member("description", &ConfigSelectOption::description, kOmitEmpty),
                 Member("", &ConfigSelectOption::extra, kRest));
}

// A session configuration option of type "select".
struct SessionConfigOption : Ext {
  // Sent back as SetSessionConfigOptionRequest::configId to change this option.
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;  // "mode", "model", "thought_level", …
  // Starts as "select", so options built here need not set it.
  std::string type = "select";
  // Holds the value of one of the options, not its name. For a choice with value "a" and name
  // "Model A", it is "a".
  std::string currentValue;
  std::vector<ConfigSelectOption> options;
};
constexpr auto JSONMembers(const SessionConfigOption*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &SessionConfigOption::id), Member("name", &SessionConfigOption::name),
                 Member("description", &SessionConfigOption::description, kOmitEmpty),
                 Member("category", &SessionConfigOption::category, kOmitEmpty),
                 Member("type", &SessionConfigOption::type), Member("currentValue", &SessionConfigOption::currentValue),
                 Member("options", &SessionConfigOption::options), Member("", &SessionConfigOption::extra, kRest));
}

struct NewSessionResponse : Ext {
  std::string sessionId;
  std::optional<SessionModeState> modes;
  // Three states are possible: nullopt for an agent that says nothing of options, an empty list,
  // and a filled one. Test the optional before walking the list.
  std::optional<std::vector<SessionConfigOption>> configOptions;
};
constexpr auto JSONMembers(const NewSessionResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &NewSessionResponse::sessionId),
                 Member("modes", &NewSessionResponse::modes, kOmitEmpty),
                 Member("configOptions", &NewSessionResponse::configOptions, kOmitEmpty),
                 Member("", &NewSessionResponse::extra, kRest));
}

// session/load and session/resume share their request and response.
struct LoadSessionRequest : Ext {
  // The session to pick up again; apart from this member the request equals NewSessionRequest.
  // ResumeSessionRequest is an alias and not a type of its own, so a member added here shows up in
  // session/resume too, and functions cannot be overloaded on the two.
  std::string sessionId;
  std::string cwd;
  std::vector<McpServer> mcpServers;
};
constexpr auto JSONMembers(const LoadSessionRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &LoadSessionRequest::sessionId), Member("cwd", &LoadSessionRequest::cwd),
                 Member("mcpServers", &LoadSessionRequest::mcpServers), Member("", &LoadSessionRequest::extra, kRest));
}
using ResumeSessionRequest = LoadSessionRequest;

// Has no sessionId, unlike NewSessionResponse, because the caller named the session in the
// request.
struct LoadSessionResponse : Ext {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> configOptions;
};
constexpr auto JSONMembers(const LoadSessionResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("modes", &LoadSessionResponse::modes, kOmitEmpty),
                 Member("configOptions", &LoadSessionResponse::configOptions, kOmitEmpty),
                 Member("", &LoadSessionResponse::extra, kRest));
}
using ResumeSessionResponse = LoadSessionResponse;

struct ListSessionsRequest : Ext {
  std::optional<std::string> cwd;
  // Takes the nextCursor of the previous response to ask for the page after it; leave it unset for
  // the first page.
  std::optional<std::string> cursor;
};
constexpr auto JSONMembers(const ListSessionsRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("cwd", &ListSessionsRequest::cwd, kOmitEmpty),
                 Member("cursor", &ListSessionsRequest::cursor, kOmitEmpty),
                 Member("", &ListSessionsRequest::extra, kRest));
}

struct SessionInfo : Ext {
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> title;
  // Kept as text and not parsed here, so code that sorts or compares times has to parse it first:
  // two RFC 3339 texts with different offsets can name the same moment.
  std::optional<std::string> updatedAt;  // RFC 3339
};
constexpr auto JSONMembers(const SessionInfo*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &SessionInfo::sessionId), Member("cwd", &SessionInfo::cwd),
                 Member("title", &SessionInfo::title, kOmitEmpty),
                 Member("updatedAt", &SessionInfo::updatedAt, kOmitEmpty), Member("", &SessionInfo::extra, kRest));
}

struct ListSessionsResponse : Ext {
  std::vector<SessionInfo> sessions;
  // When unset, there are no more pages. A page with few or no sessions does not by itself end the
  // listing, so a loop should test this member.
  std::optional<std::string> nextCursor;
};
constexpr auto JSONMembers(const ListSessionsResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("sessions", &ListSessionsResponse::sessions),
                 Member("nextCursor", &ListSessionsResponse::nextCursor, kOmitEmpty),
                 Member("", &ListSessionsResponse::extra, kRest));
}

struct CloseSessionRequest : Ext {
  std::string sessionId;
};
constexpr auto JSONMembers(const CloseSessionRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &CloseSessionRequest::sessionId), Member("", &CloseSessionRequest::extra, kRest));
}

struct SetSessionModeRequest : Ext {
  std::string sessionId;
  // The id of a SessionMode, as offered in SessionModeState::availableModes.
  std::string modeId;
};
constexpr auto JSONMembers(const SetSessionModeRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &SetSessionModeRequest::sessionId),
                 Member("modeId", &SetSessionModeRequest::modeId), Member("", &SetSessionModeRequest::extra, kRest));
}

struct SetSessionConfigOptionRequest : Ext {
  std::string sessionId;
  std::string configId;
  // Check the JSON type before reading it: a select option sends the value text of a choice, such
  // as "a", but true or false can arrive as well.
  bj::value value;  // a text for select options; a bool is possible
};
constexpr auto JSONMembers(const SetSessionConfigOptionRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &SetSessionConfigOptionRequest::sessionId),
                 Member("configId", &SetSessionConfigOptionRequest::configId),
                 Member("value", &SetSessionConfigOptionRequest::value, kOmitEmpty),
                 Member("", &SetSessionConfigOptionRequest::extra, kRest));
}

struct SetSessionConfigOptionResponse : Ext {
  // Always part of this response, while NewSessionResponse and LoadSessionResponse may leave it
  // unset, so code that shares handling has to wrap or unwrap the optional.
  std::vector<SessionConfigOption> configOptions;
};
constexpr auto JSONMembers(const SetSessionConfigOptionResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("configOptions", &SetSessionConfigOptionResponse::configOptions),
                 Member("", &SetSessionConfigOptionResponse::extra, kRest));
}

// --- Prompts -----------------------------------------------------------------

struct PromptRequest : Ext {
  std::string sessionId;
  std::optional<std::string> messageId;
  // Blocks are kept in order. The check of what each type cannot go without is in
  // DecodeContentBlock, which works on the raw JSON value and not on a bound ContentBlock.
  std::vector<ContentBlock> prompt;
};
constexpr auto JSONMembers(const PromptRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &PromptRequest::sessionId),
                 Member("messageId", &PromptRequest::messageId, kOmitEmpty), Member("prompt", &PromptRequest::prompt),
                 Member("", &PromptRequest::extra, kRest));
}

struct PromptResponse : Ext {
  // A plain text and not an enum, so a reason outside this list can still be held; code that
  // branches on it needs a default case.
  std::string stopReason;  // "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled"
  // Null when the agent reports no usage.
  bj::value usage;         // token usage of the turn, as the agent reports it
};
constexpr auto JSONMembers(const PromptResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("stopReason", &PromptResponse::stopReason), Member("usage", &PromptResponse::usage, kOmitEmpty),
                 Member("", &PromptResponse::extra, kRest));
}

struct CancelNotification : Ext {
  // Names the session and not a single request, so the prompt to stop is whichever one is running
  // there.
  std::string sessionId;
};
constexpr auto JSONMembers(const CancelNotification*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &CancelNotification::sessionId), Member("", &CancelNotification::extra, kRest));
}

// One `session/update` payload, held as the object it is on the wire. The
// kind is its "sessionUpdate" member: user_message_chunk, agent_message_chunk,
// agent_thought_chunk, tool_call, tool_call_update, plan,
// available_commands_update, current_mode_update, config_option_update,
// session_info_update, usage_update, or one this library does not know.
class SessionUpdate {
 public:
  // Starts with an empty object whose Kind() is empty. It also lets SessionNotification be created
  // first and filled by FromJSON afterwards.
  SessionUpdate() = default;
  // Takes the object as it is, without the test for a "sessionUpdate" text that FromJSON makes, so
  // the caller has to supply that member.
  explicit SessionUpdate(bj::object raw) : raw_(std::move(raw)) {}

  const bj::object& Raw() const { return raw_; }
  // Changes made here can invalidate views and pointers handed out before by Str, ContentText,
  // Meta and HoxelMeta; fetch those again afterwards.
  bj::object& Raw() { return raw_; }

  // Returns a view into the stored object and not a copy, so it must not outlive this update. The
  // same holds for the other text accessors.
  std::string_view Kind() const { return Str("sessionUpdate"); }
  // A member's text; empty when absent or not a text.
  std::string_view Str(std::string_view key) const;
  // The chunk's content block (the *_chunk kinds); nullopt when absent or malformed.
  std::optional<ContentBlock> Content() const;
  // The text of a chunk's text block; empty otherwise.
  std::string_view ContentText() const;
  // Empty both when the update has no such member and when Chunk was called without an id, as
  // Chunk then leaves the key out.
  std::string_view MessageId() const { return Str("messageId"); }
  std::string_view ToolCallId() const { return Str("toolCallId"); }
  // The update's own `_meta`, read from the stored object, since this class has no extra; null
  // when it is missing or not an object.
  const bj::object* Meta() const;
  // `_meta.hoxel` when it is an object.
  const bj::object* HoxelMeta() const;

  // A chunk update of the given kind (user_message_chunk, agent_message_chunk, agent_thought_chunk).
  static SessionUpdate Chunk(std::string_view kind, const ContentBlock& content, std::string_view messageId = "");
  // A session_info_update; title left out when empty; hoxel becomes `_meta.hoxel` when not null.
  static SessionUpdate Info(std::string_view title, const bj::value& hoxel = nullptr);

 private:
  // The only state. Accessors cache nothing, so a change made through Raw() shows in the next
  // call, and ToJSON returns just what is here.
  bj::object raw_;
};
// Refuses null, unlike the McpServer overload, and wants "sessionUpdate" to be a text. Its content
// is not compared with the known kinds, so a new kind is read and kept.
base::Status FromJSON(const bj::value& v, SessionUpdate& out);
bj::value ToJSON(const SessionUpdate& in);

struct SessionNotification : Ext {
  std::string sessionId;
  // Has its own `_meta` inside its object. A `_meta` beside "update" belongs to the notification
  // and is found in its extra, so the two must not be confused.
  SessionUpdate update;
};
constexpr auto JSONMembers(const SessionNotification*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &SessionNotification::sessionId), Member("update", &SessionNotification::update),
                 Member("", &SessionNotification::extra, kRest));
}

// --- Permissions -------------------------------------------------------------

struct PermissionOption : Ext {
  // Returned in PermissionOutcome::optionId when the user picks this option; kind tells what the
  // choice means and name is its label.
  std::string optionId;
  std::string name;
  std::string kind;  // "allow_once", "allow_always", "reject_once", "reject_always"
};
constexpr auto JSONMembers(const PermissionOption*) {
  using namespace pelmar::base::json;
  return Members(Member("optionId", &PermissionOption::optionId), Member("name", &PermissionOption::name),
                 Member("kind", &PermissionOption::kind), Member("", &PermissionOption::extra, kRest));
}

struct RequestPermissionRequest : Ext {
  std::string sessionId;
  // Kept as raw JSON, so members unknown here are not lost. It can be null and has to be tested
  // before use.
  bj::value toolCall;  // a tool call update, as sent
  std::vector<PermissionOption> options;
};
constexpr auto JSONMembers(const RequestPermissionRequest*) {
  using namespace pelmar::base::json;
  return Members(Member("sessionId", &RequestPermissionRequest::sessionId),
                 Member("toolCall", &RequestPermissionRequest::toolCall, kOmitEmpty),
                 Member("options", &RequestPermissionRequest::options),
                 Member("", &RequestPermissionRequest::extra, kRest));
}

struct PermissionOutcome : Ext {
  std::string outcome;  // "selected" or "cancelled"
  // Set along with "selected" and left unset with "cancelled", so check outcome before reading it.
  std::optional<std::string> optionId;
};
constexpr auto JSONMembers(const PermissionOutcome*) {
  using namespace pelmar::base::json;
  return Members(Member("outcome", &PermissionOutcome::outcome),
                 Member("optionId", &PermissionOutcome::optionId, kOmitEmpty),
                 Member("", &PermissionOutcome::extra, kRest));
}

struct RequestPermissionResponse : Ext {
  // The doubled name is part of the format: Selected("a") stands for
  // {"outcome":{"outcome":"selected","optionId":"a"}}.
  PermissionOutcome outcome;

  // The id should be the optionId of an option offered in the request; it is stored without being
  // compared with them.
  static RequestPermissionResponse Selected(std::string optionId);
  static RequestPermissionResponse Cancelled();
};
constexpr auto JSONMembers(const RequestPermissionResponse*) {
  using namespace pelmar::base::json;
  return Members(Member("outcome", &RequestPermissionResponse::outcome),
                 Member("", &RequestPermissionResponse::extra, kRest));
}

}  // namespace hoxel::acp
