// The translation of a child's stream-json output into ACP session updates.
//
// Runs on the child's reader task, one message at a time, in stream order.
// Every step takes the session lock only to read or change the record and
// sends its updates after releasing it.
#include <boost/json.hpp>
#include <cstdio>

#include "base/json_write.h"
#include "base/uuid.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/tools.h"
#include "hoxel/i18n/i18n.h"

namespace hoxel::claude {

namespace {

// The two limits act differently: text beyond kResultCut bytes is cut and the rest still shown,
// while a raw result of kRawOutputMax bytes or more is left out whole.
constexpr size_t kResultCut = 65536;
constexpr size_t kRawOutputMax = 262144;

// A missing member, a null pointer and a value of another kind all give null, so lookups can be
// chained. The result points into the caller's value and lives no longer than it.
const bj::object* objOf(const bj::value* v) { return v && v->is_object() ? &v->as_object() : nullptr; }
const bj::object* objOf(const bj::object& o, std::string_view key) { return objOf(o.if_contains(key)); }

// A missing member and one that is not a string both read as "", so callers can't tell them from
// an empty string.
std::string str(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Accepts a null object, so the result of objOf can be passed straight in. Doubles lose their
// fraction (2.9 gives 2), and anything that is not a number gives 0, which callers treat as "not
// known".
int64_t num(const bj::object* o, std::string_view key) {
  if (!o) return 0;
  auto* v = o->if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return 0;
}

bool flag(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

bj::object textBlock(const std::string& text) { return bj::object{{"type", "text"}, {"text", text}}; }

bj::object hoxelMeta(bj::object members) { return bj::object{{"hoxel", std::move(members)}}; }

// An empty messageID or subagent leaves its member out of the update instead of sending an empty
// string.
bj::object chunk(std::string_view kind, const std::string& text, const std::string& messageID,
                 const std::string& subagent) {
  bj::object u{{"sessionUpdate", kind}, {"content", textBlock(text)}};
  if (!messageID.empty()) u["messageId"] = messageID;
  if (!subagent.empty()) u["_meta"] = hoxelMeta(bj::object{{"subagent", subagent}});
  return u;
}

// Tools whose calls make no card: they reach the user as a plan, a question
// or a permission request, or belong to the sub-agent machinery.
bool noCard(std::string_view name) {
  return name == "ExitPlanMode" || name == "EnterPlanMode" || name == "AskUserQuestion" || name == "SubagentHandback" ||
         name == "TodoWrite";
}

// A successful result of these tools adds no text to its card in onToolResult; a failed one still
// shows its message.
bool editTool(std::string_view name) {
  return name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit";
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The first n bytes, never splitting a UTF-8 character.
std::string_view headBytes(std::string_view s, size_t n) {
  // This return also makes the loop's read of s[n] valid, since n is below the size from here on.
  // The loop steps back while s[n] is a continuation byte: cutting "é" (two bytes) at 1 gives an
  // empty view, not half a character.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The bytes of a string written as compact JSON: quotes, and the escapes a
// JSON writer must use (a line feed or a tab takes two bytes, other control
// characters six).
size_t quotedSize(std::string_view s) {
  // Starts at 2 for the surrounding quotes. Bytes of 0x80 and above count as one each, since UTF-8
  // text is written unescaped.
  size_t n = 2;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

// Whether v written as compact JSON (as the child wrote it) takes fewer than
// limit bytes; stops counting early.
bool smallerThan(const bj::value& v, size_t limit) {
  // The walk adds up sizes without building the text. A string of 262,141 plain letters makes
  // 262,143 bytes and passes a limit of 262,144; one letter more reaches the limit and fails.
  size_t n = 0;
  std::function<void(const bj::value&)> add = [&](const bj::value& x) {
    if (n >= limit) return;
    switch (x.kind()) {
      case bj::kind::string:
        n += quotedSize(x.as_string());
        break;
      case bj::kind::array: {
        const auto& a = x.as_array();
        // An array [1,2] counts 2 brackets, 1 comma and 2 digits, 5 bytes in all. The empty case
        // is split off because size() - 1 would wrap around for an unsigned zero.
        n += 2 + (a.empty() ? 0 : a.size() - 1);  // brackets and commas
        for (const auto& e : a) {
          add(e);
          if (n >= limit) return;
        }
        break;
      }
      case bj::kind::object: {
        const auto& o = x.as_object();
        n += 2 + (o.empty() ? 0 : o.size() - 1);
        for (const auto& [k, e] : o) {
          n += quotedSize(k) + 1;  // the key and its colon
          add(e);
          if (n >= limit) return;
        }
        break;
      }
      case bj::kind::null:
        n += 4;
        break;
      case bj::kind::bool_:
        n += x.as_bool() ? 4 : 5;
        break;
      default:
        // Numbers are measured by writing them, since their length depends on the writer's format;
        // 1.5 must count as three bytes.
        n += pelmar::base::json::Write(x).size();  // a number, as JavaScript writes it
    }
  };
  add(v);
  return n < limit;
}

// A compaction is not a tool call and brings no call id, so its card gets one made here.
std::string newCompactID() { return "compact-" + pelmar::base::NewUUID(); }

}  // namespace

// The members travel under _meta.hoxel of a session_info_update, the envelope used here for
// notices, progress, cost and steering.
bj::object infoUpdate(bj::object hoxel) {
  return bj::object{{"sessionUpdate", "session_info_update"}, {"_meta", hoxelMeta(std::move(hoxel))}};
}

// A card that is completed from the start, for a compaction whose beginning was not shown. A null
// meta leaves _meta out.
bj::object compactedCard(const std::string& id, const bj::value& meta) {
  bj::object u{{"sessionUpdate", "tool_call"},
               {"toolCallId", id},
               {"title", "Compacting context"},
               {"kind", "think"},
               {"status", "completed"}};
  if (!meta.is_null()) u["_meta"] = meta;
  return u;
}

// Takes the sub-agent's report out of the text wrapped around it: what follows the marker, up to
// the "agentId: " line or, when there is none, the "<usage>" line. Text without the marker comes
// back unchanged and untrimmed.
std::string subReport(const std::string& text) {
  static constexpr std::string_view kMarker = "The report follows:\n";
  size_t at = text.find(kMarker);
  if (at == std::string::npos) return text;
  std::string_view rest = std::string_view(text).substr(at + kMarker.size());
  size_t end = rest.find("\nagentId: ");
  if (end == std::string_view::npos) end = rest.find("\n<usage>");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string out;
  // Removes one level of two-space indentation from each line and keeps deeper indentation: "  a",
  // "   b", " c" become "a", " b", " c". The loop ends after the piece that has no line feed
  // behind it, so the last line is handled too.
  for (bool first = true;; first = false) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.rfind("  ", 0) == 0) line.remove_prefix(2);
    if (!first) out += '\n';
    out.append(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return trim(out);
}

// Content is either a plain string or an array of blocks. Text blocks are joined with nothing
// between them, other blocks such as images are skipped, and any other kind of value gives "".
std::string resultText(const bj::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  if (content.is_array())
    for (const auto& b : content.as_array())
      if (auto* o = objOf(&b); o && str(*o, "type") == "text") out += str(*o, "text");
  return out;
}

// Sorts one message by its "type" and passes it on; unknown types are ignored. msg is the parsed
// form of line, and line itself is needed only for task events. The order of messages matters:
// stream events mark what has been shown before the whole message arrives, and tool calls must be
// recorded before their results.
void Agent::session::onLine(const std::shared_ptr<proc>& child, const bj::object& msg, const std::string& line) {
  std::string type = str(msg, "type");
  if (type == "user") {
    auto* m = objOf(msg, "message");
    auto* content = m ? m->if_contains("content") : nullptr;
    if (!content || !content->is_array()) return;
    std::string parent = str(msg, "parent_tool_use_id");
    // tool_use_result belongs to the message, not to a block, so each tool result in the message
    // is given the same one.
    const bj::value* tur = msg.if_contains("tool_use_result");
    for (const auto& block : content->as_array()) {
      auto* b = objOf(&block);
      // Text in a sub-agent's user message is shown under its parent call. Text in the main
      // conversation's user messages goes on to onToolResult, which drops it as not being a tool
      // result.
      if (!parent.empty() && b && str(*b, "type") == "text" && !str(*b, "text").empty()) {
        update(chunk("user_message_chunk", str(*b, "text"), "", parent));
        continue;
      }
      onToolResult(block, tur);
    }
  } else if (type == "assistant") {
    std::string parent = str(msg, "parent_tool_use_id");
    // Only an error of the main conversation during an open turn is held back. With no turn there
    // is no turn result to carry it, so its text is shown like any other message.
    if (!str(msg, "error").empty() && parent.empty()) {
      std::lock_guard lock(mu);
      if (turn) return;  // the error reaches the user through the turn's result
    }
    auto* m = objOf(msg, "message");
    auto* content = m ? m->if_contains("content") : nullptr;
    if (!content || !content->is_array()) return;
    // This id must equal the api_message_id of the stream events, because onAssistantBlock uses it
    // to recognise text already sent in pieces.
    std::string mid = str(*m, "id");
    for (const auto& block : content->as_array()) onAssistantBlock(mid, parent, block);
  } else if (type == "stream_event") {
    if (!str(msg, "parent_tool_use_id").empty()) return;  // sub-agents are not streamed
    if (auto* ev = msg.if_contains("event")) onStreamEvent(*ev, str(msg, "api_message_id"));
  } else if (type == "result") {
    // Context window.
    if (auto* usage = objOf(msg, "modelUsage")) {
      // The first model with a positive window is used and the rest are not looked at.
      for (const auto& [model, u] : *usage) {
        int64_t w = num(objOf(&u), "contextWindow");
        if (w <= 0) continue;
        int64_t tokens;
        {
          std::lock_guard lock(mu);
          ctxWindow = w;
          tokens = ctxTokens;
        }
        // The window is stored in any case, but reported only once a token count is known to go
        // with it.
        if (tokens >= 1)
          update(infoUpdate(bj::object{{"progress", bj::object{{"contextTokens", tokens}, {"contextWindow", w}}}}));
        break;
      }
    }
    // Cost.
    if (auto* total = msg.if_contains("total_cost_usd"); total && total->is_number()) {
      // The message carries a total, while the update carries only the amount costDelta gives for
      // it; zero or less sends nothing.
      double d = proc::costDelta(child.get(), total->to_number<double>());
      if (d > 0) update(infoUpdate(bj::object{{"cost", bj::object{{"usd", d}}}}));
    }
    // The turn's stop reason and error.
    std::string sub = str(msg, "subtype"), stopReason = str(msg, "stop_reason");
    // The subtype is tested first, so running out of turns wins over whatever stop_reason says.
    // Everything not listed counts as a normal end.
    std::string stop = sub == "error_max_turns"     ? "max_turn_requests"
                       : stopReason == "max_tokens" ? "max_tokens"
                       : stopReason == "refusal"    ? "refusal"
                                                    : "end_turn";
    bool finish;
    {
      std::lock_guard lock(mu);
      // The ids are needed only until the whole messages have arrived. Clearing them here keeps
      // the set from growing over the life of the session.
      msgDelta.clear();
      if (turn) {
        turn->stop = stop;
        // A cancelled turn is not reported as an error even when the child flags one, since
        // stopping it was asked for.
        if (!flag(msg, "is_error") || turn->cancelled) {
          turn->errText.clear();
          turn->login.clear();
        } else {
          // The error text is the first of these that is not empty: "result", the strings of
          // "errors" joined by line feeds (["a","b"] gives "a" and "b" on two lines), then the
          // subtype.
          std::string text = str(msg, "result");
          if (text.empty())
            if (auto* errs = msg.if_contains("errors"); errs && errs->is_array())
              for (const auto& e : errs->as_array())
                if (e.is_string()) text += (text.empty() ? "" : "\n") + std::string(e.as_string());
          if (text.empty()) text = sub;
          turn->login.clear();
          // A failed login replaces the text and adds the login command. login is cleared just
          // before, so a command from an earlier result can't stay with an unrelated error.
          if (authFailed(text)) {
            text = loginError(text);
            turn->login = a->loginCommand();
          }
          turn->errText = text;
        }
      }
      // Without session states the result ends the turn.
      finish = turn && !sawState;
    }
    if (finish) finishTurn(stop);
  } else if (type == "system") {
    onSystem(msg, line);
  } else if (type == "control_request") {
    // The task may run after this message is gone, so it holds copies of the id and request, and
    // shared pointers that keep the session and the child alive.
    auto self = shared_from_this();
    std::string rid = str(msg, "request_id");
    bj::value req = msg.contains("request") ? msg.at("request") : bj::value();
    // Once Close has begun the child is being stopped: its request asks no one.
    (void)a->runTask([self, child, rid, req] { self->onControlRequest(child, rid, req); });
  } else if (type == "control_cancel_request") {
    cancelControl(str(msg, "request_id"));
  } else if (type == "command_lifecycle") {
    std::string uuid = str(msg, "command_uuid"), state = str(msg, "state");
    {
      std::lock_guard lock(mu);
      // A turn without an id accepts any command, one with an id only its own. sawRunning is what
      // later allows an idle state to end the turn.
      if (state == "started" && turn && (turn->id.empty() || turn->id == uuid)) turn->sawRunning = true;
    }
    if (!uuid.empty() && !state.empty())
      update(infoUpdate(bj::object{{"steer", bj::object{{"id", uuid}, {"state", state}}}}));
  }
}

void Agent::session::onSystem(const bj::object& msg, const std::string& line) {
  std::string sub = str(msg, "subtype");
  // Compares and stores the mode under one lock and sends an update only on a change, so the init
  // and status messages can repeat the mode freely.
  auto modeStep = [&] {
    std::string pm = str(msg, "permissionMode");
    if (pm.empty()) return;
    {
      std::lock_guard lock(mu);
      if (pm == mode) return;
      mode = pm;
    }
    update(bj::object{{"sessionUpdate", "current_mode_update"}, {"currentModeId", pm}});
  };
  if (sub == "init") {
    if (auto* sk = msg.if_contains("skills"); sk && sk->is_array()) learnSkills(sk->as_array());
    if (std::string sid = str(msg, "session_id"); !sid.empty()) adoptID(sid);
    noteWorkdir(str(msg, "cwd"));
    modeStep();
  } else if (sub == "status") {
    if (auto* st = msg.if_contains("status"); st && st->is_string())
      compactStatus(st->as_string() == "compacting", str(msg, "compact_result"));
    modeStep();
  } else if (sub == "api_retry") {
    {
      std::lock_guard lock(mu);
      // Remembered so that the next message_start, the sign that the API answers again, can take
      // the notice away.
      retrying = true;
    }
    std::string reason;
    auto* status = msg.if_contains("error_status");
    char buf[256];
    if (status && status->is_number()) {
      std::snprintf(buf, sizeof buf, std::string(i18n::T("API 返回 %lld", "API returned %lld")).c_str(),
                    static_cast<long long>(num(&msg, "error_status")));
      // Copied out because buf is reused below with reason as an argument, and snprintf must not
      // read from the buffer it writes to.
      reason = buf;
    } else {
      reason = i18n::T("连不上 API", "Can't reach the API");
    }
    // Milliseconds are shown as whole seconds: a delay of 4200 on attempt 2 of 10 reads "retrying
    // in 4s (attempt 2/10)". The exact value goes along in noticeDelayMs unless it is zero.
    int64_t delay = num(&msg, "retry_delay_ms");
    std::snprintf(
        buf, sizeof buf,
        std::string(i18n::T("%s，%.0f 秒后自动重试（第 %lld/%lld 次）", "%s, retrying in %.0fs (attempt %lld/%lld)"))
            .c_str(),
        reason.c_str(), static_cast<double>(delay) / 1000, static_cast<long long>(num(&msg, "attempt")),
        static_cast<long long>(num(&msg, "max_retries")));
    bj::object h{{"notice", buf}, {"noticeLevel", "retry"}};
    if (delay != 0) h["noticeDelayMs"] = delay;
    update(infoUpdate(std::move(h)));
  } else if (sub == "compact_boundary") {
    auto* md = objOf(msg, "compact_metadata");
    // md may be null; num then gives 0 for both counts, which compactBoundary takes as unknown.
    compactBoundary(num(md, "pre_tokens"), num(md, "post_tokens"));
  } else if (sub == "session_state_changed") {
    // Follows the child's running and idle states. The changes are decided under the lock and
    // noted in started, ended and finish, and acted on after it is released.
    std::string state = str(msg, "state");
    bool started = false, ended = false, finish = false;
    std::string stop;
    {
      std::lock_guard lock(mu);
      // From the first such message on, a result no longer ends the turn; the idle state does.
      sawState = true;
      if (turn && state == "running") turn->sawRunning = true;
      if (turn) stop = turn->stop;
      // Running with no prompt turn open means the child has started working by itself, which is
      // tracked as an automatic turn until idle or until a prompt turn takes over.
      if (!turn && state == "running" && !autoTurn) {
        autoTurn = true;
        lastUsed = a->now();
        started = true;
      } else if (autoTurn && state == "idle") {
        autoTurn = false;
        lastUsed = a->now();
        ended = true;
      }
      if (turn) autoTurn = false;
      // An idle seen before the turn was running belongs to what came before it, so it must not
      // end the new turn.
      finish = state == "idle" && turn && turn->sawRunning;
    }
    if (started) {
      tok.Reset();
      autoStart();
    }
    if (ended) update(infoUpdate(bj::object{{"autoTurn", false}}));
    // stop is filled in by the result message. If idle comes without one, the turn counts as ended
    // normally.
    if (finish) finishTurn(stop.empty() ? "end_turn" : stop);
  } else if (sub == "session_title_changed") {
    if (std::string title = str(msg, "title"); !title.empty())
      update(bj::object{{"sessionUpdate", "session_info_update"},
                        {"title", title},
                        {"_meta", hoxelMeta(bj::object{{"renamed", true}})}});
  } else if (sub == "task_started" || sub == "task_updated" || sub == "task_progress" || sub == "task_notification" ||
             sub == "background_tasks_changed") {
    taskEvent(sub, line);
  }
}

// Handles the pieces of a main-conversation message as they are generated: context size at its
// start, text and thinking as they grow, early cards for tool calls, and the output token count.
void Agent::session::onStreamEvent(const bj::value& event, const std::string& messageID) {
  auto* ev = objOf(&event);
  if (!ev) return;
  std::string type = str(*ev, "type");
  if (type == "message_start") {
    bool wasRetrying;
    {
      std::lock_guard lock(mu);
      wasRetrying = retrying;
      retrying = false;
    }
    // An empty notice of the same level clears the retry notice, and is sent only if one was
    // shown.
    if (wasRetrying) update(infoUpdate(bj::object{{"notice", ""}, {"noticeLevel", "retry"}}));
    auto* m = objOf(*ev, "message");
    auto* usage = m ? objOf(*m, "usage") : nullptr;
    // Cached tokens fill the context too, so all three are added: 10 new, 2000 read from cache and
    // 500 written to it make 2510.
    int64_t n =
        num(usage, "input_tokens") + num(usage, "cache_read_input_tokens") + num(usage, "cache_creation_input_tokens");
    if (n > 0) {
      int64_t w;
      {
        std::lock_guard lock(mu);
        ctxTokens = n;
        w = ctxWindow;
      }
      bj::object pr{{"contextTokens", n}};
      // The window is first learned from a result message, so early progress updates may go
      // without it.
      if (w > 0) pr["contextWindow"] = w;
      update(infoUpdate(bj::object{{"progress", std::move(pr)}}));
    }
  } else if (type == "message_delta") {
    // The child's own count is passed on at once, without waiting for Due(), as it is more exact
    // than the count kept from the pieces.
    int64_t out = num(objOf(*ev, "usage"), "output_tokens");
    if (out > 0) {
      tok.Exact(messageID, out);
      pushTokens(true);
    }
  } else if (type == "content_block_delta") {
    auto* d = objOf(*ev, "delta");
    std::string text = d ? str(*d, "text") : "", thinking = d ? str(*d, "thinking") : "";
    // Counts bytes, not characters, and includes thinking and the arguments of tool calls, so
    // progress also moves while no visible text is produced.
    tok.Chars(messageID,
              static_cast<int64_t>(text.size() + thinking.size() + (d ? str(*d, "partial_json").size() : 0)));
    pushTokens(false);
    std::string dt = d ? str(*d, "type") : "";
    // Only a piece that is really shown marks the message. If every piece is empty, the id stays
    // unmarked and the whole message is shown when it arrives.
    if (dt == "text_delta" && !text.empty()) {
      markDelta(messageID);
      update(chunk("agent_message_chunk", text, messageID, ""));
    } else if (dt == "thinking_delta" && !thinking.empty()) {
      markDelta(messageID);
      update(chunk("agent_thought_chunk", thinking, messageID, ""));
    }
  } else if (type == "content_block_start") {
    auto* cb = objOf(*ev, "content_block");
    if (!cb || str(*cb, "type") != "tool_use") return;
    std::string tid = str(*cb, "id"), name = str(*cb, "name"), dir;
    {
      std::lock_guard lock(mu);
      // The same call may have been recorded already; a second card for it must not appear.
      if (tools.count(tid)) return;
      // Recorded even for tools without a card, because onToolResult looks the name up here. The
      // input is still null and is filled in by onAssistantBlock.
      tools[tid] = toolState{name, "", nullptr};
      dir = cwd;
    }
    if (noCard(name)) return;
    // Without the input the title can rest only on the tool's name; the later tool_call_update
    // replaces it.
    toolDesc desc = describeTool(name, nullptr, dir);
    update(bj::object{{"sessionUpdate", "tool_call"},
                      {"toolCallId", tid},
                      {"title", desc.title},
                      {"kind", desc.kind},
                      {"status", "pending"}});
  }
}

// Unforced calls come with each piece of text and are sent only when tok.Due() allows it, which
// limits the number of updates.
void Agent::session::pushTokens(bool force) {
  if (!force && !tok.Due()) return;
  update(infoUpdate(bj::object{{"progress", bj::object{{"outputTokens", tok.Total()}}}}));
}

// Must run before the whole message reaches onAssistantBlock, or its text is shown twice.
void Agent::session::markDelta(const std::string& messageID) {
  std::lock_guard lock(mu);
  msgDelta.insert(messageID);
}

// Handles one block of a completed message: text not yet streamed is shown, and a tool call is
// recorded and given its full card.
void Agent::session::onAssistantBlock(const std::string& messageID, const std::string& parent, const bj::value& block) {
  auto* b = objOf(&block);
  if (!b) return;
  std::string type = str(*b, "type");
  if (type == "text" || type == "thinking") {
    // The text sits in a member named like the block's type, "text" or "thinking", so type serves
    // as the key.
    std::string text = str(*b, type);
    if (text.empty()) return;
    // Sub-agent messages are never streamed, so they are shown without this check.
    if (parent.empty()) {
      std::lock_guard lock(mu);
      if (msgDelta.count(messageID)) return;  // it came in pieces already
    }
    update(chunk(type == "text" ? "agent_message_chunk" : "agent_thought_chunk", text, messageID, parent));
    return;
  }
  if (type != "tool_use") return;
  std::string tid = str(*b, "id"), name = str(*b, "name"), dir;
  bj::value input = b->contains("input") ? b->at("input") : bj::value();
  bool existed;
  {
    std::lock_guard lock(mu);
    // Looked up before tools[tid], which would create the entry and make every call look known.
    // existed then decides between updating the early card and opening a new one.
    auto it = tools.find(tid);
    existed = it != tools.end();
    toolState& ts = tools[tid];
    if (!existed) ts.name = name;
    ts.input = input;
    ts.parent = parent;
    dir = cwd;
  }
  if (name == "TodoWrite") {
    if (auto entries = todoPlan(input)) update(bj::object{{"sessionUpdate", "plan"}, {"entries", std::move(*entries)}});
    return;
  }
  if (name == "SubagentHandback" && !parent.empty()) {
    // The report may be under any of these keys; the first in this order with more than white
    // space is shown, once, under the parent call.
    for (const char* key : {"report", "message", "text", "summary", "content", "result"}) {
      auto* in = objOf(&input);
      std::string v = in ? str(*in, key) : "";
      if (!isBlank(v)) {
        update(chunk("agent_message_chunk", v, "", parent));
        break;
      }
    }
  }
  if (noCard(name)) return;
  toolDesc desc = describeTool(name, input, dir);
  bj::object u{{"sessionUpdate", existed ? "tool_call_update" : "tool_call"},
               {"toolCallId", tid},
               {"title", desc.title},
               {"kind", desc.kind},
               {"status", "in_progress"},
               {"rawInput", input}};
  if (!desc.locations.empty()) u["locations"] = std::move(desc.locations);
  if (!desc.content.empty()) u["content"] = std::move(desc.content);
  // Links a sub-agent's call to the call that started the sub-agent, so that a client can nest the
  // cards.
  if (!parent.empty()) u["_meta"] = hoxelMeta(bj::object{{"parentToolCallId", parent}});
  update(u);
}

// Closes the card of a call recorded earlier. The name and input are copied out under the lock, so
// the rest, which may handle large texts, runs without it.
void Agent::session::onToolResult(const bj::value& block, const bj::value* toolUseResult) {
  auto* b = objOf(&block);
  if (!b || str(*b, "type") != "tool_result") return;
  std::string tid = str(*b, "tool_use_id");
  bool isErr = flag(*b, "is_error");
  std::string name;
  bj::value input;
  {
    std::lock_guard lock(mu);
    auto it = tools.find(tid);
    if (it == tools.end()) return;  // a call never seen shows nothing
    name = it->second.name;
    input = it->second.input;
  }
  // Comes before the noCard return, so a tool without a card can still change the working folder.
  // Failed calls are passed over.
  if (!isErr) workdirFromTool(name, toolUseResult);
  if (noCard(name)) return;
  static const bj::value kNull;
  // Both arms are lvalues, so the reference binds without copying the content; kNull is static so
  // that it outlives this statement.
  const bj::value& content = b->contains("content") ? b->at("content") : kNull;
  bool agentCall = name == "Agent" || name == "Task";
  // A plain string result is read in place: a tool can print a great deal.
  std::string text;
  // A view into either content or text. text must not be changed once full points at it.
  std::string_view full;
  if (content.is_string() && !agentCall) {
    full = content.as_string();
  } else {
    text = resultText(content);
    if (agentCall) {
      text = subReport(text);
      // This is the notice that a background agent has started, not its report, so nothing of it
      // is shown.
      if (text.rfind("Async agent launched", 0) == 0) text.clear();
    }
    full = text;
  }
  bj::object u{{"sessionUpdate", "tool_call_update"}, {"toolCallId", tid}, {"status", isErr ? "failed" : "completed"}};
  if (!full.empty() && !(editTool(name) && !isErr)) {
    // A text of exactly 65,536 bytes is shown whole; a longer one is cut at a character boundary
    // and ends with a line holding "…".
    std::string shown = full.size() > kResultCut ? std::string(headBytes(full, kResultCut)) + "\n…" : std::string(full);
    u["content"] = bj::array{bj::object{{"type", "content"}, {"content", textBlock(shown)}}};
  }
  if (toolUseResult && !toolUseResult->is_null() && smallerThan(*toolUseResult, kRawOutputMax))
    u["rawOutput"] = *toolUseResult;
  // The refusal is recognised by its wording in the result. The rules that would allow the call go
  // along in autoDenied, and are left out when there are none.
  if (isErr && full.find("denied by the Claude Code auto mode classifier") != std::string_view::npos) {
    auto rules = allowRules(name, input);
    if (!rules.empty()) u["_meta"] = hoxelMeta(bj::object{{"autoDenied", bj::array(rules.begin(), rules.end())}});
  }
  update(u);
  // The report of a sub-agent that ran in the foreground is also sent as its closing message,
  // after the card is completed. Here tid is the parent, since the call itself stands for the
  // sub-agent.
  if (agentCall && !isErr && !text.empty() && !backgroundTask(tid)) update(chunk("agent_message_chunk", text, "", tid));
}

// Turns repeated status messages into one card: only a change from closed to open or back sends an
// update.
void Agent::session::compactStatus(bool running, const std::string& result) {
  bool start = false, end = false, failed = false;
  std::string cid;
  {
    std::lock_guard lock(mu);
    start = running && !compactOpen;
    end = !running && compactOpen;
    if (start) compactID = newCompactID();
    compactOpen = running;
    // An empty result counts as success; only a result that says something else marks the card as
    // failed.
    failed = end && !result.empty() && result != "success";
    cid = compactID;
    // After success the id is kept, so that a boundary arriving later can add its numbers to the
    // same card. After a failure it is dropped, and the next boundary gets a card of its own. cid
    // was copied first because the update below still needs it.
    if (failed) compactID.clear();
  }
  if (start)
    update(bj::object{{"sessionUpdate", "tool_call"},
                      {"toolCallId", cid},
                      {"title", "Compacting context"},
                      {"kind", "think"},
                      {"status", "in_progress"}});
  else if (end)
    update(bj::object{
        {"sessionUpdate", "tool_call_update"}, {"toolCallId", cid}, {"status", failed ? "failed" : "completed"}});
}

// Records a finished compaction. It may arrive while the card is open, after it was completed, or
// with no card at all. Counts of zero or less mean unknown.
void Agent::session::compactBoundary(int64_t pre, int64_t post) {
  std::string cid;
  bool wasOpen;
  int64_t window;
  {
    std::lock_guard lock(mu);
    cid = std::move(compactID);
    // A moved-from string has no guaranteed content, so it is cleared explicitly; an empty id
    // means "no card".
    compactID.clear();
    wasOpen = compactOpen;
    compactOpen = false;
    // Must come before the next line overwrites ctxTokens. With pre 0, post 30000 and 150000
    // tokens known, the card reports 150000 before and 30000 after, and the session goes on with
    // 30000.
    if (pre <= 0) pre = ctxTokens;
    if (post > 0) ctxTokens = post;
    window = ctxWindow;
  }
  bj::value meta;
  if (pre > 0) {
    bj::object c{{"preTokens", pre}};
    if (post > 0) c["postTokens"] = post;
    if (window > 0) c["contextWindow"] = window;
    meta = hoxelMeta(bj::object{{"compact", std::move(c)}});
  }
  // With no card, a completed one is created. An existing card is completed if it was open, and
  // one already completed is touched again only when there are numbers to add.
  if (cid.empty()) {
    update(compactedCard(newCompactID(), meta));
  } else if (wasOpen || !meta.is_null()) {
    bj::object u{{"sessionUpdate", "tool_call_update"}, {"toolCallId", cid}, {"status", "completed"}};
    if (!meta.is_null()) u["_meta"] = meta;
    update(u);
  }
  // The context has shrunk, so the progress display is refreshed now instead of at the next
  // message_start.
  if (post > 0) {
    bj::object pr{{"contextTokens", post}};
    if (window > 0) pr["contextWindow"] = window;
    update(infoUpdate(bj::object{{"progress", std::move(pr)}}));
  }
}

}  // namespace hoxel::claude
