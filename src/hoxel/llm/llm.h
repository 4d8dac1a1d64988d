// Package llm: the built-in engine's only road to a model.
//
// It holds the records of a conversation (Message, Part, Thought, ToolCall),
// the records of one model call (Request, Tool, Result, Usage), the streamed
// piece handed to a caller's callback (Event), a provider address (Endpoint)
// and the Client interface with its factory New, which picks one of three
// dialects: the Anthropic Messages API ("anthropic"), the OpenAI Responses API
// ("responses") and, for every other name, the OpenAI-compatible Chat
// Completions API. Message is also the stored form of the built-in engine's
// sessions (ToJSON / FromJSON below give its JSON form).
//
// Threads: clients hold only their Endpoint and may be used by many threads at
// once. Stream runs wholly on the calling thread: retry waits, reading the
// stream and every event and retry-notice callback happen there, in order,
// before it returns. Cancellation comes only through the Context.
//
// Failures read as fixed texts that the chat record's retry rule matches:
// "model API %d: %s" (an answer other than 200), "model API error: %s" (a
// failure reported inside the stream), "network error: %s" (no answer) and
// "stream disconnected: %s" (a broken stream, and the dialects' missing stop
// markers).
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hoxel::llm {

namespace base = pelmar::base;

// One piece of message content: "text" or "image" (other types are skipped
// by every dialect). Data is the image in base64; an empty MIME is sent as
// "image/png".
struct Part {
  std::string Type;
  std::string Text;
  std::string MIME;
  std::string Data;
};

// A Part of type "text".
Part TextPart(std::string text);

// One reasoning item. Encrypted is the Messages dialect's thinking signature
// or the Responses dialect's encrypted reasoning content; a thought is sent
// back only to the dialect that produced it, and only when Encrypted is set.
struct Thought {
  std::string Text;
  std::string ID;
  std::string Encrypted;
};

// A tool call of an assistant message. Args is the argument JSON as text and
// may be unfinished (a call cut off by the output limit); every dialect sends
// "{}" for arguments that are empty or not valid JSON.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Args;
};

// One conversation message: "user", "assistant" or "tool".
struct Message {
  std::string Role;
  std::vector<Part> Content;        // user and tool messages
  std::string Text;                 // assistant: the visible answer
  std::vector<Thought> Reasoning;   // assistant: reasoning items in order
  std::vector<ToolCall> ToolCalls;  // assistant: tool calls in order
  std::string CallID;               // tool: the call this message answers
  bool IsError = false;             // tool: the tool failed
  std::string API;                  // assistant: "anthropic", "chat" or "responses"
  // Assistant messages of the Messages dialect: the content blocks as the JSON
  // text of an array, kept verbatim and replayed verbatim to that dialect.
  std::string Blocks;
};

// A fingerprint of everything a message holds: messages with the same
// fingerprint are written alike by every dialect.
uint64_t MessageKey(const Message& m);

// A tool offered to the model; Parameters is the JSON schema object as text.
struct Tool {
  std::string Name;
  std::string Description;
  std::string Parameters;
};

// Token counts of one call. Input counts every prompt token, cache reads and
// writes included. Raw is the union of the provider's own usage objects
// (later values winning) as JSON text; it is not part of the JSON form.
struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
  std::string Raw;
};

// One streamed piece: Kind "text" (Text), "thought" (Text), "tool" (Index,
// Name: a call begins) or "tool_args" (Text, Index).
struct Event {
  std::string Kind;
  std::string Text;
  int Index = 0;
  std::string Name;
};

using EventFn = std::function<void(const Event&)>;

// What a client keeps of one conversation's requests between its calls:
// the written text of the history's head, so that a call writes only the
// messages that are new since the last one (a head that changed, as a
// compaction changes it, is written again). Opaque; one per conversation;
// safe to share between threads, one call using it at a time.
struct BodyMemo;
std::shared_ptr<BodyMemo> NewBodyMemo();

// One model call. An empty Effort is not sent; "off" turns thinking off in
// the "adaptive", "updates" and "deepseek" modes. MaxTokens <= 0 means the
// dialect's default. Memo, when set, is the conversation's (NewBodyMemo).
// Keys, when the caller keeps them, are MessageKey of each of Messages in
// order, so that a call need not fingerprint the whole history again; a
// list of another length than Messages is not used.
struct Request {
  std::string Model;
  std::string System;
  std::vector<Message> Messages;
  std::vector<uint64_t> Keys;
  std::vector<Tool> Tools;
  std::string Effort;
  std::string Thinking;
  std::string CacheKey;
  int MaxTokens = 0;
  std::shared_ptr<BodyMemo> Memo;
};

