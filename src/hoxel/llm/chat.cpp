// The Chat Completions client, the default dialect, with the "deepseek"
// thinking mode.
#include "hoxel/llm/internal.h"

namespace hoxel::llm {

namespace {

const char kToolImagesText[] = "(Images returned by the tool calls above.)";

bj::value chatContent(const std::vector<Part>& parts) {
  if (parts.size() == 1 && parts[0].Type == "text") return bj::value(parts[0].Text);
  bj::array out;
  for (const Part& p : parts) {
    if (p.Type == "text") out.push_back(bj::object{{"type", "text"}, {"text", p.Text}});
    else if (p.Type == "image")
      out.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", dataURL(p.MIME, p.Data)}}}});
  }
  if (out.empty()) return bj::value("");
  return out;
}

std::string joinTexts(const std::vector<Part>& parts) {
  std::string s;
  bool first = true;
  for (const Part& p : parts) {
    if (p.Type != "text") continue;
    if (!first) s += "\n";
    s += p.Text;
    first = false;
  }
  return s;
}

bj::array chatMessages(const Request& req) {
  const bool deepseek = req.Thinking == "deepseek";
  bj::array out;
  if (!req.System.empty()) out.push_back(bj::object{{"role", "system"}, {"content", req.System}});
  std::vector<const Part*> images;
  auto flush = [&] {
    if (images.empty()) return;
    bj::array content{bj::object{{"type", "text"}, {"text", kToolImagesText}}};
    for (const Part* p : images)
      content.push_back(
          bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", dataURL(p->MIME, p->Data)}}}});
    out.push_back(bj::object{{"role", "user"}, {"content", std::move(content)}});
    images.clear();
  };
  for (const Message& m : req.Messages) {
    if (m.Role != "tool") flush();
    if (m.Role == "tool") {
      out.push_back(bj::object{{"role", "tool"}, {"tool_call_id", m.CallID}, {"content", joinTexts(m.Content)}});
      for (const Part& p : m.Content)
        if (p.Type == "image") images.push_back(&p);
    } else if (m.Role == "user") {
      out.push_back(bj::object{{"role", "user"}, {"content", chatContent(m.Content)}});
    } else if (m.Role == "assistant") {
      bj::object a{{"role", "assistant"}};
      a["content"] = m.Text.empty() ? bj::value(nullptr) : bj::value(m.Text);
      if (!m.ToolCalls.empty()) {
        bj::array calls;
        for (const ToolCall& c : m.ToolCalls)
          calls.push_back(bj::object{
              {"id", c.ID},
              {"type", "function"},
              {"function", bj::object{{"name", c.Name}, {"arguments", validJSON(c.Args) ? c.Args : "{}"}}}});
        a["tool_calls"] = std::move(calls);
      }
      if (deepseek) {
        std::string r;
        if (m.API == "chat")
          for (const Thought& t : m.Reasoning) r += t.Text;
        a["reasoning_content"] = r;
      }
      out.push_back(std::move(a));
    }
  }
  flush();
  return out;
}

}  // namespace

std::string chatBody(const Request& req) {
  const bool deepseek = req.Thinking == "deepseek";
  const bool off = req.Effort == "off";
  bj::object body;
  body["model"] = req.Model;
  body["stream"] = true;
  body["stream_options"] = bj::object{{"include_usage", true}};
  body["messages"] = chatMessages(req);
  if (!req.Tools.empty()) {
    bj::array tools;
    for (const Tool& t : req.Tools)
      tools.push_back(bj::object{{"type", "function"},
                                 {"function", bj::object{{"name", t.Name},
                                                         {"description", t.Description},
                                                         {"parameters", parseOrEmptyObject(t.Parameters)}}}});
    body["tools"] = std::move(tools);
  }
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  if (!req.CacheKey.empty() && !deepseek) body["prompt_cache_key"] = req.CacheKey;
  if (!req.Effort.empty() && (!deepseek || !off)) body["reasoning_effort"] = req.Effort;
  if (deepseek) body["thinking"] = bj::object{{"type", off ? "disabled" : "enabled"}};
  return mustJSON(body);
}

namespace {

// Call positions beyond this are ignored rather than stored.
constexpr int64_t kMaxCalls = 1 << 16;

class ChatDecoder : public Decoder {
 public:
  explicit ChatDecoder(const EventFn& onEvent) : Decoder(onEvent) {}

  base::Status Handle(const bj::value& ch, std::string_view) override {
    if (const bj::value* e = member(ch, "error"); e && e->is_object())
      return APIError{textAt(*e, "message")}.ToError();
    if (const bj::value* u = member(ch, "usage"); u && u->is_object()) {
      raw_.add(*u);
      Usage n;
      n.Input = intAt(*u, "prompt_tokens");
      n.Output = intAt(*u, "completion_tokens");
      n.CacheRead = intAt(*u, "prompt_cache_hit_tokens");
      if (const bj::value* d = member(*u, "prompt_tokens_details"))
        if (int64_t c = intAt(*d, "cached_tokens"); c > 0) n.CacheRead = c;
      if (const bj::value* d = member(*u, "completion_tokens_details"); d && d->is_object())
        n.Reasoning = intAt(*d, "reasoning_tokens");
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
    if (!m.ToolCalls.empty()) r.Stop = "tool_use";
    else if (finish_ == "length") r.Stop = "length";
    else if (finish_.empty()) return {std::move(r), disconnected("no finish_reason")};
    else r.Stop = "end";
    return {std::move(r), std::nullopt};
  }

 private:
  void choice(const bj::value& c) {
    if (const bj::value* d = member(c, "delta"); d && d->is_object()) {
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
    if (!finish.empty()) finish_ = finish;
  }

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
