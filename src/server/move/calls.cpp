// The move job's record, and the requests a move sends to the team server.
#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "server/move/internal.h"

namespace pelmar::server::move {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Runs change with mu held, so fields altered in one call show up together in a snapshot. change
// must not call set, snapshot, startPhase or progress on the same job: each of them locks mu
// again, and a std::mutex can't be locked twice by one thread.
void moveJob::set(const std::function<void(moveJob&)>& change) {
  std::lock_guard<std::mutex> lock(mu);
  change(*this);
}

// Copies the fields under the lock into an object of its own, which the caller can then write out
// without holding mu.
bj::object moveJob::snapshot() {
  std::lock_guard<std::mutex> lock(mu);
  bj::object o;
  o.reserve(11);
  o["running"] = running;
  o["kind"] = kind;
  o["project_id"] = project;
  o["server"] = server;
  o["phase"] = phase;
  o["current"] = current;
  o["done"] = done;
  o["total"] = total;
  o["speed"] = speed;
  o["error"] = error;
  // The key is present either way, so a reader tells "no result yet" by null and not by a missing
  // member.
  if (result) {
    o["result"] = *result;
  } else {
    o["result"] = nullptr;
  }
  return o;
}

// Zeroes done and speed along with the new name and total, so no snapshot pairs the new phase with
// the old phase's numbers. phaseStart is the point progress measures from.
void moveJob::startPhase(const std::string& name, int64_t t) {
  std::lock_guard<std::mutex> lock(mu);
  phase = name;
  total = t;
  done = 0;
  speed = 0;
  phaseStart = clock->Monotonic();
}

// d is the amount done since the phase began, not an increment: it replaces done.
void moveJob::progress(int64_t d) {
  std::lock_guard<std::mutex> lock(mu);
  done = d;
  const std::chrono::duration<double> since = clock->Monotonic() - phaseStart;
  // The speed is the average over the whole phase: 6000000 done after 3 s gives 2000000 a second.
  // During the first second it keeps the 0 from startPhase, since dividing by a tiny time would
  // give wild figures.
  if (since > 1s) speed = static_cast<double>(d) / since.count();
}

namespace {

std::string apiURL(const std::string& server, const std::string& path) { return server + "/_pelmar/api/" + path; }

// The text of an answer's "error" when it is JSON with a text there.
std::string answerError(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  const bj::value* e = v->as_object().if_contains("error");
  return e && e->is_string() ? std::string(e->as_string()) : "";
}

base::Error cantReach(const std::string& server, const base::Error& err) {
  return i18n::Errorf("连不上 %s：%v", "Can't reach %s: %v", server, err.Message());
}

}  // namespace

// Fills answer only on a 200 whose body parses; any other status, 201 included, becomes an error.
// Failures to send come back unwrapped, unlike in nodePAT and moveCheck, which put the server's
// address in front.
base::Status moveCall(const base::Context& ctx, const std::string& server, const decorator& decorate,
                      const std::string& method, const std::string& path, const bj::value* body, bj::value* answer,
                      std::chrono::milliseconds limit) {
  httpc::Request req;
  req.method = method;
  req.url = apiURL(server, path);
  if (body) req.body = base::json::Write(*body);
  req.header.Set("X-Pelmar", "1");
  // Runs after the body and header are set, so decorate sees the nearly finished request and may
  // change it.
  if (decorate) decorate(req);
  httpc::ClientOptions opts;
  opts.timeout = limit;
  auto resp = httpc::Client(opts).Do(ctx, req, 1u << 20);
  if (!resp.ok()) return resp.error();
  if (resp->status == 200) {
    // A caller that passes no answer accepts a 200 whatever its body holds; it isn't even parsed.
    if (!answer) return base::Ok();
    auto v = base::json::Parse(resp->body);
    if (!v.ok()) return v.error();
    *answer = std::move(*v);
    return base::Ok();
  }
  std::string text = answerError(resp->body);
  // Without an error text the status stands in: 502 with the reason "Bad Gateway" gives "502 Bad
  // Gateway", and with no reason just "502".
  if (text.empty()) text = std::to_string(resp->status) + (resp->reason.empty() ? "" : " " + resp->reason);
  if (resp->status == 404 && method == "POST" && base::HasPrefix(path, "setup/import"))
    text = i18n::T("服务器版本太老，先更新服务器：", "The server is too old; update it first: ") + text;
  return base::Other(text);
}

base::Result<std::string> nodePAT(const base::Context& ctx, const std::string& server, const std::string& nodeToken) {
  httpc::Request req;
  req.method = "POST";
  req.url = apiURL(server, "nodes/mine/token");
  req.header.Set("X-Pelmar", "1");
  req.header.Set("X-Pelmar-Node-Token", nodeToken);
  auto resp = httpc::Client().Do(ctx, req, 64u << 10);
  if (!resp.ok()) return cantReach(server, resp.error());
  std::string token, error;
  // Both texts are read whatever the status is, but a token counts only with a 200. A 200 without
  // one ends as a refusal, with the server's own words when it sent some.
  if (auto v = base::json::Parse(resp->body); v.ok() && v->is_object()) {
    if (const bj::value* t = v->as_object().if_contains("token"); t && t->is_string()) token = t->as_string();
    if (const bj::value* e = v->as_object().if_contains("error"); e && e->is_string()) error = e->as_string();
  }
  if (resp->status == 200 && !token.empty()) return token;
  if (!error.empty()) return base::Refused(error);
  return i18n::KindErrorf(base::Kind::kRefused, "服务器不认（版本太老要先更新）",
                          "The server refused (update it if it's old)");
}

base::Result<bj::object> moveCheck(const base::Context& ctx, const std::string& server, const std::string& nodeToken,
                                   const std::string& id, const std::string& name) {
  const base::Context limited = base::Context::WithTimeout(ctx, 15s);
  httpc::Request req;
  // Both values are escaped because a project name may hold a space or "&", which would otherwise
  // cut the query short or add a parameter.
  req.url = apiURL(server, "setup/import?project_id=" + http::QueryEscape(id) + "&name=" + http::QueryEscape(name));
  req.header.Set("X-Pelmar", "1");
  req.header.Set("X-Pelmar-Node-Token", nodeToken);
  auto resp = httpc::Client().Do(limited, req, 1u << 20);
  if (!resp.ok()) return cantReach(server, resp.error());
  auto v = base::json::Parse(resp->body);
  const bool decoded = v.ok() && v->is_object();
  if (decoded && resp->status == 200) return std::move(v->as_object());
  std::string text = decoded ? answerError(resp->body) : "";
  // A 404 or 401 gets the hint even when the server sent a text; other statuses with a text pass
  // it on alone. A 200 whose body is no object ends here too.
  if (text.empty() || resp->status == 404 || resp->status == 401)
    text = i18n::T("服务器不认（版本太老要先更新，或者这台电脑的令牌不是管理员的）",
                   "The server refused (update it if it's old, or this computer's token doesn't belong to an admin)") +
           " " + text;
  // With no server text the message ends in the joining space, which the trim removes.
  return base::Refused(std::string(base::TrimSpace(text)));
}

}  // namespace pelmar::server::move
