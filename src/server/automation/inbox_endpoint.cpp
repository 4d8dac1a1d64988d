// The webhook endpoint, its tokens, the event stores, processing and the
// retry and prune loop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/clock.h"
#include "base/clock_sleep.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "lumbra/workspace.h"
#include "server/automation/inboxes.h"
#include "server/automation/scheduler.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/project/functions.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = 5 * 1024 * 1024;
constexpr int kMaxAttempts = 3;
constexpr auto kHandlerLimit = 1h;
constexpr auto kNotifyLimit = 20s;
constexpr auto kFirstPass = 30s;
constexpr auto kTick = 60s;

std::string tokensFile(const Server& s) { return (fs::path(configOf(s)->Dir) / "inbox-tokens.json").string(); }

// Reads the token file once; the caller holds st.mu. A file that does not
// parse is moved aside (never silently replaced: every sender's address
// holds a token of it); a file that cannot be read leaves the table unloaded,
// so nothing overwrites it and the next use tries again.
void loadInboxTokens(const Server& s, inboxState& st) {
  if (st.loaded) return;
  const std::string path = tokensFile(s);
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::Kind::kNotExist)) {
      st.loaded = true;
      return;
    }
    base::Logf("读不了收件箱的令牌文件 %s：%v", path, data.error());
    return;
  }
  std::map<std::string, inboxTokenRef> tokens;
  if (auto st2 = base::json::Decode(*data, tokens); !st2.ok()) {
    const std::string aside = path + ".broken-" + std::to_string(unixNanos(clockOf(s)->Now()));
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
      base::Logf("收件箱的令牌文件 %s 坏了，也挪不开（%s）：%v", path, ec.message(), st2.error());
      return;
    }
    base::Logf("收件箱的令牌文件 %s 坏了，原文件留在 %s：%v", path, aside, st2.error());
  }
  st.tokens = std::move(tokens);
  st.loaded = true;
}

// The answer of a refused webhook: machines read it, so English only.
void inboxFail(http::ResponseWriter& w, int status, const std::string& message) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(base::json::Write(bj::object{{"ok", false}, {"error", message}}) + "\n");
}

