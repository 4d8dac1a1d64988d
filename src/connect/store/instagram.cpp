// The managed Instagram service: this computer's client of the platform's
// managed-connection service for Instagram professional accounts, with the
// user's platform token and the project's binding on every call.
#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "connect/store/internal.h"
#include "http/http.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "lumbra/lumbra.h"
#include "lumbra/token.h"

namespace pelmar::connect::store {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Cap on the bytes of an answer that call() keeps, 1 MiB (1,048,576). Reading stops there, so a
// longer JSON document is left cut off and no longer parses as an answer.
constexpr size_t kBodyLimit = 1u << 20;

// One row of the table below: the service's machine-readable reason, then the text shown for it in
// Chinese and in English.
struct reasonText {
  const char* reason;
  const char* zh;
  const char* en;
};
// Keyed by the reason the service sends. Several reasons may share one text: asset_not_granted is
// shown as asset_not_active, and upstream_error as upstream_unavailable. The connection_not_found
// row must keep that word in both languages, because Disconnect recognizes the case by searching
// the message for it.
const reasonText kReasons[] = {
    {"preview_only", "preview_only：当前账号尚未开通 Instagram 连接",
     "preview_only: Instagram connections are not enabled for this account"},
    {"rate_limited", "rate_limited：Instagram 调用次数到上限了，请稍后再试",
     "rate_limited: Instagram's rate limit was reached; try again later"},
    {"bind_code_expired", "授权链接已经失效，请重新开始连接",
     "The authorization link has expired; start connecting again"},
    {"bind_code_invalid", "授权链接已经失效，请重新开始连接",
     "The authorization link has expired; start connecting again"},
    {"bind_code_used", "授权链接已经失效，请重新开始连接",
     "The authorization link has expired; start connecting again"},
    {"binding_invalid", "binding_invalid：请切回创建此连接的 Lumbra 账号",
     "binding_invalid: use the Lumbra account that created this connection"},
    {"asset_not_active", "asset_not_active：这个 Instagram 账号已不在授权范围内，请重新连接并选择它",
     "asset_not_active: this Instagram account is no longer authorized; reconnect and select it"},
    {"asset_not_granted", "asset_not_active：这个 Instagram 账号已不在授权范围内，请重新连接并选择它",
     "asset_not_active: this Instagram account is no longer authorized; reconnect and select it"},
    {"content_rejected", "content_rejected：Instagram 拒绝了这条内容（格式、尺寸、时长或文字不符合要求）",
     "content_rejected: Instagram rejected this content (format, size, length or caption)"},
    {"container_expired", "container_expired：准备好的内容超过 24 小时没发，已经过期，请重新发布",
     "container_expired: the prepared media expired after 24 hours; publish again"},
    {"insufficient_scope", "insufficient_scope：请先补充 Lumbra 的第三方账号连接授权",
     "insufficient_scope: authorize third-party connections in Lumbra first"},
    {"media_url_rejected", "media_url_rejected：图片或视频地址不是公开的 https 地址",
     "media_url_rejected: the image or video URL is not a public https URL"},
    {"operation_conflict", "operation_conflict：这个发布编号已经用于别的内容，请核对原来的发布结果",
     "operation_conflict: this operation ID was already used for different content; check the original result"},
    {"credential_rejected", "credential_rejected：Instagram 授权已失效，请重新连接",
     "credential_rejected: reconnect Instagram"},
    {"operation_not_found", "operation_not_found：授权服务里没有这次发布的记录",
     "operation_not_found: the authorization service has no record of this publish"},
    {"container_not_found", "container_not_found：找不到这次准备好的内容，请重新发布",
     "container_not_found: the prepared media was not found; publish again"},
    {"container_not_ready", "container_not_ready：Instagram 还在处理图片或视频，稍后再试",
     "container_not_ready: Instagram is still processing the media; try again shortly"},
    {"connection_not_found", "connection_not_found：此项目的连接已断开，请重新连接",
     "connection_not_found: this project's connection was disconnected; reconnect"},
    {"upstream_unavailable", "upstream_unavailable：暂时连不上 Instagram，请稍后重试；如果是发布，先核对结果再重试",
     "upstream_unavailable: Instagram cannot be reached right now; retry later, and check the result first if this "
     "was a publish"},
    {"upstream_error", "upstream_unavailable：暂时连不上 Instagram，请稍后重试；如果是发布，先核对结果再重试",
     "upstream_unavailable: Instagram cannot be reached right now; retry later, and check the result first if this "
     "was a publish"},
    {"connection_not_active", "connection_not_active：这个连接已被重新授权取代，请到账号的「管理连接」换成新的连接",
     "connection_not_active: this connection was replaced by a newer authorization; switch to it in Manage "
     "connection"},
    {"instagram_unavailable", "instagram_unavailable：Instagram 授权服务尚未配置完成",
     "instagram_unavailable: the Instagram authorization service is not configured yet"},
    {"operation_not_supported", "operation_not_supported：授权服务还不支持这个操作，请稍后更新",
     "operation_not_supported: the authorization service does not support this operation yet"},
};

}  // namespace

