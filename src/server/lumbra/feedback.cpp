/*
 * Carries a rating of a chat reply from the HTTP route to the platform. The route builds a record
 * from the chat's messages, stores the rating with the agent and starts a settle timer; when that
 * fires, a task sends the record, and a failed send goes to a queue file that the retry loop
 * flushes. Pending timers and the last ratings sent sit in one state object per core under
 * settleMu, while queueMu covers the queue file. The settle step lets go of settleMu before
 * delivery starts.
 */
#include "server/lumbra/feedback.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "base/clock_sleep.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/token.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/project/template.h"
#include "templates/templates.h"
#include "version/version.h"

namespace pelmar::server::lumbra {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWindow = 40;                     // messages of the condensed conversation
constexpr size_t kMaxTools = 30;                   // tool lines of one reply
constexpr size_t kMaxQueueLine = size_t{4} << 20;  // a longer queue line is dropped

// The settle step's and the queue's state, one per core.
struct feedbackState {
  // gen is the number of the rating the entry stands for. Stopping a timer can come too late for a
  // callback already waiting on settleMu, so the callback compares its own number with this one.
  struct pending {
    uint64_t gen = 0;
    base::Timer timer;
  };
  std::mutex settleMu;
  std::map<std::string, pending> timers;    // guarded by settleMu
  std::map<std::string, std::string> sent;  // key -> last rating sent; guarded by settleMu
  uint64_t gen = 0;                         // guarded by settleMu
  std::mutex queueMu;                       // appends and flushes of the queue file
};

feedbackState& stateOf(const Server& s) { return coreState(s).Get<feedbackState>(); }

// The NUL between the ids keeps pairs apart that would otherwise join to the same text, such as
// "ab" + "c" and "a" + "bc".
std::string keyOf(const fbPayload& r) { return r.conversation_id + '\0' + r.message_id; }

std::string_view str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

base::Error noSuchReply(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kInvalid, "对话里没有这条回复：%s", "No such reply in this chat: %s", id);
}

// A stored message as the record reads it: id, role, its parts and the model.
struct uiMessage {
  std::string id;
  std::string role;
  const bj::array* parts = nullptr;
  std::string model;
};

// Reads a message without copying its parts: m.parts points into v, so v must outlive the result.
// A missing id or role reads as empty and missing or null parts as none, but one of the wrong type
// rejects the message.
std::optional<uiMessage> decode(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.as_object();
  uiMessage m;
  for (std::string_view k : {"id", "role"}) {
    const bj::value* x = o.if_contains(k);
    if (x && !x->is_string()) return std::nullopt;
  }
  m.id = str(o, "id");
  m.role = str(o, "role");
  if (const bj::value* p = o.if_contains("parts")) {
    if (p->is_array())
      m.parts = &p->get_array();
    else if (!p->is_null())
      return std::nullopt;
  }
  if (const bj::value* meta = o.if_contains("metadata"); meta && meta->is_object())
    if (const bj::value* stats = meta->as_object().if_contains("stats"); stats && stats->is_object())
      m.model = str(stats->as_object(), "model");
  return m;
}

// The first limit characters of text and "…" when it is longer.
std::string cut(std::string_view text, size_t limit) {
  bool over = false;
  std::string out(base::FirstChars(text, limit, &over));
  if (over) out += "…";
  return out;
}

}  // namespace

std::string replySummary(std::string_view text, size_t limit) {
  const std::string code = i18n::T("（代码）", "(code)");
  std::string plain;
  size_t at = 0;
  // Each pass takes one closed pair of fences and skips what lies between. Without a closing
  // fence, close is npos and the rest stays as text. A fence counts as three backticks, so a
  // fourth one at the close is kept.
  while (true) {
    size_t open = text.find("```", at);
    size_t close = open == std::string_view::npos ? open : text.find("```", open + 3);
    if (close == std::string_view::npos) {
      plain += text.substr(at);
      break;
    }
    plain += text.substr(at, open - at);
    plain += code;
    at = close + 3;
  }
  return base::OneLine(plain, limit);
}

std::string toolLine(const bj::value& part) {
  const bj::object* o = part.if_object();
  std::string name = o ? std::string(str(*o, "toolName")) : "";
  const bj::value* raw = o ? o->if_contains("input") : nullptr;
  bj::value input;
  if (raw && raw->is_string()) {  // raw JSON kept as text
    auto parsed = base::json::Parse(raw->get_string());
    if (parsed.ok()) input = *parsed;
  } else if (raw) {
    input = *raw;
  }
  if (!input.is_object()) return name;
  const bj::object& args = input.as_object();
  std::string value;
  // The order of this list decides, not the order in the input: with both a path and a command,
  // the command is shown. An empty value counts as missing, so {"fn":"send","url":""} yields send.
  for (std::string_view k : {"command", "path", "file_path", "table", "query", "url", "fn"})
    if (std::string_view v = str(args, k); !v.empty()) {
      value = v;
      break;
    }
  if (value.empty())
    for (const auto& kv : args)
      if (kv.value().is_string() && !kv.value().get_string().empty()) {
        value = kv.value().get_string();
        break;
      }
  if (value.empty()) return name;
  return name + ": " + base::OneLine(value, 80);
}