std::string trimSlashes(std::string_view t) {
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inboxState& inboxOf(const Server& s) { return coreState(s).Get<inboxState>(); }

inbox::SecretLookup secretLookup(const Server& s) {
  std::shared_ptr<config::Secrets> secrets = secretsOf(s);
  return [secrets](const std::string& name) -> std::optional<std::string> {
    if (!secrets) return std::nullopt;
    auto [value, found] = secrets->Get(name);
    if (!found) return std::nullopt;
    return value;
  };
}

base::Result<std::string> inboxToken(const Server& s, const std::string& project, const std::string& inboxID,
                                     const std::string& source) {
  inboxState& st = inboxOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  loadInboxTokens(s, st);
  if (!st.loaded)
    return i18n::New("收件箱的令牌文件读不了，见服务日志", "The inbox token file can't be read: see the service's log",
                     base::Kind::kIO);
  for (const auto& [token, ref] : st.tokens)
    if (ref.Project == project && ref.Inbox == inboxID && ref.Source == source) return token;
  const std::string token = base::ToLower(base::Base32Encode(base::RandomBytes(20)));
  std::map<std::string, inboxTokenRef> next = st.tokens;
  next[token] = {project, inboxID, source};
  const std::string text = base::json::Write(base::json::ToValue(next), {.sort_keys = true, .indent = 2}) + "\n";
  PELMAR_TRY(base::WriteFileAtomic(tokensFile(s), text, 0600));
  st.tokens = std::move(next);
  return token;
}

std::optional<inboxTokenRef> inboxLookup(const Server& s, const std::string& token) {
  inboxState& st = inboxOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  loadInboxTokens(s, st);
  auto it = st.tokens.find(token);
  if (it == st.tokens.end()) return std::nullopt;
  return it->second;
}

inbox::Limits inboxLimits() {
  auto setting = [](std::string_view name, int64_t fallback, int64_t unit) {
    const std::string text = brand::Env(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v < 0 || v > std::numeric_limits<int64_t>::max() / unit) {
      base::Logf("设置 %s 的值 %q 不是个数，用默认的", name, text);
      return fallback;
    }
    return static_cast<int64_t>(v) * unit;
  };
  constexpr int64_t kMiB = 1024 * 1024;
  inbox::Limits l;
  l.events = setting("INBOX_MAX_EVENTS", kInboxMaxEvents, 1);
  l.bytes = setting("INBOX_MAX_MB", kInboxMaxMiB * kMiB, kMiB);
  l.diskReserve = setting("INBOX_DISK_RESERVE_MB", kInboxDiskReserveMiB * kMiB, kMiB);
  return l;
}

std::shared_ptr<inbox::FileStore> inboxStore(const Server& s, const std::string& project) {
  inboxState& st = inboxOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  auto& store = st.stores[project];
  if (!store) {
    const fs::path dir = fs::path(configOf(s)->Dir) / "workspaces" / project / "inbox";
    store = std::make_shared<inbox::FileStore>(dir.string(), clockOf(s));
    store->SetLimits(inboxLimits());
  }
  return store;
}

std::shared_ptr<std::mutex> inboxProc(const Server& s, const std::string& project, const std::string& inboxID) {
  inboxState& st = inboxOf(s);
  std::string key = project;
  key += '\0';
  key += inboxID;
  std::lock_guard<std::mutex> lock(st.mu);
  auto& m = st.procs[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::optional<std::string> inboxProjectDir(const Server& s, const std::string& projectID) {
  const config::Config& cfg = *configOf(s);
  if (projectID.empty()) return std::nullopt;
  if (!cfg.Server && brand::WorkspaceMode()) {
    // An edition with a workspace of its own runs automation for that one.
    if (projectID != "workspace") return std::nullopt;
    const std::string dir = cfg.DirFor(projectID);
    if (!pelmar::lumbra::ReadProject(dir).ok()) return std::nullopt;
    return dir;
  }
  if (projectReady(s) && projectWS(s).ProjectID == projectID && !projectWS(s).Dir.empty()) return projectWS(s).Dir;
  if (auto v = openView(s, projectID); v && !projectWS(*v).Dir.empty()) return projectWS(*v).Dir;
  if (!validProjectID(projectID)) return std::nullopt;
  auto ws = pelmar::lumbra::OpenWorkspaceOn(cfg.DirFor(projectID), loginHost(s));
  if (!ws.ok() || ws->ProjectID != projectID || ws->Dir.empty()) return std::nullopt;
  return ws->Dir;
}

void handleInbox(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // The token.
  const std::string token = trimSlashes(std::string_view(r.path).substr(std::string_view("/_inbox/").size()));
  std::optional<inboxTokenRef> ref = inboxLookup(s, token);
  if (!ref) return inboxFail(w, 404, "unknown inbox");
  // Its project, looked up directly: an anonymous request reads no other
  // project's folder.
  std::optional<std::string> dir = inboxProjectDir(s, ref->Project);
  if (!dir) return inboxFail(w, 404, "project not available");
  // Its inbox and source, read again now (parse errors count as removed).
  const inbox::Inboxes read = inbox::parseInboxes(*dir);
  const inbox::Def* def = nullptr;
  for (const inbox::Def& d : read.defs)
    if (d.ID == ref->Inbox) def = &d;
  const inbox::SourceDef* src = def ? def->Source(ref->Source) : nullptr;
  if (!src) return inboxFail(w, 404, "inbox source removed");
  // Only a source that takes requests.
  const inbox::PushSource* push = inbox::AsPush(inbox::LookupType(src->Type));
  if (!push) return inboxFail(w, 405, "this source doesn't receive requests");
  // The body, 5 MiB at most.
  bool truncated = false;
  auto body = r.ReadBody(kMaxBody, &truncated);
  if (!body.ok()) return inboxFail(w, 400, body.error().Message());
  if (truncated) return inboxFail(w, 413, "body too large");
  // The source checks and reads the request.
  auto handled = push->Handle(r, *body, src->Raw, inbox::Env{secretLookup(s)});
  if (!handled.ok()) {
    if (base::Is(handled.error(), inbox::ErrSignature())) {
      base::Logf("收件箱 %s/%s/%s：%v", ref->Project, ref->Inbox, ref->Source, handled.error());
      return inboxFail(w, 401, "unauthorized");
    }
    base::Logf("收件箱 %s/%s/%s 收不了：%v", ref->Project, ref->Inbox, ref->Source, handled.error());
    return inboxFail(w, 400, handled.error().Message());
  }
  // A handshake: answered, nothing stored.
  if (handled->response) {
    if (!handled->response->ContentType.empty()) w.header().Set("Content-Type", handled->response->ContentType);
    w.WriteHeader(handled->response->Status);
    w.Write(handled->response->Body);
    return;
  }
  // The event.
  inbox::Event e = std::move(*handled->event);
  e.Inbox = def->ID;
  e.Source = {src->ID, src->Type};
  auto dup = inboxStore(s, ref->Project)->Put(e);
  if (!dup.ok()) {
    base::Logf("收件箱 %s/%s 存不下：%v", ref->Project, ref->Inbox, dup.error());
    // Past the inbox's limits: the sender is told why, and may try later.
    if (base::Is(dup.error(), inbox::ErrFull())) return inboxFail(w, 507, dup.error().Message());
    return inboxFail(w, 500, "store failed");
  }
  writeJSON(w, bj::object{{"ok", true}, {"id", e.ID}, {"duplicate", *dup}});
  // Notifications and processing, without the sender waiting.
  if (!*dup) queueInbox(s, ref->Project, *def, e.ID);
}

void inboxReceived(const Server& s, const std::string& project, const inbox::Def& def, inbox::Event e) {
  inboxNotify(s, project, def, e);
  if (processInbox(s, project, def).more()) queueInbox(s, project, def, "");
}

void inboxNotify(const Server& s, const std::string& project, const inbox::Def& def, const inbox::Event& e) {
  // Every rule in order; a failure stops none of the others.
  std::vector<std::string> failed;
  const inbox::SecretLookup lookup = secretLookup(s);
  for (const inbox::NotifyDef& rule : def.Notify) {
    const base::Context ctx = base::Context::WithTimeout(loopsOf(s), kNotifyLimit);
    if (auto st = inbox::SendNotify(ctx, lookup, rule, e); !st.ok()) {
      base::Logf("收件箱 %s/%s 的通知没发出去：%v", project, def.ID, st.error());
      failed.push_back(st.error().Message());
    }
  }
  // The failures, on the stored event: only that field, so that a pass
  // handling the event meanwhile keeps its outcome (errors of this step are
  // ignored: the event itself is stored and will be processed).
  if (!failed.empty()) {
    const std::string text = base::Join(failed, "\n");
    (void)inboxStore(s, project)->Change(def.ID, e.ID, [&](inbox::Event& stored) { stored.NotifyError = text; });
  }
}

inboxPass processInbox(const Server& s, const std::string& project, const inbox::Def& def) {
  // One pass of an inbox at a time.
  const std::shared_ptr<std::mutex> proc = inboxProc(s, project, def.ID);
  std::lock_guard<std::mutex> pass(*proc);
  const auto store = inboxStore(s, project);
  auto pending = store->Pending(def.ID, kInboxBatch);
  if (!pending.ok() || pending->empty()) return {};
  // The project's function host; without one the events wait as they are.
  auto host = projectHost(s, project);
  if (!host.ok()) {
    base::Logf("收件箱 %s/%s：%v", project, def.ID, host.error());
    return {};
  }
  inboxPass out;
  out.taken = static_cast<int>(pending->size());
  // Each event in turn.
  for (inbox::Event& e : *pending) {
    host->RunID = "i" + std::to_string(unixNanos(clockOf(s)->Now()));
    const base::Context ctx = base::Context::WithTimeout(loopsOf(s), kHandlerLimit);
    auto result = runFn(
        s, ctx, def.Handler, inbox::EventData(e), [](const localfn::Event&) {}, *host);
    e.Attempts++;
    if (!result.ok()) {
      e.Error = result.error().Message();
      if (e.Attempts >= kMaxAttempts) e.Status = std::string(inbox::kFailed);
      base::Logf("收件箱 %s/%s 处理 %s 失败（第 %d 次）：%v", project, def.ID, e.ID, e.Attempts, result.error());
    } else {
      e.Status = std::string(inbox::kDone);
      e.Error.clear();
      e.HandledAt = inbox::Stamp{clockOf(s)->Now()};
    }
    // The outcome's fields only: a notification error recorded meanwhile stays.
    auto stored = store->Change(def.ID, e.ID, [&](inbox::Event& now) {
      now.Status = e.Status;
      now.Attempts = e.Attempts;
      now.Error = e.Error;
      now.HandledAt = e.HandledAt;
    });
    if (!stored.ok()) base::Logf("收件箱 %s/%s 记不下 %s 的结果：%v", project, def.ID, e.ID, stored.error());
    if (e.Status != inbox::kPending) out.settled++;
  }
  return out;
}

void runInboxes(const Server& s, const base::Context& ctx) {
  // A pass 30 s after start, then one on each 60-second tick. The loop runs
  // no handler and waits for no inbox: an inbox with pending events gets a
  // pass queued on its worker (behind the pass running now, whose handler
  // may never end), so that no inbox waits for another.
  auto pass = [&] {
    for (const scheduledProject& p : scheduleProjects(s)) {
      for (const inbox::Def& def : inbox::parseInboxes(p.Dir).defs) {
        if (ctx.Done()) return;
        const auto store = inboxStore(s, p.ID);
        if (auto pending = store->Pending(def.ID, 1); pending.ok() && !pending->empty()) queueInbox(s, p.ID, def, "");
        (void)store->Prune(def.ID, def.Keep());  // a failed listing is tried at the next pass
      }
    }
  };
  everyTick(s, ctx, kFirstPass, kTick, pass);
}

void everyTick(const Server& s, const base::Context& ctx, std::chrono::seconds first, std::chrono::seconds tick,
               const std::function<void()>& pass) {
  base::Clock& clock = *clockOf(s);
  if (!base::SleepFor(clock, ctx, first)) return;
  const auto t0 = clock.Monotonic();
  pass();
  for (int64_t k = 1;; ++k) {
    const auto due = t0 + k * tick;
    const auto now = clock.Monotonic();
    if (due > now) {
      if (!base::SleepFor(clock, ctx, due - now)) return;
    } else {
      k = (now - t0) / tick;  // ticks missed during a pass are dropped; this one runs at once
    }
    if (ctx.Done()) return;
    pass();
  }
}

void registerInboxes(Registry& r) {
  r.paths[kHandleInbox] = [](const Server& s) -> http::Handler {
    return [weak = WeakServer(s)](http::ResponseWriter& w, http::Request& req) {
      std::optional<Server> v = weak.Lock();
      if (!v) return failGone(w);
      handleInbox(*v, w, req);
    };
  };
  r.api[kApiInboxes] = apiInboxes;
  r.tasks[kRunInboxes] = runInboxes;
  r.tasks[kRunInboxRelay] = runInboxRelay;
}

}  // namespace pelmar::server::automation
