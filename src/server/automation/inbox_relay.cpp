// The cloud relay: the push sources of every project registered with the
// platform (`<data>/inbox-relay.json` remembers what was accepted, by hash,
// so an unchanged source is not sent again), the events the platform
// received pulled, checked, stored and acknowledged, and the inboxes that
// received something processed.
#include <filesystem>
#include <set>

#include "base/clock.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/lumbra.h"
#include "lumbra/token.h"
#include "server/automation/inboxes.h"
#include "server/automation/scheduler.h"
#include "server/family.h"
#include "server/project/platform_user.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBatch = 100;
constexpr int kBatches = 20;
constexpr auto kFirstPass = 40s;
constexpr auto kTick = 45s;
constexpr auto kPassLimit = 120s;
constexpr auto kListSyncLimit = 15s;

std::string relayFile(const Server& s) { return (fs::path(configOf(s)->Dir) / "inbox-relay.json").string(); }

std::string refKey(const std::string& project, const std::string& inboxID, const std::string& source) {
  std::string k = project;
  k += '\0';
  k += inboxID;
  k += '\0';
  k += source;
  return k;
}

// Reads the registration file once; the caller holds st.mu. A missing or
// undecodable file means no registrations.
void relayLoad(const Server& s, relayState& st) {
  if (st.loaded) return;
  st.loaded = true;
  auto data = base::ReadFile(relayFile(s));
  if (!data.ok()) return;
  std::vector<relayRef> refs;
  if (!base::json::Decode(*data, refs).ok()) return;
  for (relayRef& r : refs) st.refs[refKey(r.Project, r.Inbox, r.Source)] = std::move(r);
}

// Writes the registration file (temporary file, then rename); the caller
// holds st.mu. A failure is logged: the records stay in memory and the next
// change writes them again.
void relaySave(const Server& s, relayState& st) {
  bj::array list;
  for (const auto& [key, r] : st.refs) list.push_back(base::json::ToValue(r));
  const std::string text = base::json::Write(list, {.indent = 2}) + "\n";
  if (auto w = base::WriteFileAtomic(relayFile(s), text, 0600); !w.ok())
    base::Logf("收件箱云端代收的登记写不下：%v", w.error());
}

std::shared_ptr<std::mutex> relayPullLock(const Server& s, const std::string& project) {
  relayState& st = relayOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  auto& m = st.pulls[project];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool isPush(const inbox::SourceDef& src) { return inbox::AsPush(inbox::LookupType(src.Type)) != nullptr; }

pelmar::lumbra::Client relayClient(const Server& s) { return pelmar::lumbra::NewClient(loginHost(s)); }

pelmar::lumbra::RelayAck storeRelayed(const Server& s, const std::string& project, const std::vector<inbox::Def>& defs,
                                      inbox::FileStore& store, std::set<std::string>& touched,
                                      const pelmar::lumbra::RelayEvent& ev) {
  // The inbox and source it came for, still defined.
  const inbox::Def* def = nullptr;
  for (const inbox::Def& d : defs)
    if (d.ID == ev.inbox) def = &d;
  const inbox::SourceDef* src = def ? def->Source(ev.source.id) : nullptr;
  if (!src) return {ev.id, false, "inbox or source removed"};
  // The source's own check (signature, secret).
  auto key = inbox::CheckRelayed(src->Raw, ev.payload, secretLookup(s));
  if (!key.ok()) {
    base::Logf("收件箱 %s/%s 云端代收的一条没通过：%v", project, def->ID, key.error());
    return {ev.id, false, key.error().Message()};
  }
  // The source's own key, else the platform's, else the platform's id.
  std::string dedupe = *key;
  if (dedupe.empty()) dedupe = ev.dedupe_key;
  if (dedupe.empty()) dedupe = "relay:" + ev.id;
  inbox::Event e;
  e.Inbox = def->ID;
  e.Source = {src->ID, src->Type};
  if (auto at = base::ParseRFC3339(ev.received_at); at.ok()) e.ReceivedAt.at = *at;
  e.DedupeKey = std::move(dedupe);
  e.Payload = ev.payload;
  e.NotifyError = ev.notify_error;
  e.Via = "cloud";
  auto put = store.Put(e);
  if (!put.ok()) {
    base::Logf("收件箱 %s/%s 存不下云端拉下来的一条：%v", project, def->ID, put.error());
    return {ev.id, false, put.error().Message()};
  }
  // Stored now or before: acknowledged either way.
  touched.insert(def->ID);
  return {ev.id, true, ""};
}

}  // namespace

