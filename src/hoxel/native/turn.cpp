// The turn loop: steering messages in, the model call streamed out as
// session updates, tool calls announced, judged, run and answered, until the
// model answers without tool calls or the turn is cancelled.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "hoxel/childio/childio.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/complete.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "hoxel/native/tasks.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

namespace {

// Limits on one call's output: kModelText goes to headTail for the text the model reads, kCardText
// to tailStr for the text shown on the card. A tool marked pages skips the first limit, and a tool
// that supplies its own display skips the second.
constexpr size_t kModelText = 40000;
constexpr size_t kCardText = 65536;
// Read-only calls of one answer that run at once; the rest wait for a turn.
constexpr size_t kParallelCalls = 16;

bj::object textContent(const std::string& text) {
  return bj::object{{"type", "content"}, {"content", bj::object{{"type", "text"}, {"text", text}}}};
}

// One call's state from its card to its answer. t points into the run's tools vector, so that
// vector must not change while runTools works. A call whose done is still false at the end never
// ran and is answered as interrupted.
struct pending {
  llm::ToolCall tc;
  const tool* t = nullptr;
  bj::object args;
  toolResult res;
  toolUI ui;
  bool done = false;
};

}  // namespace

// std::thread reports a lack of system resources by throwing; the exception becomes an error value
// here so that runBounded can carry on with the threads it already has.
base::Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return base::Other(std::string("cannot start a thread: ") + e.what());
  }
}

std::optional<base::Error> runBounded(size_t n, size_t limit, const std::function<void(size_t)>& job,
                                      const startFn& start) {
  // The workers share this counter, and fetch_add hands each index to exactly one of them. With
  // n=20 and limit=16, sixteen threads start and the last four indexes go to whichever workers
  // finish first.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) job(i);
  };
  std::vector<std::thread> threads;
  std::optional<base::Error> failed;
  // A limit of 0 counts as 1, so jobs still run. With n=0 no thread starts and the result is
  // success.
  for (size_t k = 0; k < std::min(n, std::max<size_t>(limit, 1)); ++k) {
    auto t = start(worker);
    // A failed start only stops adding threads; those already running take the remaining indexes
    // as well.
    if (!t.ok()) {
      failed = t.error();
      break;
    }
    threads.push_back(std::move(*t));
  }
  // The worker refers to next, n and job on this stack frame, so all threads must be joined before
  // the function returns.
  for (auto& t : threads) t.join();
  // The error is reported only when no thread started, which means that no job ran at all.
  // runTools relies on this when it overwrites the results of the whole batch.
  if (threads.empty() && n > 0) return failed;
  return std::nullopt;
}

void run::out(const acp::SessionUpdate& u) {
  if (sub)
    sub->out(*this, u);
  else
    s->send(u);
}

// A sub-agent's messages stay in the run's own msgs, and the card data is dropped there; the
// session's run stores both in the session.
void run::keep(const llm::Message& m, std::optional<toolUI> ui) {
  if (sub)
    msgs.push_back(m);
  else
    s->addMsg("", std::move(ui), m);
}

// Returns those IDs of the new calls that the conversation already contains, so that loop can
// rename the clashing ones. A sub-agent's run searches its own msgs, since the session does not
// hold them.
std::set<std::string> run::takenCallIDs(const std::vector<llm::ToolCall>& calls) const {
  if (!sub) return s->takenCallIDs(calls);
  std::set<std::string> ids;
  for (const llm::Message& m : msgs)
    for (const llm::ToolCall& tc : m.ToolCalls)
      if (std::any_of(calls.begin(), calls.end(), [&](const llm::ToolCall& c) { return c.ID == tc.ID; }))
        ids.insert(tc.ID);
  return ids;
}

// A sub-agent's key has its tool call's ID appended, which keeps its requests apart from the main
// conversation and from other sub-agents of the same session.
std::string run::cacheKey() const { return sub ? s->currentID() + "/" + sub->toolCall : s->currentID(); }

std::string run::effortValue() const { return effortFor(model->Model, effort); }