// The outcome of one call. Stop is "end", "tool_use", "length", "cancelled"
// (the POST failed, the stream broke or the call was cancelled) or empty (a
// finished stream that still fails).
struct Result {
  llm::Message Message;
  llm::Usage Usage;
  std::string Stop;
};

// Where and how to reach a provider. Headers are applied last and replace the
// client's own headers of the same name.
struct Endpoint {
  std::string BaseURL;
  std::string APIKey;
  std::map<std::string, std::string> Headers;
};

// What Stream gives back: the Result and, when the call failed, its error.
using StreamReply = std::pair<Result, std::optional<base::Error>>;

// A dialect client.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the request, calls onEvent for every streamed piece in stream order
  // on the calling thread, and returns when the stream has ended. On every
  // failure after the POST succeeded, the message assembled so far is kept.
  virtual StreamReply Stream(const base::Context& ctx, const Request& req, const EventFn& onEvent) const = 0;
};

// "anthropic" gives the Messages client, "responses" the Responses client,
// any other name (empty included) the Chat Completions client.
std::unique_ptr<Client> New(std::string_view api, Endpoint endpoint);

// --- Errors ---------------------------------------------------------------

// A provider's answer with a status other than 200; Body holds at most the
// first 65536 bytes of the answer body.
struct HTTPError {
  int Status = 0;
  std::string Body;
  // The error value, reading "model API <status>: <message>".
  base::Error ToError() const;
};

// A failure the provider reported inside the stream.
struct APIError {
  std::string Msg;
  // The error value, reading "model API error: <message>".
  base::Error ToError() const;
};

// Identities of the two, recognised with base::Is (also through wrapping).
const base::Error& ErrHTTP();
const base::Error& ErrAPI();
// The status of an HTTP error made by ToError, 0 for any other error.
int HTTPStatusOf(const base::Error& err);

// --- Transport settings -----------------------------------------------------

// Called before each wait between attempts, with the failure that caused the
// retry, the retry number from 1 and the wait about to be waited.
using RetryNotice = std::function<void(const base::Error& err, int retry, std::chrono::milliseconds wait)>;

// A context that carries a retry notice.
base::Context WithRetryNotice(const base::Context& ctx, RetryNotice notice);

// The setting of the silent-stream limit: a whole number of seconds in this
// environment variable (0 switches the limit off); 15 minutes when unset or
// not such a number. A reasoning model may think that long between bytes.
inline constexpr char kIdleSetting[] = "HOXEL_LLM_IDLE_TIMEOUT";

// The transport's timings. The defaults are the product's; tests and the
// settings replace them through WithTransportOptions.
struct TransportOptions {
  // Waits before retries 1, 2, ...; their number is the number of retries.
  std::vector<std::chrono::milliseconds> retryWaits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4), std::chrono::seconds(8)};
  // An answer's headers must arrive within this time of the request.
  std::chrono::milliseconds headerTimeout = std::chrono::minutes(5);
  // A stream that delivers no byte for this long ends as disconnected;
  // zero switches the limit off.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(15);
  // The outbound-address policy is off: a redirect may lead to a loopback
  // or private address (within the provider's origin all the same).
  bool allowPrivate = false;
  // Sleeps for a wait between attempts; returns false when ctx ended first.
  // Empty means ctx.Wait.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds wait)> sleep;
};

base::Context WithTransportOptions(const base::Context& ctx, TransportOptions opts);
// The service's setting that turns the outbound-address policy off
// (PELMAR_FETCH_ALLOW_PRIVATE, else VELMONT_FETCH_ALLOW_PRIVATE, exactly "1"),
// read from the environment of a process that hosts the library alone.
bool PrivateFetchAllowedByEnv();
// The options of a call whose context carries none: the defaults, with the
// idle limit of kIdleSetting when set.
TransportOptions DefaultTransportOptions();

// --- JSON form of the records ---------------------------------------------

// The JSON forms of the stored records (keys "role", "content", ...; empty
// members omitted as the session files write them). FromJSON reads keys
// without regard to letter case and fails only on a value of the wrong type.
boost::json::value ToJSON(const Message& m);
base::Status FromJSON(const boost::json::value& v, Message& m);
boost::json::value ToJSON(const Part& p);
boost::json::value ToJSON(const Thought& t);
boost::json::value ToJSON(const ToolCall& c);
boost::json::value ToJSON(const Tool& t);
boost::json::value ToJSON(const Usage& u);

}  // namespace hoxel::llm
