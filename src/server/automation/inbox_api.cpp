// The inbox API of the open project (local/inboxes): the list with endpoint
// paths, relay addresses and event counts, an inbox's recent events, retrying
// one event and sending a test event.
#include <ctime>

#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "jsondir/json_dir.h"
#include "server/automation/inboxes.h"
#include "server/family.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
using SysTime = std::chrono::system_clock::time_point;

constexpr int kEventsShown = 50;

// Midnight of the current day, local time.
SysTime localMidnight(SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bj::object inboxInfo(const Server& s, const inbox::Def& def, SysTime midnight) {
  const std::string& project = projectWS(s).ProjectID;
  bj::object o;
  o["id"] = def.ID;
  o["name"] = def.Name.empty() ? def.ID : def.Name;
  o["handler"] = def.Handler;
  bj::array sources;
  for (const inbox::SourceDef& src : def.Sources) {
    bj::object so;
    so["id"] = src.ID;
    so["type"] = src.Type;
    const bool push = inbox::AsPush(inbox::LookupType(src.Type)) != nullptr;
    so["mode"] = push ? "push" : "pull";
    if (push) {
      if (auto token = inboxToken(s, project, def.ID, src.ID); token.ok()) so["path"] = "/_inbox/" + *token;
      if (std::string url = relayURL(s, project, def.ID, src.ID); !url.empty()) so["cloud_url"] = url;
    }
    if (std::string kind = sourceKey(src.Raw, "auth", "kind"); !kind.empty()) so["auth"] = kind;
    sources.push_back(std::move(so));
  }
  o["sources"] = std::move(sources);
  o["notify"] = static_cast<int64_t>(def.Notify.size());
  o["keep_days"] = static_cast<int64_t>(def.Keep() / std::chrono::hours(24));
  // The counts from the store's index; only the newest event is read.
  auto st = inboxStore(s, project)->Stats(def.ID, midnight);
  inbox::InboxStats counts = st.ok() ? std::move(*st) : inbox::InboxStats{};
  o["today"] = counts.since;
  o["pending"] = counts.pending;
  o["failed"] = counts.failed;
  if (counts.newest) o["last_at"] = inbox::ToJSON(counts.newest->ReceivedAt);
  if (counts.newest && !counts.newest->NotifyError.empty()) o["notify_error"] = counts.newest->NotifyError;
  // Events refused for the inbox's limits since the service started.
  if (counts.refused > 0) {
    o["refused"] = counts.refused;
    if (counts.refusedAt) o["refused_at"] = inbox::ToJSON(inbox::Stamp{*counts.refusedAt});
    if (counts.refusedWhy) o["refused_error"] = counts.refusedWhy->Message();
  }
  return o;
}

base::Error noSuchEvent(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kNotExist, "没有这条：%s", "No such event: %s", id);
}

void answerEvent(const Server& s, http::ResponseWriter& w, const std::string& inboxID, const std::string& id) {
  auto e = inboxStore(s, projectWS(s).ProjectID)->Get(inboxID, id);
  if (!e.ok()) return fail(w, 404, noSuchEvent(id));
  writeJSON(w, bj::object{{"event", base::json::ToValue(*e)}});
}

void retryEvent(const Server& s, http::ResponseWriter& w, const inbox::Def& def, const std::string& id) {
  const std::string& project = projectWS(s).ProjectID;
  const auto store = inboxStore(s, project);
  // The event, as it stands.
  if (!store->Get(def.ID, id).ok()) return fail(w, 404, noSuchEvent(id));
  // Pending again, with its handled time and notification errors kept (the
  // fields a pass or a notification may be writing meanwhile are theirs).
  auto e = store->Change(def.ID, id, [](inbox::Event& stored) {
    stored.Status = std::string(inbox::kPending);
    stored.Attempts = 0;
    stored.Error.clear();
  });
  if (!e.ok()) {
    if (base::Is(e.error(), inbox::ErrEventNotFound())) return fail(w, 404, noSuchEvent(id));
    return fail(w, 500, e.error());
  }
  // Its pass comes from the inbox's worker: the answer is the event as
  // queued, at once (a pass running now may hold the inbox for an hour).
  queueInbox(s, project, def, "");
  writeJSON(w, bj::object{{"event", base::json::ToValue(*e)}});
}

struct testBody {
  std::string Source;
};
constexpr auto JSONMembers(const testBody*) {
  using namespace pelmar::base::json;
  return Members(Member("source", &testBody::Source));
}

