// The Responses client: the whole conversation as input items on every call,
// nothing stored by the provider, encrypted reasoning kept and sent back.
#include <unordered_map>

#include "hoxel/llm/internal.h"

namespace hoxel::llm {

namespace {

const char kToolImagesText[] = "(Images returned by the tool calls above.)";

// Turns the history into input items in order; a message with an unknown role adds none. The
// output of a tool call is sent as plain text, so images from tool messages are gathered and
// follow in one user message. Two tool messages with an image each, then an assistant message,
// give two outputs, one user message with both images, then the assistant's items.
bj::array responsesInput(const std::vector<Message>& msgs) {
  bj::array out;
  // Points into msgs, which stays unchanged until the function returns.
  std::vector<const Part*> images;
  auto flush = [&] {
    if (images.empty()) return;
    bj::array content{bj::object{{"type", "input_text"}, {"text", kToolImagesText}}};
    for (const Part* p : images)
      content.push_back(bj::object{{"type", "input_image"}, {"image_url", dataURL(p->MIME, p->Data)}});
    out.push_back(bj::object{{"role", "user"}, {"content", std::move(content)}});
    images.clear();
  };
  for (const Message& m : msgs) {
    // Waiting for the end of a run of tool messages keeps their outputs together, with no user
    // message between them.
    if (m.Role != "tool") flush();
    if (m.Role == "tool") {
      std::string text;
      bool first = true;
      for (const Part& p : m.Content) {
        if (p.Type == "image") images.push_back(&p);
        if (p.Type != "text") continue;
        // The flag, not an empty text, marks the first part, so an empty first part still counts:
        // "" and "a" give "\na".
        if (!first) text += "\n";
        text += p.Text;
        first = false;
      }
      // Written even when the text is empty, so that the call does not stay without an output.
      out.push_back(bj::object{{"type", "function_call_output"}, {"call_id", m.CallID}, {"output", text}});
    } else if (m.Role == "user") {
      bj::array content;
      for (const Part& p : m.Content) {
        if (p.Type == "text")
          content.push_back(bj::object{{"type", "input_text"}, {"text", p.Text}});
        else if (p.Type == "image")
          content.push_back(bj::object{{"type", "input_image"}, {"image_url", dataURL(p.MIME, p.Data)}});
      }
      // Keeps the content from being an empty array when the message has no text or image part.
      if (content.empty()) content.push_back(bj::object{{"type", "input_text"}, {"text", ""}});
      out.push_back(bj::object{{"role", "user"}, {"content", std::move(content)}});
    } else if (m.Role == "assistant") {
      if (m.API == "responses")
        for (const Thought& t : m.Reasoning) {
          // The provider stores nothing, so a reasoning item without its encrypted content could
          // not be restored there.
          if (t.Encrypted.empty()) continue;
          bj::array summary;
          if (!t.Text.empty()) summary.push_back(bj::object{{"type", "summary_text"}, {"text", t.Text}});
          bj::object item{{"type", "reasoning"}, {"encrypted_content", t.Encrypted}, {"summary", std::move(summary)}};
          if (!t.ID.empty()) item["id"] = t.ID;
          out.push_back(std::move(item));
        }
      // The items follow a fixed order of reasoning, text and calls, whatever order they had in
      // the stream.
      if (!m.Text.empty())
        out.push_back(bj::object{{"type", "message"},
                                 {"role", "assistant"},
                                 {"content", bj::array{bj::object{{"type", "output_text"}, {"text", m.Text}}}}});
      for (const ToolCall& c : m.ToolCalls)
        out.push_back(bj::object{{"type", "function_call"},
                                 {"call_id", c.ID},
                                 {"name", c.Name},
                                 {"arguments", validJSON(c.Args) ? c.Args : "{}"}});
    }
  }
  // Covers a history that ends with tool messages, the usual case when tool results are being sent
  // back.
  flush();
  return out;
}

}  // namespace

// Builds the body from the full history on each call; Memo, Keys and Thinking are not read here.
std::string responsesBody(const Request& req) {
  bj::object body;
  body["model"] = req.Model;
  body["stream"] = true;
  // This goes together with "include" below: with nothing stored, the reasoning has to come back
  // encrypted so that the next call can send it again.
  body["store"] = false;
  body["input"] = responsesInput(req.Messages);
  body["include"] = bj::array{"reasoning.encrypted_content"};
  if (!req.System.empty()) body["instructions"] = req.System;
  if (!req.Tools.empty()) {
    bj::array tools;
    for (const Tool& t : req.Tools)
      tools.push_back(bj::object{{"type", "function"},
                                 {"name", t.Name},
                                 {"description", t.Description},
                                 {"parameters", parseOrEmptyObject(t.Parameters)},
                                 {"strict", false}});
    body["tools"] = std::move(tools);
  }
  // The summary is requested on every call, since without it the provider sends no summary text to
  // show as thoughts. The effort label is passed on as given.
  bj::object reasoning{{"summary", "auto"}};
  if (!req.Effort.empty()) reasoning["effort"] = req.Effort;
  body["reasoning"] = std::move(reasoning);
  if (req.MaxTokens > 0) body["max_output_tokens"] = req.MaxTokens;
  if (!req.CacheKey.empty()) body["prompt_cache_key"] = req.CacheKey;
  return mustJSON(body);
}

namespace {

// Builds one message from the stream: Handle takes the events in order, then Finish gives the
// result. Finish moves the collected state out, so a decoder serves a single stream.
class ResponsesDecoder : public Decoder {
 public:
  explicit ResponsesDecoder(const EventFn& onEvent) : Decoder(onEvent) {}