relayState& relayOf(const Server& s) { return coreState(s).Get<relayState>(); }

std::string relayURL(const Server& s, const std::string& project, const std::string& inboxID,
                     const std::string& source) {
  relayState& st = relayOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  relayLoad(s, st);
  auto it = st.refs.find(refKey(project, inboxID, source));
  return it == st.refs.end() ? "" : it->second.URL;
}

bool relayHasRefs(const Server& s, const std::string& project) {
  relayState& st = relayOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  relayLoad(s, st);
  for (const auto& [key, r] : st.refs)
    if (r.Project == project) return true;
  return false;
}

std::optional<base::Error> relayErr(const Server& s, const std::string& project) {
  relayState& st = relayOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.errs.find(project);
  if (it == st.errs.end()) return std::nullopt;
  return it->second;
}

void relaySetErr(const Server& s, const std::string& project, const std::optional<base::Error>& err) {
  relayState& st = relayOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  if (err)
    st.errs.insert_or_assign(project, *err);
  else
    st.errs.erase(project);
}

pelmar::lumbra::RelaySourceIn relaySourceIn(const Server& s, const std::string& project, const inbox::Def& def,
                                            const inbox::SourceDef& source) {
  pelmar::lumbra::RelaySourceIn in;
  in.project = project;
  in.inbox = def.ID;
  in.source = source.ID;
  in.name = def.Name;
  if (std::string echo = sourceKey(source.Raw, "verify", "echo_query"); !echo.empty())
    in.config.verify = pelmar::lumbra::RelayVerify{echo};
  const inbox::SecretLookup lookup = secretLookup(s);
  for (const inbox::NotifyDef& rule : def.Notify) {
    const std::string name = base::HasPrefix(rule.To, "secret:") ? rule.To.substr(7) : rule.To;
    const std::optional<std::string> value = lookup(name);
    const std::string to = value ? base::TrimSpace(*value) : "";
    if (to.empty()) continue;  // a rule whose secret is not set is left out, without a word
    pelmar::lumbra::RelayNotify n;
    n.to = to;
    n.text = rule.Text;
    if (!rule.Body.empty())
      if (auto body = base::json::Parse(rule.Body); body.ok()) n.body = std::move(*body);
    in.config.notify.push_back(std::move(n));
  }
  return in;
}

std::string relaySourceText(const pelmar::lumbra::RelaySourceIn& in) {
  // The members in the order the platform client sends them.
  bj::object body{{"project", in.project}, {"inbox", in.inbox}, {"source", in.source}};
  if (!in.name.empty()) body["name"] = in.name;
  const bj::value config = base::json::ToValue(in.config);
  for (const auto& [k, v] : config.as_object()) body[k] = v;
  return base::json::Write(body);
}

base::Status syncRelay(const Server& s, const base::Context& ctx, const std::string& project,
                       const std::vector<inbox::Def>& defs) {
  const pelmar::lumbra::Client client = relayClient(s);
  relayState& st = relayOf(s);
  std::optional<base::Error> first;
  std::set<std::string> wanted;
  // Every push source, sent when its registration changed.
  for (const inbox::Def& def : defs) {
    for (const inbox::SourceDef& src : def.Sources) {
      if (!isPush(src)) continue;
      const std::string key = refKey(project, def.ID, src.ID);
      wanted.insert(key);
      const pelmar::lumbra::RelaySourceIn in = relaySourceIn(s, project, def, src);
      const std::string hash = base::HexEncode(base::SHA256(relaySourceText(in)).substr(0, 8));
      {
        std::lock_guard<std::mutex> lock(st.mu);
        relayLoad(s, st);
        auto it = st.refs.find(key);
        if (it != st.refs.end() && !it->second.URL.empty() && it->second.Hash == hash) continue;
      }
      auto got = client.PutRelaySource(ctx, in);
      if (!got.ok()) {
        if (!first) first = got.error();
        continue;
      }
      std::lock_guard<std::mutex> lock(st.mu);
      st.refs[key] = relayRef{project, def.ID, src.ID, got->url, hash};
      relaySave(s, st);
    }
  }
  // Registrations whose source went away.
  std::vector<relayRef> stale;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    relayLoad(s, st);
    for (const auto& [key, r] : st.refs)
      if (r.Project == project && !wanted.count(key)) stale.push_back(r);
  }
  for (const relayRef& r : stale) {
    base::Status del = client.DeleteRelaySource(ctx, r.Project, r.Inbox, r.Source);
    const pelmar::lumbra::StatusError* se = del.ok() ? nullptr : pelmar::lumbra::AsStatusError(del.error());
    if (!del.ok() && !(se && se->Status == 404)) {
      if (!first) first = del.error();
      continue;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    st.refs.erase(refKey(r.Project, r.Inbox, r.Source));
    relaySave(s, st);
  }
  if (first) return *first;
  return {};
}