base::Result<fbPayload> buildFeedback(const std::string& chatID, const std::vector<bj::value>& stored,
                                      const std::string& messageID, const std::string& rating) {
  std::vector<uiMessage> msgs;
  for (const bj::value& v : stored)
    if (auto m = decode(v)) msgs.push_back(std::move(*m));
  std::optional<size_t> r;
  // Searched from the end, so of several messages with the same id the last one counts; if that
  // one is not an assistant message, the rating is refused.
  for (size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].id == messageID) {
      r = i;
      break;
    }
  if (!r || msgs[*r].role != "assistant") return noSuchReply(messageID);

  fbPayload rec;
  rec.rating = rating;
  rec.conversation_id = chatID;
  rec.message_id = messageID;
  rec.model = msgs[*r].model;
  // The window ends at the reply and counts decoded messages, also those of other roles that are
  // left out below. For a reply at index 46 it starts at 47 - 40 = 7; the test against kWindow
  // keeps the unsigned subtraction from wrapping in a shorter chat.
  for (size_t i = *r + 1 > kWindow ? *r + 1 - kWindow : 0; i <= *r; i++) {
    const uiMessage& m = msgs[i];
    std::string text;
    std::vector<std::string> tools;
    if (m.parts)
      for (const bj::value& p : *m.parts) {
        const bj::object* po = p.if_object();
        if (!po) continue;
        std::string_view type = str(*po, "type");
        if (type == "text") {
          text += str(*po, "text");
          text += '\n';
        } else if (type == "dynamic-tool") {
          tools.push_back(toolLine(p));
        }
      }
    if (m.role == "user") {
      rec.messages.push_back({"user", cut(base::TrimSpace(text), 4000), {}});
    } else if (m.role == "assistant") {
      if (tools.size() > kMaxTools) {
        size_t dropped = tools.size() - kMaxTools;
        tools.resize(kMaxTools);
        tools.push_back(i18n::Tf("…还有 %d 次", "…%d more", dropped));
      }
      rec.messages.push_back({"assistant", replySummary(text, i == *r ? 1000 : 400), std::move(tools)});
    }
  }
  return rec;
}

std::string feedbackQueuePath(const Server& s) {
  return (std::filesystem::path(configOf(s)->Dir) / "feedback-queue.jsonl").string();
}

void settleFeedback(const Server& s, fbPayload record, base::Clock::Duration delay) {
  feedbackState& st = stateOf(s);
  const std::string key = keyOf(record);
  std::lock_guard<std::mutex> lock(st.settleMu);
  feedbackState::pending& p = st.timers[key];
  // A new rating restarts the wait: the old timer is stopped and the entry takes a fresh number,
  // which the callback captures. The key is made beforehand because record is moved into the
  // callback.
  p.timer.Stop();
  p.gen = ++st.gen;
  p.timer = clockOf(s)->AfterFunc(
      loopsOf(s), delay, [w = WeakServer(s), key, gen = p.gen, record = std::move(record)]() mutable {
        std::optional<Server> v = w.Lock();
        if (!v) return;
        feedbackState& st = stateOf(*v);
        {
          std::lock_guard<std::mutex> lock(st.settleMu);
          auto it = st.timers.find(key);
          if (it == st.timers.end() || it->second.gen != gen) return;  // a later rating took its place
          st.timers.erase(it);
          std::string& last = st.sent[key];
          // last is empty for a reply with nothing sent yet. After "up" was sent, a "none" goes
          // out and is noted, and a second "none" is skipped.
          if (record.rating == last || (record.rating == "none" && last.empty())) return;
          last = record.rating;
        }
        startTask(*v,
                  [record = std::move(record)](const Server& t, const base::Context&) { deliverFeedback(t, record); });
      });
}

void deliverFeedback(const Server& s, fbPayload record) {
  const std::string host = loginHost(s);
  if (!pelmar::lumbra::ReadToken(host).ok()) return;  // not signed in: the record is dropped
  base::Context ctx = base::Context::WithTimeout(loopsOf(s), 30s);
  // The template is looked up here rather than when the reply was rated, so the record carries the
  // key the project has at delivery. A queued record keeps it, as the flush sends records
  // unchanged.
  if (std::optional<templates::templateDef> t = projectTemplate(s, projectWS(s).Dir); t && !t->Key.empty()) {
    if (!record.context.is_object()) record.context = bj::object();
    record.context.as_object()["template"] = t->Key;
  }
  base::Status sent = pelmar::lumbra::NewClient(host).SendAIFeedback(ctx, base::json::ToValue(record));
  if (sent.ok()) return;
  base::Logf("反馈发送失败，先存进队列：%v", sent.error());
  queueFeedback(s, record);
}

