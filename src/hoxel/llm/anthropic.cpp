// The Anthropic Messages client: request body with up to three cache marks,
// the event stream with thinking signatures, and content blocks kept for an
// exact replay.
#include <re2/re2.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "hoxel/llm/internal.h"

namespace hoxel::llm {

namespace {

bj::object ephemeral() { return bj::object{{"type", "ephemeral"}}; }

// Blank texts and parts of other types are dropped, so the result can be empty even when parts is
// not. Callers test for that before they use it as a message's content.
bj::array anthropicParts(const std::vector<Part>& parts) {
  bj::array out;
  for (const Part& p : parts) {
    if (p.Type == "text") {
      if (!blank(p.Text)) out.push_back(bj::object{{"type", "text"}, {"text", p.Text}});
    } else if (p.Type == "image") {
      out.push_back(bj::object{{"type", "image"},
                               {"source", bj::object{{"type", "base64"},
                                                     {"media_type", p.MIME.empty() ? std::string("image/png") : p.MIME},
                                                     {"data", p.Data}}}});
    }
  }
  return out;
}

// Folds the history into messages where neighbouring tool results and user input share one user
// message: tool, tool, user "go" becomes a single user message with two tool_result blocks and a
// text block. User and assistant messages left with no content are skipped. Stored blocks go in
// through w.Raw, and anthropicBody writes the result with the same w.
bj::array anthropicMessages(const std::vector<Message>& msgs, BodyWriter& w) {
  bj::array out;
  auto lastIsUser = [&] { return !out.empty() && out.back().as_object().at("role").as_string() == "user"; };
  for (const Message& m : msgs) {
    if (m.Role == "tool") {
      bj::object block{{"type", "tool_result"}, {"tool_use_id", m.CallID}};
      bj::array content = anthropicParts(m.Content);
      if (!content.empty()) block["content"] = std::move(content);
      if (m.IsError) block["is_error"] = true;
      if (lastIsUser())
        out.back().as_object()["content"].as_array().push_back(std::move(block));
      else
        out.push_back(bj::object{{"role", "user"}, {"content", bj::array{std::move(block)}}});
    } else if (m.Role == "user") {
      bj::array parts = anthropicParts(m.Content);
      if (parts.empty()) continue;
      if (lastIsUser()) {
        auto& c = out.back().as_object()["content"].as_array();
        for (auto& p : parts) c.push_back(std::move(p));
      } else {
        out.push_back(bj::object{{"role", "user"}, {"content", std::move(parts)}});
      }
    } else if (m.Role == "assistant") {
      // A reply kept from this API is replayed from its stored block text alone; Text, Reasoning
      // and ToolCalls are not consulted. Blocks is empty for replies that ended in a stream error,
      // and those are rebuilt field by field below.
      if (m.API == "anthropic" && !m.Blocks.empty()) {
        out.push_back(bj::object{{"role", "assistant"}, {"content", w.Raw(m.Blocks)}});
        continue;
      }
      bj::array content;
      // Only thoughts with a signature from this API are sent back. A reply from another API keeps
      // its text and tool calls but loses its reasoning here.
      if (m.API == "anthropic")
        for (const Thought& t : m.Reasoning)
          if (!t.Encrypted.empty())
            content.push_back(bj::object{{"type", "thinking"}, {"thinking", t.Text}, {"signature", t.Encrypted}});
      if (!blank(m.Text)) content.push_back(bj::object{{"type", "text"}, {"text", m.Text}});
      for (const ToolCall& c : m.ToolCalls)
        content.push_back(bj::object{
            {"type", "tool_use"}, {"id", c.ID}, {"name", c.Name}, {"input", parseOrEmptyObject(jsonOrEmpty(c.Args))}});
      if (content.empty()) continue;
      out.push_back(bj::object{{"role", "assistant"}, {"content", std::move(content)}});
    }
  }
  return out;
}

// The last block of the last message gets a cache mark when that message is
// the user's.
void markLastForCache(bj::array& msgs) {
  if (msgs.empty()) return;
  bj::object& last = msgs.back().as_object();
  // An assistant message at the end is left unmarked. This also means that the back element marked
  // below is never a stored block list from w.Raw, as those occur only in assistant messages.
  if (last.at("role").as_string() != "user") return;
  bj::array& content = last["content"].as_array();
  if (!content.empty() && content.back().is_object()) content.back().as_object()["cache_control"] = ephemeral();
}

// The thinking table: the "thinking" value and the extra beta header.
std::pair<std::optional<bj::object>, std::string> thinkingFor(const Request& req) {
  // Used twice per request: anthropicBody takes the first half and Anthropic::Stream the second,
  // so body and header follow from the same choice. Any other value of Thinking sends neither,
  // even with Effort "off". With a known value, "off" wins over the display mode and needs no beta
  // header.
  bool off = req.Effort == "off";
  if (req.Thinking != "adaptive" && req.Thinking != "updates") return {std::nullopt, ""};
  if (off) return {bj::object{{"type", thinkingOffType(req.Model)}}, ""};
  if (req.Thinking == "adaptive") return {bj::object{{"type", "adaptive"}, {"display", "summarized"}}, ""};
  return {bj::object{{"type", "adaptive"}, {"display", "updates"}}, "thinking-display-updates-2026-08-18"};
}

}  // namespace

// Accepts a base with or without the version suffix and with trailing slashes: for the path
// "/messages", both "host/" and "host/v1/" give "host/v1/messages".
std::string AnthropicURL(std::string_view base, std::string_view path) {
  std::string s(base);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The length test comes first because size() - 3 would wrap around on a shorter string.
  if (s.size() < 3 || s.compare(s.size() - 3, 3, "/v1") != 0) s += "/v1";
  s += path;
  return s;
}

HeaderList AnthropicAuth(const std::string& key) {
  HeaderList h{{"anthropic-version", "2023-06-01"}};
  if (!key.empty()) h.emplace_back("x-api-key", key);
  return h;
}

// Picks the "type" value that turns thinking off for this model. The match ignores case and may
// start anywhere in the name, but the 5 must be followed by a dot, a dash or the end:
// "claude-sonnet-5-x" gives "between_tools", "claude-sonnet-50" gives "disabled".
std::string thinkingOffType(std::string_view model) {
  static const re2::RE2 re("claude-sonnet-5([.-]|$)");
  std::string lower(model);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return re2::RE2::PartialMatch(lower, re) ? "between_tools" : "disabled";
}

std::string anthropicBody(const Request& req) {
  BodyWriter w;
  bj::object body;
  body["model"] = req.Model;
  body["stream"] = true;
  // The Messages API requires max_tokens, so an unset or negative limit needs a value here;
  // chatBody simply omits the key.
  body["max_tokens"] = req.MaxTokens < 1 ? 32000 : req.MaxTokens;
  bj::array msgs = anthropicMessages(req.Messages, w);
  markLastForCache(msgs);
  body["messages"] = std::move(msgs);
  if (!req.System.empty())
    body["system"] = bj::array{bj::object{{"type", "text"}, {"text", req.System}, {"cache_control", ephemeral()}}};
  if (!req.Tools.empty()) {
    bj::array tools;
    for (const Tool& t : req.Tools)
      tools.push_back(bj::object{
          {"name", t.Name}, {"description", t.Description}, {"input_schema", parseOrEmptyObject(t.Parameters)}});
    // A cache mark covers everything up to its block, so one on the last tool takes in the whole
    // list.
    tools.back().as_object()["cache_control"] = ephemeral();
    body["tools"] = std::move(tools);
  }
  if (auto th = thinkingFor(req).first) body["thinking"] = std::move(*th);
  // "off" is not an effort level for the API; it is expressed only through the "thinking" value
  // above.
  if (!req.Effort.empty() && req.Effort != "off") body["output_config"] = bj::object{{"effort", req.Effort}};
  return w.Write(body);
}

namespace {

struct anthropicUsage {
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadTokens = 0, CacheCreationTokens = 0;
  // Later counts replace earlier ones and are not added up, while a missing or zero count leaves
  // the field alone. After a first report of 100 input and 1 output tokens, a second with only 50
  // output tokens gives 100 and 50.
  void merge(const bj::value& u) {
    auto take = [&](int64_t& field, const char* key) {
      int64_t n = intAt(u, key);
      if (n > 0) field = n;
    };
    take(InputTokens, "input_tokens");
    take(OutputTokens, "output_tokens");
    take(CacheReadTokens, "cache_read_input_tokens");
    take(CacheCreationTokens, "cache_creation_input_tokens");
  }
  Usage toUsage() const {
    Usage u;
    // The API's input_tokens leaves out cached tokens, so the full prompt size is the sum: 100
    // fresh, 900 read from the cache and 0 written to it give 1000.
    u.Input = InputTokens + CacheReadTokens + CacheCreationTokens;
    u.Output = OutputTokens;
    u.CacheRead = CacheReadTokens;
    u.CacheWrite = CacheCreationTokens;
    return u;
  }
};

// One content block while it is being streamed. typ decides which of the other fields count; raw
// holds the whole block as JSON for types not handled by name. started stays false for slots that
// at() created only to reach a higher index.
struct block {
  std::string typ, text, thinking, sig, data, id, name, input;
  // Position in the decoder's calls_, meaningful only for tool_use blocks.
  size_t call = 0;
  std::string raw;
  bool started = false;
};

// Indexes beyond this many blocks are ignored rather than stored.
constexpr int64_t kMaxBlocks = 1 << 16;

// Collects one streamed reply. Handle takes the events in order, passes pieces on through emit as
// they arrive and stores them per block; Finish then assembles the message from the stored blocks.
// An instance serves a single stream, as nothing resets its state.
class AnthropicDecoder : public Decoder {
 public:
  explicit AnthropicDecoder(const EventFn& onEvent) : Decoder(onEvent) {}

