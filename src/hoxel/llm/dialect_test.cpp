// The three dialects without a network: request bodies from Requests, and
// results from fixture event streams fed through the event reader, whole and
// split at every byte.
#include <functional>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "hoxel/llm/internal.h"
#include "hoxel/llm/test_util.h"

namespace hoxel::llm {
namespace {

namespace bj = boost::json;
using testing::eventsText;

// --- Helpers ------------------------------------------------------------------

Message user(std::vector<Part> parts) {
  Message m;
  m.Role = "user";
  m.Content = std::move(parts);
  return m;
}
Message user(std::string text) { return user(std::vector<Part>{TextPart(std::move(text))}); }

// The call id ties the result to the ToolCall with the same ID in an earlier assistant message;
// the body tests use short ids such as c1 for both.
Message toolResult(std::string id, std::vector<Part> parts, bool isError = false) {
  Message m;
  m.Role = "tool";
  m.CallID = std::move(id);
  m.Content = std::move(parts);
  m.IsError = isError;
  return m;
}

// Several tests pass an empty mime on purpose: the request bodies then name the image as
// image/png.
Part image(std::string mime, std::string data) { return Part{"image", "", std::move(mime), std::move(data)}; }

// api names the dialect the message came from, and the body tests depend on it: the Anthropic
// body, for example, sends back signed thoughts from an "anthropic" message and drops those from a
// "chat" one. Thoughts are given as text, id, encrypted, and calls as id, name, args.
Message assistant(std::string api, std::string text, std::vector<Thought> thoughts = {},
                  std::vector<ToolCall> calls = {}) {
  Message m;
  m.Role = "assistant";
  m.API = std::move(api);
  m.Text = std::move(text);
  m.Reasoning = std::move(thoughts);
  m.ToolCalls = std::move(calls);
  return m;
}

// This form of parse throws on malformed text, so a body that is not valid JSON, or a typing error
// in an expected value, fails the test at once. Two values compared through J are equal whatever
// the order of their object members; tests that care about the order compare strings instead.
bj::value J(std::string_view text) { return bj::parse(text); }

// The pointer refers into v, so v has to outlive it. Null means that the member is absent; tests
// for optional members check for it, and the others dereference at once because the member has to
// be there.
const bj::value* at(const bj::value& v, std::string_view key) {
  const auto& o = v.as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// The result of feeding an event stream to a dialect's decoder, in pieces.
struct Decoded {
  // One line for each event as eventsText writes it, for example "tool_args|1}|0|", with the kind
  // first, then the text, and the tool's name last.
  std::string events;
  std::string message;  // JSON form
  std::string usage;    // JSON form + raw
  std::string stop;
  std::string err;
  // Comparing the five strings at once lets the split test check a whole run with one assertion.
  bool operator==(const Decoded&) const = default;
};

// GoogleTest prints a value with this operator when a comparison fails; without it a failure would
// show raw bytes instead of the events and the message.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "events:\n"
            << d.events << "message: " << d.message << "\nusage: " << d.usage << "\nstop: " << d.stop
            << "\nerr: " << d.err;
}

// As in New, a name that is neither of the two gives the chat decoder.
std::unique_ptr<Decoder> decoderFor(const std::string& api, const EventFn& fn) {
  if (api == "anthropic") return newAnthropicDecoder(fn);
  if (api == "responses") return newResponsesDecoder(fn);
  return newChatDecoder(fn);
}

// Runs the path of a live response without the network: each piece goes into the event reader,
// which hands the payloads it completes to the decoder, and Finish then gives the result. Feeding
// stops at the first error, but Finish is still called, so the partial message and the events sent
// before the error can be checked too.
Decoded decode(const std::string& api, const std::vector<std::string_view>& pieces) {
  std::vector<Event> evs;
  // fn and the list it fills are declared before the decoder and so destroyed after it. The
  // decoder can call fn at any time up to Finish, whether it holds a copy or a reference.
  EventFn fn = [&](const Event& e) { evs.push_back(e); };
  auto dec = decoderFor(api, fn);
  SSEReader sse([&](std::string_view p) { return dec->Payload(p); });
  std::optional<base::Error> end;
  for (std::string_view p : pieces) {
    base::Status st = sse.Feed(p);
    if (!st.ok()) {
      end = st.error();
      break;
    }
  }
  // End tells the reader that no more bytes will come. It is skipped after a failed Feed, so the
  // first error is the one passed on to Finish.
  if (!end) {
    base::Status st = sse.End();
    if (!st.ok()) end = st.error();
  }
  // end is still empty when the stream just ran out. It is then up to the decoder to judge whether
  // the answer was complete, as in the chat case that expects "stream disconnected: no
  // finish_reason".
  auto [res, err] = dec->Finish(streamErr(base::Context::Background(), end));
  Decoded d;
  d.events = eventsText(evs);
  d.message = pelmar::base::json::Write(ToJSON(res.Message));
  // The JSON form of Usage leaves Raw out, so it is added by hand to be compared as well.
  d.usage = pelmar::base::json::Write(ToJSON(res.Usage)) + " raw=" + res.Usage.Raw;
  d.stop = res.Stop;
  d.err = err ? err->Message() : "";
  return d;
}

// The whole stream is the case of a single piece.
Decoded decode(const std::string& api, std::string_view stream) { return decode(api, std::vector{stream}); }

// --- Fixture streams -------------------------------------------------------------

const char kAnthropicStream[] =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":5,"
    "\"cache_creation_input_tokens\":2,\"output_tokens\":1}}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Let me "
    "think\"}}\n\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"c2ln\"}}"
    "\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"Hé\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"llo 世界\"}}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_1\","
    "\"name\":\"read\",\"input\":{}}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"{\\\"path\\\":\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"\\\"a.txt\\\"}\"}}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":42}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// The first chunk has empty content and must give no event. The second has both reasoning_content
// and reasoning, and the first of these wins. The arguments come as an empty string, then {"p":
// and then 1}, of which the two non-empty pieces give events. The usage arrives after the finish
// reason, in a chunk without choices, so the decoder cannot stop at finish_reason.
const char kChatStream[] =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hmm\",\"reasoning\":\"ignored\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hé\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":{\"name\":\"read\","
    "\"arguments\":\"\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"p\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":9,\"prompt_cache_hit_tokens\":4,"
    "\"prompt_tokens_details\":{\"cached_tokens\":0},\"completion_tokens_details\":{\"reasoning_tokens\":3}}}\n\n"
    "data: [DONE]\n\n";

// The stream has two summary parts, and a separator is due before the second but not before the
// first. The argument deltas name the item id fc_1, while the finished call is known by its
// call_id, call_1. The deltas add up to {"p":1} but the finished item says {"p":2}; the difference
// shows which of the two ends up in the message.
const char kResponsesStream[] =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"status\":\"in_progress\"}}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\"}}\n\n"
    "data: {\"type\":\"response.reasoning_summary_part.added\"}\n\n"
    "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"first\"}\n\n"
    "data: {\"type\":\"response.reasoning_summary_part.added\"}\n\n"
    "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"second\"}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\","
    "\"encrypted_content\":\"ENC\",\"summary\":[{\"text\":\"first\"},{\"text\":\"second\"}]}}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hé\"}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"llo\"}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
    "\"call_id\":\"call_1\",\"name\":\"read\"}}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"{\\\"p\\\"\"}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\":1}\"}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
    "\"call_id\":\"call_1\",\"arguments\":\"{\\\"p\\\":2}\"}}\n\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":30,"
    "\"input_tokens_details\":{\"cached_tokens\":10},\"output_tokens\":8,\"output_tokens_details\":"
    "{\"reasoning_tokens\":5}}}}\n\n";

// Every dialect's fixture stream, cut into two pieces at every byte offset and
// into single bytes, gives the same events and result as the whole stream.
TEST(DialectStreams, SplitAtEveryByteOffset) {
  struct Case {
    std::string api;
    std::string_view stream;
  } cases[] = {{"anthropic", kAnthropicStream}, {"chat", kChatStream}, {"responses", kResponsesStream}};
  for (const auto& tc : cases) {
    Decoded whole = decode(tc.api, tc.stream);
    // Without this check a stream that fails the same way whole and split would pass, since the
    // comparisons below only ask for equal results.
    ASSERT_EQ(whole.err, "") << tc.api;
    // k runs up to and including the size, so at both ends one of the pieces is empty. The cuts in
    // between also fall inside é, which has two bytes, and inside 世, which has three, as well as
    // between the two line feeds that end an event.
    for (size_t k = 0; k <= tc.stream.size(); ++k) {
      Decoded split = decode(tc.api, {tc.stream.substr(0, k), tc.stream.substr(k)});
      // The assertion is fatal so that a broken reader reports its first bad offset and not one
      // failure for each offset that follows.
      ASSERT_EQ(split, whole) << tc.api << " cut at " << k;
    }
    // Single bytes put a boundary everywhere at once, which tests state kept over many Feed calls;
    // a cut in two tests one boundary at a time.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < tc.stream.size(); ++i) bytes.push_back(tc.stream.substr(i, 1));
    EXPECT_EQ(decode(tc.api, bytes), whole) << tc.api << " byte by byte";
  }
}

// Pins the actual values for the fixtures. The split test compares a stream with itself and would
// not notice a result that is wrong in the same way each time.
TEST(DialectStreams, WholeFixtures) {
  Decoded a = decode("anthropic", kAnthropicStream);
  // The text "Hé" is sent in the block's start event and "llo 世界" in a delta; both count as text.
  // The empty thinking text at the start of block 0, the signature and the ping give no event.
  EXPECT_EQ(a.events,
            "thought|Let me think|0|\n"
            "text|Hé|0|\n"
            "text|llo 世界|0|\n"
            "tool||0|read\n"
            "tool_args|{\"path\":|0|\n"
            "tool_args|\"a.txt\"}|0|\n");
  EXPECT_EQ(a.stop, "tool_use");
  // This API counts cached tokens apart from input_tokens, so input is the sum 10 + 5 + 2 = 17.
  // The output count 42 from message_delta replaces the 1 from message_start. Raw merges the two
  // usage objects and keeps the count of 10 as it was sent.
  EXPECT_EQ(a.usage, R"({"input":17,"output":42,"cacheRead":5,"cacheWrite":2} raw={"cache_creation_input_tokens":2,)"
                     R"("cache_read_input_tokens":5,"input_tokens":10,"output_tokens":42})");
  bj::value am = J(a.message);
  EXPECT_EQ(*at(am, "text"), "Héllo 世界");
  // The signature is kept in the thought's encrypted member, from where a later request can send
  // it back.
  EXPECT_EQ(*at(am, "reasoning"), J(R"([{"text":"Let me think","encrypted":"c2ln"}])"));
  // The call keeps its arguments as the joined text of the two pieces, while the blocks below hold
  // them parsed, as an object under input.
  EXPECT_EQ(*at(am, "toolCalls"), J(R"([{"id":"tu_1","name":"read","args":"{\"path\":\"a.txt\"}"}])"));
  EXPECT_EQ(*at(am, "blocks"), J(R"([{"type":"thinking","thinking":"Let me think","signature":"c2ln"},
      {"type":"text","text":"Héllo 世界"},{"type":"tool_use","id":"tu_1","name":"read","input":{"path":"a.txt"}}])"));

  Decoded c = decode("chat", kChatStream);
  EXPECT_EQ(c.events,
            "thought|hmm|0|\n"
            "text|Hé|0|\n"
            "text|llo|0|\n"
            "tool||0|read\n"
            "tool_args|{\"p\":|0|\n"
            "tool_args|1}|0|\n");
  // The API's own word tool_calls becomes tool_use, the same stop value that the other two
  // dialects give for a call.
  EXPECT_EQ(c.stop, "tool_use");
  // Compared as a string, so the order of the members counts and a member that should be absent,
  // such as blocks, would show.
  EXPECT_EQ(c.message, R"({"role":"assistant","text":"Héllo","reasoning":[{"text":"hmm"}],)"
                       R"("toolCalls":[{"id":"call_a","name":"read","args":"{\"p\":1}"}],"api":"chat"})");
  // cached_tokens 0 keeps prompt_cache_hit_tokens.
  EXPECT_EQ(c.usage.substr(0, c.usage.find(" raw=")), R"({"input":20,"output":9,"cacheRead":4,"reasoning":3})");

  Decoded r = decode("responses", kResponsesStream);
  // The separator between the summary parts is an event of its own, so a reader who joins the
  // thought events gets the same text as the message holds: "first", a blank line, "second".
  EXPECT_EQ(r.events,
            "thought|first|0|\n"
            "thought|\n\n|0|\n"
            "thought|second|0|\n"
            "text|Hé|0|\n"
            "text|llo|0|\n"
            "tool||0|read\n"
            "tool_args|{\"p\"|0|\n"
            "tool_args|:1}|0|\n");
  // The arguments are {"p":2} from the finished item, although the events above streamed {"p":1}.
  EXPECT_EQ(
      r.message,
      R"({"role":"assistant","text":"Héllo","reasoning":[{"text":"first\n\nsecond","id":"rs_1","encrypted":"ENC"}],)"
      R"("toolCalls":[{"id":"call_1","name":"read","args":"{\"p\":2}"}],"api":"responses"})");
  // The 10 cached tokens are already part of the 30, so nothing is added to input, unlike in the
  // Anthropic case. The string is cut at " raw=", which leaves just the common counts to compare.
  EXPECT_EQ(r.usage.substr(0, r.usage.find(" raw=")), R"({"input":30,"output":8,"cacheRead":10,"reasoning":5})");
}

