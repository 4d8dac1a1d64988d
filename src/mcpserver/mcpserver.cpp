/*
 * Turns JSON-RPC messages, from HTTP requests or from input lines, into calls on a session's Tools
 * provider. Serve and ServeLines both hand parsed objects to dispatch, which answers the protocol
 * methods itself and passes the three provider calls to call under a cancellable context. A
 * session's running map joins the two sides of a cancel: dispatch registers a call there, and a
 * notice arriving on another thread looks it up. HTTP sessions live in sessions_, while ServeLines
 * keeps its single session local. A null answer from dispatch means that nothing is sent back as a
 * message.
 */
#include "mcpserver/mcpserver.h"

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"

namespace pelmar::mcpserver {

// The order matters: chooseVersion falls back to the first entry, so the newest version must stay
// at index 0. The length is also part of the declaration in the header.
const char* const kProtocolVersions[4] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

namespace bj = boost::json;

constexpr char kSessionHeader[] = "Mcp-Session-Id";

bj::object errorOf(int code, std::string_view message, const bj::value* data = nullptr) {
  bj::object e{{"code", code}, {"message", message}};
  if (data) e["data"] = *data;
  return e;
}

// The id is echoed as a JSON value and so keeps its type: "7" comes back as a string and 7 as a
// number, which the client needs to match the answer to its request.
bj::value reply(const bj::value& id, bj::object result) {
  return bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

bj::value replyError(const bj::value& id, bj::object error) {
  return bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

// A transport-level refusal: the status and a JSON-RPC error without id, as
// the protocol's clients read it.
void refuse(http::ResponseWriter& w, int status, int code, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::json::Write(replyError(nullptr, errorOf(code, message))));
}

// Whether the client takes a JSON answer; a client that accepts only an
// event stream gets the answer as one event.
bool wantsJSON(const http::Request& r) {
  // Lowercased because media types are compared without regard to case. A missing Accept counts as
  // JSON, and so does one that names neither form: "text/html" gives true, and only
  // "text/event-stream" without a JSON or wildcard entry gives false.
  std::string accept = base::ToLower(r.header.Get("Accept"));
  if (accept.empty() || accept.find("application/json") != std::string::npos ||
      accept.find("*/*") != std::string::npos || accept.find("application/*") != std::string::npos)
    return true;
  return accept.find("text/event-stream") == std::string::npos;
}

// Whether the client reads an answer as an event stream.
bool acceptsStream(const http::Request& r) {
  return base::ToLower(r.header.Get("Accept")).find("text/event-stream") != std::string::npos;
}

// A known version is echoed and everything else gets the newest: "2025-03-26" returns itself,
// while "2023-01-01", a number or no params at all returns "2025-11-25". It is left to the client
// to decide whether it can go on with that.
std::string chooseVersion(const bj::object* params) {
  if (params) {
    if (auto* v = params->if_contains("protocolVersion"); v && v->is_string()) {
      for (const char* known : kProtocolVersions)
        if (v->as_string() == known) return known;
    }
  }
  return kProtocolVersions[0];
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte pair is folded into diff without an early exit, so the time taken does not tell
  // where the first difference is. Two empty strings compare equal, which is how sessions without
  // an owner match.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Server::Server(Options opts) : opts_(std::move(opts)) {}

size_t Server::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

// An unknown id and an owner mismatch both give null, so the caller's answer cannot reveal that
// another owner's session exists. The returned pointer keeps the session alive even if a DELETE
// removes it from the table meanwhile.
std::shared_ptr<Server::session> Server::find(const http::Request& r, const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  // The callback runs after mu_ is released, so it cannot hold up other requests and may itself
  // call Sessions() without a deadlock.
  std::string owner = opts_.owner ? opts_.owner(r) : std::string();
  if (!SameSecret(owner, s->owner)) return nullptr;
  return s;
}

void Server::Serve(http::ResponseWriter& w, http::Request& r) {
  std::string sid = r.header.Get(kSessionHeader);
  if (r.method == "DELETE") {
    if (sid.empty()) return refuse(w, 400, -32600, "Bad Request: Mcp-Session-Id header is required");
    // The lookup comes before the erase because it also checks the owner; erasing by id alone
    // would let any client end any session.
    if (!find(r, sid)) return refuse(w, 404, -32001, "Session not found");
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only the table entry goes. Calls still running hold their own pointer to the session and
      // finish normally, but no new request can find it.
      sessions_.erase(sid);
    }
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") {
    w.header().Set("Allow", "POST, DELETE");
    return refuse(w, 405, -32000, "Method not allowed");
  }
  // A substring test, so that parameters such as "application/json; charset=utf-8" pass.
  std::string type = base::ToLower(r.header.Get("Content-Type"));
  if (type.find("application/json") == std::string::npos)
    return refuse(w, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
  bool truncated = false;
  auto body = r.ReadBody(opts_.maxBody, &truncated);
  if (!body.ok()) return refuse(w, 400, -32700, "Parse error: " + body.error().Message());
  if (truncated) return refuse(w, 413, -32000, "Request body too large");
  auto parsed = base::json::Parse(*body);
  if (!parsed.ok()) return refuse(w, 400, -32700, "Parse error");
  if (!parsed->is_object()) return refuse(w, 400, -32600, "Invalid Request: one JSON-RPC message per request");
  const bj::object& msg = parsed->as_object();
  const bj::value* method = msg.if_contains("method");
  // Matters only for a request without a session id, where initialize is the one method let
  // through. An initialize that names a session is dispatched to that session like any other
  // request.
  bool isInit = method && method->is_string() && method->as_string() == "initialize";

  std::shared_ptr<session> s;
  // Nonempty from here on means that the request is opening a session. It is cleared again if
  // initialize fails, so the later steps test this one string to decide whether a session header
  // is due.
  std::string newID;
  if (sid.empty()) {
    if (!isInit) return refuse(w, 400, -32600, "Bad Request: Mcp-Session-Id header is required");
    // Held only by this request until initialize has succeeded, so a refused one leaves nothing in
    // the table to clean up.
    s = std::make_shared<session>();
    s->owner = opts_.owner ? opts_.owner(r) : std::string();
    if (opts_.newSession) s->tools = opts_.newSession(r);
    newID = base::RandomHex(16);
  } else {
    s = find(r, sid);
    if (!s) return refuse(w, 404, -32001, "Session not found");
  }

  // A call that may take long, from a client that reads event streams, is
  // answered as a stream once it has run for streamAfter, with pings while
  // it runs, so that the connection and the proxies between stay open.
  std::string_view m = method && method->is_string() ? std::string_view(method->as_string()) : std::string_view();
  // Streaming writes the head before the answer is known, so it is ruled out while a session is
  // being opened, whose id header depends on the answer, and for messages without an id, which end
  // in a bare 202. The methods listed are those that dispatch passes to call.
  const bool mayStream = newID.empty() && msg.contains("id") && acceptsStream(r) &&
                         (m == "tools/call" || m == "prompts/get" || m == "resources/read");
  bj::value answer;
  bool streaming = false;
  if (!mayStream) {
    answer = dispatch(r.ctx, s, msg);
  } else {
    struct pinger {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;       // guarded by mu
      bool streaming = false;  // guarded by mu: the stream's head is written
    } p;
    // This thread uses p and w by reference and writes while holding p.mu, so it has to be joined
    // before Serve writes to w or returns.
    std::thread t([&] {
      std::unique_lock<std::mutex> lock(p.mu);
      // A call that ends in time leaves w untouched, so the ordinary path below can still choose
      // the status and headers.
      if (p.cv.wait_for(lock, opts_.streamAfter, [&] { return p.done; })) return;
      w.header().Set("Content-Type", "text/event-stream");
      w.header().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      p.streaming = true;
      // The first ping follows the head at once and the interval comes after it: with the default
      // times, pings go out at about 2 s, 17 s and 32 s.
      do {
        if (!w.Write(": ping\n\n") || !w.Flush()) return;  // the client is gone; its context ends the call
      } while (!p.cv.wait_for(lock, opts_.ping, [&] { return p.done; }));
    });
    answer = dispatch(r.ctx, s, msg);
    {
      std::lock_guard<std::mutex> lock(p.mu);
      // Set under the mutex, since otherwise the pinger could test done, miss the notification and
      // sleep for a whole further interval before the join returns.
      p.done = true;
    }
    p.cv.notify_all();
    t.join();
    streaming = p.streaming;
  }
  if (streaming) {
    // The head has already gone out with status 200, so errors and cancellations also travel as
    // this event. JSON escapes line breaks within strings, which keeps the answer on one data
    // line.
    w.Write("event: message\ndata: " + base::json::Write(answer) + "\n\n");
    w.Flush();
    return;
  }
  if (!newID.empty()) {
    // The session exists once its initialize has been answered well.
    const bj::object* a = answer.if_object();
    // An initialize sent without an id gives a null answer and ends up here too: no session is
    // stored, and the reply is the 202 below.
    if (!a || !a->contains("result")) {
      newID.clear();
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_[newID] = s;
    }
  }
  if (answer.is_null()) {
    w.WriteHeader(202);
    return;
  }
  if (!newID.empty()) w.header().Set(kSessionHeader, newID);
  std::string text = base::json::Write(answer);
  if (wantsJSON(r)) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(text);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write("event: message\ndata: " + text + "\n\n");
  w.Flush();
}

bj::value Server::dispatch(const base::Context& parent, const std::shared_ptr<session>& s, const bj::object& msg) {
  const bj::value* method = msg.if_contains("method");
  const bj::value* id = msg.if_contains("id");
  const bj::value* paramsV = msg.if_contains("params");
  const bj::object* params = paramsV ? paramsV->if_object() : nullptr;
  // A cancelled request of this session ends its context.
  if (method && !id && method->is_string() && method->as_string() == "notifications/cancelled" && params) {
    if (const bj::value* target = params->if_contains("requestId")) {
      std::lock_guard<std::mutex> lock(s->mu);
      // The key is the id's JSON text, so the number 1 and the string "1" name different calls. An
      // id that is not running is ignored.
      if (auto it = s->running.find(base::json::Write(*target)); it != s->running.end()) {
        it->second.Cancel();
        // Marked only while the call runs. A mark left by a late notice would turn a later call
        // with the same id into a cancelled one.
        s->cancelled.insert(it->first);
      }
    }
    return nullptr;
  }
  // Responses to requests of ours (there are none) and notifications need no answer.
  if (!method || !id) return nullptr;
  bj::value rid = *id;
  // Boost.JSON holds whole numbers above the int64 range as uint64, so both kinds are accepted. An
  // id of null, 1.5 or an object is answered with -32600.
  if (!method->is_string() || !(id->is_string() || id->is_int64() || id->is_uint64()))
    return replyError(rid.is_null() ? bj::value() : rid, errorOf(-32600, "Invalid Request"));
  std::string_view m = method->as_string();
  const std::shared_ptr<Tools>& t = s->tools;

  if (m == "initialize") {
    bj::object info{{"name", opts_.name}, {"version", opts_.version}};
    bj::object caps{{"tools", bj::object{{"listChanged", false}}}};
    if (t && !t->Prompts().empty()) caps["prompts"] = bj::object{{"listChanged", false}};
    if (t && !t->Resources().empty()) caps["resources"] = bj::object{{"listChanged", false}};
    bj::object result{
        {"protocolVersion", chooseVersion(params)}, {"capabilities", std::move(caps)}, {"serverInfo", std::move(info)}};
    if (std::string text = t ? t->Instructions() : ""; !text.empty()) result["instructions"] = text;
    return reply(rid, std::move(result));
  }
  if (m == "ping") return reply(rid, bj::object{});
  if (m == "tools/list") return reply(rid, bj::object{{"tools", t ? t->List() : bj::array{}}});
  if (m == "prompts/list") return reply(rid, bj::object{{"prompts", t ? t->Prompts() : bj::array{}}});
  if (m == "resources/list") return reply(rid, bj::object{{"resources", t ? t->Resources() : bj::array{}}});
  // Past this test only the three provider methods remain, which is why the last part of call can
  // take resources/read for granted. A new provider method needs an entry here, in call and in
  // mayStream.
  if (m != "tools/call" && m != "prompts/get" && m != "resources/read") {
    bj::value data = bj::object{{"method", m}};
    return replyError(rid, errorOf(-32601, "Method not found", &data));
  }

  // The calls run under a context of their own, which a cancel notice ends.
  const std::string key = base::json::Write(rid);
  base::Context ctx = base::Context::WithCancel(parent);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->running.insert_or_assign(key, ctx);
  }
  bj::value answer = call(ctx, s, rid, m, params);
  bool cancelled = false;
  {
    // Dropping the call and reading its mark happen under one lock: a notice either comes earlier
    // and is seen here, or finds no running entry and leaves no mark.
    std::lock_guard<std::mutex> lock(s->mu);
    s->running.erase(key);
    cancelled = s->cancelled.erase(key) > 0;
  }
  // Replaces whatever the provider returned, even a complete result, so providers need no cancel
  // error of their own.
  if (cancelled) return replyError(rid, errorOf(-32800, "Request cancelled"));
  return answer;
}

bj::value Server::call(const base::Context& ctx, const std::shared_ptr<session>& s, const bj::value& rid,
                       std::string_view m, const bj::object* params) {
  const std::shared_ptr<Tools>& t = s->tools;
  auto failed = [&](const base::Error& e) {
    return replyError(rid, errorOf(base::Is(e, base::Kind::kNotExist) ? -32602 : -32603, e.Message()));
  };
  // Missing params, a missing key and a value that is not a string all give null. A non-null
  // result therefore also proves that params is set, which the branches below rely on when they
  // read the arguments.
  auto text = [&](std::string_view key) -> const bj::value* {
    const bj::value* v = params ? params->if_contains(key) : nullptr;
    return v && v->is_string() ? v : nullptr;
  };
  if (m == "tools/call") {
    const bj::value* name = text("name");
    if (!name) return replyError(rid, errorOf(-32602, "Invalid params: missing tool name"));
    const bj::value* args = params->if_contains("arguments");
    std::string toolName(name->as_string());
    if (!t) return replyError(rid, errorOf(-32602, base::Format("unknown tool %q", toolName)));
    auto result = t->Call(ctx, toolName, args ? *args : bj::value());
    if (!result.ok()) return failed(result.error());
    return reply(rid, std::move(*result));
  }
  if (m == "prompts/get") {
    const bj::value* name = text("name");
    if (!name) return replyError(rid, errorOf(-32602, "Invalid params: missing prompt name"));
    bj::object args;
    // Arguments that are not an object are dropped and the prompt gets an empty object, whereas a
    // tool receives its arguments in whatever form they were sent.
    if (const bj::value* a = params->if_contains("arguments"); a && a->is_object()) args = a->get_object();
    std::string promptName(name->as_string());
    if (!t) return replyError(rid, errorOf(-32602, base::Format("unknown prompt %q", promptName)));
    auto result = t->GetPrompt(ctx, promptName, args);
    if (!result.ok()) return failed(result.error());
    return reply(rid, std::move(*result));
  }
  // resources/read
  const bj::value* uri = text("uri");
  if (!uri) return replyError(rid, errorOf(-32602, "Invalid params: missing uri"));
  std::string target(uri->as_string());
  // A session without a provider is treated as having no such resource, so it shares the "Resource
  // not found" answer below.
  base::Result<bj::object> result = t ? t->ReadResource(ctx, target) : base::Result<bj::object>(base::NotExist(target));
  if (!result.ok()) {
    if (!base::Is(result.error(), base::Kind::kNotExist)) return failed(result.error());
    bj::value data = bj::object{{"uri", target}};
    return replyError(rid, errorOf(-32602, "Resource not found", &data));
  }
  return reply(rid, std::move(*result));
}

base::Status Server::ServeLines(const base::Context& ctx, base::Reader& in,
                                const std::function<base::Status(std::string_view)>& write,
                                std::shared_ptr<Tools> tools) {
  // Not entered in sessions_, so Sessions() does not count it.
  auto s = std::make_shared<session>();
  s->tools = std::move(tools);
  // Calls end with the input: the client that sent them is gone.
  base::Context life = base::Context::WithCancel(ctx);
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;                  // guarded by mu
    std::optional<base::Error> werr;  // guarded by mu: the first failed write
  };
  // Shared with the detached threads, because a thread may still be releasing this mutex when the
  // wait at the end has been satisfied and ServeLines returns.
  auto st = std::make_shared<shared>();
  // The lock keeps answers from different threads from mixing. After the first failed write the
  // rest are discarded, while reading goes on until the input ends.
  auto send = [st, write](const bj::value& v) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->werr) return;
    if (auto w = write(base::json::Write(v) + "\n"); !w.ok()) st->werr = w.error();
  };
  auto handle = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) return;
    auto parsed = base::json::Parse(line);
    if (!parsed.ok()) return send(replyError(nullptr, errorOf(-32700, "Parse error")));
    if (!parsed->is_object()) return send(replyError(nullptr, errorOf(-32600, "Invalid Request")));
    // The message is moved out because line points into buf, whose front is erased as soon as
    // handle returns, while the request's thread is still using it.
    bj::object msg = std::move(parsed->as_object());
    if (!msg.contains("id") || !msg.contains("method")) {
      (void)dispatch(life, s, msg);  // a notification (a cancel notice, say) or a response: no answer
      return;
    }
    // Each request runs by itself, so that a later cancel notice reaches it.
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // Counted before the thread starts; otherwise the final wait could see zero while a request
      // is about to run.
      ++st->running;
    }
    std::thread([this, s, st, send, life, msg = std::move(msg)] {
      bj::value answer;
      // An exception leaving a thread's function ends the whole process, so it becomes a -32603
      // answer to this request instead.
      try {
        answer = dispatch(life, s, msg);
      } catch (const std::exception& e) {
        answer = replyError(msg.at("id"), errorOf(-32603, e.what()));
      }
      // Sent before the count drops, so that every answer is out when ServeLines returns. It must
      // also precede the lock below, since send takes the same mutex.
      if (!answer.is_null()) send(answer);
      std::lock_guard<std::mutex> lock(st->mu);
      --st->running;
      st->cv.notify_all();
    }).detach();
  };

  base::Status result = base::Ok();
  std::string buf;
  bool skipping = false;  // the rest of a line over the limit is dropped
  std::vector<char> chunk(64 << 10);
  for (;;) {
    auto n = in.Read(chunk.data(), chunk.size());
    if (!n.ok()) {
      result = n.error();
      break;
    }
    if (*n == 0) break;
    buf.append(chunk.data(), *n);
    for (size_t at; (at = buf.find('\n')) != std::string::npos;) {
      if (skipping) {
        // This newline ends a line that was already refused when it outgrew the limit, so it gets
        // no second answer.
        skipping = false;
      } else if (at > opts_.maxBody) {
        send(replyError(nullptr, errorOf(-32000, "Request body too large")));
      } else {
        handle(std::string_view(buf).substr(0, at));
      }
      buf.erase(0, at + 1);
    }
    // What is left in buf is an unfinished line. Refusing it now, without waiting for its newline,
    // keeps buf within maxBody plus one chunk of 64 KiB. A line of exactly maxBody bytes is still
    // accepted.
    if (buf.size() > opts_.maxBody) {
      if (!skipping) send(replyError(nullptr, errorOf(-32000, "Request body too large")));
      skipping = true;
      buf.clear();
    }
  }
  // The input may end without a final newline; what remains is then served as a complete line.
  if (!skipping && !buf.empty()) handle(buf);
  // Must come before the wait: a call that runs until its context ends would otherwise keep
  // running at zero forever.
  life.Cancel();
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait(lock, [&] { return st->running == 0; });
  if (result.ok() && st->werr) return *st->werr;
  return result;
}

}  // namespace pelmar::mcpserver