  base::Status Handle(const bj::value& ev, std::string_view payload) override {
    std::string type = textAt(ev, "type");
    if (type == "message_start") {
      if (const bj::value* msg = member(ev, "message"))
        if (const bj::value* u = member(*msg, "usage")) addUsage(*u);
    } else if (type == "message_delta") {
      if (const bj::value* d = member(ev, "delta")) {
        std::string stop = textAt(*d, "stop_reason");
        if (!stop.empty()) {
          stop_ = stop;
          gotStop_ = true;
        }
      }
      if (const bj::value* u = member(ev, "usage")) addUsage(*u);
    } else if (type == "content_block_start") {
      block* b = at(intAt(ev, "index"));
      const bj::value* cb = member(ev, "content_block");
      if (!b || !cb || !cb->is_object()) return {};
      start(*b, *cb);
    } else if (type == "content_block_delta") {
      const bj::value* d = member(ev, "delta");
      if (!d || !d->is_object()) return {};
      block* b = at(intAt(ev, "index"));
      if (b) delta(*b, *d);
    } else if (type == "error") {
      const bj::value* e = member(ev, "error");
      if (!e || !e->is_object()) return APIError{std::string(payload)}.ToError();
      std::string et = textAt(*e, "type"), msg = textAt(*e, "message");
      // These two kinds are reported as I/O errors, all others as API errors, so callers can tell
      // them apart by the kind of error.
      if (et == "overloaded_error" || et == "api_error") return base::IOError(et + ": " + msg);
      return APIError{et + ": " + msg}.ToError();
    }
    return {};
  }