// A payload must not contain a real line feed, because that would end its data line. The \n in the
// raw strings below is the two characters of a JSON escape and does no harm.
std::string sse(std::initializer_list<std::string_view> payloads) {
  std::string s;
  for (auto p : payloads) s += "data: " + std::string(p) + "\n\n";
  return s;
}

// The stop value depends on what was received and not just on the reason sent: max_tokens gives
// "length" after plain text but "tool_use" once there is a call. A refusal leaves stop empty and
// reports an error, while an error event gives "cancelled". A payload that does not parse is
// skipped and the stream goes on, and blocks with an index of -1 or 99999999999 are ignored.
TEST(DialectStreams, AnthropicEdges) {
  const std::string start = R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})";
  const std::string stopEnd = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})";
  // Two rows show events and message differing: text of nothing but white space is sent as an
  // event yet left out of the message, and a second thinking block puts a blank line between the
  // thoughts. Input that was cut off stays as {"a": in the call's args but becomes {} in the
  // blocks, which have to be valid JSON. A call with no input at all gets {} in both.
  struct Case {
    std::string name, stream;
    std::string events, stop, err;
    std::string wantArgs;  // args of the first tool call ("-" = no call)
    std::string wantText;
    std::string wantBlocks;  // "" = not checked
  } cases[] = {
      {"second thinking block",
       sse({start, R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"a"}})",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"b"}})", stopEnd}),
       "thought|a|0|\nthought|\n\n|0|\nthought|b|0|\n", "end", "", "-", "", "[]"},
      {"tool without input",
       sse({start,
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"ls"}})",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}),
       "tool||0|ls\n", "tool_use", "", "{}", "", R"([{"type":"tool_use","id":"t","name":"ls","input":{}}])"},
      // The engine gives a call without an id one of its own (it is answered by id).
      {"tool without id",
       sse({start, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"ls"}})",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"}),
       "tool||0|ls\n", "tool_use", "", "{}", "", R"([{"type":"tool_use","id":"","name":"ls","input":{}}])"},
      {"cut-off input",
       sse({start,
            R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"ls"}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}),
       "tool||0|ls\ntool_args|{\"a\":|0|\n", "tool_use", "", "{\"a\":", "",
       R"([{"type":"tool_use","id":"t","name":"ls","input":{}}])"},
      {"input pieces for a text block",
       sse({start, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"hi"}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
            stopEnd}),
       "text|hi|0|\n", "end", "", "-", "hi", ""},
      {"white-space text block",
       sse({start, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"  \n"}})", stopEnd}),
       "text|  \n|0|\n", "end", "", "-", "", "[]"},
      {"max tokens",
       sse({start, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x"}})",
            R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"}),
       "text|x|0|\n", "length", "", "-", "x", ""},
      {"refusal", sse({start, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"}), "", "",
       "model API error: the model declined to continue (stop_reason: refusal)", "-", "", ""},
      {"error without error object", sse({start, R"({"type":"error","oops":1})"}), "", "cancelled",
       R"(model API error: {"type":"error","oops":1})", "-", "", ""},
      {"payload that does not parse", sse({start, "{nope", stopEnd}), "", "end", "", "-", "", ""},
      {"negative and huge indexes",
       sse({start, R"({"type":"content_block_start","index":-1,"content_block":{"type":"text","text":"a"}})",
            R"({"type":"content_block_start","index":99999999999,"content_block":{"type":"text","text":"b"}})",
            stopEnd}),
       "", "end", "", "-", "", ""},
  };
  // The steps of decode are repeated here because the checks need the Result itself, with its
  // calls and blocks. End is not called: sse closes each payload with a blank line, so Feed has
  // handed over the last one by the time it returns.
  for (const auto& tc : cases) {
    std::vector<Event> evs;
    EventFn fn = [&](const Event& e) { evs.push_back(e); };
    auto dec = newAnthropicDecoder(fn);
    SSEReader r([&](std::string_view p) { return dec->Payload(p); });
    std::optional<base::Error> end;
    if (auto st = r.Feed(tc.stream); !st.ok()) end = st.error();
    auto [res, err] = dec->Finish(streamErr(base::Context::Background(), end));
    EXPECT_EQ(eventsText(evs), tc.events) << tc.name;
    EXPECT_EQ(res.Stop, tc.stop) << tc.name;
    EXPECT_EQ(err ? err->Message() : "", tc.err) << tc.name;
    if (tc.wantArgs == "-") {
      EXPECT_TRUE(res.Message.ToolCalls.empty()) << tc.name;
    } else {
      // The size has to be a fatal check, since the next line reads the first call.
      ASSERT_EQ(res.Message.ToolCalls.size(), 1u) << tc.name;
      EXPECT_EQ(res.Message.ToolCalls[0].Args, tc.wantArgs) << tc.name;
    }
    EXPECT_EQ(res.Message.Text, tc.wantText) << tc.name;
    if (!tc.wantBlocks.empty()) {
      // In the table "[]" stands for no blocks, which the message holds as an empty string and not
      // as an empty JSON array. It must be tested first, as J would throw on the empty string.
      if (tc.wantBlocks == "[]")
        EXPECT_EQ(res.Message.Blocks, "") << tc.name;
      else
        EXPECT_EQ(J(res.Message.Blocks), J(tc.wantBlocks)) << tc.name;
    }
  }
}

// Broken bytes are replaced one by one: the two bytes of a cut-off character give two U+FFFD, and
// a surrogate encoded in three bytes gives three. A good byte after a bad one survives, as the "("
// does. An escaped lone surrogate gives a single U+FFFD, an escaped pair gives its character, and
// an escaped backslash followed by ud800 is plain text that must stay as it is.
TEST(DialectStreams, BrokenUTF8AndLoneSurrogatesArriveRepaired) {
  // Each text piece as sent inside the JSON string, and as the event shows it.
  struct Case {
    // The literal in the first row is split after \xff because a hex escape takes as many digits
    // as follow, and the b would become part of it.
    std::string sent, shown;
  } cases[] = {
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC3(", "\uFFFD("},
      {"\xE2\x82", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"x\\ud800y", "x\uFFFDy"},
      {"\\udc00", "\uFFFD"},
      {"\\ud83d\\ude00 \xF0\x9F\x98\x80", "\U0001F600 \U0001F600"},
      {"\\\\ud800", "\\ud800"},
  };
  for (const auto& tc : cases) {
    // The text is put between the quotes of a JSON string without further escaping, so both its
    // raw bytes and its escapes reach the decoder as written. Each stream ends with the dialect's
    // own normal finish.
    struct Dialect {
      std::string api, stream;
    } dialects[] = {
        {"anthropic",
         sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + tc.sent + R"("}})",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"})},
        {"chat", sse({R"({"choices":[{"delta":{"content":")" + tc.sent + R"("}}]})",
                      R"({"choices":[{"finish_reason":"stop"}]})"})},
        {"responses", sse({R"({"type":"response.output_text.delta","delta":")" + tc.sent + R"("})",
                           R"({"type":"response.completed","response":{"status":"completed"}})"})},
    };
    for (const auto& d : dialects) {
      Decoded got = decode(d.api, d.stream);
      EXPECT_EQ(got.events, "text|" + tc.shown + "|0|\n") << d.api << " " << tc.shown;
      // A normal stop shows that the bad text did not end the stream: the finishing payload after
      // it was still read.
      EXPECT_EQ(got.stop, "end") << d.api << " " << tc.shown;
    }
  }
}

