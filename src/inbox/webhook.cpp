// The webhook source type: its checks, handshakes, signatures, payloads and
// deduplication keys; test payloads and relayed events; Lookup and
// stringify.

#include <charconv>
#include <map>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "inbox/internal.h"

namespace pelmar::inbox {

namespace bj = boost::json;

namespace {

// An empty string stands for a setting left out. With Kind empty or "url_token", Handle and
// CheckRelayed check no signature here; "hmac" makes both call checkHMAC, where an empty Algo
// means sha256 and an empty Encoding means hex.
struct authCfg {
  std::string Kind, Header, Algo, Prefix, Encoding, Secret;
};
constexpr auto JSONMembers(const authCfg*) {
  using namespace pelmar::base::json;
  return Members(Member("kind", &authCfg::Kind), Member("header", &authCfg::Header), Member("algo", &authCfg::Algo),
                 Member("prefix", &authCfg::Prefix), Member("encoding", &authCfg::Encoding),
                 Member("secret", &authCfg::Secret));
}
struct verifyCfg {
  std::string EchoQuery;
};
constexpr auto JSONMembers(const verifyCfg*) {
  using namespace pelmar::base::json;
  return Members(Member("echo_query", &verifyCfg::EchoQuery));
}
// Validate refuses an object that sets both. If both are set all the same, Header wins and Field
// is not looked at.
struct dedupeCfg {
  std::string Header, Field;
};
constexpr auto JSONMembers(const dedupeCfg*) {
  using namespace pelmar::base::json;
  return Members(Member("header", &dedupeCfg::Header), Member("field", &dedupeCfg::Field));
}
struct webhookCfg {
  authCfg Auth;
  verifyCfg Verify;
  dedupeCfg Dedupe;
};
constexpr auto JSONMembers(const webhookCfg*) {
  using namespace pelmar::base::json;
  return Members(Member("auth", &webhookCfg::Auth), Member("verify", &webhookCfg::Verify),
                 Member("dedupe", &webhookCfg::Dedupe));
}

// A payload as the platform recorded it.
struct webhookPayload {
  std::string Method;
  std::map<std::string, std::string> Headers, Query;
  // BodyEncoding is "base64" when Body holds Base64 text; otherwise Body is the received text
  // itself.
  std::string ContentType, Body, BodyEncoding;
  // Stays null when the payload has no json member, which CheckRelayed treats like a body that is
  // JSON null: there is no field to look up.
  bj::value JSON;
  std::map<std::string, std::string> Form;
};
constexpr auto JSONMembers(const webhookPayload*) {
  using namespace pelmar::base::json;
  return Members(Member("method", &webhookPayload::Method), Member("headers", &webhookPayload::Headers),
                 Member("query", &webhookPayload::Query), Member("content_type", &webhookPayload::ContentType),
                 Member("body", &webhookPayload::Body), Member("body_encoding", &webhookPayload::BodyEncoding),
                 Member("json", &webhookPayload::JSON), Member("form", &webhookPayload::Form));
}

base::Result<webhookCfg> decodeCfg(std::string_view raw) {
  webhookCfg c;
  PELMAR_TRY(base::json::Decode(raw, c));
  return c;
}

// Every key to its values joined with ", ", keys ascending.
bj::object joined(const std::map<std::string, std::vector<std::string>>& m) {
  bj::object o;
  o.reserve(m.size());
  for (const auto& [k, vs] : m) o.emplace(k, base::Join(vs, ", "));
  return o;
}

// Shared by Handle and CheckRelayed. The body must be the exact bytes the sender signed; JSON
// parsed and written again could differ in spacing or key order and give another HMAC.
base::Status checkHMAC(std::string_view signature, std::string_view body, const SecretLookup& lookup,
                       const authCfg& cfg) {
  // The secret.
  const std::string name = base::HasPrefix(cfg.Secret, "secret:") ? cfg.Secret.substr(7) : cfg.Secret;
  // A lookup that is not set, an unknown name and an empty value all end in the same "missing"
  // error. An empty key must not pass, since anybody can compute an HMAC with it.
  std::optional<std::string> secret = lookup ? lookup(name) : std::nullopt;
  if (!secret || secret->empty())
    return i18n::Errorf("没有密钥 %s：到 设置 → 密钥 里加上", "Secret %s is missing: add it in Settings → Secrets",
                        name);
  // The signature without its prefix.
  std::string sig = base::TrimSpace(signature);
  // The prefix is optional and blanks after it are dropped: with prefix "sha256=", both "sha256=
  // ab12" and "ab12" leave "ab12". The prefix alone leaves nothing and is refused below.
  if (base::HasPrefix(sig, cfg.Prefix)) sig = base::TrimSpace(std::string_view(sig).substr(cfg.Prefix.size()));
  if (sig.empty()) return ErrSignature();
  // The HMAC, keyed with the secret exactly as stored.
  const base::Digest digest = cfg.Algo == "sha1"     ? base::Digest::kSHA1
                              : cfg.Algo == "sha512" ? base::Digest::kSHA512
                                                     : base::Digest::kSHA256;
  // These are raw bytes, 32 of them for SHA-256, so they are put into text before comparing. A hex
  // signature is lowered first and may come in either case; in Base64 the case of a letter carries
  // data, so that text is compared as it stands.
  const std::string mac = base::HMAC(digest, *secret, body);
  // Equal lengths, then a comparison whose time does not depend on
  // where the texts differ.
  const bool same = cfg.Encoding == "base64" ? base::ConstantTimeEqual(sig, base::Base64Encode(mac))
                                             : base::ConstantTimeEqual(base::ToLower(sig), base::HexEncode(mac));
  if (!same) return ErrSignature();
  return {};
}

// The zero bytes keep the three parts apart: without them query "q=1" with body "2" would hash
// like query "q=12" with an empty body. The result is 71 characters, 7 for "sha256:" and 64 hex
// digits.
std::string hashKey(std::string_view method, std::string_view rawQuery, std::string_view body) {
  std::string all;
  all.reserve(method.size() + rawQuery.size() + body.size() + 2);
  all.append(method).push_back('\0');
  all.append(rawQuery).push_back('\0');
  all.append(body);
  return "sha256:" + base::SHA256Hex(all);
}

// Holds no state: the source's settings arrive as JSON text with each call and are decoded anew,
// so a single instance can serve every webhook source.
class webhook final : public PushSource {
 public:
  int Mode() const override { return 0; }
  std::vector<std::string> Runners() const override { return {"local", "server", "cloud"}; }
  std::string Type() const override { return "webhook"; }

