// Scene format (JSON object; every member optional):
//   "name":            a label, recorded with the requests it answered
//   "status":          the answer's status (200); other statuses answer with
//   "body":            this body (a text, or any JSON value written as JSON),
//                      and so does a 200 that has one, instead of the stream
//   "headers":         {"Retry-After": "30", ...} added to the answer (a
//                      "Content-Type" among them replaces application/json)
//   "steps":           the script, in order, each one of
//        {"text": "Hel"}                          a piece of the answer
//        {"thought": "...", "signature": "..."}   a piece of reasoning; the
//                                                 signature (Anthropic) or encrypted
//                                                 content (Responses) of its item;
//                                                 "signature_fill": N makes one of N bytes
//        {"redacted": "data"}                     Anthropic redacted thinking
//        {"tool": {"id", "name", "args": ["{\"a\"", ":1}"]}}  a tool call, arguments in pieces
//        {"usage": {...}}                         the provider's usage object
//        {"error": {"type", "message"}}           an error event mid-stream
//        {"failed": "message"}                    Responses "response.failed"
//        {"raw": "data: ...\n\n"}                 literal bytes
//        {"close": true}                          close the connection here
//        {"stall": true}                          send nothing more from here, keeping
//                                                 the connection open
//        {"gate": true}                           hold the rest of the answer until a
//                                                 release (POST /_fake/release) lets
//                                                 one gate pass
//   "stop":            "end", "tool_use", "length" or "refusal" (default: tool_use
//                      when the script has a tool call, else end)
//   "omit_stop":       leave out the stop marker (stop_reason, finish_reason,
//                      response.completed)
//   "omit_done":       Chat Completions: leave out "data: [DONE]"
//   "usage_start":     Anthropic: the usage object of "message_start"
//   "delay_headers_ms", "delay_events_ms": waits before the headers / between events
//   "split":           byte offsets at which the body is cut into writes
//   "chunk":           or: write the body in pieces of this many bytes
//   "bulk":            or: write the body in blocks of 64 KiB
//   "close_after":     close the connection after this many body bytes
//   "stall_after":     send nothing more after this many body bytes, keeping the
//                      connection open
// By default each event is written on its own.
#include "hoxel/fakellm/scene.h"

#include "base/json.h"