// A call without an id is named after its index, so the call at index 1 is call_1 even though the
// nameless one before it is left out. Having a call is enough for a proper end: the first row has
// no finish_reason and still gives tool_use without an error, while plain text without one is
// reported as disconnected. With a call present, even the reason "stop" becomes tool_use.
TEST(DialectStreams, ChatEdges) {
  struct Case {
    std::string name, stream, stop, err, calls;
  } cases[] = {
      {"call without id",
       sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ls","arguments":"{}"}}]}}]})"}),
       "tool_use", "", R"([{"id":"call_0","name":"ls","args":"{}"}])"},
      {"nameless call left out, position kept",
       sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x"},{"index":1,"function":{"name":"ls"}}]}}]})",
            R"({"choices":[{"finish_reason":"stop"}]})"}),
       "tool_use", "", R"([{"id":"call_1","name":"ls","args":""}])"},
      {"neither finish nor calls", sse({R"({"choices":[{"delta":{"content":"a"}}]})"}), "",
       "stream disconnected: no finish_reason", "null"},
      {"length", sse({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})"}), "length", "", "null"},
      {"huge index ignored",
       sse({R"({"choices":[{"delta":{"tool_calls":[{"index":4000000000,"function":{"name":"ls"}}]},"finish_reason":"stop"}]})"}),
       "end", "", "null"},
      {"error chunk", sse({R"({"error":{"message":"quota"}})"}), "cancelled", "model API error: quota", "null"},
  };
  for (const auto& tc : cases) {
    Decoded d = decode("chat", tc.stream);
    EXPECT_EQ(d.stop, tc.stop) << tc.name;
    EXPECT_EQ(d.err, tc.err) << tc.name;
    bj::value m = J(d.message);
    const bj::value* calls = at(m, "toolCalls");
    // A message without calls has no toolCalls member at all; null stands for that in the table.
    EXPECT_EQ(calls ? *calls : bj::value(nullptr), J(tc.calls)) << tc.name;
  }
  // A later usage object replaces the earlier values; Raw keeps the union.
  Decoded u = decode("chat", sse({R"({"choices":[],"usage":{"a":1,"prompt_tokens":5,"completion_tokens":1}})",
                                  R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":7}})"}));
  // Input is 7 from the second object. Output is 0 and not the earlier 1, because the second
  // object has no completion_tokens, while Raw still shows that 1.
  EXPECT_EQ(u.usage, R"({"input":7,"output":0} raw={"a":1,"completion_tokens":1,"prompt_tokens":7})");
}

