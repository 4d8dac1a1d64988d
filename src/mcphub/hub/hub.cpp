/*
 * Keeps live connections to the MCP servers named in mcp.json and offers their tools to the
 * assistant and to direct callers. Reload turns each entry into a record and starts a detached
 * thread for the enabled ones; that thread dials, lists the tools and writes the outcome back if
 * the record is still the current one. Built-in servers registered from outside are merged into
 * the same file and can share one tool list across regions. fileMu_ orders changes to the file and
 * mu_ guards the live state; where both are needed, fileMu_ is taken first. The change callback
 * runs with neither held.
 */
#include "mcphub/hub/hub.h"

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agenttool/tool.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "brand/brand.h"
#include "config/config.h"
#include "hoxel/mcp/pool.h"
#include "hoxel/mcp/tools.h"
#include "hoxel/mcp/transport.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "mcphub/hub/config.h"
#include "mcphub/hub/oauth.h"

namespace pelmar::mcphub::hub {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mcp = hoxel::mcp;
using namespace std::chrono_literals;

// Bounds one whole attempt in connect(): the dial, the handshake and the tool listing share this
// one timer.
constexpr auto kConnectLimit = 660s;
constexpr auto kCallWait = 30s;
// The 30 s deadline raises no waker itself, so CallIn looks again at this interval and overshoots
// by about one tick at most.
constexpr auto kCallPoll = 200ms;
constexpr auto kRefreshLimit = 10s;
constexpr int kMaxPages = 1000;

// A sign-in a connection waits for; `m` guards the hand-over slot.
struct pendingAuth {
  std::string url;
  // The key by which Callback finds this wait; waitForUser takes it from the sign-in link.
  std::string state;
  std::mutex m;
  std::condition_variable cv;
  std::optional<AuthResult> result;  // guarded by m
};

// One server of the last reload. Every field is guarded by the hub's mu_.
struct serverRec {
  std::string name;
  ServerConfig cfg;
  // One of "disabled", "connecting", "needs_auth", "connected" or "failed". fresh() picks one of
  // the first two, waitForUser moves between "connecting" and "needs_auth", and connect() sets the
  // last two.
  std::string status;
  // Set when an attempt fails, after redact(), so Status can show it as it stands.
  std::optional<base::Error> err;
  // Null until connect() succeeds, and null again after retire() or Close(). Callers copy the
  // pointer under mu_ and make their requests without the lock.
  std::shared_ptr<mcp::mcpConn> session;
  std::vector<mcp::mcpTool> tools;
  // Set while a person has to sign in; Callback clears it when it accepts an answer, waitForUser
  // when the wait ends.
  std::shared_ptr<pendingAuth> pending;
  // Whether dial() found a built-in registration for this name when it connected. The hub's
  // managed_ tells what is registered now, and SetManaged compares the two.
  bool managed = false;
  // Ends when the record is replaced or the hub closes: an attempt whose
  // outcome nobody can see any more stops early.
  base::Context attempt = base::Context::WithCancel(base::Context::Background());
};

// A flag a waiter sleeps on, set by a state change, a poll tick or the end
// of the caller's context.
struct waker {
  std::mutex m;
  std::condition_variable cv;
  // Stays true once raised, so a raise that comes before wait() is not lost. It is not cleared:
  // every round of waiting needs a new waker.
  bool set = false;  // guarded by m
  void raise() {
    std::lock_guard l(m);
    set = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return set; });
  }
};

// An error that keeps both texts and shows the one of the language current
// when it is shown; each text has its own order of the arguments. With a
// cause, the error takes the cause's kind and keeps it.
base::Error bilingual(base::Kind kind, std::string zh, std::string en, const base::Error* cause = nullptr) {
  base::Text text = base::Text::Pair(std::move(zh), std::move(en));
  // The cause's kind wins over the `kind` argument, so a caller can still tell a timeout from a
  // refusal after the text has been wrapped.
  if (cause) return base::Error(cause->kind(), std::move(text), *cause);
  return base::Error(kind, std::move(text));
}

// Puts a header name in the usual capitals: "x-api-key" becomes "X-Api-Key" and "CONTENT-TYPE"
// becomes "Content-Type".
std::string canonicalHeader(std::string_view k) {
  std::string out(k);
  bool up = true;
  for (char& c : out) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the letter right after a dash, or the very first one, is raised.
    up = c == '-';
  }
  return out;
}

// Joins the text items of a tools/call result with nothing between them and skips items of other
// types. `*structured` points into `result`, so it is good only as long as `result` lives; it
// stays null when the field is missing or JSON null.
std::string joinTexts(const bj::value& result, bool* isError, const bj::value** structured) {
  std::string text;
  *isError = false;
  *structured = nullptr;
  // Both outputs are set before this return, so a result that is not an object reads as empty text
  // without an error.
  if (!result.is_object()) return text;
  const bj::object& r = result.get_object();
  if (const bj::value* c = r.if_contains("content"); c && c->is_array())
    for (const bj::value& it : c->get_array())
      if (it.is_object() && base::json::StringAt(it.get_object(), "type") == "text")
        text += base::json::StringAt(it.get_object(), "text");
  if (const bj::value* e = r.if_contains("isError"); e && e->is_bool()) *isError = e->get_bool();
  if (const bj::value* s = r.if_contains("structuredContent"); s && !s->is_null()) *structured = s;
  return text;
}

// A tools/call result as the assistant's items.
std::vector<agenttool::Content> convert(const bj::value& result) {
  std::vector<agenttool::Content> out;
  const bj::object* r = result.is_object() ? &result.get_object() : nullptr;
  const bj::value* content = r ? r->if_contains("content") : nullptr;
  if (content && content->is_array()) {
    for (const bj::value& it : content->get_array()) {
      agenttool::Content c;
      const bj::object* o = it.is_object() ? &it.get_object() : nullptr;
      std::string type = o ? base::json::StringAt(*o, "type") : "";
      if (type == "text") {
        c.Text = base::json::StringAt(*o, "text");
      } else if (type == "image") {
        c.Image = true;
        c.Data = base::json::StringAt(*o, "data");
        c.MimeType = base::json::StringAt(*o, "mimeType");
      } else {
        // Item types other than text and image, and items that are not objects, reach the
        // assistant as their JSON rather than being dropped.
        c.Text = base::json::Write(it);
      }
      out.push_back(std::move(c));
    }
  }
  // The list handed back always has at least one item: the structured content as JSON if there is
  // any, else a fixed "no output" text.
  if (out.empty()) {
    agenttool::Content c;
    const bj::value* sc = r ? r->if_contains("structuredContent") : nullptr;
    c.Text = sc && !sc->is_null() ? base::json::Write(*sc) : std::string("(无输出)");
    out.push_back(std::move(c));
  }
  return out;
}