void run::maybeNoteContext() {
  if (sub) return;  // a sub-agent's conversation is not the session's
  // The note goes out only while the last input lies in the range from N up to, but not including,
  // C. With N=150000 and C=180000, an input of 160000 gets it and one of 180000 does not. A last
  // input of 0 or an N of 0 or less turns it off.
  const int64_t C = model->compactAt(), N = model->contextNoteAt();
  int64_t last = 0;
  {
    std::lock_guard l(s->mu);
    last = s->lastInput;
    if (last == 0 || N <= 0 || last < N || last >= C) return;
  }
  // Without this check the note would be added again on every pass of the loop while usage stays
  // in the range.
  if (s->notedSinceCompact()) return;
  entry e;
  e.T = "msg";
  e.At = nowMillis();
  llm::Message m;
  m.Role = "user";
  m.Content.push_back(llm::TextPart(base::Format(
      "<system-reminder>Context usage: about %d of %d tokens. The conversation will be compacted automatically at "
      "about %d tokens: the earlier messages get replaced by a summary of them, and you continue from that summary. "
      "Before that happens, bring the todo list up to date and state briefly the details a summary would lose "
      "(exact error messages, findings not acted on yet, the plan for the next steps), then carry on with the task. "
      "Do not stop or cut the work short because of this: compaction lets you keep going.</system-reminder>",
      last, model->Model.Window, C)));
  e.Msg = std::move(m);
  e.ContextNote = true;
  s->addEntry(std::move(e));
}

// Each pass makes one model call. The loop goes on after tool calls, after an interrupted stream
// or when more messages are queued; it ends with a final answer, an error or a cancelled turn, the
// last of which gives ErrStopped.
base::Status run::loop(const base::Context& turn) {
  while (!turn.Done()) {
    // The steering queue, compaction and the context note are the session's
    // conversation: a sub-agent's run has its own.
    if (!sub) {
      s->drainQueue();
      if (base::Status st = maybeCompact(turn); !st.ok()) {
        // A failure that arrives with a cancelled turn counts as the cancellation and not as an
        // error of its own. The same test follows a failed model call below.
        if (turn.Done()) break;
        return st;
      }
    }
    maybeNoteContext();
    answer a = callModel(turn);
    if (a.err) {
      // The text the user has already seen streaming is kept before the error is looked at, so the
      // conversation matches the screen in either case.
      keepPartial(a.res.Message);
      if (turn.Done()) break;
      return *a.err;
    }
    // Only this stream was stopped, not the turn: the next pass drains the queue first, so the new
    // message reaches the model right after the partial answer.
    if (a.interrupted) {
      keepPartial(a.res.Message);
      continue;
    }
    // IDs must be unique before the message is kept, because the tool cards and the tool answers
    // refer to calls by these IDs.
    if (!a.res.Message.ToolCalls.empty())
      uniqueCallIDs(a.res.Message, takenCallIDs(a.res.Message.ToolCalls),
                    [] { return "call_" + pelmar::base::NewUUID(); });
    // The answer is kept before its tools run, so that their results follow it in the
    // conversation.
    keep(a.res.Message, std::nullopt);
    if (!a.res.Message.ToolCalls.empty()) {
      PELMAR_TRY(runTools(turn, a.res.Message.ToolCalls));
      continue;
    }
    if (sub) {
      // A sub-agent's final text is left in last, outside the returned status.
      last = a.res.Message.Text;
      return {};
    }
    // A message that was queued while the final answer streamed would otherwise wait for another
    // turn.
    if (s->hasQueued()) continue;
    // Running into the token limit is an error only when no visible text came out; an answer cut
    // short with some text ends the turn normally.
    if (a.res.Stop == "length" && base::TrimSpace(a.res.Message.Text).empty())
      return base::Other("the model hit its output token limit without answering");
    return {};
  }
  return ErrStopped();
}