// Turns a reason into a two-language error of kind kIO by walking the table for an exact match.
// "rate_limited" gives its own row's text.
base::Error instagramServiceError(const std::string& reason) {
  for (const reasonText& r : kReasons)
    if (reason == r.reason) return i18n::New(r.zh, r.en, base::Kind::kIO);
  // An empty reason or one without a row ends here. The unknown word itself is not put into the
  // message.
  return i18n::New("Instagram 授权服务请求失败，请重试", "The Instagram authorization service request failed; retry",
                   base::Kind::kIO);
}

namespace {

// An asset as the service writes it in JSON. The id stays text and is held to digits only in
// toGrant.
struct igAsset {
  std::string id;
  std::string username;
  std::string kind;
  std::string status;
};
// The quoted names are the JSON keys of the service's answer, so renaming a C++ field is harmless
// while changing a string breaks the decoding.
constexpr auto JSONMembers(const igAsset*) {
  using namespace base::json;
  return Members(Member("id", &igAsset::id), Member("username", &igAsset::username), Member("kind", &igAsset::kind),
                 Member("status", &igAsset::status));
}
// A connection record as decoded, before any of its values are checked. Code outside this
// namespace gets a ManagedGrant, which toGrant makes from it once the record has passed.
struct igConnection {
  std::string id;
  std::string grant_id;
  std::string login_method;
  std::string status;
  std::vector<std::string> scopes;
  std::vector<igAsset> assets;
  std::string created_at;
};
// Ties the record's fields to its JSON keys. The assets member relies on the igAsset mapping above
// for its elements.
constexpr auto JSONMembers(const igConnection*) {
  using namespace base::json;
  return Members(Member("id", &igConnection::id), Member("grant_id", &igConnection::grant_id),
                 Member("login_method", &igConnection::login_method), Member("status", &igConnection::status),
                 Member("scopes", &igConnection::scopes), Member("assets", &igConnection::assets),
                 Member("created_at", &igConnection::created_at));
}

// True for one or more ASCII digits. "17841" passes, while "17a" and the empty string do not.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks a decoded record and converts it to the store's own type. One bad value refuses the whole
// record, so a grant never comes out with some of its assets left out.
base::Result<ManagedGrant> toGrant(const igConnection& c) {
  // The service's record by its rules.
  if (c.id.rfind("igc_", 0) != 0 || c.grant_id.rfind("igg_", 0) != 0 || c.login_method != "unified_login" ||
      (c.status != "active" && c.status != "needs_reconnect" && c.status != "superseded"))
    return base::IOError("invalid authorization service response");
  // An asset that is "missing" is still a valid record and stays in the grant; only a status other
  // than the two, or an id that is not all digits, is refused.
  for (const igAsset& a : c.assets)
    if (!digits(a.id) || (a.status != "active" && a.status != "missing"))
      return base::IOError("invalid authorization service asset");
  ManagedGrant g;
  g.id = c.id;
  g.grant_id = c.grant_id;
  g.login_method = c.login_method;
  g.status = c.status;
  g.scopes = c.scopes;
  // The label grows with the assets in the service's order. With alice and bob, the empty label
  // first takes "@alice", then ", @bob", giving "@alice, @bob".
  for (const igAsset& a : c.assets) {
    g.assets.push_back(ManagedAsset{a.id, a.username, a.kind, a.status});
    g.label += (g.label.empty() ? "@" : ", @") + a.username;
  }
  g.connected_at = c.created_at;
  // Both needs_reconnect and superseded set this flag, as the check above lets no other status but
  // active through.
  g.needs_reconnect = c.status != "active";
  // Asset ids must be unique within a connection. insert() reports false in second for an id
  // already seen, and the record is then refused.
  std::set<std::string> seen;
  for (const ManagedAsset& a : g.assets)
    if (!seen.insert(a.id).second) return base::IOError("invalid connection metadata");
  return g;
}

// The operations that Request passes on to the service, compared exactly and with case. "check" is
// absent because Request sends it to an endpoint of its own.
bool supported(std::string_view op) {
  for (const char* s : {"media.prepare", "media.status", "media.publish", "operation.get", "account.get", "media.list"})
    if (op == s) return true;
  return false;
}

// One object serves both interfaces. Each public method picks a path and body, sends them through
// call(), and then checks the shape of the answer before using it. Nothing from an answer is kept
// between calls: the members are settled in the constructor and only read afterwards.
class instagramService : public ManagedBroker, public ManagedService {
 public:
  instagramService(std::string host, std::function<base::Result<std::string>(const std::string&)> token,
                   std::string dialogHost)
      : host_(std::move(host)), token_(std::move(token)), dialogHost_(std::move(dialogHost)), http_([] {
          httpc::ClientOptions o;
          // The limit is set for the client as a whole, so it holds for every kind of call this
          // object makes.
          o.timeout = 65s;
          // A redirect is not followed, so the request with its bearer token and binding goes to
          // the configured host alone. A 302 then reaches call() as a plain non-success status.
          o.followRedirects = false;
          return o;
        }()) {
    while (!host_.empty() && host_.back() == '/') host_.pop_back();
  }