  // Checks the form of the settings only. No secret is looked up, so a name without a stored
  // secret passes here and fails later in checkHMAC.
  base::Status Validate(std::string_view raw) const override {
    PELMAR_ASSIGN(webhookCfg c, decodeCfg(raw));
    const authCfg& a = c.Auth;
    if (a.Kind == "hmac") {
      if (a.Header.empty())
        return i18n::Errorf("hmac 要写 header（签名在哪个请求头）",
                            "hmac needs header (which request header has the signature)");
      if (!base::HasPrefix(a.Secret, "secret:"))
        return i18n::Errorf("hmac 的 secret 要写 secret:<密钥名>", "hmac secret must be secret:<name>");
      // An empty algo is accepted because checkHMAC then uses SHA-256; the same goes for an empty
      // encoding, which means hex.
      if (!a.Algo.empty() && a.Algo != "sha1" && a.Algo != "sha256" && a.Algo != "sha512")
        return i18n::Errorf("不认识的 algo %q（sha256、sha1、sha512）", "Unknown algo %q (sha256, sha1, sha512)",
                            a.Algo);
      if (!a.Encoding.empty() && a.Encoding != "hex" && a.Encoding != "base64")
        return i18n::Errorf("不认识的 encoding %q（hex、base64）", "Unknown encoding %q (hex, base64)", a.Encoding);
    } else if (!a.Kind.empty() && a.Kind != "url_token") {
      return i18n::Errorf("不认识的 auth.kind %q（url_token、hmac）", "Unknown auth.kind %q (url_token, hmac)", a.Kind);
    }
    if (!c.Dedupe.Header.empty() && !c.Dedupe.Field.empty())
      return i18n::Errorf("dedupe 的 header、field 只写一个", "dedupe: use only one of header and field");
    return {};
  }