// Runs one tool for the assistant. A failed request and a result marked isError both come back as
// an error, so the caller has one path for failure.
base::Result<std::vector<agenttool::Content>> callTool(const base::Context& ctx, const std::shared_ptr<mcp::mcpConn>& s,
                                                       const std::string& tool, const bj::object& args) {
  // The session is null when the record had none at the time the tool was wrapped or the regions
  // were gathered.
  if (!s) return i18n::New("MCP 连接已经关了", "The MCP connection is closed", base::Kind::kNotConnected);
  auto r = s->call(ctx, "tools/call", bj::object{{"name", tool}, {"arguments", args}});
  if (!r.ok()) return r.error();
  auto items = convert(*r);
  bool isError = false;
  if (r->is_object())
    if (const bj::value* e = r->get_object().if_contains("isError"); e && e->is_bool()) isError = e->get_bool();
  if (!isError) return items;
  std::string text;
  // An error holds text alone, so images in a failed result are left out here.
  for (const auto& c : items)
    if (!c.Image) text += c.Text;
  if (text.empty()) text = i18n::T("工具返回了错误", "The tool returned an error");
  return base::Error(base::Kind::kOther, text);
}

// The size of {"name":…,"description":…,"input_schema":…} (the schema's keys
// sorted, no spaces, <, > and & escaped) over 4, measured without copying
// the schema into a new object.
int64_t estimateTokens(const mcp::mcpTool& t) {
  std::string text = "{\"name\":";
  base::json::WriteString(text, t.Name);
  text += ",\"description\":";
  base::json::WriteString(text, t.Description);
  text += ",\"input_schema\":";
  // A tool without a schema counts the four bytes of "null" in its place.
  if (t.InputSchema)
    base::json::AppendWrite(text, *t.InputSchema, {.sort_keys = true});
  else
    text += "null";
  text += '}';
  // Whole-number division: 403 bytes give 100.
  return static_cast<int64_t>(text.size() / 4);
}

// The environment with each name's last occurrence only, in first-seen order.
std::vector<std::string> lastWins(const std::vector<std::string>& env) {
  std::map<std::string, size_t> at;
  std::vector<std::string> out;
  for (const auto& e : env) {
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    std::string name = e.substr(0, e.find('='));
    if (auto it = at.find(name); it != at.end()) {
      // Overwriting in place keeps the first position: A=1, B=2, A=3 gives A=3, B=2.
      out[it->second] = e;
    } else {
      at[name] = out.size();
      out.push_back(e);
    }
  }
  return out;
}