  base::Status Handle(const bj::value& ev, std::string_view payload) override {
    std::string type = textAt(ev, "type");
    if (type == "response.output_text.delta") {
      std::string d = textAt(ev, "delta");
      text_ += d;
      emit("text", std::move(d));
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
      std::string d = textAt(ev, "delta");
      // Holds the streamed reasoning until the finished item arrives in itemDone, or until Finish
      // when it does not.
      pending_ += d;
      emit("thought", std::move(d));
    } else if (type == "response.reasoning_summary_part.added") {
      // Separates summary parts but puts nothing before the first: "A" and "B" become "A\n\nB",
      // the same join that itemDone makes.
      if (!pending_.empty()) {
        pending_ += "\n\n";
        emit("thought", "\n\n");
      }
    } else if (type == "response.output_item.added") {
      const bj::value* item = member(ev, "item");
      if (item && textAt(*item, "type") == "function_call") {
        // The position in calls_ is also the Index of the call's events. No entry is removed while
        // the stream runs, so it stays valid.
        size_t pos = calls_.size();
        // Argument events name the item's "id", while "call_id" is what a tool's output refers to;
        // hence the map from one to the position of the other.
        byID_[textAt(*item, "id")] = pos;
        std::string name = textAt(*item, "name");
        calls_.push_back(ToolCall{textAt(*item, "call_id"), name, ""});
        emit("tool", "", static_cast<int>(pos), std::move(name));
      }
    } else if (type == "response.function_call_arguments.delta") {
      auto it = byID_.find(textAt(ev, "item_id"));
      // Pieces for an unknown item are dropped; the finished item still brings the whole
      // arguments.
      if (it != byID_.end()) {
        std::string d = textAt(ev, "delta");
        calls_[it->second].Args += d;
        emit("tool_args", std::move(d), static_cast<int>(it->second));
      }
    } else if (type == "response.output_item.done") {
      if (const bj::value* item = member(ev, "item")) itemDone(*item);
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
      const bj::value* resp = member(ev, "response");
      if (resp && resp->is_object()) {
        status_ = textAt(*resp, "status");
        gotStatus_ = true;
        if (const bj::value* inc = member(*resp, "incomplete_details"); inc && inc->is_object())
          reason_ = textAt(*inc, "reason");
        if (const bj::value* u = member(*resp, "usage"); u && u->is_object()) {
          raw_.add(*u);
          Usage n;
          // The provider's input count already includes cached tokens, so nothing is added: 1000
          // input tokens with 800 cached give Input 1000 and CacheRead 800.
          n.Input = intAt(*u, "input_tokens");
          n.Output = intAt(*u, "output_tokens");
          if (const bj::value* d = member(*u, "input_tokens_details"); d && d->is_object())
            n.CacheRead = intAt(*d, "cached_tokens");
          if (const bj::value* d = member(*u, "output_tokens_details"); d && d->is_object())
            n.Reasoning = intAt(*d, "reasoning_tokens");
          usage_ = n;
        }
      }
      // Checked after status and usage are stored, so that Finish can still report the tokens of a
      // failed response.
      if (type == "response.failed") {
        std::string msg;
        if (resp)
          if (const bj::value* e = member(*resp, "error")) msg = textAt(*e, "message");
        return APIError{msg.empty() ? std::string("response failed") : msg}.ToError();
      }
    } else if (type == "error") {
      std::string msg = textAt(ev, "message");
      return APIError{msg.empty() ? std::string(payload) : msg}.ToError();
    }
    // Event types not named above are ignored without an error.
    return {};
  }

