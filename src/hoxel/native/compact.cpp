// Context compaction: the automatic check of the turn loop, /compact, the
// summary request with its smaller second attempt, and the fallback that
// drops the oldest messages when no summary can be made.
#include "hoxel/native/compact.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "hoxel/childio/childio.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/native/complete.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"

namespace hoxel::native {

// Shrinks a session's context by appending a "compact" entry whose text stands for the earlier
// messages. maybeCompact checks the last recorded input size against the model's compaction point
// and calls compact, which asks a model for a summary, first of the whole context and then of a
// smaller copy. When both fail, an automatic run falls back to dropOldest, while a manual one
// returns the error and commits nothing. Both kinds of entry go through commitCompact, which also
// clears the recorded size so that the same number cannot trigger compaction twice. The helpers
// before run's methods work on copies and hold no state.
const std::string_view kSummaryInstruction =
    "Summarize the conversation so far so that work can continue from the summary alone (the earlier messages will "
    "be dropped). Include:\n"
    "1. The user's requests and intent, in order, quoting important instructions verbatim.\n"
    "2. The key technical context: files read or changed (with their paths), important code, commands run and their "
    "results, errors and how they were fixed.\n"
    "3. Decisions made and constraints learned.\n"
    "4. What was being worked on right before this summary, and the next step: exactly where to pick up.\n"
    "Be thorough but concise. Reply with the summary only.";

namespace {

constexpr int64_t kImageSize = 5000;
// Byte limits for quoted messages: the first one may keep 16000 in the summary request and in the
// fallback text, the last user message 8000 in the fallback text.
constexpr size_t kFirstKeep = 16000;
constexpr size_t kLastKeep = 8000;

double scaleOr(double scale) { return scale > 0 ? scale : 0.5; }

// The fraction is dropped on each call, so scaling messages one by one can come out lower than
// scaling their sum: two messages of 3 bytes at 0.5 give 1 + 1 = 2, together they give 3.
int64_t scaled(int64_t bytes, double scale) {
  return static_cast<int64_t>(static_cast<double>(bytes) * scaleOr(scale));
}

// Reads only the text parts of Content. Text held in m.Text is not included, so this suits user
// messages, not assistant ones.
std::string joinedText(const llm::Message& m) {
  std::string t;
  for (const llm::Part& p : m.Content)
    if (p.Type == "text") t += p.Text;
  return t;
}

bj::object textContent(const std::string& text) {
  return bj::object{{"type", "content"}, {"content", bj::object{{"type", "text"}, {"text", text}}}};
}

}  // namespace

int64_t msgSize(const llm::Message& m) {
  int64_t n = static_cast<int64_t>(m.Text.size());
  for (const llm::Part& p : m.Content) n += p.Type == "image" ? kImageSize : static_cast<int64_t>(p.Text.size());
  // Reasoning counts both its readable and its encrypted text, as either may take up most of a
  // message.
  for (const llm::Thought& t : m.Reasoning) n += static_cast<int64_t>(t.Text.size() + t.Encrypted.size());
  for (const llm::ToolCall& c : m.ToolCalls) n += static_cast<int64_t>(c.Name.size() + c.Args.size());
  return n;
}

int64_t estimate(const std::string& system, const std::vector<llm::Message>& msgs, double scale) {
  int64_t n = static_cast<int64_t>(system.size());
  for (const llm::Message& m : msgs) n += msgSize(m);
  return scaled(n, scale);
}

std::vector<llm::Part> cutParts(const std::vector<llm::Part>& parts, size_t limit) {
  std::vector<llm::Part> out;
  out.reserve(parts.size());
  for (const llm::Part& p : parts) {
    // Each part yields exactly one part, so positions in the list stay the same.
    if (p.Type == "image")
      out.push_back(llm::TextPart("[image left out]"));
    else if (p.Text.size() > limit) {
      // Copying the part first keeps its other fields; only the text is replaced.
      llm::Part q = p;
      q.Text = childio::headTail(p.Text, limit);
      out.push_back(std::move(q));
    } else {
      out.push_back(p);
    }
  }
  return out;
}

std::pair<llm::Message, bool> shrinkMsg(const llm::Message& in) {
  llm::Message m = in;
  bool changed = false;
  // Reasoning and provider blocks are left out.
  if (!m.Reasoning.empty() || !m.Blocks.empty()) {
    m.Reasoning.clear();
    m.Blocks.clear();
    changed = true;
  }
  // Tool results keep less text than other messages.
  const size_t L = m.Role == "tool" ? 2000 : 8000;
  if (m.Text.size() > L) {
    m.Text = childio::headTail(m.Text, L);
    changed = true;
  }
  // Images go and long parts are cut.
  if (std::any_of(m.Content.begin(), m.Content.end(),
                  [&](const llm::Part& p) { return p.Type == "image" || p.Text.size() > L; })) {
    // Reached only when some part needs cutting, so changed stays false for a message that is
    // already small. compact relies on that flag to decide whether a second request would differ
    // from the first.
    m.Content = cutParts(m.Content, L);
    changed = true;
  }
  // Long tool-call arguments give way to a note of their size.
  for (llm::ToolCall& c : m.ToolCalls)
    if (c.Args.size() > 2000) {
      // The note is itself a JSON object, so the arguments still parse. The size is read before
      // the assignment overwrites it.
      c.Args =
          base::Format(R"({"omitted":"%d characters of arguments left out"})", static_cast<int64_t>(c.Args.size()));
      changed = true;
    }
  return {std::move(m), changed};
}

std::pair<std::vector<llm::Message>, bool> shrinkForSummary(const std::vector<llm::Message>& msgs, int64_t budget,
                                                            double scale) {
  // Every message but the last four is shrunk.
  std::vector<llm::Message> out = msgs;
  bool changed = false;
  // Written as i + 4 < size because size() - 4 would wrap around for fewer than four messages.
  // With six messages, indexes 0 and 1 are shrunk.
  for (size_t i = 0; i + 4 < out.size(); ++i) {
    auto [m, ch] = shrinkMsg(out[i]);
    if (ch) {
      out[i] = std::move(m);
      changed = true;
    }
  }
  // Still over budget: the oldest messages after the first are left out, never starting on a tool result.
  const size_t count = out.size();
  int64_t c = estimate("", out, scale);
  // A budget of 0 or less means no limit, which is what compact passes when it knows no window.
  // With fewer than three messages there is nothing between the first and the last to leave out.
  if (budget <= 0 || c <= budget || count < 3) return {std::move(out), changed};
  size_t i = 0;
  // After this loop the messages 1 to i are the ones left out, and the bound spares the last
  // message. With sizes 100, 1000, 1000, 1000, 10, scale 1 and budget 1500, the total goes 3110,
  // 2110, 1110 and i ends at 2. The loop after it may go further, past tool results whose calls
  // would be gone.
  while (i < count - 2 && c > budget) {
    c -= scaled(msgSize(out[i + 1]), scale);
    ++i;
  }
  while (i < count - 1 && out[i + 1].Role == "tool") ++i;
  if (i == 0) return {std::move(out), changed};
  const llm::Part note = llm::TextPart(base::Format(
      "[%d messages after this one were left out here to keep this summary request within the context window.]",
      static_cast<int64_t>(i)));
  std::vector<llm::Message> res;
  // The result opens with a user message either way: the first message with the note as an extra
  // part, or a new message that holds only the note and takes its place.
  if (out[0].Role == "user") {
    llm::Message first = out[0];
    // With five or more messages the first one was already cut to about 8000 above, so this larger
    // limit matters only for three or four, where none is shrunk.
    first.Content = cutParts(first.Content, kFirstKeep);
    first.Content.push_back(note);
    res.push_back(std::move(first));
  } else {
    llm::Message m;
    m.Role = "user";
    m.Content.push_back(note);
    res.push_back(std::move(m));
  }
  res.insert(res.end(), std::make_move_iterator(out.begin() + static_cast<ptrdiff_t>(i + 1)),
             std::make_move_iterator(out.end()));
  return {std::move(res), true};
}

std::pair<int64_t, std::string> dropOldest(const std::vector<llm::Message>& msgs, int64_t budget,
                                           const std::string& errText, double scale) {
  const int64_t count = static_cast<int64_t>(msgs.size());
  // The most recent messages that fit the budget are kept.
  int64_t K = 0, sum = 0;
  // Walks back from the newest message and stops at the first that does not fit, so the kept part
  // is one unbroken run. Index 0 is never tried: at least one message is dropped from any
  // non-empty list, and K is at most count - 1.
  for (int64_t i = count - 1; i >= 1; --i) {
    const int64_t n = scaled(msgSize(msgs[static_cast<size_t>(i)]), scale);
    if (sum + n > budget) break;
    sum += n;
    ++K;
  }
  // The kept part never starts with a tool result.
  while (K > 0 && msgs[static_cast<size_t>(count - K)].Role == "tool") --K;
  // A note stands in for the dropped part.
  const int64_t D = count - K;
  std::string text = base::Format(
      "Summarizing the earlier part of this conversation failed (%s), so its oldest %d messages were dropped without "
      "a summary. The messages after this one are the most recent part of the conversation. Details from the "
      "dropped part (files read, command results, decisions) are gone: check the current state of files and tasks "
      "again rather than assuming, then carry on with the task.",
      errText, D);
  // It quotes the first user message of the dropped part.
  int64_t first = -1;
  for (int64_t i = 0; i < D; ++i)
    if (msgs[static_cast<size_t>(i)].Role == "user") {
      first = i;
      break;
    }
  // Without a user message in the dropped part there is nothing to quote.
  if (first < 0) return {K, text};
  std::string t = joinedText(msgs[static_cast<size_t>(first)]);
  // The first message may be the result of an earlier compaction. Removing its opening keeps that
  // wording from piling up with each further fallback.
  if (base::HasPrefix(t, kSummaryOpening)) t = t.substr(kSummaryOpening.size());
  text += "\n\nThe first message of the dropped part (the original request, or the summary of what came before it):\n" +
          childio::headTail(t, kFirstKeep);
  // And the last real user message of the dropped part.
  for (int64_t i = D - 1; i > first; --i) {
    const llm::Message& m = msgs[static_cast<size_t>(i)];
    if (m.Role != "user") continue;
    std::string u = joinedText(m);
    const std::string trimmed = base::TrimSpace(u);
    // Blank messages and system reminders are passed over, as they carry no request of the user's.
    // The test uses the trimmed text, the quote the original.
    if (trimmed.empty() || base::HasPrefix(trimmed, "<system-reminder>")) continue;
    text += "\n\nThe last user message in the dropped part:\n" + childio::headTail(u, kLastKeep);
    break;
  }
  return {K, text};
}

std::string errText(const base::Error& e) { return base::OneLine(e.Message(), 300); }

base::Status run::maybeCompact(const base::Context& turn) {
  int64_t last = 0;
  {
    // Held only for the read, since compact locks the same mutex itself.
    std::lock_guard l(s->mu);
    last = s->lastInput;
  }
  // Zero means no size has been recorded since the last compaction, so a run cannot compact again
  // right after commitCompact.
  if (last == 0 || last < model->compactAt()) return {};
  return compact(turn, "", true);
}

void run::commitCompact(entry e) {
  s->addEntry(std::move(e));  // a failed file append leaves the entry in memory
  std::lock_guard l(s->mu);
  // The old figure described the context before this entry; left in place, it would make
  // maybeCompact fire again.
  s->lastInput = 0;
}

// Returns success for a finished summary, for an empty context and for the automatic fallback. A
// stopped turn and a failed manual compaction return an error and add no entry. Every way out
// sends a last update, so the card does not stay in progress.
base::Status run::compact(const base::Context& turn, const std::string& instructions, bool automatic) {
  // A card shows the compaction while it runs.
  const std::string card = "compact-" + pelmar::base::NewUUID();
  out(acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"},
                                    {"toolCallId", card},
                                    {"title", "Compacting context"},
                                    {"kind", "think"},
                                    {"status", "in_progress"}}));
  auto update = [&](const char* status, const std::string& text, const bj::object* compactMeta) {
    bj::object u{{"sessionUpdate", "tool_call_update"}, {"toolCallId", card}, {"status", status}};
    if (!text.empty()) u["content"] = bj::array{textContent(text)};
    if (compactMeta) u["_meta"] = bj::object{{acpx::kMetaKey, bj::object{{"compact", *compactMeta}}}};
    out(acp::SessionUpdate(u));
  };
  // Nothing to summarize.
  const std::vector<llm::Message> msgs = s->contextMessages();
  if (msgs.empty()) {
    update("completed", "", nullptr);
    return {};
  }
  // The summary is asked of the small model when one is set.
  const std::optional<resolved> small = smallModel(s->a->config());
  const resolved& sm = small ? *small : *model;
  // W is the window of the model that writes the summary and limits the request; window belongs to
  // the session's model and is only reported. When the small model states no window, W takes the
  // session model's.
  const int64_t W = sm.Model.Window >= 1 ? sm.Model.Window : model->Model.Window;
  const int64_t window = model->Model.Window;
  // The session's size estimates.
  double scale = 0;
  int64_t last = 0;
  {
    std::lock_guard l(s->mu);
    scale = s->charScale;
    // Read now because commitCompact sets lastInput to 0 before preTokens is reported.
    last = s->lastInput;
  }
  // What the summary request may send: the window less room for the answer.
  const int64_t D = W > 0 ? W - std::min<int64_t>(W / 16, 32000) : 0;

  std::string summary;
  int64_t post = 0;
  std::optional<base::Error> firstErr, lastErr;
  int attempts = 0;
  // Returns true with summary and post set, or false with the error kept in lastErr, and in
  // firstErr too when it was the first request sent.
  auto attempt = [&](const std::vector<llm::Message>& ms) {
    ++attempts;
    llm::Request req;
    req.Model = sm.Model.ID;
    req.System = system;
    req.Messages = ms;
    std::string ask(kSummaryInstruction);
    if (!instructions.empty()) ask += "\n\nAdditional instructions from the user: " + instructions;
    llm::Message um;
    um.Role = "user";
    um.Content.push_back(llm::TextPart(ask));
    // The instruction joins the request's own copy of the messages, so neither ms nor the
    // session's conversation gains it.
    req.Messages.push_back(std::move(um));
    if (!sm.Model.Efforts.empty()) req.Effort = sm.Model.Efforts.front();
    req.Thinking = sm.Model.Thinking;
    req.CacheKey = cacheKey();
    auto [res, err] = sm.client()->Stream(turn, req, [](const llm::Event&) {});
    // Comes before the error checks, so a failed attempt's usage is counted as well.
    s->addUsage(sm.Key, "", res.Usage);
    // A blank answer has to count as a failure: committed as the summary, it would replace the
    // whole conversation with nothing.
    if (!err && base::TrimSpace(res.Message.Text).empty()) err = base::Other("compaction returned an empty summary");
    if (err) {
      // Copied here before the next statement moves err away.
      if (attempts == 1) firstErr = err;
      lastErr = std::move(err);
      return false;
    }
    summary = res.Message.Text;
    // The summary's output tokens serve as the size of the context after compaction, without the
    // system prompt.
    post = res.Usage.Output;
    return true;
  };
  // First attempt on the whole context, unless it surely does not fit.
  const bool skipped = D > 0 && estimate(system, msgs, scale) > D;
  bool ok = !skipped && attempt(msgs);
  // Tells a failed first attempt from a skipped one. Only the failed one leads to the retry notice
  // below, and firstErr is certain to be set in that case.
  const bool firstFailed = !skipped && !ok;
  // Then one attempt on a shrunk context.
  if (!ok && !turn.Done()) {
    // The target is half the window, 100000 for a window of 200000, well below what the first
    // attempt may send.
    auto [smaller, changed] = shrinkForSummary(msgs, W > 0 ? W / 2 : 0, scale);
    // An unchanged copy would only repeat the request that just failed, so it is sent only when
    // the first attempt was skipped.
    if (changed || skipped) ok = attempt(smaller);
  }
  // A stopped turn ends here.
  if (turn.Done()) {
    update("failed", "", nullptr);
    base::Status st = turn.Err();
    return st.ok() ? base::Status(ErrStopped()) : st;
  }
  // Success.
  if (ok) {
    if (firstFailed)
      s->send(acp::SessionUpdate::Info(
          "", bj::object{{"notice",
                          base::Format(std::string(i18n::T(
                                           "压缩上下文：第一次总结失败（%s），裁掉大的工具结果和图片后重试成功。",
                                           "Compacting the context: the first summary attempt failed (%s); it worked "
                                           "after leaving out large tool results and images.")),
                                       errText(*firstErr))}}));
    entry e;
    // Keep is not set here, unlike in the fallback: the summary alone carries the conversation on.
    e.T = "compact";
    e.At = nowMillis();
    e.Summary = summary;
    commitCompact(std::move(e));
    bj::object meta{{"preTokens", last}};
    if (post > 0) meta["postTokens"] = post;
    if (window > 0) meta["contextWindow"] = window;
    update("completed", summary, last > 0 ? &meta : nullptr);
    if (post > 0) {
      bj::object p{{"contextTokens", post}};
      if (window > 0) p["contextWindow"] = window;
      s->send(acp::SessionUpdate::Info("", bj::object{{"progress", p}}));
    }
    return {};
  }
  const base::Error E = lastErr ? *lastErr : base::Other("compaction failed");
  // Manual failure.
  if (!automatic) {
    update("failed", errText(E), nullptr);
    return base::Error::Wrap("compact context: ", E);
  }
  // Automatic fallback.
  auto [K, text] = dropOldest(msgs, model->compactAt() / 4, errText(E), scale);
  entry e;
  e.T = "compact";
  e.At = nowMillis();
  e.Summary = text;
  // Tells how many of the newest messages still follow the text when the context is next built.
  e.Keep = K;
  commitCompact(std::move(e));
  const std::string message = base::Format(
      std::string(i18n::T(
          "自动压缩上下文失败（%s）。已退而求其次：不做摘要，直接丢掉最早的 %d 条消息，保留最初的请求和最近的 %d "
          "条，接着往下做。",
          "Compacting the context failed (%s). Fell back to dropping the oldest %d messages without a "
          "summary, keeping the original request and the latest %d; carrying on.")),
      errText(E), static_cast<int64_t>(msgs.size()) - K, K);
  bj::object meta{{"preTokens", last}};
  if (window > 0) meta["contextWindow"] = window;
  update("failed", message, last > 0 ? &meta : nullptr);
  s->send(acp::SessionUpdate::Info("", bj::object{{"notice", message}}));
  // The card says failed, yet the turn goes on, because the context did get smaller.
  return {};
}

}  // namespace hoxel::native