base::Status pullRelay(const Server& s, const base::Context& ctx, const std::string& project,
                       const std::vector<inbox::Def>& defs) {
  // One pull per project at a time.
  const std::shared_ptr<std::mutex> pull = relayPullLock(s, project);
  std::lock_guard<std::mutex> hold(*pull);
  const pelmar::lumbra::Client client = relayClient(s);
  const std::shared_ptr<inbox::FileStore> store = inboxStore(s, project);
  std::set<std::string> touched;
  std::optional<base::Error> failed;
  // Batches of 100, each acknowledged before the next.
  for (int b = 0; b < kBatches; ++b) {
    auto batch = client.PullRelayEvents(ctx, project, kBatch);
    if (!batch.ok()) {
      failed = batch.error();
      break;
    }
    if (batch->list.empty()) break;
    std::vector<pelmar::lumbra::RelayAck> acks;
    acks.reserve(batch->list.size());
    for (const pelmar::lumbra::RelayEvent& ev : batch->list)
      acks.push_back(storeRelayed(s, project, defs, *store, touched, ev));
    if (auto st = client.AckRelayEvents(ctx, acks); !st.ok()) {
      failed = st.error();
      break;
    }
    if (!batch->more) break;
  }
  // The inboxes that received something, failures or not.
  for (const std::string& id : touched) {
    for (const inbox::Def& def : defs) {
      if (def.ID != id) continue;
      queueInbox(s, project, def, "");
    }
  }
  if (failed) return *failed;
  return {};
}

void relayProject(const Server& s, const base::Context& ctx, const std::string& project, const std::string& dir) {
  // Nothing to do without push sources or registrations.
  const std::vector<inbox::Def> defs = inbox::parseInboxes(dir).defs;
  bool push = false;
  for (const inbox::Def& d : defs)
    for (const inbox::SourceDef& src : d.Sources) push = push || isPush(src);
  if (!push && !relayHasRefs(s, project)) return;
  // The pull also when the sync failed.
  base::Status synced = syncRelay(s, ctx, project, defs);
  base::Status pulled = pullRelay(s, ctx, project, defs);
  // The first failure is the project's relay error, or none.
  std::optional<base::Error> outcome;
  if (!synced.ok())
    outcome = synced.error();
  else if (!pulled.ok())
    outcome = pulled.error();
  if (outcome) base::Logf("收件箱 %s 云端代收：%v", project, *outcome);
  relaySetErr(s, project, outcome);
}

void runInboxRelay(const Server& s, const base::Context& ctx) {
  // A server deployment receives webhooks itself.
  if (configOf(s)->Server) return;
  // A pass 40 s after start, then one on each 45-second tick, only
  // while signed in.
  everyTick(s, ctx, kFirstPass, kTick, [&] {
    const base::Context passCtx = base::Context::WithTimeout(ctx, kPassLimit);
    if (!signedIn(s, passCtx)) return;
    for (const scheduledProject& p : scheduleProjects(s)) {
      if (passCtx.Done()) return;
      relayProject(s, passCtx, p.ID, p.Dir);
    }
  });
}

bj::object relayInfo(const Server& s, const base::Context& ctx, const std::string& project, const std::string& dir) {
  // Off on a server and when signed out.
  if (configOf(s)->Server) return bj::object{{"on", false}};
  const base::Context c = base::Context::WithTimeout(ctx, kListSyncLimit);
  if (!signedIn(s, c)) return bj::object{{"on", false}};
  // The registrations brought up to date.
  if (auto st = syncRelay(s, c, project, inbox::parseInboxes(dir).defs); !st.ok()) relaySetErr(s, project, st.error());
  bj::object out{{"on", true}};
  if (auto err = relayErr(s, project)) out["error"] = i18n::Tf("云端代收出错了：%v", "Cloud relay error: %v", *err);
  return out;
}

}  // namespace pelmar::server::automation
