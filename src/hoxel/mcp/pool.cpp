/*
 * Shares live MCP connections between callers. mcpPool::get gives each server a thread that asks
 * client for a live connection, a recent failure or the outcome of a start. A start runs startMCP,
 * which picks a transport, calls Initialize and then ListTools, and wraps the result in an
 * mcpClient stored under its mcpKey. Counters on the client, raised by call and mcpHold, tell
 * sweep and unhold whether it is busy. Clients leave the map under mu_ and are closed after it is
 * unlocked.
 */
#include "hoxel/mcp/pool.h"

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "base/json_write.h"
#include "hoxel/mcp/text.h"

namespace hoxel::mcp {

namespace {

bj::object toObject(const std::map<std::string, std::string>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Compares in lower case, so "AUTHORIZATION" counts too; startMCP then adds no bearer source.
bool hasAuthorization(const std::map<std::string, std::string>& h) {
  for (const auto& [k, v] : h) {
    std::string l = k;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l == "authorization") return true;
  }
  return false;
}

// Clears the cursor first, so a page that is no object or has no string nextCursor ends the loop
// in ListTools. Fields of the wrong type keep their defaults, and a tool without a name is still
// listed.
std::vector<mcpTool> decodeTools(const bj::value& v, std::string* cursor) {
  std::vector<mcpTool> out;
  cursor->clear();
  if (!v.is_object()) return out;
  const bj::object& o = v.get_object();
  if (const bj::value* c = o.if_contains("nextCursor"); c && c->is_string()) *cursor = c->get_string();
  const bj::value* tools = o.if_contains("tools");
  if (!tools || !tools->is_array()) return out;
  for (const bj::value& t : tools->get_array()) {
    if (!t.is_object()) continue;
    const bj::object& to = t.get_object();
    mcpTool m;
    if (const bj::value* x = to.if_contains("name"); x && x->is_string()) m.Name = x->get_string();
    if (const bj::value* x = to.if_contains("description"); x && x->is_string()) m.Description = x->get_string();
    if (const bj::value* x = to.if_contains("inputSchema"); x && x->is_object()) m.InputSchema = x->get_object();
    if (const bj::value* a = to.if_contains("annotations"); a && a->is_object()) {
      m.hasAnnotations = true;
      if (const bj::value* x = a->get_object().if_contains("readOnlyHint"); x && x->is_bool())
        m.ReadOnlyHint = x->get_bool();
      if (const bj::value* x = a->get_object().if_contains("title"); x && x->is_string()) m.Title = x->get_string();
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Error wrapf(const std::string& prefix, const base::Error& e) { return base::Error::Wrap(prefix, e); }

}  // namespace

base::Result<bj::value> mcpClient::call(const base::Context& ctx, std::string_view method, const bj::value& params) {
  // Counts the call however it ends. The destructor stamps lastUsed before it lowers inflight, so
  // a sweep that reads inflight as 0 also sees the fresh time.
  struct use {
    mcpClient& c;
    explicit use(mcpClient& c) : c(c) {
      ++c.inflight;
      touch();
    }
    ~use() {
      touch();
      --c.inflight;
    }
    void touch() {
      if (c.clock)
        c.lastUsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(c.clock->Monotonic().time_since_epoch()).count();
    }
  } u(*this);
  return conn->call(ctx, method, params);
}

mcpHold::mcpHold(std::shared_ptr<mcpClient> c) : c_(std::move(c)) { ++c_->holds; }

mcpHold::~mcpHold() {
  // The idle time counts from the end of the hold.
  if (c_->clock)
    c_->lastUsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(c_->clock->Monotonic().time_since_epoch()).count();
  --c_->holds;
}

// Hashes the setting before expansion, as a JSON array whose positions keep the fields apart: Name
// "a" with Type "b" differs from Name "ab" with no Type. The first 8 digest bytes become 16 hex
// digits. Another order of Args makes another connection.
std::string mcpKey(const MCPServer& s) {
  bj::array args;
  for (const auto& a : s.Args) args.push_back(bj::value(a));
  bj::array arr{
      bj::value(s.Name),          bj::value(s.Type), bj::value(s.Command),          bj::value(std::move(args)),
      bj::value(toObject(s.Env)), bj::value(s.URL),  bj::value(toObject(s.Headers))};
  return hex(sha256(pelmar::base::json::Write(arr, {.sort_keys = true})).substr(0, 8));
}

base::Result<std::shared_ptr<mcpClient>> startMCP(const base::Context& parent, MCPAuth* auth, const EnvFunc& env,
                                                  const MCPServer& s, std::chrono::milliseconds limit) {
  base::Context ctx = base::Context::WithTimeout(parent, limit);
  std::shared_ptr<mcpConn> conn;
  if (s.remote()) {
    std::string url = expand(s.URL);
    auto headers = expandMap(s.Headers);
    if (s.Type == "sse") {
      auto c = dialSSE(ctx, url, headers);
      if (!c.ok()) return wrapf("MCP " + s.Name + ": ", c.error());
      conn = *c;
    } else {
      HTTPOptions o{url, headers, nullptr, nullptr, nullptr, nullptr};
      // A configured Authorization header wins over auth. The closures copy name, url and headers
      // because they outlive this function; auth is a plain pointer and must outlive the
      // connection.
      if (auth && !hasAuthorization(s.Headers)) {
        std::string name = s.Name;
        o.bearer = [auth, name, url, headers](const base::Context& c) { return auth->Token(c, name, url, headers); };
        o.unauthorized = [auth, name, url] { auth->Invalidate(name, url); };
      }
      conn = newHTTP(std::move(o));
    }
  } else {
    auto c = startStdio(env, s.Command, s.Args, s.Env);
    if (!c.ok()) return wrapf("MCP " + s.Name + ": ", c.error());
    conn = *c;
  }

  if (auto r = Initialize(ctx, *conn, ClientInfo{}); !r.ok()) {
    conn->close();
    return wrapf("MCP " + s.Name + " initialize: ", r.error());
  }
  auto tools = ListTools(ctx, *conn);
  if (!tools.ok()) {
    conn->close();
    return wrapf("MCP " + s.Name + " tools/list: ", tools.error());
  }
  return std::make_shared<mcpClient>(s.Name, std::move(conn), std::move(*tools));
}

base::Result<bj::value> Initialize(const base::Context& ctx, mcpConn& conn, const ClientInfo& who) {
  bj::object init{{"capabilities", bj::object{}},
                  {"clientInfo", {{"name", who.name}, {"version", who.version}}},
                  {"protocolVersion", "2025-06-18"}};
  auto r = conn.call(ctx, "initialize", init);
  if (!r.ok()) return r;
  (void)conn.notify(ctx, "notifications/initialized", bj::object{});  // a failure to send it is ignored
  return r;
}

// The first page is asked for without a cursor. An error on a later page discards the tools
// gathered so far, whereas reaching maxPages returns them as they are.
base::Result<std::vector<mcpTool>> ListTools(const base::Context& ctx, mcpConn& conn, int maxPages) {
  std::vector<mcpTool> tools;
  std::string cursor;
  for (int page = 0; page < maxPages; ++page) {
    bj::object params;
    if (page > 0) params["cursor"] = cursor;
    auto r = conn.call(ctx, "tools/list", params);
    if (!r.ok()) return r.error();
    auto got = decodeTools(*r, &cursor);
    tools.insert(tools.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (cursor.empty()) break;
  }
  return tools;
}

mcpPool::mcpPool(PoolOptions o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) { arm(); }

mcpPool::~mcpPool() {
  // The order matters: cancel the timer, set gone under the guard's lock, then close. A callback
  // that gets the lock later sees gone and leaves the pool alone.
  life_.Cancel();
  {
    // A sweep that has begun ends before the pool goes.
    std::lock_guard lock(guard_->m);
    guard_->gone = true;
  }
  closeAll();
}

int64_t mcpPool::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic().time_since_epoch()).count();
}

// The timer fires once and is set again after each sweep, about ten times per idle limit: with 10
// minutes, an unused client closes some 10 to 11 minutes after its last use. An idle of 5 ms would
// divide to 0, so 1 ms is the least. The callback shares guard_ and can lock it even after the
// pool is gone.
void mcpPool::arm() {
  if (o_.idle.count() <= 0) return;
  clock_.AfterFunc(life_, std::max(o_.idle / 10, std::chrono::milliseconds(1)), [this, g = guard_] {
    std::lock_guard lock(g->m);
    if (g->gone) return;
    sweep();
    arm();
  });
}

void mcpPool::sweep() {
  if (o_.idle.count() <= 0) return;
  std::vector<std::shared_ptr<mcpClient>> closing;
  {
    std::lock_guard lock(mu_);
    int64_t now = nowMs();
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto& c = it->second;
      if (c->inflight == 0 && c->holds == 0 && now - c->lastUsed >= o_.idle.count()) {
        closing.push_back(c);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : closing) c->conn->close();
}

GetResult mcpPool::get(const base::Context& parent, const std::vector<MCPServer>& servers,
                       std::chrono::milliseconds limit, const std::string& owner) {
  base::Context ctx = base::Context::WithTimeout(parent, limit);
  GetResult out;
  std::mutex resMu;
  std::vector<std::thread> tasks;
  for (const MCPServer& s : servers) {
    // client may block on a start, so with a thread each the wait is that of the slowest server,
    // not the sum.
    tasks.emplace_back([&, s] {
      auto r = client(ctx, s);
      std::lock_guard lock(resMu);
      if (r.ok())
        out.clients.push_back(*r);
      else
        out.errors.insert_or_assign(s.Name, r.error());
    });
  }
  for (auto& t : tasks) t.join();
  ctx.Cancel();
  std::sort(out.clients.begin(), out.clients.end(), [](const auto& a, const auto& b) { return a->name < b->name; });

  if (!owner.empty()) {
    std::vector<std::shared_ptr<mcpClient>> closing;
    // Runs after the connects and for failed servers too, so the owner moves to the new key even
    // when its start failed.
    for (const MCPServer& s : servers) {
      auto c = unhold(owner, s.Name, mcpKey(s));
      closing.insert(closing.end(), c.begin(), c.end());
    }
    for (auto& c : closing) c->conn->close();
  }
  return out;
}

// Records that owner now uses key for name; returns the clients of the key
// it held before when no owner holds that key any more (taken out of the pool).
std::vector<std::shared_ptr<mcpClient>> mcpPool::unhold(const std::string& owner, const std::string& name,
                                                        const std::string& key) {
  std::lock_guard lock(mu_);
  std::string& held = held_[owner][name];
  std::string old = held;
  held = key;
  if (old.empty() || old == key) return {};
  // The owner's own entry already names the new key, so a match is another use of the old one: if
  // A moves from k1 to k2 while B still has k1, nothing closes.
  for (const auto& [o, names] : held_)
    for (const auto& [n, k] : names)
      if (k == old) return {};
  std::vector<std::shared_ptr<mcpClient>> out;
  // A busy client stays in the pool, where sweep can take it once it is idle.
  if (auto it = clients_.find(old); it != clients_.end() && it->second->inflight == 0 && it->second->holds == 0) {
    out.push_back(it->second);
    clients_.erase(it);
  }
  return out;
}

// Closes nothing: the connections stay for other owners or until sweep finds them idle.
void mcpPool::release(const std::string& owner) {
  std::lock_guard lock(mu_);
  held_.erase(owner);
}

// Looks in clients_, failed_ and starting_ under one lock, so at most one caller at a time starts
// a key and the others wait. A woken waiter loops to read the outcome from the maps.
base::Result<std::shared_ptr<mcpClient>> mcpPool::client(const base::Context& ctx, const MCPServer& s) {
  const std::string key = mcpKey(s);
  for (;;) {
    std::shared_ptr<signal> wait;
    {
      std::unique_lock lock(mu_);
      if (auto it = clients_.find(key); it != clients_.end()) {
        it->second->lastUsed = nowMs();
        return it->second;
      }
      if (auto it = failed_.find(key); it != failed_.end()) {
        // A failure is answered from memory at first: after 59 s the old error comes back, after
        // 60 s a new start begins.
        if (clock_.Monotonic() - it->second.at < std::chrono::seconds(60)) return it->second.err;
        failed_.erase(it);
      }
      if (auto it = starting_.find(key); it != starting_.end()) {
        wait = it->second;
      } else {
        auto sig = std::make_shared<signal>();
        starting_[key] = sig;
        lock.unlock();

        // The start is shared by every caller that waits for it, so the
        // caller's cancel does not end it; its time limit does: a server that
        // never answers holds up a turn no longer than the turn waits for it.
        base::Context startCtx = base::Context::Background();
        // With 10 s left to the caller and a startLimit of 60 s, the start gets 10 s.
        if (auto d = ctx.Deadline()) startCtx = base::Context::WithDeadline(startCtx, *d);
        auto r = startMCP(startCtx, o_.auth, o_.env, s, o_.startLimit);

        lock.lock();
        // This entry goes and the outcome is stored under one lock, before the signal, so a woken
        // waiter finds the result.
        starting_.erase(key);
        if (r.ok()) {
          (*r)->clock = &clock_;
          (*r)->lastUsed = nowMs();
          clients_[key] = *r;
          failed_.erase(key);
        } else if (r.error().Message().find("HTTP 401") == std::string::npos) {
          // A failure with HTTP 401 is not stored, so the next caller, or a waiter of this round,
          // can try again at once.
          failed_.insert_or_assign(key, mcpFailure{r.error(), clock_.Monotonic()});
        }
        lock.unlock();
        {
          std::lock_guard l(sig->m);
          sig->raised = true;
        }
        sig->cv.notify_all();
        return r;
      }
    }
    // Another caller starts it: wait for its signal or the end of ctx.
    // Registered without the lock: a context that has ended already runs the
    // callback at once, on this thread.
    uint64_t token = ctx.OnCancel([wait] {
      std::lock_guard g(wait->m);
      wait->cv.notify_all();
    });
    std::unique_lock l(wait->m);
    wait->cv.wait(l, [&] { return wait->raised || ctx.Done(); });
    l.unlock();
    ctx.RemoveOnCancel(token);
    // Only this caller gives up; the start goes on for the others.
    if (!wait->raised) return ctx.Err().error();
  }
}

void mcpPool::drop(const std::shared_ptr<mcpClient>& c) {
  {
    std::lock_guard lock(mu_);
    // Matches the client itself, not its key, so a newer connection under the same key stays.
    for (auto it = clients_.begin(); it != clients_.end();) it = it->second == c ? clients_.erase(it) : std::next(it);
  }
  c->conn->close();
}

void mcpPool::forget(const std::string& name) {
  std::vector<std::shared_ptr<mcpClient>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->name == name) {
        closing.push_back(it->second);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    // failed_ is keyed by hash, not by name, so the failures of all servers are forgotten.
    failed_.clear();
  }
  for (auto& c : closing) c->conn->close();
}

void mcpPool::closeAll() {
  std::map<std::string, std::shared_ptr<mcpClient>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(clients_);
    failed_.clear();
    held_.clear();
  }
  for (auto& [k, c] : all) c->conn->close();
}

}  // namespace hoxel::mcp
