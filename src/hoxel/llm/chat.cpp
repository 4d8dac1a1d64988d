// The Chat Completions client, the default dialect, with the "deepseek"
// thinking mode.
#include "base/json_write.h"
#include "hoxel/llm/internal.h"

namespace hoxel::llm {

namespace {

const char kToolImagesText[] = "(Images returned by the tool calls above.)";

// A lone text part becomes a plain string and other mixes a list of typed parts: one text "hi"
// gives "hi", a text with an image gives two elements. With nothing usable the content is an empty
// string, not an empty list.
bj::value chatContent(const std::vector<Part>& parts) {
  if (parts.size() == 1 && parts[0].Type == "text") return bj::value(parts[0].Text);
  bj::array out;
  for (const Part& p : parts) {
    if (p.Type == "text")
      out.push_back(bj::object{{"type", "text"}, {"text", p.Text}});
    else if (p.Type == "image")
      out.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", dataURL(p.MIME, p.Data)}}}});
  }
  if (out.empty()) return bj::value("");
  return out;
}

std::string joinTexts(const std::vector<Part>& parts) {
  std::string s;
  // A flag rather than a test for an empty s, so that an empty first text still counts as a line:
  // "" and "a" give "\na".
  bool first = true;
  for (const Part& p : parts) {
    if (p.Type != "text") continue;
    if (!first) s += "\n";
    s += p.Text;
    first = false;
  }
  return s;
}

// The message list's elements, comma-separated: the system prompt, then the
// history, where the images of a run of tool messages follow it as one user
// message. The head the request's memo holds is taken as written when its
// messages are unchanged; the memo then keeps the new head. Appended to out.
void chatMessages(const Request& req, std::string& out) {
  const bool deepseek = req.Thinking == "deepseek";
  // Part of the memo's identity, because assistant messages get an extra reasoning_content member
  // in deepseek mode and the same history then has different bytes.
  const std::string flavor = deepseek ? "chat/deepseek" : "chat";
  // out already holds the start of the body, so "is this the first element" is judged against this
  // offset and not against an empty string.
  const size_t base = out.size();
  auto put = [&out, base](const bj::value& v) {
    if (out.size() > base) out += ',';
    pelmar::base::json::AppendWrite(out, v, {.sort_keys = true});
  };
  if (!req.System.empty()) put(bj::object{{"role", "system"}, {"content", req.System}});
  // Computed before any history is written; the extra 1 is for the comma after the system prompt.
  // Offsets in the memo count from here, so they remain valid when the system prompt changes
  // length.
  const size_t headAt = out.size() + (out.size() > base ? 1 : 0);  // the history's first byte

  std::unique_lock<std::mutex> lock;
  BodyMemo* memo = req.Memo.get();
  // The caller's fingerprints when it keeps them, else made here.
  const bool given = req.Keys.size() == req.Messages.size();
  std::vector<uint64_t> made;
  if (memo && !given) {
    made.reserve(req.Messages.size());
    for (const Message& m : req.Messages) made.push_back(MessageKey(m));
  }
  const std::vector<uint64_t>& keys = given ? req.Keys : made;
  size_t from = 0;
  if (memo) {
    // Held until the function returns, because the memo is updated after the loop as well.
    // chatTools locks the same mutex, so it must be called only after this function is done.
    lock = std::unique_lock<std::mutex>(memo->mu);
    out.reserve(out.size() + memo->text.size() + 65536);
    size_t upto = 0, textEnd = 0;
    // Finds the longest unchanged head that ends at a usable point. With stored ends 120, npos,
    // npos, 400 and three matching keys, upto is 1 and textEnd 120: messages 1 and 2 are written
    // again, since images were still pending after them.
    if (memo->flavor == flavor)
      for (size_t i = 0; i < std::min(memo->keys.size(), keys.size()) && memo->keys[i] == keys[i]; ++i)
        if (memo->ends[i] != std::string::npos) {
          upto = i + 1;
          textEnd = memo->ends[i];
        }
    if (upto > 0) {
      if (out.size() > base) out += ',';
      out.append(memo->text, 0, textEnd);
    }
    from = upto;
    memo->flavor = flavor;
    // Everything after the reused head is cut off, so keys, ends and text describe the same
    // messages again before the loop adds new ones.
    memo->keys.resize(upto);
    memo->ends.resize(upto);
    memo->text.resize(textEnd);
  }

  // Points into req.Messages, which does not change during the call.
  std::vector<const Part*> images;
  auto flush = [&] {
    if (images.empty()) return;
    bj::array content{bj::object{{"type", "text"}, {"text", kToolImagesText}}};
    for (const Part* p : images)
      content.push_back(
          bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", dataURL(p->MIME, p->Data)}}}});
    put(bj::object{{"role", "user"}, {"content", std::move(content)}});
    images.clear();
  };
  for (size_t i = from; i < req.Messages.size(); ++i) {
    const Message& m = req.Messages[i];
    // Tool messages have to stay together behind the assistant message that made the calls, so
    // their images wait until the run is over: tool with image, tool, user becomes tool, tool,
    // user with the images, user.
    if (m.Role != "tool") flush();
    if (m.Role == "tool") {
      put(bj::object{{"role", "tool"}, {"tool_call_id", m.CallID}, {"content", joinTexts(m.Content)}});
      for (const Part& p : m.Content)
        if (p.Type == "image") images.push_back(&p);
    } else if (m.Role == "user") {
      put(bj::object{{"role", "user"}, {"content", chatContent(m.Content)}});
    } else if (m.Role == "assistant") {
      bj::object a{{"role", "assistant"}};
      // A reply without text, such as one with only tool calls, gets null as its content.
      a["content"] = m.Text.empty() ? bj::value(nullptr) : bj::value(m.Text);
      if (!m.ToolCalls.empty()) {
        bj::array calls;
        for (const ToolCall& c : m.ToolCalls)
          calls.push_back(
              bj::object{{"id", c.ID},
                         {"type", "function"},
                         {"function", bj::object{{"name", c.Name}, {"arguments", validJSON(c.Args) ? c.Args : "{}"}}}});
        a["tool_calls"] = std::move(calls);
      }
      // In this mode the member is present on each assistant message, even when empty. Only
      // reasoning that came from this API is put in it.
      if (deepseek) {
        std::string r;
        if (m.API == "chat")
          for (const Thought& t : m.Reasoning) r += t.Text;
        a["reasoning_content"] = r;
      }
      put(std::move(a));
    }
    if (memo) {
      // A head ends here unless images wait for the next message.
      memo->keys.push_back(keys[i]);
      // npos marks a point where the text cannot be cut: pending images will be written before the
      // next non-tool message, and not if another tool message follows first.
      memo->ends.push_back(images.empty() ? out.size() - std::min(out.size(), headAt) : std::string::npos);
    }
  }
  if (memo)
    for (size_t i = memo->ends.size(); i-- > from;)
      if (memo->ends[i] != std::string::npos) {
        // Only the bytes past the reused head are copied. The search runs backwards to the last
        // usable end, and this happens before the final flush, so an image message that closes the
        // list is left out of the memo; a further tool message may still come before it.
        memo->text.append(out, headAt + memo->text.size(), memo->ends[i] - memo->text.size());
        break;
      }
  flush();
}

// The tools' list, appended to out; the memo keeps its text for the next
// call that offers the same tools.
void chatTools(const Request& req, std::string& out) {
  auto write = [&req] {
    bj::array tools;
    for (const Tool& t : req.Tools)
      tools.push_back(bj::object{{"type", "function"},
                                 {"function", bj::object{{"name", t.Name},
                                                         {"description", t.Description},
                                                         {"parameters", parseOrEmptyObject(t.Parameters)}}}});
    return mustJSON(tools);
  };
  BodyMemo* memo = req.Memo.get();
  if (!memo) {
    out += write();
    return;
  }
  // The key mixes the content and length of each name, description and schema, in order, and then
  // the number of tools, so a reordered list normally gets a new key. std::hash values are only
  // good within one process, as is the memo's key.
  uint64_t key = 0xcbf29ce484222325ull;
  for (const Tool& t : req.Tools)
    for (std::string_view part :
         {std::string_view(t.Name), std::string_view(t.Description), std::string_view(t.Parameters)}) {
      key = (key ^ std::hash<std::string_view>{}(part)) * 0x100000001b3ull;
      key = (key ^ part.size()) * 0x9e3779b97f4a7c15ull;
    }
  key = (key ^ req.Tools.size()) * 0x9e3779b97f4a7c15ull;
  std::lock_guard<std::mutex> lock(memo->mu);
  // An empty text means nothing has been stored yet; a written list has at least its brackets.
  if (memo->toolsText.empty() || memo->toolsKey != key) {
    memo->toolsText = write();
    memo->toolsKey = key;
  }
  out += memo->toolsText;
}

}  // namespace

// Writes the body in three steps: the small members as JSON with an empty message list, then the
// messages inside that list's brackets, then the tools at the end. The two long parts can thus be
// copied as text from the memo without being parsed or built again.
std::string chatBody(const Request& req) {
  const bool deepseek = req.Thinking == "deepseek";
  const bool off = req.Effort == "off";
  bj::object body;
  body["model"] = req.Model;
  body["stream"] = true;
  body["stream_options"] = bj::object{{"include_usage", true}};
  body["messages"] = bj::array();  // its elements go in once the rest is written
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  if (!req.CacheKey.empty() && !deepseek) body["prompt_cache_key"] = req.CacheKey;
  // "off" goes out as an effort value in plain mode; in deepseek mode it is left out and becomes
  // thinking type "disabled" instead.
  if (!req.Effort.empty() && (!deepseek || !off)) body["reasoning_effort"] = req.Effort;
  if (deepseek) body["thinking"] = bj::object{{"type", off ? "disabled" : "enabled"}};
  const std::string text = mustJSON(body);
  // The keys are sorted and only max_tokens (a number) comes before the
  // messages: the first empty list under that key is theirs. The messages
  // are written in place between its brackets.
  constexpr std::string_view kEmpty = "\"messages\":[]";
  // Index of the closing bracket: the pattern has 13 characters, so this is its start plus 12.
  // Quotes inside string values are escaped, so a model name cannot produce the pattern.
  const size_t at = text.find(kEmpty) + kEmpty.size() - 1;
  std::string out;
  out.append(text, 0, at);
  chatMessages(req, out);
  out.append(text, at, std::string::npos);
  if (!req.Tools.empty()) {
    // "tools" sorts after every other key: its member ends the object.
    out.pop_back();
    out += ",\"tools\":";
    chatTools(req, out);
    out += '}';
  }
  return out;
}

namespace {

// Call positions beyond this are ignored rather than stored.
constexpr int64_t kMaxCalls = 1 << 16;

// Collects one streamed reply. Handle appends the pieces of each chunk to the text, the reasoning
// and the tool calls and reports them through emit; Finish moves them into the message, so it is
// meant to be called once, at the end.
class ChatDecoder : public Decoder {
 public:
  explicit ChatDecoder(const EventFn& onEvent) : Decoder(onEvent) {}

