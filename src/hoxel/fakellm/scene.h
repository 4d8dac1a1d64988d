// Scenes of fake-llm and their renderers (see scene.cpp for the format).
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hoxel::fakellm {

namespace base = pelmar::base;
namespace bj = boost::json;

struct Step {
  enum class Kind {
    kText,
    kThought,
    kRedacted,
    kTool,
    kUsage,
    kError,
    kFailed,
    kRaw,
    kClose,
    kStall,
    kGate
  } kind = Kind::kText;
  std::string text;               // text piece, thought piece, raw bytes, redacted data, error message
  std::string signature;          // thought: Anthropic signature / Responses encrypted content
  std::string errType;            // error: its type
  std::string id, name;           // tool call
  std::vector<std::string> args;  // tool call argument pieces
  bj::value usage;                // usage object as the provider writes it
};

struct Scene {
  std::string name;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the answer body when status is not 200
  std::vector<Step> steps;
  std::string stop;  // "end", "tool_use", "length", "refusal"; empty: by the steps
  bool omitStop = false;
  bool omitDone = false;
  int64_t delayHeadersMs = 0;
  int64_t delayEventsMs = 0;
  std::vector<size_t> split;  // cut points of the body (byte offsets)
  size_t chunk = 0;           // or: write the body in pieces of this size
  bool bulk = false;          // or: write the body in large blocks
  int64_t closeAfter = -1;    // close the connection after this many body bytes
  int64_t stallAfter = -1;    // stop sending (connection kept) after this many body bytes
  bj::value usageStart;       // Anthropic: the usage of "message_start"
};

// Reads a scene from its JSON form.
base::Result<Scene> parseScene(const bj::value& v);

enum class Dialect { kAnthropic, kChat, kResponses };

// The answer body of a 200 scene in a dialect: the event stream as a list of
// events, each one complete SSE event text, or kCloseMark / kStallMark where
// the script closes the connection or stops sending, or kGateMark where it
// waits for a release.
inline const std::string kCloseMark = std::string("\0close", 6);
inline const std::string kStallMark = std::string("\0stall", 6);
inline const std::string kGateMark = std::string("\0gate", 5);
std::vector<std::string> render(Dialect d, const Scene& s, const std::string& model);

// The built-in scene for a request whose last user text is text: a tool call
// for "[[tool:NAME ARGS]]", else an echo.
Scene defaultScene(const std::string& text);

}  // namespace hoxel::fakellm