  // Walks the blocks in index order and builds two views of the reply: the plain fields of the
  // message and the replay list that becomes m.Blocks. Whatever the outcome, the text, reasoning
  // and usage gathered so far are returned with it.
  StreamReply Finish(const std::optional<base::Error>& streamError) override {
    Result r;
    Message& m = r.Message;
    m.Role = "assistant";
    m.API = "anthropic";
    BodyWriter w;
    bj::array replay;
    std::string text;
    for (block& b : blocks_) {
      if (!b.started) continue;
      if (b.typ == "thinking") {
        m.Reasoning.push_back(Thought{b.thinking, "", b.sig});
        // A thought without a signature stays visible in Reasoning but is not replayed.
        if (!b.sig.empty())
          replay.push_back(bj::object{{"type", "thinking"}, {"thinking", b.thinking}, {"signature", b.sig}});
      } else if (b.typ == "tool_use") {
        std::string args = b.input.empty() ? "{}" : b.input;
        // Must happen before calls_ is copied into the message below, since until now the
        // arguments exist only in the block. If they are not valid JSON, the call keeps the text
        // as it came while the replay gets an empty object.
        if (b.call < calls_.size()) calls_[b.call].Args = args;
        replay.push_back(bj::object{{"type", "tool_use"},
                                    {"id", b.id},
                                    {"name", b.name},
                                    {"input", validJSON(args) ? bj::parse(args) : bj::value(bj::object())}});
      } else if (b.typ == "redacted_thinking") {
        replay.push_back(bj::object{{"type", "redacted_thinking"}, {"data", b.data}});
      } else if (b.typ == "text") {
        if (blank(b.text)) continue;
        if (!text.empty()) text += "\n\n";
        text += b.text;
        replay.push_back(bj::object{{"type", "text"}, {"text", b.text}});
      } else if (!b.raw.empty()) {
        replay.push_back(w.Raw(b.raw));
      }
    }
    m.Text = std::move(text);
    for (const ToolCall& c : calls_)
      if (!c.Name.empty()) m.ToolCalls.push_back(c);  // one without an id gets an id from the engine
    r.Usage = usage_.toUsage();
    r.Usage.Raw = raw_.json();

    if (streamError) {
      r.Stop = "cancelled";
      // The arguments of an interrupted call may be cut short, so no calls are handed on.
      // Returning before m.Blocks is set keeps them out of a later replay too.
      m.ToolCalls.clear();
      return {std::move(r), streamError};
    }
    if (!gotStop_) return {std::move(r), disconnected("no stop_reason")};
    // Written by the same w whose Raw put the unnamed block types into the list.
    if (!replay.empty()) m.Blocks = w.Write(replay);
    if (stop_ == "refusal")
      return {std::move(r), APIError{"the model declined to continue (stop_reason: refusal)"}.ToError()};
    if (!m.ToolCalls.empty())
      r.Stop = "tool_use";
    else if (stop_ == "max_tokens")
      r.Stop = "length";
    else
      r.Stop = "end";
    return {std::move(r), std::nullopt};
  }