  base::Result<std::string> Scope(const base::Context& ctx) override {
    bj::value v;
    PELMAR_TRY(call(ctx, "GET", "/api/p/self", "", std::nullopt, &v));
    std::string id = v.is_object() ? base::json::StringAt(v.as_object(), "id") : "";
    if (id.empty()) return base::IOError("product identity missing");
    return host_ + "/" + id;
  }
  // Asks for a fresh project binding. The call itself carries no binding, and the empty object is
  // sent so that the POST has a JSON body. The result must start with "pmbn_".
  base::Result<std::string> NewBinding(const base::Context& ctx) override {
    bj::value v;
    PELMAR_TRY(call(ctx, "POST", "/api/u/pelmar/bindings", "", bj::value(bj::object{}), &v));
    std::string b = v.is_object() ? base::json::StringAt(v.as_object(), "binding") : "";
    if (b.size() < 5 || b.rfind("pmbn_", 0) != 0) return base::IOError("invalid project binding");
    return b;
  }
  // Sends the state, the PKCE challenge and the return address, and gets back the address of the
  // login dialog. The verifier is not sent here; it goes out later, in Bind.
  base::Result<std::string> Authorize(const base::Context& ctx, const ManagedAuthorization& a) override {
    bj::value v;
    PELMAR_TRY(call(ctx, "POST", "/api/u/pelmar/instagram/authorize", a.Binding,
                    bj::value(bj::object{{"code_challenge_method", "S256"},
                                         {"state", a.State},
                                         {"code_challenge", a.Challenge},
                                         {"return_to", a.ReturnTo}}),
                    &v));
    std::string url = v.is_object() ? base::json::StringAt(v.as_object(), "authorization_url") : "";
    // The address comes from the answer, so it is held to https, the expected dialog host and one
    // exact path, without port, user info or fragment. The query is left unchecked, since it
    // carries the parameters of this one authorization. A change of the dialog's version in the
    // path needs a change here too.
    auto u = boost::urls::parse_uri(url);
    if (!u || u->scheme() != "https" || u->host() != dialogHost_ || u->has_port() || u->has_userinfo() ||
        u->encoded_path() != "/v26.0/dialog/oauth" || u->has_fragment())
      return base::IOError("invalid Instagram authorization URL");
    return url;
  }
  // Exchanges the code from the callback for a connection. The verifier has to belong to the
  // challenge given to Authorize, and the state to be the same one, for the service to match the
  // two steps.
  base::Result<ManagedGrant> Bind(const base::Context& ctx, const ManagedBinding& b) override {
    bj::value v;
    PELMAR_TRY(call(ctx, "POST", "/api/u/pelmar/instagram/bind", b.Binding,
                    bj::value(bj::object{{"state", b.State}, {"code", b.Code}, {"code_verifier", b.Verifier}}), &v));
    return grantOf(v);
  }
  base::Result<std::vector<ManagedGrant>> List(const base::Context& ctx, const std::string& binding) override {
    bj::value v;
    PELMAR_TRY(call(ctx, "GET", "/api/u/pelmar/instagram/connections", binding, std::nullopt, &v));
    // An answer without its list is no answer: taken as an empty list it
    // would delete every stored connection.
    const bj::value* list = v.is_object() ? v.as_object().if_contains("connections") : nullptr;
    if (!list || !list->is_array()) return base::IOError("invalid authorization service response");
    std::vector<ManagedGrant> out;
    // One invalid record fails the whole listing. Skipping it would make the connection look as if
    // it were gone from the service.
    for (const bj::value& c : list->as_array()) {
      PELMAR_ASSIGN(ManagedGrant g, grantOf(c));
      out.push_back(std::move(g));
    }
    return out;
  }
  // Fetches one connection and checks it by the same rules as a listed one. The id is escaped so
  // that a slash or question mark in it cannot change the path.
  base::Result<ManagedGrant> Inspect(const base::Context& ctx, const std::string& binding,
                                     const std::string& id) override {
    bj::value v;
    PELMAR_TRY(
        call(ctx, "GET", "/api/u/pelmar/instagram/connections/" + http::PathEscape(id), binding, std::nullopt, &v));
    return grantOf(v);
  }
  // Runs one operation on a connection. "check" answers with the grant in the store's JSON form,
  // while the other operations hand back the service's object as it came.
  base::Result<bj::value> Request(const base::Context& ctx, const std::string& binding,
                                  const ManagedRequest& r) override {
    const std::string base = "/api/u/pelmar/instagram/connections/" + http::PathEscape(r.connection_id);
    if (r.operation == "check") {
      bj::value v;
      PELMAR_TRY(call(ctx, "POST", base + "/check", binding, bj::value(bj::object{}), &v));
      PELMAR_ASSIGN(ManagedGrant g, grantOf(v));
      // The answer must describe the connection that was asked about; otherwise the state of one
      // connection could be taken for that of another.
      if (g.id != r.connection_id) return base::IOError("connection identity changed");
      return base::json::ToValue(g);
    }
    // Refused before call(), so an unknown operation neither reads the token nor reaches the
    // network.
    if (!supported(r.operation)) return instagramServiceError("operation_not_supported");
    bj::value v;
    // The operation_id travels with every operation, so that a publish whose answer was lost can
    // be looked up afterwards. A request without input sends an empty object instead of leaving
    // the key out.
    PELMAR_TRY(call(ctx, "POST", base + "/operations", binding,
                    bj::value(bj::object{{"operation", r.operation},
                                         {"asset_id", r.asset_id},
                                         {"operation_id", r.operation_id},
                                         {"input", r.input ? bj::value(*r.input) : bj::value(bj::object{})}}),
                    &v));
    if (!v.is_object()) return base::IOError("invalid authorization service response");
    return v;
  }
  // Succeeds when the service confirms the removal or no longer knows the connection, so repeating
  // a disconnect is harmless. Any other failure is returned as it is.
  base::Status Disconnect(const base::Context& ctx, const std::string& binding, const std::string& id) override {
    bj::value v;
    base::Status st =
        call(ctx, "DELETE", "/api/u/pelmar/instagram/connections/" + http::PathEscape(id), binding, std::nullopt, &v);
    if (!st.ok()) {
      // The status carries only the message by now, so the reason is looked for in its text. This
      // works because that table row begins with the reason in both languages.
      if (st.error().Message().find("connection_not_found") != std::string::npos) return base::Ok();
      return st;
    }
    // A 2xx answer alone is not enough: "disconnected" must be present, be a boolean and be true.
    const bj::value* d = v.is_object() ? v.as_object().if_contains("disconnected") : nullptr;
    if (!d || !d->is_bool() || !d->as_bool()) return base::IOError("disconnect was not confirmed");
    return base::Ok();
  }

