// The transport the three dialects share, and the dialects' stream decoders.
// Not for other packages; the package's tests use it to drive a decoder with
// bytes split anywhere.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/llm/llm.h"
#include "hoxel/llm/sse.h"

namespace hoxel::llm {

namespace bj = boost::json;

// --- JSON helpers ----------------------------------------------------------

// Writes a request body with its object keys sorted. A string member made by
// Raw() is replaced by the JSON text it names, unchanged, so stored content
// blocks travel byte for byte.
class BodyWriter {
 public:
  // A placeholder value standing for the raw JSON text json.
  bj::value Raw(std::string json);
  std::string Write(const bj::value& v) const;

 private:
  std::string nonce_;
  std::vector<std::string> raws_;
};

// The JSON text of a value (sorted keys); never fails.
std::string mustJSON(const bj::value& v);

// The written head of a conversation's messages (see NewBodyMemo): the
// elements of its message list as one text, comma-separated, with, per
// message of the head, a fingerprint of what it holds and where its text
// ends. Kept by one dialect at a time (the flavor says which, with the
// switches that change its text); a message whose text depends on what
// follows it (images a tool left, sent with the next message) ends no head.
struct BodyMemo {
  std::mutex mu;
  std::string flavor;          // guarded by mu
  std::vector<uint64_t> keys;  // guarded by mu
  std::vector<size_t> ends;    // guarded by mu: npos where no head may end
  std::string text;            // guarded by mu
  // The written list of the tools last offered, and their fingerprint.
  uint64_t toolsKey = 0;  // guarded by mu
  std::string toolsText;  // guarded by mu
};
// Decimal digits of n.
std::string itoa(int64_t n);
// "data:<mime or image/png>;base64,<data>".
std::string dataURL(std::string_view mime, std::string_view data);
// The text when it is non-empty valid JSON, else "{}".
std::string jsonOrEmpty(std::string_view text);
bool validJSON(std::string_view text);
// A JSON text parsed, or an empty object when it does not parse as one.
bj::value parseOrEmptyObject(std::string_view text);
// A JSON text made valid UTF-8: each byte of an ill-formed sequence becomes
// U+FFFD, and so does a \u escape of half a surrogate pair standing alone.
std::string repairUTF8(std::string_view text);
// True when s holds only white space (or nothing).
bool blank(std::string_view s);

// Lenient readers of a parsed payload: keys without regard to letter case; a
// missing member or one of another type reads as empty.
const bj::value* member(const bj::value& v, std::string_view key);
const bj::object* objectAt(const bj::value& v, std::string_view key);
const bj::array* arrayAt(const bj::value& v, std::string_view key);
std::string textAt(const bj::value& v, std::string_view key);
// Present as a string (possibly empty).
bool hasText(const bj::value& v, std::string_view key);
int64_t intAt(const bj::value& v, std::string_view key);

// The union of a stream's usage objects, later values winning.
class rawUsage {
 public:
  void add(const bj::value& v);
  // The map as one JSON object, or "" when empty.
  std::string json() const;