  base::Status Handle(const bj::value& ch, std::string_view) override {
    if (const bj::value* e = member(ch, "error"); e && e->is_object()) return APIError{textAt(*e, "message")}.ToError();
    if (const bj::value* u = member(ch, "usage"); u && u->is_object()) {
      raw_.add(*u);
      Usage n;
      n.Input = intAt(*u, "prompt_tokens");
      n.Output = intAt(*u, "completion_tokens");
      n.CacheRead = intAt(*u, "prompt_cache_hit_tokens");
      // Two fields can report cached tokens; a positive cached_tokens takes precedence over
      // prompt_cache_hit_tokens.
      if (const bj::value* d = member(*u, "prompt_tokens_details"))
        if (int64_t c = intAt(*d, "cached_tokens"); c > 0) n.CacheRead = c;
      if (const bj::value* d = member(*u, "completion_tokens_details"); d && d->is_object())
        n.Reasoning = intAt(*d, "reasoning_tokens");
      // The latest report replaces the earlier one as a whole, unlike the field-by-field merge in
      // the Anthropic decoder.
      usage_ = n;
    }
    if (const bj::array* choices = arrayAt(ch, "choices"))
      for (const bj::value& c : *choices) choice(c);
    return {};
  }

  StreamReply Finish(const std::optional<base::Error>& streamError) override {
    Result r;
    Message& m = r.Message;
    m.Role = "assistant";
    m.API = "chat";
    m.Text = std::move(text_);
    if (!reasoning_.empty()) m.Reasoning.push_back(Thought{std::move(reasoning_), "", ""});
    for (size_t i = 0; i < calls_.size(); ++i) {
      // Slots without a name come from skipped indexes or calls whose name never arrived. A
      // made-up id uses the slot's position, so a nameless slot 0 followed by a call without an id
      // gives "call_1".
      if (calls_[i].Name.empty()) continue;
      ToolCall c = calls_[i];
      if (c.ID.empty()) c.ID = "call_" + itoa(static_cast<int64_t>(i));
      m.ToolCalls.push_back(std::move(c));
    }
    r.Usage = usage_;
    r.Usage.Raw = raw_.json();
    if (streamError) {
      r.Stop = "cancelled";
      m.ToolCalls.clear();
      return {std::move(r), streamError};
    }
    // Tool calls are looked at first, so a missing finish_reason counts as a lost connection only
    // when there are none.
    if (!m.ToolCalls.empty())
      r.Stop = "tool_use";
    else if (finish_ == "length")
      r.Stop = "length";
    else if (finish_.empty())
      return {std::move(r), disconnected("no finish_reason")};
    else
      r.Stop = "end";
    return {std::move(r), std::nullopt};
  }