 private:
  void addUsage(const bj::value& u) {
    if (!u.is_object()) return;
    usage_.merge(u);
    raw_.add(u);
  }

  // Returns the block for an index, adding empty ones up to it: index 3 on an empty list makes
  // four. The pointer holds only until the next call, as growing the vector may move the blocks.
  // Null means the index is out of range, and callers then drop the event.
  block* at(int64_t index) {
    if (index < 0 || index >= kMaxBlocks) return nullptr;
    if (static_cast<size_t>(index) >= blocks_.size()) blocks_.resize(static_cast<size_t>(index) + 1);
    return &blocks_[static_cast<size_t>(index)];
  }

  void start(block& b, const bj::value& cb) {
    b.typ = textAt(cb, "type");
    b.started = true;
    if (b.typ == "thinking") {
      // The separator goes only to the event listener; in the stored message each thinking block
      // remains its own Thought.
      if (thinkingBlocks_ > 0) emit("thought", "\n\n");
      ++thinkingBlocks_;
      b.thinking = textAt(cb, "thinking");
      b.sig = textAt(cb, "signature");
      if (!b.thinking.empty()) emit("thought", b.thinking);
    } else if (b.typ == "tool_use") {
      b.id = textAt(cb, "id");
      b.name = textAt(cb, "name");
      // Taken before the push, so it is the new call's position. Calls are numbered apart from
      // blocks: a tool_use at block index 2 after a thought and a text is call 0.
      b.call = calls_.size();
      calls_.push_back(ToolCall{b.id, b.name, ""});
      emit("tool", "", static_cast<int>(b.call), b.name);
    } else if (b.typ == "redacted_thinking") {
      b.data = textAt(cb, "data");
    } else if (b.typ == "text") {
      b.text = textAt(cb, "text");
      if (!b.text.empty()) emit("text", b.text);
    } else {
      b.raw = pelmar::base::json::Write(cb, {.escape_html = false});
    }
  }

  void delta(block& b, const bj::value& d) {
    std::string dt = textAt(d, "type");
    if (dt == "text_delta") {
      std::string piece = textAt(d, "text");
      b.text += piece;
      emit("text", std::move(piece));
    } else if (dt == "thinking_delta") {
      std::string piece = textAt(d, "thinking");
      b.thinking += piece;
      emit("thought", std::move(piece));
    } else if (dt == "signature_delta") {
      b.sig += textAt(d, "signature");
    } else if (dt == "input_json_delta") {
      // In other blocks call is still 0, so without this test their pieces would be reported as
      // arguments of the first tool call.
      if (b.typ != "tool_use") return;
      std::string piece = textAt(d, "partial_json");
      b.input += piece;
      emit("tool_args", std::move(piece), static_cast<int>(b.call));
    }
  }

  std::vector<block> blocks_;
  std::vector<ToolCall> calls_;
  anthropicUsage usage_;
  rawUsage raw_;
  std::string stop_;
  bool gotStop_ = false;
  int thinkingBlocks_ = 0;
};

// Holds only the endpoint. Everything that changes during a request, the decoder included, lives
// in Stream's locals.
class Anthropic : public Client {
 public:
  explicit Anthropic(Endpoint ep) : ep_(std::move(ep)) {}
  StreamReply Stream(const base::Context& ctx, const Request& req, const EventFn& onEvent) const override {
    std::string body = anthropicBody(req);
    HeaderList fixed = AnthropicAuth(ep_.APIKey);
    std::string beta = thinkingFor(req).second;
    if (!beta.empty()) fixed.emplace_back("anthropic-beta", beta);
    if (!req.CacheKey.empty()) fixed.emplace_back("X-Session-Id", req.CacheKey);
    std::string url = AnthropicURL(ep_.BaseURL, "/messages");
    AnthropicDecoder dec(onEvent);
    // The lambda refers to the locals above, which stay alive because runStream's reply is awaited
    // here.
    return runStream(ctx, dec, [&](const auto& sink) { return postURL(ctx, url, fixed, ep_.Headers, body, sink); });
  }

 private:
  Endpoint ep_;
};

}  // namespace

std::unique_ptr<Decoder> newAnthropicDecoder(const EventFn& onEvent) {
  return std::make_unique<AnthropicDecoder>(onEvent);
}

std::unique_ptr<Client> newAnthropic(Endpoint ep) { return std::make_unique<Anthropic>(std::move(ep)); }

}  // namespace hoxel::llm