// A call that arrives only in its finished item is in the message but gives no event. Without a
// call_id its id stays empty; the item id "f" is not used instead, and no name is made up as in
// the chat dialect. Raw reasoning text serves as the thought when the summary is empty, and
// reasoning whose item never finishes is still added to the message at the end.
TEST(DialectStreams, ResponsesEdges) {
  // The shortest good ending. It carries no usage, which these cases do not check.
  const std::string done = R"({"type":"response.completed","response":{"status":"completed"}})";
  struct Case {
    std::string name, stream, events, stop, message;
  } cases[] = {
      {"reasoning text without summary",
       sse({R"({"type":"response.reasoning_text.delta","delta":"raw thought"})",
            R"({"type":"response.output_item.done","item":{"type":"reasoning","id":"r1","encrypted_content":"E","summary":[]}})",
            done}),
       "thought|raw thought|0|\n", "end",
       R"({"role":"assistant","reasoning":[{"text":"raw thought","id":"r1","encrypted":"E"}],"api":"responses"})"},
      {"call only in item done",
       sse({R"({"type":"response.output_item.done","item":{"type":"function_call","id":"f","call_id":"c","name":"ls","arguments":"{}"}})",
            done}),
       "", "tool_use", R"({"role":"assistant","toolCalls":[{"id":"c","name":"ls","args":"{}"}],"api":"responses"})"},
      {"call without a call id",
       sse({R"({"type":"response.output_item.done","item":{"type":"function_call","id":"f","name":"ls","arguments":"{}"}})",
            done}),
       "", "tool_use", R"({"role":"assistant","toolCalls":[{"id":"","name":"ls","args":"{}"}],"api":"responses"})"},
      {"incomplete at the limit",
       sse({R"({"type":"response.output_text.delta","delta":"x"})",
            R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"}),
       "text|x|0|\n", "length", R"({"role":"assistant","text":"x","api":"responses"})"},
      {"incomplete with a call",
       sse({R"({"type":"response.output_item.added","item":{"type":"function_call","id":"f","call_id":"c","name":"ls"}})",
            R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"}),
       "tool||0|ls\n", "tool_use",
       R"({"role":"assistant","toolCalls":[{"id":"c","name":"ls","args":""}],"api":"responses"})"},
      {"arguments for an unknown item",
       sse({R"({"type":"response.function_call_arguments.delta","item_id":"zz","delta":"{}"})", done}), "", "end",
       R"({"role":"assistant","api":"responses"})"},
      {"pending reasoning left at the end",
       sse({R"({"type":"response.reasoning_summary_text.delta","delta":"tail"})", done}), "thought|tail|0|\n", "end",
       R"({"role":"assistant","reasoning":[{"text":"tail"}],"api":"responses"})"},
  };
  for (const auto& tc : cases) {
    Decoded d = decode("responses", tc.stream);
    EXPECT_EQ(d.events, tc.events) << tc.name;
    EXPECT_EQ(d.stop, tc.stop) << tc.name;
    // No row expects an error, not even those that end with response.incomplete: reaching the
    // token limit is a normal stop.
    EXPECT_EQ(d.err, "") << tc.name;
    EXPECT_EQ(d.message, tc.message) << tc.name;
  }
}

// --- Request bodies ------------------------------------------------------------------

TEST(DialectBodies, AnthropicAddressAndThinking) {
  // The five spellings must lead to one address: a /v1 already there is not added twice, and
  // trailing slashes are dropped even when there are two.
  for (std::string base : {"https://api.example.com", "https://api.example.com/", "https://api.example.com/v1",
                           "https://api.example.com/v1/", "https://api.example.com/v1//"})
    EXPECT_EQ(AnthropicURL(base, "/messages"), "https://api.example.com/v1/messages") << base;

  // The name is matched without regard to case, with or without a prefix before a slash, and with
  // a suffix after "." or "-". A further digit makes it another model, so 50 is not taken for 5.
  struct Off {
    std::string model, type;
  } offs[] = {{"claude-sonnet-5", "between_tools"},
              {"anthropic/Claude-Sonnet-5.1", "between_tools"},
              {"claude-sonnet-5-20270101", "between_tools"},
              {"claude-sonnet-50", "disabled"},
              {"claude-opus-4-6", "disabled"}};
  for (const auto& o : offs) EXPECT_EQ(thinkingOffType(o.model), o.type) << o.model;

  // An empty thinking mode sends no thinking member, even with effort "off". With the modes
  // updates and adaptive, "off" sends the type that thinkingOffType gives for the model and leaves
  // out output_config. The deepseek mode means nothing for thinking in this dialect, but the
  // effort is still sent.
  struct Case {
    std::string thinking, effort, model;
    // Zero asks for the default, and the body then says 32000; a value such as 8192 is sent as it
    // is. The member is there in either case.
    int maxTokens;
    std::string thinkingJSON, outputJSON;  // "" = absent
    int wantMax;
  } cases[] = {
      {"", "", "m", 0, "", "", 32000},
      {"", "off", "m", 8192, "", "", 8192},
      {"updates", "high", "m", 0, R"({"type":"adaptive","display":"updates"})", R"({"effort":"high"})", 32000},
      {"adaptive", "", "m", 0, R"({"type":"adaptive","display":"summarized"})", "", 32000},
      {"adaptive", "off", "claude-sonnet-5", 0, R"({"type":"between_tools"})", "", 32000},
      {"updates", "off", "claude-sonnet-57", 0, R"({"type":"disabled"})", "", 32000},
      {"deepseek", "high", "m", 0, "", R"({"effort":"high"})", 32000},
  };
  for (const auto& tc : cases) {
    Request r;
    r.Model = tc.model;
    r.Thinking = tc.thinking;
    r.Effort = tc.effort;
    r.MaxTokens = tc.maxTokens;
    r.Messages = {user("hi")};
    bj::value b = J(anthropicBody(r));
    std::string label = tc.thinking + "/" + tc.effort + "/" + tc.model;
    // A default bj::value is null and stands for an absent member on both sides, so one comparison
    // serves rows with and without the member.
    EXPECT_EQ(at(b, "thinking") ? *at(b, "thinking") : bj::value(),
              tc.thinkingJSON.empty() ? bj::value() : J(tc.thinkingJSON))
        << label;
    EXPECT_EQ(at(b, "output_config") ? *at(b, "output_config") : bj::value(),
              tc.outputJSON.empty() ? bj::value() : J(tc.outputJSON))
        << label;
    EXPECT_EQ(*at(b, "max_tokens"), tc.wantMax) << label;
  }
}

TEST(DialectBodies, AnthropicMessagesAndCacheMarks) {
  Request r;
  r.Model = "m";
  r.System = "be brief";
  r.Tools = {{"a", "first", R"({"type":"object"})"}, {"b", "second", R"({"type":"object","properties":{}})"}};
  // The messages are chosen for what must not be sent as it stands: text of nothing but spaces, a
  // signed thought from another dialect, arguments that were cut off, an image without a mime
  // type, a user message with nothing in it, a thought without a signature and a tool result
  // without content.
  r.Messages = {user("hi"),
                assistant("chat", "  ", {{"secret", "", "sig"}}, {{"c1", "ls", "{\"x\":"}}),
                toolResult("c1", {TextPart("out"), TextPart("   "), image("", "AAAA")}, true),
                user("next"),
                user(std::vector<Part>{TextPart(" ")}),
                assistant("anthropic", "done", {{"t", "", "sig2"}, {"dropped", "", ""}}),
                toolResult("c2", {})};
  bj::value b = J(anthropicBody(r));
  // The system prompt is sent as a list with one text block, since the cache mark needs a block to
  // sit on.
  EXPECT_EQ(*at(b, "system"), J(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
  // The mark is on the last tool alone, so a tool appended later moves it.
  EXPECT_EQ(*at(b, "tools"), J(R"([{"name":"a","description":"first","input_schema":{"type":"object"}},
      {"name":"b","description":"second","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}])"));
  // The tool result and the user text "next" are joined into one user message, and the blank user
  // message disappears. The cut-off arguments become an empty object. The thought "t" goes back
  // with its signature because its message came from this dialect, while the unsigned one is
  // dropped. The last mark sits on the last block of the closing user message, here the tool
  // result for c2, which has neither content nor is_error.
  EXPECT_EQ(*at(b, "messages"), J(R"([
      {"role":"user","content":[{"type":"text","text":"hi"}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"ls","input":{}}]},
      {"role":"user","content":[
         {"type":"tool_result","tool_use_id":"c1","is_error":true,"content":[{"type":"text","text":"out"},
            {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]},
         {"type":"text","text":"next"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig2"},{"type":"text","text":"done"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","cache_control":{"type":"ephemeral"}}]}])"));

  // A conversation ending with an assistant message has no message mark.
  r.Messages = {user("hi"), assistant("chat", "answer")};
  // Tools and system prompt carry marks of their own, so they have to go before the whole body can
  // be searched for one.
  r.Tools.clear();
  r.System.clear();
  std::string body = anthropicBody(r);
  EXPECT_EQ(body.find("cache_control"), std::string::npos) << body;
}

// In the deepseek mode the thinking member is sent each time and "off" turns into the type
// disabled, with no reasoning_effort and no cache key. In the plain mode the effort goes out as
// given, even "off". A token limit of zero is left out here, where the Anthropic body would put
// its default.
TEST(DialectBodies, ChatTable) {
  struct Case {
    std::string name, thinking, effort, cacheKey;
    int maxTokens;
    std::vector<std::pair<std::string, std::string>> want;  // key, JSON ("" = absent)
  } cases[] = {
      {"deepseek off",
       "deepseek",
       "off",
       "k",
       0,
       {{"thinking", R"({"type":"disabled"})"}, {"reasoning_effort", ""}, {"prompt_cache_key", ""}}},
      {"deepseek high",
       "deepseek",
       "high",
       "",
       0,
       {{"thinking", R"({"type":"enabled"})"}, {"reasoning_effort", R"("high")"}}},
      {"deepseek default", "deepseek", "", "", 0, {{"thinking", R"({"type":"enabled"})"}, {"reasoning_effort", ""}}},
      {"plain",
       "",
       "",
       "k",
       0,
       {{"thinking", ""},
        {"reasoning_effort", ""},
        {"max_tokens", ""},
        {"prompt_cache_key", R"("k")"},
        {"stream_options", R"({"include_usage":true})"}}},
      {"off sent unchanged", "", "off", "", 100, {{"reasoning_effort", R"("off")"}, {"max_tokens", "100"}}},
  };
  for (const auto& tc : cases) {
    Request r;
    r.Model = "m";
    r.Thinking = tc.thinking;
    r.Effort = tc.effort;
    r.CacheKey = tc.cacheKey;
    r.MaxTokens = tc.maxTokens;
    r.Messages = {user("hi")};
    bj::value b = J(chatBody(r));
    // Just the keys listed in a row are checked, so a row says nothing about the rest of its body.
    for (const auto& [k, v] : tc.want)
      EXPECT_EQ(at(b, k) ? *at(b, k) : bj::value(), v.empty() ? bj::value() : J(v)) << tc.name << " " << k;
  }
}

TEST(DialectBodies, ChatMessages) {
  Request r;
  r.Model = "m";
  r.System = "sys";
  r.Thinking = "deepseek";
  // The two tool results in a row each hold an image, and the last message is a tool result with
  // an image too. Together they test images collected over a run of results, both when a message
  // follows and when the history ends there.
  r.Messages = {user("one"),
                user({TextPart("two"), image("image/jpeg", "J")}),
                user({Part{"audio", "", "", ""}}),
                assistant("chat", "", {{"a", "", ""}, {"b", "", ""}}, {{"c1", "ls", "not json"}}),
                toolResult("c1", {TextPart("x"), image("", "P1"), TextPart("y")}),
                toolResult("c2", {image("image/gif", "G")}),
                user("after"),
                assistant("anthropic", "hi", {{"hidden", "", "sig"}}),
                toolResult("c3", {image("", "Z")})};
  bj::value b = J(chatBody(r));
  // A lone text is sent as a plain string, and a list is used once an image is present. The tool
  // messages carry text alone, with x and y joined by a line feed; P1 and G follow in one user
  // message after the run, since it must not come between the results. Thoughts a and b are joined
  // to "ab", while the Anthropic message gets an empty reasoning_content. The raw string needs the
  // delimiter J because the text about the images ends in a parenthesis and a quote.
  EXPECT_EQ(*at(b, "messages"), J(R"J([
      {"role":"system","content":"sys"},
      {"role":"user","content":"one"},
      {"role":"user","content":[{"type":"text","text":"two"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,J"}}]},
      {"role":"user","content":""},
      {"role":"assistant","content":null,"reasoning_content":"ab",
       "tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"x\ny"},
      {"role":"tool","tool_call_id":"c2","content":""},
      {"role":"user","content":[{"type":"text","text":"(Images returned by the tool calls above.)"},
         {"type":"image_url","image_url":{"url":"data:image/png;base64,P1"}},
         {"type":"image_url","image_url":{"url":"data:image/gif;base64,G"}}]},
      {"role":"user","content":"after"},
      {"role":"assistant","content":"hi","reasoning_content":""},
      {"role":"tool","tool_call_id":"c3","content":""},
      {"role":"user","content":[{"type":"text","text":"(Images returned by the tool calls above.)"},
         {"type":"image_url","image_url":{"url":"data:image/png;base64,Z"}}]}])J"));
}

// A conversation's memo changes nothing a body says: each step's body is
// byte for byte the one written without it, as the history grows, across a
// run of tool messages whose images go with the next message, when a head
// message changes (a compaction), when the history shrinks, when the system
// prompt, the thinking mode or the tools change, and with no history at all.
TEST(DialectBodies, ChatMemoWritesWhatAFreshBodyWrites) {
  // The steps append these one by one and so depend on the order: a call, two results with images,
  // the message that follows them, and an answer.
  const std::vector<Message> grown = {user("one"),
                                      assistant("chat", "", {{"t", "", ""}}, {{"c1", "ls", "{}"}}),
                                      toolResult("c1", {TextPart("x"), image("", "P1")}),
                                      toolResult("c2", {image("image/gif", "G")}),
                                      user("after"),
                                      assistant("chat", "done", {}, {})};
  struct Step {
    std::string name;
    // Changes r in place, and r is carried from step to step, so the steps cannot be reordered
    // freely. The change to a middle message, for example, needs the tool result that an earlier
    // step put at index 2, and the changed description needs a first tool.
    std::function<void(Request&)> change;
  } steps[] = {
      {"first call", [](Request&) {}},
      {"nothing new", [](Request&) {}},
      {"a message", [&](Request& r) { r.Messages.push_back(grown[1]); }},
      {"a tool result with an image", [&](Request& r) { r.Messages.push_back(grown[2]); }},
      {"another", [&](Request& r) { r.Messages.push_back(grown[3]); }},
      {"the message after them", [&](Request& r) { r.Messages.push_back(grown[4]); }},
      {"an answer", [&](Request& r) { r.Messages.push_back(grown[5]); }},
      {"the head rewritten", [](Request& r) { r.Messages[0] = user("summary of before"); }},
      {"a middle message changed", [](Request& r) { r.Messages[2].Content[0].Text = "x2"; }},
      {"shorter", [](Request& r) { r.Messages.resize(3); }},
      {"another system prompt", [](Request& r) { r.System = "sys 2"; }},
      {"deepseek", [](Request& r) { r.Thinking = "deepseek"; }},
      {"plain again", [](Request& r) { r.Thinking.clear(); }},
      {"no system prompt", [](Request& r) { r.System.clear(); }},
      {"no history", [](Request& r) { r.Messages.clear(); }},
      {"history again", [&](Request& r) { r.Messages = grown; }},
      {"a tool described otherwise", [](Request& r) { r.Tools[0].Description = "list files"; }},
      {"another tool",
       [](Request& r) {
         // The parameters are not valid JSON, so the memo is also compared on a tool whose schema
         // cannot be used as given.
         r.Tools.push_back({"cat", "show", "not json"});
       }},
      {"no tools", [](Request& r) { r.Tools.clear(); }},
      {"tools again",
       [](Request& r) {
         // The same tool as at the start, back after a step without tools, so the memo has to
         // follow the list in both directions.
         r.Tools = {{"ls", "list", R"({"type":"object","properties":{"b":{},"a":{}}})"}};
       }},
  };
  Request r;
  r.Model = "m";
  r.System = "sys";
  r.MaxTokens = 100;
  r.Messages = {grown[0]};
  r.Tools = {{"ls", "list", R"({"type":"object","properties":{"b":{},"a":{}}})"}};
  // The same with the caller's fingerprints, and with a list of them that
  // is one short (not used).
  const std::shared_ptr<BodyMemo> memo = NewBodyMemo(), keyed = NewBodyMemo(), stale = NewBodyMemo();
  for (const Step& st : steps) {
    st.change(r);
    // The memos are set on copies and never on r, so this body is written without one and can
    // serve as the measure for the others.
    const std::string fresh = chatBody(r);
    // Written in pieces, the body is still what the writer gives for it whole.
    EXPECT_EQ(fresh, mustJSON(J(fresh))) << st.name;
    Request again = r;
    again.Memo = memo;
    EXPECT_EQ(chatBody(again), fresh) << st.name;
    Request withKeys = r;
    withKeys.Memo = keyed;
    // The keys are computed anew in each step, one for each message and in the same order. When a
    // step changes "x" to "x2", the key at that position changes with it. The list starts empty
    // each time because r has no keys.
    for (const Message& m : r.Messages) withKeys.Keys.push_back(MessageKey(m));
    EXPECT_EQ(chatBody(withKeys), fresh) << st.name << ", fingerprints given";
    // Copied after its keys were filled, but given a memo of its own, so text remembered in the
    // run with full keys cannot hide a mistake here.
    Request staleKeys = withKeys;
    staleKeys.Memo = stale;
    // The step without history has no keys, and pop_back on an empty vector is undefined; the list
    // then has the right length of zero.
    if (!staleKeys.Keys.empty()) staleKeys.Keys.pop_back();
    EXPECT_EQ(chatBody(staleKeys), fresh) << st.name << ", fingerprints one short";
  }
}

TEST(DialectBodies, ResponsesInput) {
  Request r;
  r.Model = "m";
  r.System = "sys";
  r.MaxTokens = 50;
  r.CacheKey = "k";
  r.Effort = "off";
  r.Tools = {{"ls", "list", R"({"type":"object"})"}};
  // The vector is spelled out because user({}) would be ambiguous between the overloads for text
  // and for parts.
  r.Messages = {user(std::vector<Part>{}),
                assistant("responses", "said", {{"sum", "rs_1", "ENC"}, {"", "", "ENC2"}, {"plain", "", ""}},
                          {{"c1", "ls", "{\"a\":1}"}}),
                toolResult("c1", {TextPart("out"), image("", "P")}),
                assistant("anthropic", "", {{"x", "", "sig"}}, {{"c2", "ls", "broken"}})};
  bj::value b = J(responsesBody(r));
  EXPECT_EQ(*at(b, "instructions"), "sys");
  EXPECT_EQ(*at(b, "max_output_tokens"), 50);
  EXPECT_EQ(*at(b, "prompt_cache_key"), "k");
  // The effort "off" is sent unchanged, as in the plain chat mode, and a summary is asked for
  // along with it.
  EXPECT_EQ(*at(b, "reasoning"), J(R"({"effort":"off","summary":"auto"})"));
  EXPECT_EQ(
      *at(b, "tools"),
      J(R"([{"type":"function","name":"ls","description":"list","parameters":{"type":"object"},"strict":false}])"));
  // A user message without parts still gets one empty text. Thoughts go back when they have
  // encrypted content from this dialect: the second has no id member and an empty summary, and
  // "plain" is dropped, as is the thought from the Anthropic message. That message has no text
  // either, so just its call remains, with the broken arguments sent as {}. The image follows the
  // tool output as a user message before the next call.
  EXPECT_EQ(*at(b, "input"), J(R"J([
      {"role":"user","content":[{"type":"input_text","text":""}]},
      {"type":"reasoning","encrypted_content":"ENC","summary":[{"type":"summary_text","text":"sum"}],"id":"rs_1"},
      {"type":"reasoning","encrypted_content":"ENC2","summary":[]},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"said"}]},
      {"type":"function_call","call_id":"c1","name":"ls","arguments":"{\"a\":1}"},
      {"type":"function_call_output","call_id":"c1","output":"out"},
      {"role":"user","content":[{"type":"input_text","text":"(Images returned by the tool calls above.)"},
         {"type":"input_image","image_url":"data:image/png;base64,P"}]},
      {"type":"function_call","call_id":"c2","name":"ls","arguments":"{}"}])J"));
}

}  // namespace
}  // namespace hoxel::llm