  // A successful result carries either a response (the handshake) or an event, not both. The
  // handshake comes first, so it is answered without a signature; the signature is checked before
  // the payload is built, so a refused request yields no event.
  base::Result<Handled> Handle(const http::Request& r, std::string_view body, std::string_view raw,
                               const Env& env) const override {
    PELMAR_ASSIGN(webhookCfg c, decodeCfg(raw));
    const http::Values query = http::Values::Parse(r.rawQuery);
    // A subscription handshake.
    if (!c.Verify.EchoQuery.empty() && r.method == "GET" && query.Has(c.Verify.EchoQuery)) {
      Handled h;
      h.response = Response{200, "text/plain; charset=utf-8", query.Get(c.Verify.EchoQuery)};
      return h;
    }
    // The signature.
    if (c.Auth.Kind == "hmac") PELMAR_TRY(checkHMAC(r.header.Get(c.Auth.Header), body, env.Secret, c.Auth));

    // The payload.
    std::map<std::string, std::vector<std::string>> headers;
    // Canonical names bring different spellings under one key: "X-MULTI: one" and "x-multi: two"
    // become "X-Multi": "one, two".
    for (const auto& [name, value] : r.header.Fields()) headers[http::CanonicalHeaderKey(name)].push_back(value);
    bj::object p;
    p.reserve(8);
    p.emplace("method", r.method);
    p.emplace("headers", joined(headers));
    p.emplace("query", joined(query.All()));
    const std::string contentType = r.header.Get("Content-Type");
    if (!contentType.empty()) p.emplace("content_type", contentType);
    // The payload is written as JSON, whose strings must be valid Unicode, so other bytes travel
    // as Base64. CheckRelayed relies on the body_encoding mark to get the signed bytes back.
    const bool text = base::ValidUTF8(body);
    p.emplace("body", text ? std::string(body) : base::Base64Encode(body));
    if (!text) p.emplace("body_encoding", "base64");
    // Left unset for an empty body or one that does not parse; neither is an error, the payload
    // just has no json member. The optional keeps that apart from a body that is the JSON text
    // null.
    std::optional<bj::value> json;
    if (!body.empty()) {
      if (auto v = base::json::Parse(body); v.ok()) json = internal::plain(*v);
    }
    if (json) p.emplace("json", *json);
    // Only the start is compared, because the type may carry parameters such as "; charset=utf-8".
    if (base::HasPrefix(contentType, "application/x-www-form-urlencoded")) {
      bool clean = false;
      const http::Values form = http::Values::Parse(body, &clean);
      if (clean) p.emplace("form", joined(form.All()));
    }

    // The deduplication key.
    std::string key;
    if (!c.Dedupe.Header.empty()) {
      key = r.header.Get(c.Dedupe.Header);
    } else if (!c.Dedupe.Field.empty() && json) {
      if (const bj::value* v = Lookup(*json, c.Dedupe.Field)) key = stringify(v);
    }
    // Reached when no key is configured, and also when the named header is absent or the field is
    // missing, null or an empty string. The key therefore is never empty. The query is hashed as
    // received, so the same parameters in another order give another key.
    if (key.empty()) key = hashKey(r.method, r.rawQuery, body);

    // The event.
    Handled h;
    h.event.emplace();
    h.event->DedupeKey = std::move(key);
    h.event->Payload = std::move(p);
    return h;
  }
};

// The first entry of the headers whose name equals name without regard to
// case; empty when none.
std::string headerOf(const std::map<std::string, std::string>& headers, std::string_view name) {
  // The map compares names exactly, so find would miss "x-sig" when "X-Sig" is asked for. Should
  // two names differ only in case, the one first in byte order is returned.
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

}  // namespace

namespace internal {
const PushSource& webhookType() {
  // Created on the first call, which the language makes thread-safe, and never deleted, so the
  // reference stays valid until the process ends.
  static const webhook* w = new webhook();
  return *w;
}
}  // namespace internal

// One shared object for each signature failure; callers recognize it with base::Is instead of
// comparing the translated text.
const base::Error& ErrSignature() {
  static const base::SentinelTag tag{"inbox.signature"};
  static const base::Error e =
      base::Error::Sentinel(&tag, base::Kind::kRefused, base::Text::Pair("签名验证没过", "Signature check failed"));
  return e;
}

// Builds the payload by hand in the shape Handle records, with the same text in body and, parsed,
// in json. Types other than "webhook" get an error.
base::Result<std::string> TestEvent(const std::string& type) {
  if (type != "webhook") return i18n::Errorf("来源类型 %s 还不能发测试", "Source type %s can't send a test yet", type);
  const std::string body =
      R"({"test":true,"name":"Test","email":"test@example.com","message":"This is a test event from Pelmar."})";
  bj::object p;
  p.emplace("method", "POST");
  p.emplace("headers", bj::object{{"Content-Type", "application/json"}});
  p.emplace("query", bj::object{});
  p.emplace("content_type", "application/json");
  p.emplace("body", body);
  // The parse result is used unchecked because the text is the constant above; if you edit it, it
  // must stay valid JSON.
  p.emplace("json", internal::plain(*base::json::Parse(body)));
  return base::json::Write(p);
}

// Repeats the signature check on a recorded payload and returns the deduplication key. Unlike
// Handle it computes no hash: an empty string means that the source names no key or that the
// payload lacks it.
base::Result<std::string> CheckRelayed(std::string_view raw, const bj::value& payload, const SecretLookup& lookup) {
  // The source and the payload.
  PELMAR_ASSIGN(webhookCfg c, decodeCfg(raw));
  webhookPayload p;
  PELMAR_TRY(base::json::Bind(payload, p));
  // The signature over the body as it was received.
  if (c.Auth.Kind == "hmac") {
    std::string body = p.Body;
    // The signature covers the original bytes, not their Base64 form, so the encoding has to be
    // undone before checkHMAC.
    if (p.BodyEncoding == "base64") {
      auto decoded = base::Base64Decode(p.Body);
      if (!decoded) return base::Invalid("illegal base64 data in the relayed body");
      body = std::move(*decoded);
    }
    PELMAR_TRY(checkHMAC(headerOf(p.Headers, c.Auth.Header), body, lookup, c.Auth));
  }
  // The key, when the source names one the payload holds.
  if (!c.Dedupe.Header.empty()) return headerOf(p.Headers, c.Dedupe.Header);
  if (!c.Dedupe.Field.empty() && !p.JSON.is_null())
    if (const bj::value* v = Lookup(p.JSON, c.Dedupe.Field)) return stringify(v);
  return std::string();
}

// The result points into value, so it must not outlive it or be used after value is changed. A
// JSON null that is found gives a pointer to that null; nullptr means that the path leads nowhere.
const bj::value* Lookup(const bj::value& value, std::string_view path) {
  const bj::value* at = &value;
  for (const std::string& step : base::Split(path, ".")) {
    // The type of the current value decides how a step is read: "0" is a member name in an object
    // and an index in an array.
    if (const bj::object* o = at->if_object()) {
      auto it = o->find(step);
      if (it == o->end()) return nullptr;
      at = &it->value();
    } else if (const bj::array* a = at->if_array()) {
      std::string_view s = step;
      // std::from_chars takes a minus sign but no plus sign, so "+1" is cut to "1" here, while
      // "-1" parses and is refused by the range check.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      int64_t idx = -1;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
      // The test of end refuses steps such as "1x", where from_chars would stop after the 1 and
      // still report success.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || idx < 0 ||
          static_cast<uint64_t>(idx) >= a->size())
        return nullptr;
      at = &(*a)[static_cast<size_t>(idx)];
    } else {
      return nullptr;
    }
  }
  return at;
}

// A null pointer and a JSON null both give "", so the result of Lookup can be passed in directly
// and Handle falls back to the hash.
std::string stringify(const bj::value* v) {
  if (!v || v->is_null()) return "";
  switch (v->kind()) {
    case bj::kind::string:
      return std::string(v->get_string());
    case bj::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case bj::kind::int64:
      return std::to_string(v->get_int64());
    case bj::kind::uint64:
      return std::to_string(v->get_uint64());
    case bj::kind::double_: {
      // Fixed notation can get long: the largest double has 309 digits, and 5e-324 takes 326
      // characters. No exponent appears: 1e21 is written as 1 with 21 zeros, and 3.0 as "3".
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v->get_double(), std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, end) : base::json::NumberText(v->get_double());
    }
    default:
      // Sorted keys give equal objects the same text whatever order their members arrived in, so a
      // key taken from an object stays stable.
      return base::json::Write(*v, {.sort_keys = true});
  }
}

}  // namespace pelmar::inbox