 private:
  void choice(const bj::value& c) {
    if (const bj::value* d = member(c, "delta"); d && d->is_object()) {
      // The reasoning text may come under any of these keys. Only the first one with text is used,
      // so a delta that repeats it under two keys is not counted twice.
      for (const char* key : {"reasoning_content", "reasoning", "reasoning_text"}) {
        std::string piece = textAt(*d, key);
        if (piece.empty()) continue;
        reasoning_ += piece;
        emit("thought", std::move(piece));
        break;
      }
      std::string content = textAt(*d, "content");
      if (!content.empty()) {
        text_ += content;
        emit("text", std::move(content));
      }
      if (const bj::array* calls = arrayAt(*d, "tool_calls"))
        for (const bj::value& tc : *calls) toolCall(tc);
    }
    std::string finish = textAt(c, "finish_reason");
    // Chunks without a reason must not erase one that was already given.
    if (!finish.empty()) finish_ = finish;
  }

  // A call arrives in pieces that share an index. The first non-empty id and name are kept and
  // later ones ignored, so "tool" is reported once per call, while the argument pieces are joined:
  // "{\"a\"" and ":1}" become "{\"a\":1}".
  void toolCall(const bj::value& tc) {
    int64_t index = intAt(tc, "index");
    if (index < 0 || index >= kMaxCalls) return;
    if (static_cast<size_t>(index) >= calls_.size()) calls_.resize(static_cast<size_t>(index) + 1);
    ToolCall& call = calls_[static_cast<size_t>(index)];
    std::string id = textAt(tc, "id");
    if (!id.empty() && call.ID.empty()) call.ID = id;
    const bj::value* fn = member(tc, "function");
    if (!fn) return;
    std::string name = textAt(*fn, "name");
    if (!name.empty() && call.Name.empty()) {
      call.Name = name;
      emit("tool", "", static_cast<int>(index), name);
    }
    std::string args = textAt(*fn, "arguments");
    if (!args.empty()) {
      call.Args += args;
      emit("tool_args", std::move(args), static_cast<int>(index));
    }
  }

  std::string text_, reasoning_, finish_;
  std::vector<ToolCall> calls_;
  Usage usage_;
  rawUsage raw_;
};

}  // namespace

std::unique_ptr<Decoder> newChatDecoder(const EventFn& onEvent) { return std::make_unique<ChatDecoder>(onEvent); }

}  // namespace hoxel::llm