 private:
  // The single way from JSON to a grant, used by Bind, List, Inspect and the "check" operation, so
  // all four apply the same rules.
  static base::Result<ManagedGrant> grantOf(const bj::value& v) {
    igConnection c;
    if (!base::json::Bind(v, c).ok()) return base::IOError("invalid authorization service response");
    return toGrant(c);
  }

  // Sends one request and sorts the outcome: transport failures, a refused token, success with its
  // JSON, or a reason from the service. An empty binding leaves out the binding header, as Scope
  // and NewBinding need, and an absent body leaves out the content type too.
  base::Status call(const base::Context& ctx, const std::string& method, const std::string& path,
                    const std::string& binding, const std::optional<bj::value>& body, bj::value* answer) {
    // The platform token; without it nothing is sent.
    PELMAR_ASSIGN(std::string token, token_(host_));
    // The request, signed with the token.
    httpc::Request req;
    req.method = method;
    req.url = host_ + path;
    // Checked on the joined address, so a malformed configured host is reported as invalid input
    // and not as a network failure.
    if (!boost::urls::parse_uri(req.url)) return base::Invalid("invalid service endpoint");
    req.header.Set("Authorization", "Bearer " + token);
    req.header.Set("Accept", "application/json");
    if (body) {
      req.body = base::json::Write(*body);
      req.header.Set("Content-Type", "application/json");
    }
    if (!binding.empty()) req.header.Set("X-Pelmar-Binding", binding);
    // The answer, read up to its limit.
    auto opened = http_.Open(ctx, req);
    // Failing to open and failing halfway through the answer give the same error. In both cases
    // the service may already have acted, which is why that text asks to check the result of a
    // publish first.
    if (!opened.ok()) return instagramServiceError("upstream_unavailable");
    std::string text;
    char buf[16384];
    while (text.size() < kBodyLimit) {
      // Asks for no more than the room left under the limit. The loop condition keeps that above
      // zero, so a read of 0 bytes means the end of the body.
      auto n = opened->body->Read(buf, std::min(sizeof buf, kBodyLimit - text.size()));
      if (!n.ok()) return instagramServiceError("upstream_unavailable");
      if (*n == 0) break;
      text.append(buf, *n);
    }
    const int status = opened->response.status;
    // The platform refused the token itself.
    if (status == 401) return lumbra::ErrReconnectRequired();
    // Success, with its answer when one is wanted.
    if (status >= 200 && status <= 299) {
      if (!answer) return base::Ok();
      auto v = base::json::Parse(text);
      if (!v.ok()) return base::IOError("invalid authorization service response");
      *answer = std::move(*v);
      return base::Ok();
    }
    // The service's reason.
    std::string reason;
    // Error bodies may be empty or not JSON, such as an HTML page from a proxy. The reason then
    // stays empty and the general message is used in the end.
    if (auto v = base::json::Parse(text); v.ok() && v->is_object())
      reason = base::json::StringAt(v->as_object(), "reason");
    // The header is consulted only when the body gave no reason, so a reason in the body wins.
    if (reason.empty() &&
        opened->response.header.Get("WWW-Authenticate").find("insufficient_scope") != std::string::npos)
      reason = "insufficient_scope";
    return instagramServiceError(reason);
  }

  // Not const, unlike the members below, because the constructor trims it after initialization.
  std::string host_;
  // Asked again on every call, with the trimmed host, so a new or withdrawn token takes effect
  // without building a new service.
  const std::function<base::Result<std::string>(const std::string&)> token_;
  const std::string dialogHost_;
  const httpc::Client http_;
};

}  // namespace

// Builds the service behind the broker interface. Without a token function in the options, tokens
// come from the Lumbra store for the given host; a caller may put in its own, as the tests do.
std::shared_ptr<ManagedBroker> NewInstagramService(const std::string& host, InstagramOptions o) {
  if (!o.token) o.token = [](const std::string& h) { return lumbra::ReadToken(h); };
  return std::make_shared<instagramService>(host, std::move(o.token), std::move(o.dialogHost));
}

}  // namespace pelmar::connect::store