// Runs one model request from start to finish: it lends the conversation to the request, streams
// events to the client, takes the conversation back and records usage. Failures come back in the
// answer together with whatever text had arrived.
run::answer run::callModel(const base::Context& turn) {
  answer out;
  // A child context: cancelling it ends just this call, while cancelling the turn ends both. The
  // session gets a handle to it so that a message sent mid-turn can cut the stream.
  base::Context stream = base::Context::WithCancel(turn);
  if (!sub) s->setStreamCancel(stream);
  // The retry callback holds the session weakly, so a waiting retry does not keep a closed session
  // alive.
  std::weak_ptr<session> ws = s;
  base::Context ctx =
      llm::WithRetryNotice(stream, [ws](const base::Error& err, int retry, std::chrono::milliseconds wait) {
        auto ss = ws.lock();
        if (!ss) return;
        // The text shows whole seconds, rounded down, while noticeDelayMs carries the exact wait:
        // 1500 ms reads as 1 second in the text.
        std::string text =
            base::Format(std::string(i18n::T("模型接口出错：%s（%d 秒后自动重试，第 %d 次）",
                                             "Model API error: %s (retrying in %ds, attempt %d)")),
                         base::OneLine(err.Message(), 160), static_cast<int64_t>(wait.count() / 1000), retry);
        ss->send(acp::SessionUpdate::Info("", bj::object{{"notice", text},
                                                         {"noticeLevel", "retry"},
                                                         {"noticeDelayMs", static_cast<int64_t>(wait.count())}}));
      });
  // All chunks of this call carry the same ID, text and thoughts alike, so they can be told apart
  // from those of the next call.
  const std::string messageId = pelmar::base::NewUUID();
  const std::string meterKey = std::to_string(reqN++);

  llm::Request req;
  req.Model = model->Model.ID;
  req.System = system;
  int64_t chars = static_cast<int64_t>(req.System.size());
  // The conversation goes into the request and comes back after the call,
  // without a copy; only its new messages are fingerprinted and measured.
  if (sub) {
    // msgKeys covers a prefix of msgs, so its size tells where the new messages begin: with 12
    // messages and 10 keys, only indexes 10 and 11 are handled. Changing or removing an earlier
    // message would leave its key and msgsChars stale.
    for (size_t i = msgKeys.size(); i < msgs.size(); ++i) {
      msgKeys.push_back(llm::MessageKey(msgs[i]));
      msgsChars += msgSize(msgs[i]);
    }
    chars += msgsChars;
    // From here until the call returns msgs and msgKeys are moved out, so the event callback must
    // not read them.
    req.Messages = std::move(msgs);
    req.Keys = std::move(msgKeys);
    if (!msgsMemo) msgsMemo = llm::NewBodyMemo();
    req.Memo = msgsMemo;
  } else {
    session::lent lent = s->lendContext();
    req.Messages = std::move(lent.msgs);
    req.Keys = std::move(lent.keys);
    chars += lent.chars;
    req.Memo = s->bodyMemo;
  }
  for (const tool& t : tools) req.Tools.push_back(llm::Tool{t.name, t.description, t.schema});
  req.Effort = effortValue();
  req.Thinking = model->Model.Thinking;
  req.CacheKey = cacheKey();
  req.MaxTokens = static_cast<int>(model->Model.MaxOutput);

  const Options& opt = s->a->options();
  auto client = opt.NewClient ? opt.NewClient(*model) : model->client();
  // Tool arguments are counted for the progress figure but not shown as text; the call gets its
  // card later, in runTools. tok may be null, and then nothing is counted.
  auto [res, err] = client->Stream(ctx, req, [&](const llm::Event& ev) {
    if (ev.Kind == "text" || ev.Kind == "thought") {
      this->out(acp::SessionUpdate::Chunk(ev.Kind == "text" ? "agent_message_chunk" : "agent_thought_chunk",
                                          acp::ContentBlock::Text(ev.Text), messageId));
    }
    if ((ev.Kind == "text" || ev.Kind == "thought" || ev.Kind == "tool_args") && tok) {
      tok->Chars(meterKey, static_cast<int64_t>(ev.Text.size()));
      if (tok->Due())
        s->send(acp::SessionUpdate::Info("", bj::object{{"progress", bj::object{{"outputTokens", tok->Total()}}}}));
    }
  });
  // The conversation goes back before any error is examined, so a failed or cancelled call does
  // not lose it.
  if (sub) {
    msgs = std::move(req.Messages);
    msgKeys = std::move(req.Keys);
  } else {
    s->setStreamCancel(std::nullopt);
    s->returnContext(session::lent{std::move(req.Messages), std::move(req.Keys), 0});
  }
  stream.Cancel();
  out.res = std::move(res);
  if (out.res.Message.Role.empty()) out.res.Message.Role = "assistant";

  const llm::Usage& u = out.res.Usage;
  // Usage is recorded for failed calls too, and a sub-agent's share is filed under the tool call
  // that started it.
  s->addUsage(model->Key, sub ? sub->toolCall : "", u);
  if (u.Output > 0 && tok) {
    tok->Exact(meterKey, u.Output);
    s->send(acp::SessionUpdate::Info("", bj::object{{"progress", bj::object{{"outputTokens", tok->Total()}}}}));
  }
  // An input count of 0 means the call reported none, so the previous figure stays.
  if (u.Input > 0) input = u.Input;
  // Only the session's own run updates the context figures; a sub-agent's input says nothing about
  // how full the main conversation is.
  if (u.Input > 0 && !sub) {
    s->setLastInput(u.Input, chars);
    bj::object p{{"contextTokens", u.Input}};
    if (model->Model.Window > 0) p["contextWindow"] = model->Model.Window;
    s->send(acp::SessionUpdate::Info("", bj::object{{"progress", p}}));
  }
  // A cancel error while the turn still runs is reported as interrupted, and loop goes on with
  // another pass. With the turn cancelled it stays an error, and loop ends.
  if (err && !turn.Done() && stream.Done() && base::Is(*err, base::Kind::kCanceled)) {
    out.interrupted = true;
  } else if (err) {
    out.err = std::move(err);
  }
  return out;
}