namespace hoxel::fakellm {

namespace {

// A missing member and one of another type both read as empty, so parseScene asks contains() where
// presence itself matters.
std::string str(const bj::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// A quoted "200" or a true is not a number and yields dflt, just as a missing member does.
int64_t num(const bj::object& o, const char* key, int64_t dflt) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return dflt;
  return it->value().to_number<int64_t>();
}

// Only a literal true counts; 1 or "true" reads as false.
bool flag(const bj::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

std::string json(const bj::value& v) { return pelmar::base::json::Write(v, {.escape_html = false}); }

base::Error bad(const std::string& what) { return base::Invalid("scene: " + what); }

}  // namespace

// Lenient about options and strict about steps: an option of the wrong type falls back to its
// default, while a "steps" that is no list, or a step that is no object or has no known key, fails
// the whole scene. Unknown members beside "steps" are ignored.
base::Result<Scene> parseScene(const bj::value& v) {
  if (!v.is_object()) return bad("want an object");
  const bj::object& o = v.get_object();
  Scene s;
  s.name = str(o, "name");
  s.status = static_cast<int>(num(o, "status", 200));
  // A string is stored without its quotes and anything else as JSON text, so "oops" becomes oops
  // and {"a": 1} stays an object in text form.
  if (auto it = o.find("body"); it != o.end())
    s.body = it->value().is_string() ? std::string(it->value().get_string()) : json(it->value());
  if (auto it = o.find("headers"); it != o.end() && it->value().is_object())
    for (const auto& kv : it->value().get_object())
      s.headers.emplace_back(kv.key(),
                             kv.value().is_string() ? std::string(kv.value().get_string()) : json(kv.value()));
  s.stop = str(o, "stop");
  s.omitStop = flag(o, "omit_stop");
  s.omitDone = flag(o, "omit_done");
  s.bulk = flag(o, "bulk");
  s.delayHeadersMs = num(o, "delay_headers_ms", 0);
  s.delayEventsMs = num(o, "delay_events_ms", 0);
  s.chunk = static_cast<size_t>(num(o, "chunk", 0));
  // The default is -1 and not 0, so that an explicit 0, which means before the first body byte,
  // stays distinct from an absent member.
  s.closeAfter = num(o, "close_after", -1);
  s.stallAfter = num(o, "stall_after", -1);
  // Stored whatever its type; renderAnthropic uses it only when it is an object.
  if (auto it = o.find("usage_start"); it != o.end()) s.usageStart = it->value();
  if (auto it = o.find("split"); it != o.end() && it->value().is_array())
    for (const auto& x : it->value().get_array())
      if (x.is_number()) s.split.push_back(static_cast<size_t>(x.to_number<int64_t>()));
  if (auto it = o.find("steps"); it != o.end()) {
    if (!it->value().is_array()) return bad("\"steps\" must be a list");
    for (const auto& x : it->value().get_array()) {
      if (!x.is_object()) return bad("a step must be an object");
      const bj::object& so = x.get_object();
      Step st;
      // The keys are tested in this order and the first hit decides the kind, so a step holding
      // both "text" and "tool" becomes a text step and its tool is dropped.
      if (so.contains("text")) {
        st.kind = Step::Kind::kText;
        st.text = str(so, "text");
      } else if (so.contains("thought")) {
        st.kind = Step::Kind::kThought;
        st.text = str(so, "thought");
        st.signature = str(so, "signature");
        // A positive fill replaces a signature given beside it: 4 makes "EEEE". Zero or less
        // leaves the signature alone.
        if (int64_t n = num(so, "signature_fill", 0); n > 0) st.signature.assign(static_cast<size_t>(n), 'E');
      } else if (so.contains("redacted")) {
        st.kind = Step::Kind::kRedacted;
        st.text = str(so, "redacted");
      } else if (auto t = so.find("tool"); t != so.end() && t->value().is_object()) {
        // A "tool" whose value is not an object does not get here; it falls through to the later
        // keys and, if none of them applies, to the unknown step error. "error" works the same
        // way.
        const bj::object& to = t->value().get_object();
        st.kind = Step::Kind::kTool;
        st.id = str(to, "id");
        st.name = str(to, "name");
        // A plain string is a single piece. In a list each string is a piece of its own and other
        // entries are skipped. Without "args" the call is rendered with no argument pieces.
        if (auto a = to.find("args"); a != to.end()) {
          if (a->value().is_string())
            st.args.emplace_back(a->value().get_string());
          else if (a->value().is_array())
            for (const auto& p : a->value().get_array())
              if (p.is_string()) st.args.emplace_back(p.get_string());
        }
      } else if (auto u = so.find("usage"); u != so.end()) {
        st.kind = Step::Kind::kUsage;
        st.usage = u->value();
      } else if (auto e = so.find("error"); e != so.end() && e->value().is_object()) {
        st.kind = Step::Kind::kError;
        st.errType = str(e->value().get_object(), "type");
        st.text = str(e->value().get_object(), "message");
      } else if (so.contains("failed")) {
        st.kind = Step::Kind::kFailed;
        st.text = str(so, "failed");
      } else if (so.contains("close")) {
        // close, stall and gate are recognized by their key alone; the value is not looked at.
        st.kind = Step::Kind::kClose;
      } else if (so.contains("stall")) {
        st.kind = Step::Kind::kStall;
      } else if (so.contains("gate")) {
        st.kind = Step::Kind::kGate;
      } else if (so.contains("raw")) {
        st.kind = Step::Kind::kRaw;
        st.text = str(so, "raw");
      } else {
        return bad("unknown step " + json(x));
      }
      s.steps.push_back(std::move(st));
    }
  }
  return s;
}

namespace {

// An explicit stop wins and is not checked against the known names. Otherwise one tool step
// anywhere in the script gives "tool_use", even when text follows it. The result is in neutral
// terms, and each renderer translates it.
std::string stopOf(const Scene& s) {
  if (!s.stop.empty()) return s.stop;
  for (const Step& st : s.steps)
    if (st.kind == Step::Kind::kTool) return "tool_use";
  return "end";
}

// Builds one complete event. The blank line at the end is what makes a client dispatch it. An
// empty event name leaves out the event line, which is the form renderChat uses.
std::string sse(const std::string& event, const bj::value& data) {
  std::string s;
  if (!event.empty()) s += "event: " + event + "\n";
  s += "data: " + json(data) + "\n\n";
  return s;
}

// --- Anthropic Messages ---------------------------------------------------------

std::vector<std::string> renderAnthropic(const Scene& s, const std::string& model) {
  // Keeps at most one content block open: begin closes the previous block and takes the next
  // index, and delta writes to the current one. Two text steps in a row share block 0, whereas
  // text, thought, text give blocks 0, 1 and 2.
  std::vector<std::string> out;
  bj::value startUsage =
      s.usageStart.is_object() ? s.usageStart : bj::value(bj::object{{"input_tokens", 12}, {"output_tokens", 1}});
  out.push_back(sse("message_start", bj::object{{"type", "message_start"},
                                                {"message", bj::object{{"id", "msg_fake"},
                                                                       {"type", "message"},
                                                                       {"role", "assistant"},
                                                                       {"model", model},
                                                                       {"content", bj::array()},
                                                                       {"stop_reason", nullptr},
                                                                       {"usage", startUsage}}}}));
  out.push_back(sse("ping", bj::object{{"type", "ping"}}));
  int index = -1;
  std::string open;  // type of the open block
  std::string openSig;
  // Does nothing when no block is open, so it can be called before each start and again at the
  // end. The signature covers the whole thinking block, so it is held back until here and sent as
  // the last delta before the stop event.
  auto close = [&] {
    if (open.empty()) return;
    if (open == "thinking" && !openSig.empty())
      out.push_back(sse("content_block_delta",
                        bj::object{{"type", "content_block_delta"},
                                   {"index", index},
                                   {"delta", bj::object{{"type", "signature_delta"}, {"signature", openSig}}}}));
    out.push_back(sse("content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index}}));
    open.clear();
    openSig.clear();
  };
  // The previous block is closed before index moves on, because its stop event has to carry the
  // old index.
  auto begin = [&](const std::string& type, bj::object block) {
    close();
    ++index;
    open = type;
    out.push_back(
        sse("content_block_start",
            bj::object{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}}));
  };
  auto delta = [&](bj::object d) {
    out.push_back(sse("content_block_delta",
                      bj::object{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
  };
  // A usage step replaces this, the last one winning. It is sent inside message_delta only, so
  // omit_stop leaves it out too.
  bj::value endUsage = bj::object{{"output_tokens", 7}};
  for (const Step& st : s.steps) {
    switch (st.kind) {
      case Step::Kind::kText:
        if (open != "text") begin("text", bj::object{{"type", "text"}, {"text", ""}});
        delta(bj::object{{"type", "text_delta"}, {"text", st.text}});
        break;
      case Step::Kind::kThought:
        if (open != "thinking")
          begin("thinking", bj::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
        delta(bj::object{{"type", "thinking_delta"}, {"thinking", st.text}});
        // Only remembered here; when several pieces of one block bring a signature, close sends
        // the last.
        if (!st.signature.empty()) openSig = st.signature;
        break;
      case Step::Kind::kRedacted:
        // The start event already holds all the data and there are no deltas, so the block is
        // closed at once and neighbouring redacted steps stay separate blocks.
        begin("redacted_thinking", bj::object{{"type", "redacted_thinking"}, {"data", st.text}});
        close();
        break;
      case Step::Kind::kTool:
        // The input starts as an empty object and the arguments follow as partial_json pieces,
        // which a client joins before parsing, so a single piece need not be valid JSON. Closing
        // at once gives each call a block of its own.
        begin("tool_use", bj::object{{"type", "tool_use"}, {"id", st.id}, {"name", st.name}, {"input", bj::object()}});
        for (const std::string& a : st.args) delta(bj::object{{"type", "input_json_delta"}, {"partial_json", a}});
        close();
        break;
      case Step::Kind::kUsage:
        endUsage = st.usage;
        break;
      case Step::Kind::kError:
      case Step::Kind::kFailed:
        // Ends the open block so that the error does not fall inside it. Rendering goes on
        // afterwards: later steps and the closing events are still added. A "failed" step has no
        // type of its own and is sent as api_error.
        close();
        out.push_back(
            sse("error", bj::object{{"type", "error"},
                                    {"error", bj::object{{"type", st.errType.empty() ? "api_error" : st.errType},
                                                         {"message", st.text}}}}));
        break;
      case Step::Kind::kRaw:
        // Passed on byte for byte and not tracked: a block started in raw text does not change
        // open or index.
        out.push_back(st.text);
        break;
      case Step::Kind::kClose:
        // A mark is an entry of its own in the list, which keeps its place among the events before
        // and after it.
        out.push_back(kCloseMark);
        break;
      case Step::Kind::kStall:
        out.push_back(kStallMark);
        break;
      case Step::Kind::kGate:
        out.push_back(kGateMark);
        break;
    }
  }
  close();
  if (!s.omitStop) {
    std::string stop = stopOf(s);
    // "end" becomes end_turn and "length" becomes max_tokens; "tool_use" and "refusal" are already
    // this API's names and pass through.
    std::string reason = stop == "end" ? "end_turn" : stop == "length" ? "max_tokens" : stop;
    out.push_back(
        sse("message_delta", bj::object{{"type", "message_delta"},
                                        {"delta", bj::object{{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                                        {"usage", endUsage}}));
  }
  // Sent even with omit_stop, which withholds only the message_delta above with its stop reason
  // and usage.
  out.push_back(sse("message_stop", bj::object{{"type", "message_stop"}}));
  return out;
}

// --- Chat Completions -------------------------------------------------------------

std::vector<std::string> renderChat(const Scene& s, const std::string& model) {
  // Needs no open and close state, unlike the other two renderers: a step turns into chunks that
  // stand alone, and only tool calls carry a running number.
  std::vector<std::string> out;
  // A finish of nullptr is written as JSON null, meaning that the choice is still going on; only
  // the closing chunk passes a reason.
  auto chunk = [&](bj::value delta, bj::value finish) {
    out.push_back(sse("", bj::object{{"id", "chatcmpl-fake"},
                                     {"object", "chat.completion.chunk"},
                                     {"created", 0},
                                     {"model", model},
                                     {"choices", bj::array{bj::object{{"index", 0},
                                                                      {"delta", std::move(delta)},
                                                                      {"finish_reason", std::move(finish)}}}}}));
  };
  // The role is announced once with empty content; the deltas after it leave the role out.
  chunk(bj::object{{"role", "assistant"}, {"content", ""}}, nullptr);
  int call = 0;
  bool usage = false;
  for (const Step& st : s.steps) {
    switch (st.kind) {
      case Step::Kind::kText:
        chunk(bj::object{{"content", st.text}}, nullptr);
        break;
      case Step::Kind::kThought:
        // Only the text of a thought is sent here; its signature is not used in this dialect.
        chunk(bj::object{{"reasoning_content", st.text}}, nullptr);
        break;
      case Step::Kind::kRedacted:
        // Redacted thinking has no form in this dialect, so the step adds nothing.
        break;
      case Step::Kind::kTool: {
        // The first chunk of a call brings its id and name, the following ones only the index and
        // a piece of the arguments, which the client joins by index. The pieces {"a" and :1} make
        // three chunks in all and join to {"a":1}.
        chunk(bj::object{{"tool_calls",
                          bj::array{bj::object{{"index", call},
                                               {"id", st.id},
                                               {"type", "function"},
                                               {"function", bj::object{{"name", st.name}, {"arguments", ""}}}}}}},
              nullptr);
        for (const std::string& a : st.args)
          chunk(bj::object{{"tool_calls",
                            bj::array{bj::object{{"index", call}, {"function", bj::object{{"arguments", a}}}}}}},
                nullptr);
        // Moves on once per call and not per piece, so parallel calls keep their pieces apart.
        ++call;
        break;
      }
      case Step::Kind::kUsage:
        // Written where the step stands in the script, which may be before the finish chunk. The
        // flag keeps the default usage from being added as well.
        usage = true;
        out.push_back(sse("", bj::object{{"id", "chatcmpl-fake"},
                                         {"object", "chat.completion.chunk"},
                                         {"model", model},
                                         {"choices", bj::array()},
                                         {"usage", st.usage}}));
        break;
      case Step::Kind::kError:
      case Step::Kind::kFailed:
        out.push_back(sse("", bj::object{{"error", bj::object{{"message", st.text}, {"type", st.errType}}}}));
        break;
      case Step::Kind::kRaw:
        out.push_back(st.text);
        break;
      case Step::Kind::kClose:
        out.push_back(kCloseMark);
        break;
      case Step::Kind::kStall:
        out.push_back(kStallMark);
        break;
      case Step::Kind::kGate:
        out.push_back(kGateMark);
        break;
    }
  }
  if (!s.omitStop) {
    std::string stop = stopOf(s);
    // "end" becomes stop and "tool_use" becomes tool_calls; "length" has the same name here, and
    // other values pass unchanged.
    std::string reason = stop == "end" ? "stop" : stop == "tool_use" ? "tool_calls" : stop;
    chunk(bj::object(), bj::value(reason));
  }
  // Does not depend on omit_stop, so a scene without a finish reason still reports usage. The
  // total is the sum of the other two, 12 + 7 = 19.
  if (!usage)
    out.push_back(sse(
        "", bj::object{{"id", "chatcmpl-fake"},
                       {"object", "chat.completion.chunk"},
                       {"model", model},
                       {"choices", bj::array()},
                       {"usage", bj::object{{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}}));
  // Controlled by omit_done alone, so a scene can drop the finish reason and keep the end marker,
  // or the reverse.
  if (!s.omitDone) out.push_back("data: [DONE]\n\n");
  return out;
}

// --- Responses ------------------------------------------------------------------------

std::vector<std::string> renderResponses(const Scene& s, const std::string& model) {
  // Keeps one output item open at a time, and the event that ends an item repeats its whole
  // content, so the pieces are collected on the way. Text steps "Hel" and "lo" give two deltas and
  // then one done item with "Hello".
  std::vector<std::string> out;
  // Writes the type into both the event line and the data, so the two cannot disagree.
  auto ev = [&](const std::string& type, bj::object o) {
    o["type"] = type;
    out.push_back(sse(type, o));
  };
  ev("response.created",
     bj::object{{"response", bj::object{{"id", "resp_fake"}, {"model", model}, {"status", "in_progress"}}}});
  int outputIndex = -1, items = 0;
  std::string open, openID, openText, openSig;
  // Handles messages and reasoning only. A tool call writes its own done event and clears open
  // itself, so it is no longer open when this runs.
  auto close = [&] {
    if (open.empty()) return;
    if (open == "message") {
      ev("response.output_item.done",
         bj::object{
             {"output_index", outputIndex},
             {"item", bj::object{{"type", "message"},
                                 {"id", openID},
                                 {"role", "assistant"},
                                 {"content", bj::array{bj::object{{"type", "output_text"}, {"text", openText}}}}}}});
    } else if (open == "reasoning") {
      bj::object item{{"type", "reasoning"},
                      {"id", openID},
                      {"summary", bj::array{bj::object{{"type", "summary_text"}, {"text", openText}}}}};
      // Left out altogether when no thought of the item had a signature.
      if (!openSig.empty()) item["encrypted_content"] = openSig;
      ev("response.output_item.done", bj::object{{"output_index", outputIndex}, {"item", std::move(item)}});
    }
    open.clear();
    openText.clear();
    openSig.clear();
  };
  // outputIndex counts from 0, while the number in the id counts from 1 across all prefixes: a
  // reasoning item followed by a message gives rs_1 at index 0 and msg_2 at index 1.
  auto begin = [&](const std::string& type, const std::string& prefix, bj::object item) {
    close();
    ++outputIndex;
    open = type;
    openID = prefix + std::to_string(++items);
    item["id"] = openID;
    ev("response.output_item.added", bj::object{{"output_index", outputIndex}, {"item", std::move(item)}});
  };
  // Stands until a usage step replaces it as a whole. It is reported only in the closing response
  // event, so omit_stop leaves it out.
  bj::value usage = bj::object{{"input_tokens", 12},
                               {"input_tokens_details", bj::object{{"cached_tokens", 0}}},
                               {"output_tokens", 7},
                               {"output_tokens_details", bj::object{{"reasoning_tokens", 0}}},
                               {"total_tokens", 19}};
  for (const Step& st : s.steps) {
    switch (st.kind) {
      case Step::Kind::kText:
        if (open != "message")
          begin("message", "msg_", bj::object{{"type", "message"}, {"role", "assistant"}, {"content", bj::array()}});
        // Message and reasoning share openText; this works because only one item is open at a time
        // and close empties it.
        openText += st.text;
        ev("response.output_text.delta",
           bj::object{{"item_id", openID}, {"output_index", outputIndex}, {"content_index", 0}, {"delta", st.text}});
        break;
      case Step::Kind::kThought:
        if (open != "reasoning") {
          // The summary part is announced once per item, ahead of its first delta, so a run of
          // thoughts adds to the same part 0.
          begin("reasoning", "rs_", bj::object{{"type", "reasoning"}, {"summary", bj::array()}});
          ev("response.reasoning_summary_part.added",
             bj::object{{"item_id", openID}, {"output_index", outputIndex}, {"summary_index", 0}});
        }
        openText += st.text;
        if (!st.signature.empty()) openSig = st.signature;
        ev("response.reasoning_summary_text.delta",
           bj::object{{"item_id", openID}, {"output_index", outputIndex}, {"summary_index", 0}, {"delta", st.text}});
        break;
      case Step::Kind::kRedacted:
        break;
      case Step::Kind::kTool: {
        begin("function_call", "fc_",
              bj::object{{"type", "function_call"}, {"call_id", st.id}, {"name", st.name}, {"arguments", ""}});
        // The pieces go out as deltas and are also joined here, because the done item has to carry
        // the complete arguments.
        std::string args;
        for (const std::string& a : st.args) {
          args += a;
          ev("response.function_call_arguments.delta",
             bj::object{{"item_id", openID}, {"output_index", outputIndex}, {"delta", a}});
        }
        ev("response.output_item.done", bj::object{{"output_index", outputIndex},
                                                   {"item", bj::object{{"type", "function_call"},
                                                                       {"id", openID},
                                                                       {"call_id", st.id},
                                                                       {"name", st.name},
                                                                       {"arguments", args}}}});
        // The done event has just been written, so the item is marked as finished and the next
        // step starts a new one.
        open.clear();
        break;
      }
      case Step::Kind::kUsage:
        usage = st.usage;
        break;
      case Step::Kind::kError:
        close();
        ev("error", bj::object{{"code", st.errType}, {"message", st.text}});
        break;
      case Step::Kind::kFailed:
        close();
        // Does not end the script: unless the scene sets omit_stop, a response.completed or
        // response.incomplete still follows this event.
        ev("response.failed",
           bj::object{{"response", bj::object{{"id", "resp_fake"},
                                              {"status", "failed"},
                                              {"error", bj::object{{"code", "server_error"}, {"message", st.text}}}}}});
        break;
      case Step::Kind::kRaw:
        out.push_back(st.text);
        break;
      case Step::Kind::kClose:
        out.push_back(kCloseMark);
        break;
      case Step::Kind::kStall:
        out.push_back(kStallMark);
        break;
      case Step::Kind::kGate:
        out.push_back(kGateMark);
        break;
    }
  }
  close();
  if (!s.omitStop) {
    std::string stop = stopOf(s);
    bj::object resp{{"id", "resp_fake"}, {"model", model}, {"usage", usage}};
    // Only "length" changes the outcome. The other stop values all end as completed, and a tool
    // call shows in the output items instead.
    if (stop == "length") {
      resp["status"] = "incomplete";
      resp["incomplete_details"] = bj::object{{"reason", "max_output_tokens"}};
      ev("response.incomplete", bj::object{{"response", std::move(resp)}});
    } else {
      resp["status"] = "completed";
      ev("response.completed", bj::object{{"response", std::move(resp)}});
    }
  }
  return out;
}

}  // namespace

// Returns the answer in sending order, where an entry is one event, one raw text or one mark.
// Keeping the entries apart lets a caller pause or cut between them.
std::vector<std::string> render(Dialect d, const Scene& s, const std::string& model) {
  switch (d) {
    case Dialect::kAnthropic:
      return renderAnthropic(s, model);
    case Dialect::kChat:
      return renderChat(s, model);
    case Dialect::kResponses:
      return renderResponses(s, model);
  }
  return {};
}

namespace {
// The first half of text, cut where a character begins, so that neither
// half carries a broken UTF-8 sequence.
size_t middle(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves back until it no longer
  // points at one. The three bytes C3 A9 61 ("éa") start at 3 / 2 = 1, which is A9, so the cut
  // moves to 0 and the first half is empty. Empty text gives 0 without reading a byte.
  size_t at = text.size() / 2;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}
}  // namespace

// The first tool marker in the text turns the whole answer into that one call, and the words
// around it are dropped. Without a marker the text is echoed.
Scene defaultScene(const std::string& text) {
  Scene s;
  const std::string open = "[[tool:";
  if (size_t at = text.find(open); at != std::string::npos) {
    // The marker ends at the first "]]" after it; if there is none, the rest of the text is taken
    // as its content.
    size_t end = text.find("]]", at);
    std::string spec =
        text.substr(at + open.size(), end == std::string::npos ? std::string::npos : end - at - open.size());
    size_t sp = spec.find(' ');
    Step st;
    st.kind = Step::Kind::kTool;
    st.id = "call_fake_1";
    // Without a space sp is npos, so the whole content is the name and the arguments become an
    // empty object.
    st.name = spec.substr(0, sp);
    std::string args = sp == std::string::npos ? "{}" : spec.substr(sp + 1);
    // Cut in two so that a client has to join the pieces: {"a":1} has 7 bytes, the cut is at 3,
    // and the pieces are {"a and ":1}.
    size_t half = middle(args);
    st.args = {args.substr(0, half), args.substr(half)};
    s.name = "tool";
    s.steps.push_back(std::move(st));
    return s;
  }
  s.name = "echo";
  std::string answer = "echo: " + text;
  size_t half = middle(answer);
  // The echo also goes out in two pieces: for "hi" the answer "echo: hi" has 8 bytes and is cut at
  // 4 into "echo" and ": hi".
  for (std::string piece : {answer.substr(0, half), answer.substr(half)}) {
    Step st;
    // The kind is not set here, unlike in the tool branch, so this relies on the default kind of
    // Step.
    st.text = std::move(piece);
    s.steps.push_back(std::move(st));
  }
  return s;
}

}  // namespace hoxel::fakellm