  StreamReply Finish(const std::optional<base::Error>& streamError) override {
    // Reasoning cut off before its item was finished is kept for display. It has no encrypted
    // content, so responsesInput does not send it back.
    if (!pending_.empty()) {
      thoughts_.push_back(Thought{pending_, "", ""});
      pending_.clear();
    }
    Result r;
    Message& m = r.Message;
    m.Role = "assistant";
    m.API = "responses";
    m.Text = std::move(text_);
    m.Reasoning = std::move(thoughts_);
    for (const ToolCall& c : calls_)
      if (!c.Name.empty()) m.ToolCalls.push_back(c);  // one without an id gets an id from the engine
    r.Usage = usage_;
    r.Usage.Raw = raw_.json();
    // Text, reasoning and usage survive a broken stream, but the tool calls are dropped because
    // their arguments may be incomplete.
    if (streamError) {
      r.Stop = "cancelled";
      m.ToolCalls.clear();
      return {std::move(r), streamError};
    }
    // A stream that ended without its final event is a failure even when text arrived; Stop stays
    // empty.
    if (!gotStatus_) return {std::move(r), disconnected("no response.completed")};
    // Tool calls come first: a response cut off at the output limit gives "tool_use" if it holds a
    // call and "length" if not. Other reasons for an incomplete response give "end".
    if (!m.ToolCalls.empty())
      r.Stop = "tool_use";
    else if (status_ == "incomplete" && reason_ == "max_output_tokens")
      r.Stop = "length";
    else
      r.Stop = "end";
    return {std::move(r), std::nullopt};
  }

 private:
  // Takes the finished form of a reasoning item or function call over the streamed pieces. Other
  // items are ignored; the visible answer comes from the text deltas alone.
  void itemDone(const bj::value& item) {
    std::string type = textAt(item, "type");
    if (type == "reasoning") {
      std::string text;
      if (const bj::array* summary = arrayAt(item, "summary")) {
        bool first = true;
        for (const bj::value& s : *summary) {
          std::string t = textAt(s, "text");
          if (!first) text += "\n\n";
          text += t;
          first = false;
        }
      }
      // With no summary in the item, the streamed text is used instead, as for raw reasoning
      // deltas.
      if (text.empty()) text = pending_;
      // Stored even without text, since the encrypted content is what the next call needs.
      // Clearing pending_ keeps Finish from adding the same reasoning twice.
      thoughts_.push_back(Thought{text, textAt(item, "id"), textAt(item, "encrypted_content")});
      pending_.clear();
    } else if (type == "function_call") {
      auto it = byID_.find(textAt(item, "id"));
      if (it != byID_.end()) {
        ToolCall& c = calls_[it->second];
        std::string args = textAt(item, "arguments"), callID = textAt(item, "call_id");
        // The finished arguments replace the streamed ones and are not appended; an empty value
        // leaves what was streamed.
        if (!args.empty()) c.Args = args;
        if (!callID.empty()) c.ID = callID;
      } else {
        // A call whose start was not seen is still added to the message, though no "tool" event is
        // sent for it.
        calls_.push_back(ToolCall{textAt(item, "call_id"), textAt(item, "name"), textAt(item, "arguments")});
      }
    }
  }

  std::string text_, pending_;
  std::vector<Thought> thoughts_;
  std::vector<ToolCall> calls_;
  std::unordered_map<std::string, size_t> byID_;
  std::string status_, reason_;
  bool gotStatus_ = false;
  Usage usage_;
  rawUsage raw_;
};

}  // namespace

std::unique_ptr<Decoder> newResponsesDecoder(const EventFn& onEvent) {
  return std::make_unique<ResponsesDecoder>(onEvent);
}

}  // namespace hoxel::llm