// Only the text of an unfinished answer is kept. Its tool calls will not be run, and a kept call
// without an answer would leave the conversation malformed. An answer with blank text leaves no
// message.
void run::keepPartial(const llm::Message& m) {
  if (base::TrimSpace(m.Text).empty()) return;
  llm::Message k = m;
  k.Role = "assistant";
  k.ToolCalls.clear();
  k.Reasoning.clear();
  k.Blocks.clear();
  keep(k, std::nullopt);
}

base::Status run::runTools(const base::Context& turn, const std::vector<llm::ToolCall>& calls) {
  std::vector<pending> ps(calls.size());
  // Stays true when every call that can run is read-only. Calls to unknown tools and calls with
  // bad arguments leave it alone, since they run nothing.
  bool parallel = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    pending& p = ps[i];
    p.tc = calls[i];
    for (const tool& t : tools)
      if (t.name == p.tc.Name) p.t = &t;
    if (!p.t) {
      p.res = toolResult{base::Format("unknown tool %q", p.tc.Name), {}, true, std::nullopt};
      p.done = true;
      continue;
    }
    // A tool without parameters may be called with blank arguments; they count as an empty object.
    std::string text = base::TrimSpace(p.tc.Args).empty() ? "{}" : p.tc.Args;
    auto v = pelmar::base::json::Parse(text);
    if (!v.ok() || !v->is_object()) {
      std::string why = v.ok() ? "json: cannot unmarshal " + std::string(v->is_array() ? "array" : "value") +
                                     " into Go value of type map[string]interface {}"
                               : v.error().Message();
      p.res = toolResult{base::Format("invalid JSON arguments: %v", why), {}, true, std::nullopt};
      p.done = true;
      continue;
    }
    p.args = v->get_object();
    if (!p.t->readOnly) parallel = false;
  }
  const std::string cwd = s->cwd();
  // Cards first, for every call.
  for (pending& p : ps) {
    toolShow sh;
    if (p.t && p.t->show)
      sh = p.t->show(p.args, cwd);
    else
      sh.title = p.tc.Name;
    // A file in one of the memory directories gets a title of its own. The path is made absolute
    // first, so a relative one is recognised too.
    if (p.t && (p.t->name == "write" || p.t->name == "edit")) {
      const std::string path = absPath(str(p.args, "path"), cwd);
      if (memoryDirs m = s->memory(); m.inMemory(path)) sh.title = memoryTitle(m, path);
    }
    p.ui.Title = sh.title;
    p.ui.Kind = sh.kind;
    p.ui.Input = p.args;
    p.ui.Locs = sh.locs;
    // A hidden tool gets no card, but its ui is filled above all the same because it is kept with
    // the answer.
    if (p.t && p.t->hidden) continue;
    bj::object u{{"sessionUpdate", "tool_call"}, {"toolCallId", p.tc.ID}, {"title", sh.title}, {"kind", sh.kind},
                 {"status", "pending"},          {"rawInput", p.args}};
    if (!sh.locs.empty()) u["locations"] = sh.locs;
    out(acp::SessionUpdate(u));
  }
  // Judges and runs one call. It may run on several threads at once, each with a different
  // pending. Whatever goes wrong becomes a result for the model, so one refused call does not end
  // the turn.
  auto exec = [&](pending& p) {
    auto [v, rule] = decide ? decide(*s, *p.t, p.args) : std::pair<verdict, std::string>{verdict::allow, ""};
    if (v == verdict::ask) {
      auto answer = askPermission(turn, p.tc.ID, p.ui, rule, p.t->name);
      if (!answer.ok()) {
        // On a cancelled turn the result is left empty, and the last loop replaces it with the
        // interrupted text.
        p.res =
            turn.Done()
                ? toolResult{}
                : toolResult{
                      base::Format("permission request failed: %v", answer.error().Message()), {}, true, std::nullopt};
        p.done = true;
        return;
      }
      // The rule is stored before the tool runs, so later calls can already match it.
      // askPermission offers this option only when the rule is not empty.
      if (*answer == "allow_always") s->allow(rule);
      if (*answer != "allow_always" && *answer != "allow_once") {
        p.res = toolResult{
            "The user declined this tool call. Do not retry it as is; if it is unclear what to do instead, ask the "
            "user.",
            {},
            true,
            std::nullopt};
        p.done = true;
        return;
      }
    } else if (v == verdict::deny) {
      p.res = toolResult{"Not allowed in read-only mode. Describe the change instead, or ask the user to switch modes.",
                         {},
                         true,
                         std::nullopt};
      p.done = true;
      return;
    }
    if (!p.t->hidden)
      out(acp::SessionUpdate(
          bj::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", p.tc.ID}, {"status", "in_progress"}}));
    // The tool receives the turn's context, not the stream's, so cutting a model answer short does
    // not stop a running tool.
    if (p.t->run) p.res = p.t->run(toolInvocation{turn, this, p.tc.ID}, p.args);
    p.done = true;
  };
  if (parallel) {
    // Calls that already failed are left out. If none remain, runBounded gets n=0 and starts
    // nothing.
    std::vector<pending*> todo;
    for (pending& p : ps)
      if (!p.done) todo.push_back(&p);
    // A lone call runs here: a thread of its own would only cost its start.
    if (todo.size() == 1)
      exec(*todo[0]);
    else if (auto err = runBounded(todo.size(), kParallelCalls, [&](size_t i) { exec(*todo[i]); })) {
      for (pending* p : todo) {
        p->res = toolResult{base::Format("could not run this tool call: %v", err->Message()), {}, true, std::nullopt};
        p->done = true;
      }
    }
  } else {
    for (pending& p : ps) {
      // The calls not yet reached keep done=false, and the last loop answers them as interrupted.
      if (turn.Done()) break;
      if (p.done) continue;
      // The check comes before each call, so a call in progress finishes and only the following
      // ones are put off. They are still answered, with the reason.
      if (!sub && s->isUrgent()) {
        p.res =
            toolResult{"Not run: the user sent a message mid-turn, read it first. Run this again if it still applies.",
                       {},
                       true,
                       std::nullopt};
        p.done = true;
        continue;
      }
      exec(p);
    }
  }
  // Read once, so that the answers below and the return value agree even if the turn is cancelled
  // in between.
  const bool cancelled = turn.Done();
  // Answers are kept in the order of the calls, whichever finished first, and each call gets
  // exactly one. A call that produced text before the cancellation keeps its result.
  for (pending& p : ps) {
    if (!p.done || (cancelled && p.res.text.empty()))
      p.res = toolResult{"Interrupted by the user before this tool call finished.", {}, true, std::nullopt};
    bj::array display =
        p.res.display ? *p.res.display : bj::array{textContent(std::string(childio::tailStr(p.res.text, kCardText)))};
    p.ui.Status = p.res.isError ? "failed" : "completed";
    p.ui.Content = display;
    if (!(p.t && p.t->hidden))
      out(acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call_update"},
                                        {"toolCallId", p.tc.ID},
                                        {"status", p.ui.Status},
                                        {"content", display}}));
    llm::Message m;
    m.Role = "tool";
    m.CallID = p.tc.ID;
    m.Content.push_back(llm::TextPart((p.t && p.t->pages) ? p.res.text : childio::headTail(p.res.text, kModelText)));
    m.Content.insert(m.Content.end(), p.res.images.begin(), p.res.images.end());
    m.IsError = p.res.isError;
    keep(m, p.ui);
  }
  // The stop is reported only after the answers are kept, so the conversation holds no call
  // without an answer.
  if (cancelled) return ErrStopped();
  return {};
}