void queueFeedback(const Server& s, const fbPayload& record) {
  std::string line = base::json::Write(base::json::ToValue(record)) + "\n";
  // The flush reads the file and then removes or replaces it; without this lock, a line appended
  // in between would be lost.
  std::lock_guard<std::mutex> lock(stateOf(s).queueMu);
  int fd = ::open(feedbackQueuePath(s).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());  // one write of the whole line
  ::close(fd);
}

void flushFeedback(const Server& s, const base::Context& ctx) {
  const std::string host = loginHost(s);
  if (!pelmar::lumbra::ReadToken(host).ok()) return;  // kept until there is a sign-in
  std::lock_guard<std::mutex> lock(stateOf(s).queueMu);
  const std::string path = feedbackQueuePath(s);
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<std::string> order;
  std::map<std::string, fbPayload> last;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxQueueLine) continue;
    auto v = base::json::Parse(line);
    fbPayload rec;
    // Lines that don't parse or bind are skipped, and they are gone from the file after the pass,
    // as just the failed records are written back.
    if (!v.ok() || !v->is_object() || !base::json::Bind(*v, rec).ok()) continue;
    std::string key = keyOf(rec);
    // With a1 up, a1 down, a2 up and a1 none in the file, the order is a1, a2 and the records sent
    // are a1 none and a2 up.
    if (!last.count(key)) order.push_back(key);
    last[key] = std::move(rec);
  }
  in.close();
  const pelmar::lumbra::Client client = pelmar::lumbra::NewClient(host);
  std::string failed;
  for (const std::string& key : order) {
    const fbPayload& rec = last[key];
    base::Context one = base::Context::WithTimeout(ctx, 20s);
    if (!client.SendAIFeedback(one, base::json::ToValue(rec)).ok())
      failed += base::json::Write(base::json::ToValue(rec)) + "\n";
  }
  std::error_code ec;
  if (failed.empty())
    std::filesystem::remove(path, ec);
  else
    (void)base::WriteFileAtomic(path, failed, 0600);
}

void retryFeedback(const Server& s, const base::Context& ctx) {
  base::Clock& clock = *clockOf(s);
  auto tick = clock.Monotonic() + 10min;
  while (true) {
    // Sleeps 60 s or until the tick, whichever is nearer. With flushes of 5 s, passes start at 60,
    // 125, 190 and so on to 580 s, and the next at 600 s rather than 645. A flush that runs past
    // the tick gives a negative rest, raised to 0 below for an immediate pass.
    auto until = std::min<base::Clock::Duration>(60s, tick - clock.Monotonic());
    if (!base::SleepFor(clock, ctx, std::max<base::Clock::Duration>(until, 0s))) return;
    if (clock.Monotonic() >= tick) tick += 10min;
    flushFeedback(s, ctx);
  }
}

namespace {

struct feedbackBody {
  std::string message_id;
  std::string rating;
};

constexpr auto JSONMembers(const feedbackBody*) {
  using namespace pelmar::base::json;
  return Members(Member("message_id", &feedbackBody::message_id), Member("rating", &feedbackBody::rating));
}

void apiChatFeedback(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& chatID) {
  feedbackBody body;
  if (auto st = readJSONObject(r, body); !st.ok()) return fail(w, 400, st.error());
  const std::shared_ptr<pelmar::agent::Agent>& a = projectAgent(s) ? projectAgent(s) : rootAgentOf(s);
  auto messages = a->ChatMessages(chatID);
  if (!messages.ok()) return fail(w, 404, messages.error());
  // Built before the rating is stored, so a reply id that fails here leaves the agent's ratings
  // unchanged. The timer starts last, once SetFeedback has accepted the rating.
  auto rec = buildFeedback(chatID, *messages, body.message_id, body.rating);
  if (!rec.ok()) return fail(w, 400, rec.error());
  if (auto st = a->SetFeedback(chatID, body.message_id, body.rating); !st.ok()) return fail(w, 400, st.error());
  rec->project_id = projectWS(s).ProjectID;
  rec->context =
      bj::object{{"app_version", version::Version()}, {"api", kAPILevel}, {"os", "linux"}, {"locale", a->Locale()}};
  settleFeedback(s, std::move(*rec), 5s);
  writeJSON(w, bj::object{{"ok", true}});
}

}  // namespace

void registerFeedback(Registry& r) {
  r.api[kApiChatFeedback] = apiChatFeedback;
  r.tasks[kRetryFeedback] = retryFeedback;
}

}  // namespace pelmar::server::lumbra