 private:
  bj::object m_;
};

// --- Error texts -----------------------------------------------------------

// The body's error message: "error"."message", a text "error", a top-level
// "message", else the body unchanged.
std::string bodyMessage(std::string_view body);

// The end of a stream classified: nothing for a normal end; the context's
// error when it ended; an APIError as it stands; else "stream disconnected: ".
std::optional<base::Error> streamErr(const base::Context& ctx, const std::optional<base::Error>& err);
// "stream disconnected: <text>" for a dialect's missing stop marker.
base::Error disconnected(std::string_view text);

// --- The POST ----------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Canonical header name: first letter and each letter after "-" upper case.
std::string canonicalHeader(std::string_view name);

// What a POST gave: when opened is false the POST failed with err (after
// retries); when true, the 200 answer's body went to onData, and err (if any)
// is what ended the body (a read failure, the idle limit, an onData error).
struct PostOutcome {
  bool opened = false;
  std::optional<base::Error> err;
};

// postURL: the POST with retries. The body is sent as given on every attempt.
PostOutcome postURL(const base::Context& ctx, const std::string& url, const HeaderList& fixed,
                    const std::map<std::string, std::string>& extra, const std::string& body,
                    const std::function<base::Status(std::string_view)>& onData);
// post: "Authorization: Bearer <key>" and "X-Session-Id" added, the address
// joined from base (trailing "/" removed) and path.
PostOutcome post(const base::Context& ctx, const std::string& base, const std::string& key,
                 const std::map<std::string, std::string>& extra, const std::string& path, const std::string& sessionID,
                 const std::string& body, const std::function<base::Status(std::string_view)>& onData);

// The transport options in force for ctx.
TransportOptions transportOptions(const base::Context& ctx);

// --- Dialect decoders ----------------------------------------------------------

// One call's stream state of a dialect: payloads in, Result out.
class Decoder {
 public:
  explicit Decoder(const EventFn& onEvent) : onEvent_(onEvent) {}
  virtual ~Decoder() = default;
  // One SSE payload; an error ends the stream. A payload that is not a JSON
  // object is skipped; an object goes to Handle.
  base::Status Payload(std::string_view payload);
  // Assembles the result. streamError is what streamErr made of the end.
  virtual StreamReply Finish(const std::optional<base::Error>& streamError) = 0;

 protected:
  virtual base::Status Handle(const bj::value& obj, std::string_view payload) = 0;
  void emit(std::string kind, std::string text, int index = 0, std::string name = "") {
    onEvent_(Event{std::move(kind), std::move(text), index, std::move(name)});
  }

 private:
  const EventFn& onEvent_;
};

std::unique_ptr<Decoder> newAnthropicDecoder(const EventFn& onEvent);
std::unique_ptr<Decoder> newChatDecoder(const EventFn& onEvent);
std::unique_ptr<Decoder> newResponsesDecoder(const EventFn& onEvent);

std::unique_ptr<Client> newAnthropic(Endpoint ep);

// A dialect that authenticates with "Authorization: Bearer" and posts to
// BaseURL + path through post (Chat Completions, Responses).
struct BearerDialect {
  std::string (*body)(const Request&);
  std::unique_ptr<Decoder> (*decoder)(const EventFn&);
  const char* path;
};
std::unique_ptr<Client> newBearerClient(const BearerDialect& d, Endpoint ep);

// Request bodies and addresses, for the dialects' tests.
std::string anthropicBody(const Request& req);
std::string chatBody(const Request& req);
std::string responsesBody(const Request& req);
std::string AnthropicURL(std::string_view base, std::string_view path);
HeaderList AnthropicAuth(const std::string& key);
std::string thinkingOffType(std::string_view model);

// The common course of Stream once the body is built: POST, decode, finish.
// send makes the POST with the given body sink.
StreamReply runStream(const base::Context& ctx, Decoder& dec,
                      const std::function<PostOutcome(const std::function<base::Status(std::string_view)>&)>& send);

// --- HTTP ---------------------------------------------------------------------

// One POST over the program's pooled HTTP client (connections kept per
// origin, proxies from the environment, never for loopback). onHead gets the
// final status and headers; onData each piece of the body. The header limit
// and the idle limit end the attempt with an error; so does ctx.
struct HTTPHead {
  int status = 0;
  HeaderList headers;  // names as received
  std::string get(std::string_view name) const;
};
struct HTTPOutcome {
  bool gotHead = false;
  std::optional<base::Error> err;
};
HTTPOutcome httpPost(const base::Context& ctx, const std::string& url, const HeaderList& headers,
                     const std::string& body, const TransportOptions& opts,
                     const std::function<base::Status(const HTTPHead&)>& onHead,
                     const std::function<base::Status(std::string_view)>& onData);

}  // namespace hoxel::llm