// Returns the ID of the chosen option, an empty string when the user refused or dismissed the
// question, and an error when there is no client or the request failed. Callers must treat the
// empty string as a refusal.
base::Result<std::string> run::askPermission(const base::Context& ctx, const std::string& callId, const toolUI& ui,
                                             const std::string& rule, const std::string& toolName) {
  acp::AgentSideConnection* c = s->a->conn();
  if (!c) return base::Error(base::Kind::kNotConnected, "no client connection");
  acp::RequestPermissionRequest req;
  req.sessionId = s->currentID();
  bj::object call{
      {"toolCallId", callId}, {"title", ui.Title}, {"kind", ui.Kind}, {"status", "pending"}, {"rawInput", ui.Input}};
  if (!ui.Locs.empty()) call["locations"] = ui.Locs;
  // For a file change the card shows the difference the call would make, so the user judges the
  // edit itself; without a preview the question is still asked.
  if ((toolName == "edit" || toolName == "write") && ui.Input.is_object())
    if (auto d = previewDiff(toolInvocation{ctx, this, callId}, toolName, ui.Input.get_object())) call["content"] = *d;
  req.toolCall = call;
  req.options.push_back(acp::PermissionOption{{}, "allow_once", std::string(i18n::T("允许", "Allow")), "allow_once"});
  // An empty rule leaves nothing that could be remembered, so the lasting choice is not offered.
  if (!rule.empty()) {
    std::string label;
    if (rule == "edit") {
      label = i18n::T("允许，本会话改文件都不再问", "Allow, and don't ask again for file edits in this session");
    } else if (base::HasPrefix(rule, "bash:")) {
      // The prefix has five characters, so the rule "bash:git status" is shown as "git status".
      // The six characters of "fetch:" are cut the same way below.
      label = base::Format(
          std::string(i18n::T("允许，本会话 `%s` 开头的命令都不再问",
                              "Allow, and don't ask again for commands starting with `%s` in this session")),
          rule.substr(5));
    } else if (base::HasPrefix(rule, "fetch:")) {
      label = base::Format(
          std::string(i18n::T("允许，本会话访问 %s 都不再问", "Allow, and don't ask again for %s in this session")),
          rule.substr(6));
    } else {
      label = i18n::T("本会话都允许", "Always allow in this session");
    }
    req.options.push_back(acp::PermissionOption{{}, "allow_always", label, "allow_always"});
  }
  req.options.push_back(acp::PermissionOption{{}, "reject_once", std::string(i18n::T("拒绝", "Deny")), "reject_once"});
  PELMAR_ASSIGN(auto resp, c->RequestPermission(ctx, req));
  if (resp.outcome.outcome != "selected") return std::string();
  // Only an option that was offered counts; any other answer refuses.
  const std::string chosen = resp.outcome.optionId.value_or("");
  for (const acp::PermissionOption& o : req.options)
    if (o.optionId == chosen) return chosen;
  return std::string();
}

}  // namespace hoxel::native