// Has to be owned by a shared_ptr: spawn() and dial() call shared_from_this(). Methods marked
// "under mu_" expect the caller to hold the lock, and since std::mutex is not recursive, they must
// not call the public methods that take it.
class HubImpl : public Hub, public std::enable_shared_from_this<HubImpl> {
 public:
  explicit HubImpl(Options o)
      : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()), callbackURL_(o_.callbackURL) {}

  // A started task holds the hub until after it has lowered tasks_, so the hub is not destroyed
  // under a running attempt.
  ~HubImpl() override { Close(); }

  std::string CallbackURL() override {
    std::lock_guard lock(mu_);
    return callbackURL_;
  }
  // dial() reads the address when it sets up a sign-in; an attempt already past that point keeps
  // the earlier one.
  void SetCallbackURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    callbackURL_ = url;
  }
  // There is one slot: a second call replaces the first function. It may be called from a
  // connection thread.
  void OnChange(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    onChange_ = std::move(fn);
  }
  std::string File() override { return (fs::path(o_.dir) / "mcp.json").string(); }

  // ---- the file ----------------------------------------------------------

  base::Result<std::string> ReadConfig() override {
    // Takes no lock, because SetToolsEnabled and SetManaged call it while holding fileMu_.
    auto got = base::ReadFile(File());
    // A missing file counts as the default config, so a first start works. Other read errors are
    // passed on, otherwise a later save could replace a file that merely could not be read.
    if (!got.ok() && base::Is(got.error(), base::Kind::kNotExist)) return std::string(kDefaultConfig);
    return got;
  }

  // Writes the text after saveLocked's checks and then reconnects everything. The inner block lets
  // go of fileMu_ first, since Reload ends in the change callback, which may itself want to save.
  base::Status SaveConfig(const std::string& text) override {
    {
      std::lock_guard file(fileMu_);
      PELMAR_TRY(saveLocked(text));
    }
    return Reload();
  }

  // Changes an entry's excludeTools in the file and in the live record, without reconnecting the
  // server.
  base::Status SetToolsEnabled(const std::string& name, const std::vector<std::string>& tools, bool enabled) override {
    std::vector<std::string> next;
    {
      std::lock_guard file(fileMu_);
      PELMAR_ASSIGN(std::string text, ReadConfig());
      PELMAR_ASSIGN(bj::object root, DecodeObject(text));
      // get_object does not check the type, so this relies on DecodeObject leaving an object under
      // mcpServers.
      bj::object& servers = root["mcpServers"].get_object();
      bj::value* entry = servers.if_contains(name);
      if (!entry || !entry->is_object()) return noServer(name);
      bj::object& e = entry->get_object();
      // The named tools are first taken out of the old list and, when disabling, added at its end.
      // With [a, b] excluded, enabling b leaves [a] and disabling b and c leaves [a, b, c], with b
      // there once.
      auto named = [&](std::string_view t) { return std::find(tools.begin(), tools.end(), t) != tools.end(); };
      if (const bj::value* old = e.if_contains("excludeTools"); old && old->is_array())
        for (const bj::value& t : old->get_array())
          if (t.is_string() && !named(t.get_string())) next.emplace_back(t.get_string());
      if (!enabled) next.insert(next.end(), tools.begin(), tools.end());
      // With nothing excluded the key is removed rather than left as an empty list.
      if (next.empty()) {
        e.erase("excludeTools");
      } else {
        bj::array list;
        for (const auto& t : next) list.emplace_back(t);
        e["excludeTools"] = std::move(list);
      }
      PELMAR_TRY(writeConfig(RewriteForm(root)));
    }
    {
      std::lock_guard lock(mu_);
      // Tools and CallIn read the exclusions from the record, so they follow from here on. A name
      // that came into the file after the last Reload has no record yet, and then just the file
      // changes.
      if (auto it = servers_.find(name); it != servers_.end()) it->second->cfg.ExcludeTools = next;
    }
    changed();
    return base::Ok();
  }

  // ---- connections -------------------------------------------------------

  base::Status Reload() override {
    // The file is read and parsed before any record is touched: if it is broken, the running
    // connections stay as they are.
    PELMAR_ASSIGN(std::string text, ReadConfig());
    PELMAR_ASSIGN(Config cfg, ParseConfig(text));
    std::vector<std::shared_ptr<serverRec>> start;
    {
      std::lock_guard lock(mu_);
      // Every server is dropped and dialled again, also those whose entry did not change.
      for (auto& [name, rec] : servers_) retire(*rec);
      servers_.clear();
      for (auto& [name, entry] : cfg.MCPServers) {
        auto rec = fresh(name, entry);
        // Collected here and started after the block, because spawn() takes mu_ itself.
        if (rec->status == "connecting") start.push_back(rec);
        servers_[name] = rec;
      }
      // A CallIn may be waiting for a server that is now gone or disabled; waking it lets it
      // answer at once.
      wakeWaiters();
    }
    for (auto& rec : start) spawn(rec);
    changed();
    return base::Ok();
  }

  // Dials one server again with the config held in memory; the file is not read. A disabled server
  // gets a new record but no attempt.
  base::Status Reconnect(const std::string& name) override {
    std::shared_ptr<serverRec> rec;
    {
      std::lock_guard lock(mu_);
      auto it = servers_.find(name);
      if (it == servers_.end()) return noServer(name);
      retire(*it->second);
      rec = fresh(name, it->second->cfg);
      // Putting a new object in the map is what makes the old attempt stale: current() compares
      // pointers, not names.
      it->second = rec;
      wakeWaiters();
    }
    if (rec->status == "connecting") spawn(rec);
    changed();
    return base::Ok();
  }

  // Cancels the attempts, closes the sessions and waits up to 5 s for the tasks. The records and
  // their statuses stay. The wait releases mu_, which the tasks need in order to finish.
  void Close() override {
    std::unique_lock lock(mu_);
    for (auto& [name, rec] : servers_) {
      rec->attempt.Cancel();
      if (rec->session) rec->session->close();
      rec->session.reset();
    }
    // The attempts end with their contexts; they are given a moment, so that
    // none outlives the process's shutdown by much.
    tasksDone_.wait_for(lock, 5s, [&] { return tasks_ == 0; });
  }

  std::vector<ServerStatus> Status() override {
    std::lock_guard lock(mu_);
    std::vector<ServerStatus> out;
    for (const auto& [name, rec] : servers_) {
      ServerStatus st;
      st.name = name;
      st.transport = rec->cfg.transport();
      st.status = rec->status;
      if (rec->err) st.error = rec->err->Message();
      if (rec->pending) st.auth_url = rec->pending->url;
      // Tells whether a saved sign-in can be read from disk, whatever state the connection is in.
      st.authed = loadAuth(name).has_value();
      auto m = managed_.find(name);
      st.managed = m != managed_.end();
      // The && matters: when the name is not registered, m is the end iterator and must not be
      // dereferenced.
      st.funcs_only = st.managed && m->second->FuncsOnly;
      for (const auto& t : rec->tools) st.tools.push_back({t.Name, !rec->cfg.excluded(t.Name), estimateTokens(t)});
      out.push_back(std::move(st));
    }
    return out;  // servers_ is ordered by name
  }

  std::vector<ServerStatus> StatusIn(const std::string& regionIn) override {
    // Status() locks mu_ itself, so it has to run before the lock below. Records can change
    // between the two, hence the lookups that follow.
    std::vector<ServerStatus> all = Status();
    const std::string region = NormRegion(regionIn);
    if (region.empty()) return all;
    std::vector<ServerStatus> out;
    std::lock_guard lock(mu_);
    for (auto& st : all) {
      auto m = managed_.find(st.name);
      // A built-in server with a region of its own and tools of its own; its siblings, marked
      // FuncsOnly, are not rewritten here.
      bool primary = m != managed_.end() && !m->second->FuncsOnly && !m->second->Region.empty();
      if (primary && st.status != "disabled") {
        std::string serving = regionName(st.name, region);
        // A primary that nobody serves in this region is left out. With primary p in eu and
        // sibling q in us, asking for us shows p with q's status, and asking for a third region
        // shows no p.
        if (serving.empty()) continue;
        if (auto r = servers_.find(serving); r != servers_.end()) st.status = r->second->status;
      }
      out.push_back(std::move(st));
    }
    return out;
  }

  // ---- tools and calls ---------------------------------------------------

  std::vector<std::shared_ptr<const agenttool::Tool>> Tools(const std::string& region) override {
    // The tools come out by server name and then in the order each server listed them. Each one
    // holds the session of this moment, so a list taken before a reconnect still points at the
    // old, closed session.
    std::vector<std::shared_ptr<const agenttool::Tool>> out;
    std::set<std::string> names;
    std::lock_guard lock(mu_);
    for (const auto& [name, rec] : servers_) {
      if (rec->status != "connected") continue;
      // Siblings add no tools of their own; regionsOf() brings their sessions in as further
      // targets of the primary's tools.
      if (auto m = managed_.find(name); m != managed_.end() && m->second->FuncsOnly) continue;
      auto regions = regionsOf(name);
      for (const auto& t : rec->tools) {
        if (rec->cfg.excluded(t.Name)) continue;
        agenttool::Tool tool = withRegion(wrap(*rec, t), regions, t.Name, region);
        // Model APIs refuse a list that names a tool twice: a name that cut
        // down to one listed before gets a digest of its own.
        if (!names.insert(tool.Name).second) {
          // 55 characters, an underscore and 8 digest characters make 64, the limit ToolName
          // keeps. The digest covers server and tool name, so the same pair gets the same name on
          // every call.
          tool.Name = tool.Name.substr(0, 55) + "_" + base::SHA256Hex(name + "\n" + t.Name).substr(0, 8);
          names.insert(tool.Name);
        }
        out.push_back(std::make_shared<const agenttool::Tool>(std::move(tool)));
      }
    }
    return out;
  }

  base::Result<bj::value> CallIn(const base::Context& ctx, const std::string& regionIn, const std::string& server,
                                 const std::string& tool, const std::optional<bj::object>& args) override {
    const std::string region = NormRegion(regionIn);
    // Wait while the server is starting, for at most 30 s.
    const auto until = clock_.Monotonic() + kCallWait;
    for (;;) {
      // A shared_ptr, since the timer and the cancel callback may still hold the waker when this
      // round ends.
      auto wake = std::make_shared<waker>();
      {
        std::lock_guard lock(mu_);
        // The check and the registration happen under one lock, so a status change cannot slip
        // between them unseen. After the deadline the loop ends too, and the status check further
        // down reports the server as not connected.
        if (!starting(server, region) || clock_.Monotonic() >= until) break;
        waiters_.insert(wake);
      }
      base::Timer tick = clock_.AfterFunc(ctx, kCallPoll, [wake] { wake->raise(); });
      uint64_t token = ctx.OnCancel([wake] { wake->raise(); });
      wake->wait();
      tick.Stop();
      ctx.RemoveOnCancel(token);
      {
        std::lock_guard lock(mu_);
        waiters_.erase(wake);
      }
      // The wake-up may have come from the caller's own context; then its error is returned
      // instead of waiting on.
      if (ctx.Done()) return ctx.Err().error();
    }

    // A tool the connected server did not list may have come since.
    {
      std::shared_ptr<serverRec> rec;
      std::shared_ptr<mcp::mcpConn> session;
      {
        std::lock_guard lock(mu_);
        auto it = servers_.find(server);
        // The record and its session are copied out because the refresh is a request to the server
        // and must not run under mu_.
        if (it != servers_.end() && it->second->status == "connected" && !listed(*it->second, tool)) {
          rec = it->second;
          session = rec->session;
        }
      }
      if (rec) refreshTools(ctx, rec, session);
    }

    // Copies of what the call needs, as it runs without the lock while a Reload may replace the
    // record.
    std::shared_ptr<mcp::mcpConn> session;
    ServerConfig cfg;
    {
      std::lock_guard lock(mu_);
      auto it = servers_.find(server);
      if (it == servers_.end())
        return i18n::KindErrorf(base::Kind::kNotExist, "没有叫 %s 的 MCP：到 Pelmar 的 设置 → MCP 里添加",
                                "No MCP named %s: add it in Pelmar → Settings → MCP", server);
      const serverRec& rec = *it->second;
      cfg = rec.cfg;
      if (rec.status == "needs_auth")
        return i18n::KindErrorf(base::Kind::kNotConnected, "MCP %s 还没授权：到 Pelmar 的 设置 → MCP 里完成授权",
                                "MCP %s isn't authorized yet: finish authorizing in Pelmar → Settings → MCP", server);
      if (rec.status != "connected")
        return i18n::KindErrorf(base::Kind::kNotConnected, "MCP %s 没连上（%s）：到 Pelmar 的 设置 → MCP 里看看",
                                "MCP %s isn't connected (%s): check Pelmar → Settings → MCP", server, rec.status);
      // Comes before the check of the list, so a tool that is turned off gets this message even if
      // the server no longer lists it.
      if (rec.cfg.excluded(tool))
        return bilingual(base::Kind::kOther, base::Format("MCP %s 的工具 %s 在设置里关掉了", server, tool),
                         base::Format("Tool %s of MCP %s is turned off in Settings", tool, server));
      if (!listed(rec, tool))
        return i18n::KindErrorf(base::Kind::kNotExist, "MCP %s 没有工具 %s", "MCP %s has no such tool: %s", server,
                                tool);
      session = rec.session;
      auto m = managed_.find(server);
      // The project is in another region than the server itself, so the call goes to the sibling
      // for that region. The exclusions and the tool list checked above remain those of the
      // primary, which must be connected as well.
      if (!region.empty() && m != managed_.end() && !m->second->Region.empty() && m->second->Region != region) {
        std::string serving = regionName(server, region);
        auto s = serving.empty() ? servers_.end() : servers_.find(serving);
        if (s == servers_.end() || s->second->status != "connected")
          return i18n::KindErrorf(
              base::Kind::kNotConnected, "项目所在的 lumbra 区域 %s 没连上：到 设置 → 连接 里连上",
              "The project's lumbra region %s isn't connected: connect it in Settings → Connections", region);
        session = s->second->session;
      }
    }
    // Close() resets the sessions but not the statuses, so a record can read "connected" and hold
    // no session.
    if (!session) return i18n::New("MCP 连接已经关了", "The MCP connection is closed", base::Kind::kNotConnected);

    // Missing arguments are sent as an empty object, not left out.
    auto r = session->call(ctx, "tools/call", bj::object{{"name", tool}, {"arguments", args ? *args : bj::object{}}});
    if (!r.ok()) {
      // A transport error may quote the URL or a header, so it passes through redact() before it
      // is put into either text.
      base::Error cause = redact(r.error(), cfg);
      return bilingual(base::Kind::kOther, base::Format("调用 MCP %s 的 %s 失败：%w", server, tool, cause),
                       base::Format("Calling %s on MCP %s failed: %w", tool, server, cause), &cause);
    }
    bool isError = false;
    const bj::value* structured = nullptr;
    // `structured` points into *r, which lives until the return below copies from it.
    std::string text = joinTexts(*r, &isError, &structured);
    if (isError) {
      const std::string zh = text.empty() ? std::string("工具返回了错误") : text;
      const std::string en = text.empty() ? std::string("The tool returned an error") : text;
      return bilingual(base::Kind::kOther, base::Format("MCP %s 的 %s 报错：%s", server, tool, zh),
                       base::Format("%s on MCP %s returned an error: %s", tool, server, en));
    }
    // Structured content comes first, then the text read as JSON, then the text itself: "42"
    // returns the number 42, while "hello" returns the string.
    if (structured) return *structured;
    if (auto v = base::json::Parse(text); v.ok()) return std::move(*v);
    return bj::value(text);
  }

  // ---- sign-in -----------------------------------------------------------

  base::Status Callback(const std::string& state, const std::string& code, const std::string& issuer,
                        const std::string& errorText) override {
    // Hands the answer of the sign-in page to the connection thread sleeping in waitForUser.
    // Taking p->m inside mu_ is fine because waitForUser does not take mu_ while it holds p->m.
    std::lock_guard lock(mu_);
    for (auto& [name, rec] : servers_) {
      if (!rec->pending || rec->pending->state != state) continue;
      // The wait is not ended by this: the pending sign-in stays, so the same link can still be
      // completed until the attempt ends.
      if (!errorText.empty()) return base::Error(base::Kind::kRefused, errorText);
      // A second owner, since the record's pointer is reset below while the waiter may not have
      // woken yet.
      std::shared_ptr<pendingAuth> p = rec->pending;
      {
        std::lock_guard slot(p->m);
        if (!p->result) p->result = AuthResult{code, state, issuer};
        p->cv.notify_all();
      }
      // The link is spent: a second visit of the page finds nothing.
      rec->pending.reset();
      // The thread still has to finish connecting, so CallIn should treat the server as starting
      // again.
      if (rec->status == "needs_auth") rec->status = "connecting";
      return base::Ok();
    }
    return i18n::New(
        "这个授权链接已经用过或者过期了（比如刷新了授权完成的页面）。设置 → MCP "
        "里已经连上的话就不用管；没连上就在那里重新授权",
        "This authorization link was already used or has expired (e.g. you refreshed the completion page). If it's "
        "connected in Settings → MCP, you're fine; otherwise authorize again there",
        base::Kind::kNotExist);
  }

  base::Status Logout(const std::string& name) override {
    {
      std::lock_guard lock(mu_);
      if (managed_.count(name))
        return i18n::KindErrorf(base::Kind::kRefused, "%s 是 Pelmar 内置的，跟着 设置 → 连接 走，不用单独授权",
                                "%s is built into Pelmar and follows Settings → Connections; it doesn't need its own "
                                "authorization",
                                name);
    }
    std::error_code ec;
    // Removing a file that is not there sets no error code, so logging out twice succeeds. Just
    // the saved sign-in goes; a session that is open now is not closed here.
    fs::remove(authFile(name), ec);
    if (ec) return base::FromErrno(ec.value(), "remove " + authFile(name));
    return base::Ok();
  }

  // ---- built-in servers --------------------------------------------------

  base::Status SetManaged(const std::string& name, std::shared_ptr<const Managed> record) override {
    // A name the file cannot hold is never registered: its entry would make
    // every save of mcp.json fail.
    if (!ValidName(name)) return InvalidName(name);
    // A null record unregisters the name.
    std::shared_ptr<const Managed> stored;
    if (record) {
      auto copy = std::make_shared<Managed>(*record);
      // Stored in the normal form, because regionName and CallIn compare regions with plain ==.
      copy->Region = NormRegion(copy->Region);
      stored = copy;
    }
    {
      // Registered before the file is written, as saveLocked reads managed_ to decide which
      // entries to keep. mu_ is released before fileMu_ is taken; holding both here would reverse
      // the order saveLocked uses and could deadlock.
      std::lock_guard lock(mu_);
      if (stored)
        managed_[name] = stored;
      else
        managed_.erase(name);
    }
    std::unique_lock file(fileMu_);
    PELMAR_ASSIGN(std::string text, ReadConfig());
    PELMAR_ASSIGN(bj::object root, DecodeObject(text));
    bj::object& servers = root["mcpServers"].get_object();
    const bj::value* oldv = servers.if_contains(name);
    const bj::object* old = oldv && oldv->is_object() ? &oldv->get_object() : nullptr;
    bj::object next;
    if (stored) {
      // The entry is built anew, so keys of an older one are lost except for the two carried over
      // below.
      next = bj::object{{"type", "http"}, {"url", stored->URL}, {"managed", true}};
      if (old) {
        if (const bj::value* ex = old->if_contains("excludeTools")) next["excludeTools"] = *ex;
        const bj::value* d = old->if_contains("disabled");
        const bj::value* m = old->if_contains("managed");
        // "disabled" is carried over only from an entry that was already managed: a switched-off
        // entry the user wrote under the same name does not switch off the built-in server.
        if (d && d->is_bool() && d->get_bool() && m && m->is_bool() && m->get_bool()) next["disabled"] = true;
      }
    } else {
      const bj::value* m = old ? old->if_contains("managed") : nullptr;
      // Unregistering leaves an entry that is not marked managed alone.
      if (!m || !m->is_bool() || !m->get_bool()) return base::Ok();
    }
    // Nothing to write: the file already holds this entry. Skipping Reload keeps the other servers
    // connected.
    if (stored && old && JSONEqual(*oldv, next)) {
      file.unlock();
      bool again = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = servers_.find(name); it != servers_.end()) {
          const serverRec& rec = *it->second;
          // Reconnect if the record was not dialled as a built-in server, or if it failed or waits
          // for a sign-in. One that was dialled as built-in and is connected or connecting is left
          // alone.
          again = rec.status != "disabled" && (!rec.managed || rec.status == "failed" || rec.status == "needs_auth");
        }
      }
      return again ? Reconnect(name) : base::Ok();
    }
    if (stored)
      servers[name] = std::move(next);
    else
      servers.erase(name);
    std::error_code ec;
    // The name now stands for another entry, so a sign-in saved under it no longer belongs to it.
    fs::remove(authFile(name), ec);  // a failure leaves an unused sign-in behind
    PELMAR_TRY(saveLocked(RewriteForm(root)));
    // Released before Reload for the same reason as in SaveConfig.
    file.unlock();
    return Reload();
  }

 private:
  static base::Error noServer(const std::string& name) {
    return i18n::KindErrorf(base::Kind::kNotExist, "没有叫 %s 的 server", "No server named %s", name);
  }

  std::string lookup(std::string_view name) const { return o_.lookup ? o_.lookup(name) : config::Lookup(name); }

  // Runs the message through Redact with the entry's config. An error that needs no change is
  // returned as it is and so keeps both languages.
  base::Error redact(const base::Error& e, const ServerConfig& c) const {
    std::string msg = e.Message();
    std::string clean = Redact(msg, c, [this](std::string_view n) { return lookup(n); });
    if (clean == msg) return e;
    // Just the text in the current language was cleaned, so that one text replaces the pair.
    return e.WithText(base::Text::Plain(clean));
  }

  std::string authFile(const std::string& name) const {
    return (fs::path(o_.dir) / "mcp-auth" / (name + ".json")).string();
  }

  // A file that is missing or cannot be read counts as no saved sign-in.
  std::optional<SavedAuth> loadAuth(const std::string& name) const {
    auto text = base::ReadFile(authFile(name));
    if (!text.ok()) return std::nullopt;
    return DecodeAuth(*text);
  }

  void saveAuth(const std::string& name, const SavedAuth& a) const {
    fs::path dir = fs::path(o_.dir) / "mcp-auth";
    if (!base::MkdirAll(dir, 0700).ok()) return;  // the sign-in then lasts this process only
    if (auto st = base::WriteFileAtomic(dir / (name + ".json"), EncodeAuth(a), 0600); !st.ok())
      base::Logf("mcp %s 的授权没存下来：%v", name, st.error());
  }

  // The checks and the write of a save, under fileMu_.
  base::Status saveLocked(const std::string& text) {
    // Text that does not parse is turned away before anything is merged or written, and the old
    // file stays.
    PELMAR_TRY(ParseConfig(text));
    std::map<std::string, std::string> managed;
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, m] : managed_) managed[name] = m->URL;
    }
    // Gets the name and URL of each registered server, so that a text edited by hand cannot drop a
    // built-in entry.
    PELMAR_ASSIGN(std::string kept, KeepManaged(text, managed));
    // The built-in entries joined the text: what is written must read back,
    // or every later start would find no servers at all.
    if (kept != text) PELMAR_TRY(ParseConfig(kept));
    return writeConfig(kept);
  }

  // Expects fileMu_ to be held. Mode 0600 leaves the file to its owner, since entries can contain
  // headers and environment values.
  base::Status writeConfig(const std::string& text) { return base::WriteFileAtomic(File(), text, 0600); }

  void changed() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called without it: a callback that asks for Status() would
      // otherwise lock mu_ twice.
      fn = onChange_;
    }
    if (fn) fn();
  }

  // Under mu_.
  void wakeWaiters() {
    // The wakers stay in the set; each CallIn takes out its own.
    for (const auto& w : waiters_) w->raise();
  }

  // A new record for an entry (under mu_).
  std::shared_ptr<serverRec> fresh(const std::string& name, const ServerConfig& cfg) {
    auto rec = std::make_shared<serverRec>();
    rec->name = name;
    rec->cfg = cfg;
    // Makes the record and no more; the caller has to spawn() it after releasing mu_ if the status
    // is "connecting".
    rec->status = cfg.Disabled ? "disabled" : "connecting";
    return rec;
  }

  // Ends a replaced record's session and attempt (under mu_).
  static void retire(serverRec& rec) {
    rec.attempt.Cancel();
    if (rec.session) rec.session->close();
    rec.session.reset();
  }

  // Whether this very record is still the hub's one for its name (under mu_). An attempt that
  // outlived a Reload fails this even though a record with the same name exists.
  bool current(const std::shared_ptr<serverRec>& rec) const {
    auto it = servers_.find(rec->name);
    return it != servers_.end() && it->second == rec;
  }

  static bool listed(const serverRec& rec, const std::string& tool) {
    return std::any_of(rec.tools.begin(), rec.tools.end(), [&](const mcp::mcpTool& t) { return t.Name == tool; });
  }

  // True if the server itself, or the one serving it in the given region, is still connecting
  // (under mu_). CallIn needs both to be up.
  bool starting(const std::string& server, const std::string& region) const {
    auto it = servers_.find(server);
    if (it != servers_.end() && it->second->status == "connecting") return true;
    if (region.empty()) return false;
    std::string serving = regionName(server, region);
    auto s = serving.empty() ? servers_.end() : servers_.find(serving);
    return s != servers_.end() && s->second->status == "connecting";
  }

  // The server that serves a built-in server's region (under mu_).
  std::string regionName(const std::string& name, const std::string& region) const {
    auto m = managed_.find(name);
    // A server that is not built in serves every region itself, and so does a built-in one asked
    // for its own region.
    if (m == managed_.end() || m->second->Region == region) return name;
    // A sibling counts only if it has a record too: managed_ may hold a name the last Reload did
    // not load. An empty result means that no server covers the region.
    for (const auto& [sib, rec] : managed_)
      if (rec->FuncsOnly && rec->Primary == name && rec->Region == region && servers_.count(sib)) return sib;
    return "";
  }

  // Region → session of a primary and its connected siblings (under mu_).
  std::map<std::string, std::shared_ptr<mcp::mcpConn>> regionsOf(const std::string& name) const {
    std::map<std::string, std::shared_ptr<mcp::mcpConn>> out;
    auto m = managed_.find(name);
    if (m == managed_.end() || m->second->Region.empty()) return out;
    auto self = servers_.find(name);
    // The primary goes in without a look at its status; Tools asks just for connected servers.
    out[m->second->Region] = self != servers_.end() ? self->second->session : nullptr;
    for (const auto& [sib, rec] : managed_) {
      if (!rec->FuncsOnly || rec->Primary != name || rec->Region.empty()) continue;
      auto s = servers_.find(sib);
      if (s != servers_.end() && s->second->status == "connected") out[rec->Region] = s->second->session;
    }
    return out;
  }

  agenttool::Tool wrap(const serverRec& rec, const mcp::mcpTool& t) const {
    agenttool::Tool tool;
    tool.Name = ToolName(rec.name, t.Name);
    tool.Label = rec.name + " · " + t.Name;
    tool.Description = "[MCP " + rec.name + "] " + (t.Description.empty() ? t.Name : t.Description);
    // A schema is taken over only when its top-level type is "object"; otherwise the Tool keeps
    // its default one.
    if (t.InputSchema)
      if (const bj::value* type = t.InputSchema->if_contains("type");
          type && type->is_string() && type->get_string() == "object")
        tool.Schema = *t.InputSchema;
    // Copies, not references: Run is called later, without mu_ and maybe after the record is gone.
    std::shared_ptr<mcp::mcpConn> session = rec.session;
    std::string name = t.Name;
    tool.Run = [session, name](const base::Context& ctx,
                               const agenttool::Call& call) -> base::Result<agenttool::Result> {
      PELMAR_ASSIGN(auto items, callTool(ctx, session, name, call.Args));
      return agenttool::Result{std::move(items)};
    };
    return tool;
  }

  static agenttool::Tool withRegion(agenttool::Tool tool,
                                    const std::map<std::string, std::shared_ptr<mcp::mcpConn>>& regions,
                                    const std::string& toolName, const std::string& regionIn) {
    const std::string region = NormRegion(regionIn);
    // Nothing to route if there is no region, or if the single one is also the project's or the
    // project has none. A single region that differs from the project's goes on: with eu connected
    // and a project in us, Run is replaced so that the call is refused instead of reaching eu.
    if (regions.empty() || (regions.size() == 1 && (region.empty() || regions.count(region)))) return tool;
    std::vector<std::string> sorted;
    for (const auto& [r, s] : regions) sorted.push_back(r);  // a map is sorted by bytes
    if (regions.size() > 1) {
      bj::object schema = tool.Schema;
      // wrap() may have left the schema empty, and properties need an object type around them.
      if (!schema.if_contains("type")) schema["type"] = "object";
      bj::object props;
      if (const bj::value* p = schema.if_contains("properties"); p && p->is_object()) props = p->get_object();
      bj::array choices;
      for (const auto& r : sorted) choices.emplace_back(r);
      // Replaces a property named "region" if the server's own schema has one.
      props["region"] = bj::object{
          {"type", "string"},
          {"enum", std::move(choices)},
          {"description", i18n::T("站点在哪个 lumbra 区域：业务表 channels 的 api_host 记着；不写是项目所在的区域",
                                  "Which lumbra region the site is in: the api_host column of the channels table; omit "
                                  "for the project's own region")}};
      schema["properties"] = std::move(props);
      tool.Schema = std::move(schema);
    }
    // Copied before tool.Run is overwritten, since the new function falls back to it.
    auto old = tool.Run;
    tool.Run = [region, old, regions, sorted, toolName](
                   const base::Context& ctx, const agenttool::Call& call) -> base::Result<agenttool::Result> {
      // The call's own "region" argument wins over the project's region; an empty string counts as
      // not given.
      std::string chosen = region;
      if (const bj::value* r = call.Args.if_contains("region"); r && r->is_string() && !r->get_string().empty())
        chosen = r->get_string();
      if (chosen.empty()) return old(ctx, call);
      bj::object args = call.Args;
      // The argument was added here and is not the server's, so it is taken out before the call.
      args.erase("region");
      // Normalized like the keys, so "EU/" finds "eu".
      auto it = regions.find(NormRegion(chosen));
      if (it == regions.end())
        return i18n::KindErrorf(base::Kind::kNotConnected,
                                "没连这个区域：%s（能用的：%s）。要管那边的站点，让用户到 设置 → 连接 里连上",
                                "Region not connected: %s (available: %s). Ask the user to connect it in Settings → "
                                "Connections",
                                chosen, base::Join(sorted, ", "));
      PELMAR_ASSIGN(auto items, callTool(ctx, it->second, toolName, args));
      return agenttool::Result{std::move(items)};
    };
    return tool;
  }

  // Starts the attempt on a thread of its own. Must be called without mu_, and the count goes up
  // before the thread exists so that Close cannot miss it.
  void spawn(const std::shared_ptr<serverRec>& rec) {
    {
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    // The thread owns a reference to the hub, which keeps mu_ and tasksDone_ alive up to its last
    // line.
    std::thread([self = shared_from_this(), rec] {
      // An exception that left the thread function would end the process.
      try {
        self->connect(rec);
      } catch (const std::exception& e) {
        base::Logf("mcp %s 连接任务出错：%s", rec->name, e.what());
      }
      std::lock_guard lock(self->mu_);
      --self->tasks_;
      self->tasksDone_.notify_all();
    }).detach();
  }

  void connect(const std::shared_ptr<serverRec>& rec) {
    base::Context ctx = rec->attempt;
    // Cancels the attempt's context, the same one that retire() and Close() cancel.
    base::Timer limit = clock_.AfterFunc(ctx, kConnectLimit, [ctx] { ctx.Cancel(); });
    std::vector<mcp::mcpTool> tools;
    // Runs without mu_, as it can take minutes when a person has to sign in.
    auto session = dial(ctx, rec, &tools);
    limit.Stop();
    bool isCurrent = false;
    {
      std::lock_guard lock(mu_);
      // A Reload or Reconnect may have replaced the record during the dial; then the outcome must
      // not be written.
      isCurrent = current(rec);
      if (isCurrent) {
        if (!session.ok()) {
          rec->status = "failed";
          rec->err = redact(session.error(), rec->cfg);
          base::Logf("mcp %s 连接失败：%v", rec->name, *rec->err);
        } else {
          rec->status = "connected";
          rec->session = *session;
          rec->tools = std::move(tools);
          base::Logf("mcp %s 已连接，%d 个工具", rec->name, rec->tools.size());
        }
        wakeWaiters();
      }
    }
    if (!isCurrent) {
      // No record owns this session, so nobody else would close it.
      if (session.ok()) (*session)->close();
      return;
    }
    changed();
  }

  base::Result<std::shared_ptr<mcp::mcpConn>> dial(const base::Context& ctx, const std::shared_ptr<serverRec>& rec,
                                                   std::vector<mcp::mcpTool>* tools) {
    const ServerConfig& c = rec->cfg;  // set at the record's making, read only since (but for ExcludeTools)
    const std::string t = c.transport();
    auto look = [self = shared_from_this()](std::string_view n) { return self->lookup(n); };
    std::shared_ptr<mcp::mcpConn> conn;
    if (t == "sse" || t == "http") {
      const std::string url = Expand(c.URL, look);
      mcp::Decorate headers;
      if (!c.Headers.empty())
        headers = [look, h = c.Headers](const base::Context&, base::Header& out) {
          for (const auto& [k, v] : h) out.Set(canonicalHeader(k), Expand(v, look));
          return base::Status(base::Ok());
        };
      if (t == "sse") {
        PELMAR_ASSIGN(conn, mcp::dialSSE(ctx, url, {}, headers));
      } else {
        std::shared_ptr<const Managed> m;
        std::string callback;
        {
          std::lock_guard lock(mu_);
          if (auto it = managed_.find(rec->name); it != managed_.end()) m = it->second;
          // Noted under the lock that reads managed_, so that SetManaged sees how this record was
          // dialled.
          rec->managed = m != nullptr;
          callback = callbackURL_;
        }
        mcp::HTTPOptions o;
        if (m) {
          // The registered URL is used, not the one from the file.
          o.url = m->URL;
          // The token is asked for on each run of this function and not kept, so one that is
          // renewed is picked up.
          o.decorate = [m](const base::Context& cctx, base::Header& out) -> base::Status {
            if (!m->Token) return base::Refused("the built-in server has no token");
            PELMAR_ASSIGN(std::string token, m->Token(cctx));
            if (m->Cookie)
              out.Set("Cookie", token);
            else
              out.Set("Authorization", "Bearer " + token);
            // Set after the token, so a header registered under the same name comes last.
            for (const auto& [k, v] : m->Headers) out.Set(canonicalHeader(k), v);
            return base::Ok();
          };
        } else {
          o.url = url;
          o.decorate = headers;
          // An entry with its own Authorization header brings its credentials, and without a
          // callback address the browser could not return; in both cases no sign-in flow is set
          // up.
          if (!c.Headers.count("Authorization") && !callback.empty()) {
            FlowOptions f;
            f.serverURL = url;
            f.redirectURL = callback;
            f.clientName = o_.clientName.empty() ? brand::CurrentEdition().Name : o_.clientName;
            f.clock = &clock_;
            f.allowPrivate = o_.allowPrivate;
            f.saved = loadAuth(rec->name);
            std::string name = rec->name;
            // The record holds the connection and the connection holds these callbacks; a
            // shared_ptr to the hub would close a ring and keep it alive.
            std::weak_ptr<HubImpl> weak = weak_from_this();
            f.save = [weak, name](const SavedAuth& a) {
              if (auto self = weak.lock()) self->saveAuth(name, a);
            };
            f.waitForUser = [weak, rec](const base::Context& wctx,
                                        const std::string& authURL) -> base::Result<AuthResult> {
              auto self = weak.lock();
              if (!self) return base::Canceled();
              return self->waitForUser(wctx, rec, authURL);
            };
            // One Flow serves both hooks below, so they share its sign-in state.
            auto flow = std::make_shared<Flow>(std::move(f));
            o.decorate = [headers, flow](const base::Context& dctx, base::Header& out) -> base::Status {
              if (headers) PELMAR_TRY(headers(dctx, out));
              return flow->Decorate(dctx, out);
            };
            o.challenge = [flow](const base::Context& cctx, const std::string& w) { return flow->Challenge(cctx, w); };
          }
        }
        conn = mcp::newHTTP(std::move(o));
      }
    } else {
      // Gathers the names used by the command, the arguments and the environment; the three
      // expansions must be done before the secrets are filtered by it.
      std::set<std::string> names;
      std::string command = Expand(c.Command, look, &names);
      std::vector<std::string> args;
      for (const auto& a : c.Args) args.push_back(Expand(a, look, &names));
      std::vector<std::string> extra;
      std::vector<std::string> own;
      for (const auto& [k, v] : c.Env) own.push_back(k + "=" + Expand(v, look, &names));
      // Only the secrets the entry names: a server started from anywhere
      // does not see the keys meant for others.
      for (const auto& s : o_.secrets ? o_.secrets() : config::All())
        if (names.count(s.substr(0, s.find('=')))) extra.push_back(s);
      // Behind the secrets, because lastWins keeps the last entry of each name: what the config
      // sets itself wins.
      extra.insert(extra.end(), own.begin(), own.end());
      // A bare name is looked up; anything with a slash or backslash is a path and used as
      // written. If nothing is found, the name stays.
      if (command.find('/') == std::string::npos && command.find('\\') == std::string::npos)
        if (std::string found = localcmd::Find(command); !found.empty()) command = found;
      mcp::StdioOptions so;
      so.command = command;
      so.args = std::move(args);
      so.env = lastWins(localcmd::Env(extra));
      so.errLog = (fs::path(o_.dir) / "logs" / ("mcp-" + rec->name + ".log")).string();
      PELMAR_ASSIGN(conn, mcp::startStdio(so));
    }

    // MCP requires the initialize handshake before other requests, so the tools are listed after
    // it.
    if (auto r = mcp::Initialize(ctx, *conn, mcp::ClientInfo{"velmont", o_.version}); !r.ok()) {
      conn->close();
      return r.error();
    }
    auto listed = mcp::ListTools(ctx, *conn, kMaxPages);
    if (!listed.ok()) {
      // The connection is not in the record yet, so retire() and Close() cannot reach it and each
      // failure here closes it itself.
      conn->close();
      return i18n::Errorf("列出工具失败：%w", "Failed to list tools: %w", listed.error());
    }
    *tools = std::move(*listed);
    return conn;
  }

  // Publishes the link and blocks the attempt until Callback delivers an answer or the context
  // ends.
  base::Result<AuthResult> waitForUser(const base::Context& ctx, const std::shared_ptr<serverRec>& rec,
                                       const std::string& url) {
    auto p = std::make_shared<pendingAuth>();
    p->url = url;
    p->state = StateOf(url);
    {
      std::lock_guard lock(mu_);
      rec->status = "needs_auth";
      rec->pending = p;
      // Lets waiting CallIns answer "not authorized yet" at once instead of using up their 30 s.
      wakeWaiters();
    }
    changed();
    std::optional<AuthResult> got;
    {
      // Takes p->m before notifying, so the cancel cannot fall between the waiter's check and its
      // sleep.
      uint64_t token = ctx.OnCancel([p] {
        std::lock_guard l(p->m);
        p->cv.notify_all();
      });
      std::unique_lock l(p->m);
      p->cv.wait(l, [&] { return p->result.has_value() || ctx.Done(); });
      got = p->result;
      // The cancel callback locks p->m, so the lock is given up before the callback is removed.
      l.unlock();
      ctx.RemoveOnCancel(token);
    }
    {
      std::lock_guard lock(mu_);
      // Callback may have cleared the slot already, or another wait may have filled it; only this
      // wait's own entry is removed.
      if (rec->pending == p) rec->pending.reset();
      if (rec->status == "needs_auth") rec->status = "connecting";
    }
    // An answer that arrived counts even if the context ended at the same moment.
    if (got) return *got;
    return i18n::New("等待授权超时", "Timed out waiting for authorization", base::Kind::kTimeout);
  }

  // Fetches the tool list again for a connected server, limited by the caller's context and by 10
  // s, whichever ends first.
  void refreshTools(const base::Context& parent, const std::shared_ptr<serverRec>& rec,
                    const std::shared_ptr<mcp::mcpConn>& session) {
    if (!session) return;
    base::Context ctx = base::Context::WithTimeout(parent, kRefreshLimit);
    auto got = mcp::ListTools(ctx, *session, kMaxPages);
    if (!got.ok()) return;  // the old list stays
    {
      std::lock_guard lock(mu_);
      // The request ran without the lock: if the record or its session changed meanwhile, the list
      // belongs to an older connection and is dropped.
      if (!current(rec) || rec->session != session) return;
      rec->tools = std::move(*got);
    }
    changed();
  }

  // Declared first because the initializers of clock_ and callbackURL_ read it after the
  // constructor's argument has been moved from.
  const Options o_;
  base::Clock& clock_;
  std::mutex fileMu_;  // orders the read-modify-writes of mcp.json
  // Not held during requests to servers or while the change callback runs. Taken after fileMu_
  // where both are held.
  std::mutex mu_;
  std::string callbackURL_;                                        // guarded by mu_
  std::map<std::string, std::shared_ptr<serverRec>> servers_;      // guarded by mu_
  std::map<std::string, std::shared_ptr<const Managed>> managed_;  // guarded by mu_
  std::function<void()> onChange_;                                 // guarded by mu_
  std::set<std::shared_ptr<waker>> waiters_;                       // guarded by mu_: CallIns waiting for a start
  int tasks_ = 0;                                                  // guarded by mu_: connection tasks running
  std::condition_variable tasksDone_;                              // with mu_: tasks_ fell
};

}  // namespace

// Server "files" and a tool whose sanitized name is "read" give "mcp__files__read". Cutting to 64
// characters can make two names equal; Tools() then tells them apart with a digest.
std::string ToolName(std::string_view server, std::string_view tool) {
  std::string out = "mcp__" + std::string(server) + "__" + mcp::sanitizeName(tool);
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string NormRegion(std::string_view region) {
  // "EU/West//" becomes "eu/west", and a lone "/" becomes empty, which means no region.
  std::string out = base::ToLower(region);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Makes the hub through make_shared, as shared_from_this() needs. No server is loaded or dialled
// until a call such as Reload.
std::shared_ptr<Hub> NewHub(Options o) { return std::make_shared<HubImpl>(std::move(o)); }

}  // namespace pelmar::mcphub::hub