void testEvent(const Server& s, http::ResponseWriter& w, http::Request& r, const inbox::Def& def) {
  const std::string& project = projectWS(s).ProjectID;
  testBody body;
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  // The named source; with none named, the first.
  const inbox::SourceDef* src = def.Source(body.Source);
  if (!src && body.Source.empty() && !def.Sources.empty()) src = &def.Sources.front();
  if (!src)
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个来源：%s", "No such source: %s", body.Source));
  // The source type's sample event.
  auto payload = inbox::TestEvent(src->Type);
  if (!payload.ok()) return fail(w, 400, payload.error());
  auto value = base::json::Parse(*payload);
  if (!value.ok()) return fail(w, 500, value.error());
  // A test event, stored like a received one.
  inbox::Event e;
  e.Inbox = def.ID;
  e.Source = {src->ID, src->Type};
  e.ReceivedAt.at = clockOf(s)->Now();
  e.DedupeKey = "test:" + std::to_string(unixNanos(e.ReceivedAt.at));
  e.Payload = std::move(*value);
  e.Test = true;
  auto dup = inboxStore(s, project)->Put(e);
  if (!dup.ok()) return fail(w, base::Is(dup.error(), inbox::ErrFull()) ? 507 : 500, dup.error());
  // Notifications and a processing pass, in this request.
  inboxReceived(s, project, def, e);
  answerEvent(s, w, def.ID, e.ID);
}

}  // namespace

std::string sourceKey(const std::string& raw, std::string_view outer, std::string_view inner) {
  auto v = base::json::Parse(raw);
  if (!v.ok() || !v->is_object()) return "";
  for (const auto& kv : v->get_object()) {
    if (!base::EqualFold(kv.key(), outer) || !kv.value().is_object()) continue;
    for (const auto& a : kv.value().get_object())
      if (base::EqualFold(a.key(), inner) && a.value().is_string()) return std::string(a.value().get_string());
  }
  return "";
}

bj::object inboxList(const Server& s, const base::Context& ctx) {
  const pelmar::lumbra::Workspace& ws = projectWS(s);
  // The relay first: it may register the project's sources.
  bj::object relay = relayInfo(s, ctx, ws.ProjectID, ws.Dir);
  const inbox::Inboxes read = inbox::parseInboxes(ws.Dir);
  const SysTime midnight = localMidnight(clockOf(s)->Now());
  bj::array list;
  for (const inbox::Def& def : read.defs) list.push_back(inboxInfo(s, def, midnight));
  bj::array types;
  for (const std::string& t : inbox::TypeNames()) types.push_back(bj::value(t));
  bj::object out;
  out["list"] = std::move(list);
  out["error"] = read.error ? read.error->Message() : "";
  out["dir"] = "inboxes/";
  out["server"] = configOf(s)->Server;
  out["types"] = std::move(types);
  out["relay"] = std::move(relay);
  return out;
}

void apiInboxes(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  if (!projectReady(s)) return fail(w, 409, i18n::New("还没有项目", "No project yet", base::Kind::kRefused));
  const pelmar::lumbra::Workspace& ws = projectWS(s);
  if (rest.empty()) {
    if (r.method != "GET") return fail(w, 404, errNoSuchAction(""));
    return writeJSON(w, inboxList(s, r.ctx));
  }
  auto [name, action] = jsondir::splitNameAction(ws.Dir, rest);
  const inbox::Inboxes read = inbox::parseInboxes(ws.Dir);
  const inbox::Def* def = nullptr;
  for (const inbox::Def& d : read.defs)
    if (d.ID == name) def = &d;
  if (!def)
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个收件箱：%s", "No such inbox: %s", name));

  if (action == "events" && r.method == "GET") {
    auto events = inboxStore(s, ws.ProjectID)->List(def->ID, kEventsShown);
    if (!events.ok()) return fail(w, 500, events.error());
    bj::array list;
    for (const inbox::Event& e : *events) list.push_back(base::json::ToValue(e));
    return writeJSON(w, bj::object{{"list", std::move(list)}});
  }
  constexpr std::string_view kEvents = "events/", kRetry = "/retry";
  if (r.method == "POST" && action.size() > kEvents.size() + kRetry.size() && base::HasPrefix(action, kEvents) &&
      base::HasSuffix(action, kRetry)) {
    const std::string id = action.substr(kEvents.size(), action.size() - kEvents.size() - kRetry.size());
    return retryEvent(s, w, *def, id);
  }
  if (action == "test" && r.method == "POST") return testEvent(s, w, r, *def);
  fail(w, 404, errNoSuchAction(action));
}

}  // namespace pelmar::server::automation
