/*
 * Turns calls on the site API into HTTP exchanges and their JSON answers into typed records. The
 * public calls build a path with sitePath, pass it to do_ and bind the value do_ parsed; do_ gets
 * the bearer header from setAuth before it sends anything. Errors come back as values, and a 401
 * goes through MakeAuthError so that it matches ErrUnauthorized. Set the token callback and the
 * hint before sharing a Client between threads, because requests read both without a lock.
 */
#include "sitesync/site/client.h"

#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "http/http.h"

namespace pelmar::sitesync::site {

namespace bj = boost::json;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);
const base::SentinelTag kUnauthorizedTag{"sitesync unauthorized"};

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only project and site are escaped; rest is appended as it stands, so it can span segments, as
// "publish/state" does.
std::string sitePath(const std::string& project, const std::string& site, const std::string& rest) {
  return "/api/u/project/" + http::PathEscape(project) + "/site/" + http::PathEscape(site) + "/" + rest;
}

}  // namespace

// Built on the first call, which the language makes thread-safe, and shared by later callers
// through the same reference.
const base::Error& ErrUnauthorized() {
  static const base::Error e =
      base::Error::Sentinel(&kUnauthorizedTag, base::Kind::kNotConnected, base::Text::Plain("unauthorized"));
  return e;
}

// Message is copied into the text, not moved, because the whole record goes on as the detail. The
// detail's Message therefore stays without the hint.
base::Error MakeAuthError(AuthError e) {
  std::string text = e.Message;
  if (!e.Hint.empty()) text += "\n" + e.Hint;
  return ErrUnauthorized().WithText(base::Text::Plain(std::move(text))).WithDetail(std::move(e));
}

// The pointer leads into versions: it is good only while this state lives and the vector is not
// changed.
const SiteVersion* SitePublishState::FindVersionByNo(int64_t number) const {
  for (const SiteVersion& v : versions)
    if (v.version_no == number) return &v;
  return nullptr;
}

// Looks up by id, which is not the version number: a version with id 11 may have number 3. The
// pointer lives as long as the one from FindVersionByNo.
const SiteVersion* SitePublishState::FindVersionByID(int64_t id) const {
  for (const SiteVersion& v : versions)
    if (v.id == id) return &v;
  return nullptr;
}

Client::Client(std::string baseURL, std::string token)
    : baseURL_(trimSlashes(std::move(baseURL))),
      token_(base::TrimSpace(token)),
      http_(httpc::NewClient(kRequestLimit)) {}

// A set callback wins even when its answer is blank: there is no fallback to token_, and the
// request goes out without an Authorization header.
base::Status Client::setAuth(const base::Context& ctx, httpc::Header& header) const {
  std::string token = token_;
  if (tokenFunc_) {
    auto t = tokenFunc_(ctx);
    if (!t.ok()) return base::Errorf("get token: %w", t.error());
    token = base::TrimSpace(*t);
  }
  if (!token.empty()) header.Set("Authorization", "Bearer " + token);
  return base::Ok();
}

base::Status Client::do_(const base::Context& ctx, const std::string& method, const std::string& path,
                         const Query& query, const bj::value* body, bj::value* out) const {
  // The body.
  httpc::Request req;
  req.method = method;
  if (body) req.body = base::json::Write(*body);
  // The address, the query's keys sorted.
  req.url = baseURL_ + path;
  if (!query.empty()) {
    http::Values v;
    for (const auto& [k, val] : query) v.Add(k, val);
    req.url += "?" + v.Encode();
  }
  // Headers; a failing token callback sends nothing.
  req.header.Set("Accept", "application/json");
  if (body) req.header.Set("Content-Type", "application/json");
  PELMAR_TRY(setAuth(ctx, req.header));
  // The exchange and the whole answer.
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return base::Errorf("%s %s: %w", method, path, resp.error());
  // Success.
  if (resp->status < 400) {
    // An empty body leaves *out untouched, so callers start from a null value and read null as "no
    // content". Without out, the body is not even parsed.
    if (out && !resp->body.empty()) {
      auto v = base::json::Parse(resp->body);
      if (!v.ok()) return base::Errorf("parse response: %w", v.error());
      *out = std::move(*v);
    }
    return base::Ok();
  }
  // Failure: the answer's message when it has one (a body that is not
  // JSON is not an error of its own).
  std::string message;
  if (auto v = base::json::Parse(resp->body); v.ok() && v->is_object())
    message = base::json::StringAt(v->as_object(), "message");
  std::string text = message.empty() ? base::Format("%s %s: status %d", method, path, resp->status)
                                     : base::Format("%s %s: %s", method, path, message);
  if (resp->status == 401) return MakeAuthError(AuthError{std::move(text), authHint_});
  // Only 404 gets a kind of its own here; a 403 or a 500 is kOther and differs only in its text.
  return base::Error(resp->status == 404 ? base::Kind::kNotExist : base::Kind::kOther, std::move(text));
}

base::Result<std::vector<File>> Client::GetFileListAtVersion(const base::Context& ctx, const std::string& project,
                                                             const std::string& site,
                                                             const std::string& version) const {
  Query q;
  if (!version.empty()) q.emplace_back("version", version);
  bj::value out;
  PELMAR_TRY(do_(ctx, "GET", sitePath(project, site, "file_list"), q, nullptr, &out));
  struct Answer {
    std::vector<File> list;
  } answer;
  // A success without a body, or an object without "list", gives an empty list and no error.
  if (!out.is_null()) {
    if (!out.is_object()) return base::Errorf("parse response: %s", "file list answer is not an object");
    if (const bj::value* list = out.as_object().if_contains("list")) {
      auto st = base::json::Bind(*list, answer.list, "list");
      if (!st.ok()) return base::Errorf("parse response: %w", st.error());
    }
  }
  // The list is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(answer.list);
}

base::Status Client::DoSiteAction(const base::Context& ctx, const std::string& project, const std::string& site,
                                  const std::string& clientID, const std::vector<SiteActionChange>& changes,
                                  SiteActionResponse* answer) const {
  bj::object body;
  body["client_id"] = clientID;
  body["changes"] = base::json::ToValue(changes);
  const bj::value bodyValue(std::move(body));
  bj::value out;
  PELMAR_TRY(do_(ctx, "POST", sitePath(project, site, "site_action"), {}, &bodyValue, &out));
  SiteActionResponse resp;
  // With an empty answer resp keeps its zeros, so the batch counts as fully applied.
  if (!out.is_null()) {
    auto st = base::json::Bind(out, resp);
    if (!st.ok()) return base::Errorf("parse response: %w", st.error());
  }
  // Stored before the failure count is judged, so the caller sees the counts of a partial failure.
  // If the request or the parsing failed, *answer was left as it was.
  if (answer) *answer = resp;
  // The count decides, not the answer's ok flag: failed 2 of total 10 is the error "2/10".
  if (resp.result.failed > 0)
    return base::Errorf("site action partially failed: %d/%d", resp.result.failed, resp.result.total);
  return base::Ok();
}

base::Result<SitePublishState> Client::GetSitePublishState(const base::Context& ctx, const std::string& project,
                                                           const std::string& site) const {
  bj::value out;
  PELMAR_TRY(do_(ctx, "GET", sitePath(project, site, "publish/state"), {}, nullptr, &out));
  SitePublishState st;
  // An empty answer yields the default state: no versions, ids and numbers 0.
  if (!out.is_null()) {
    auto b = base::json::Bind(out, st);
    if (!b.ok()) return base::Errorf("parse response: %w", b.error());
  }
  return st;
}

}  // namespace pelmar::sitesync::site
