/*
 * Runs the webhook source type end to end without a network: requests are built in memory, handed
 * to Handle with the source's JSON, and the resulting event, response or error text is compared.
 * The fixture finds the type through LookupType and sets English messages. Signatures and hashes
 * are computed in the tests with the base functions, so the tables hold few fixed digests.
 * Separate tests cover TestEvent, CheckRelayed, Lookup and stringify, which need no request.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"

namespace pelmar::inbox {
namespace {

namespace bj = boost::json;

// Headers are added, not set, so a name given twice keeps both values; the Payload test needs that
// for its two spellings of X-Multi.
http::Request request(std::string method, std::string rawQuery,
                      std::vector<std::pair<std::string, std::string>> header) {
  http::Request r;
  r.method = std::move(method);
  r.rawQuery = std::move(rawQuery);
  for (const auto& [k, v] : header) r.header.Add(k, v);
  return r;
}

// The lambda holds its own copy of the map, so the lookup stays usable after the argument is gone.
// Unknown names give nullopt, while an empty value is returned as such; the HMAC test uses both.
SecretLookup secrets(std::map<std::string, std::string> m) {
  return [m](const std::string& name) -> std::optional<std::string> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Gives the tests two ways to call Handle: handle for requests that should yield an event, failure
// for those that should be refused.
class Webhook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The messages exist in Chinese and English; the tests compare the English text, so the locale
    // must be set before each of them.
    i18n::SetLocale([] { return std::string("en"); });
  }
  const PushSource& hook = *AsPush(LookupType("webhook"));

  // The event of a request to a source of that object, or the failure's text.
  Event handle(const std::string& raw, const http::Request& r, std::string_view body, const SecretLookup& s = {}) {
    // A failed request is reported as a test failure but still returns an empty Event, so the
    // calling test can go on without reading an absent value.
    auto h = hook.Handle(r, body, raw, Env{s});
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().Message());
    if (!h.ok() || !h->event) return {};
    return *h->event;
  }
  std::string failure(const std::string& raw, const http::Request& r, std::string_view body,
                      const SecretLookup& s = {}) {
    // Success gives "", so comparing the result with an expected message also catches a request
    // that was wrongly accepted.
    auto h = hook.Handle(r, body, raw, Env{s});
    return h.ok() ? "" : h.error().Message();
  }
};

// No secret lookup is passed anywhere in this test. A request that gets past the handshake must
// therefore fail with the missing-secret message, which shows that it reached the signature check.
TEST_F(Webhook, EchoHandshake) {
  const std::string raw =
      R"({"id":"a","type":"webhook","verify":{"echo_query":"challenge"},"auth":{"kind":"hmac","header":"X-Sig","secret":"secret:HOOK"}})";
  // Answered even with hmac set and no signature.
  auto h = hook.Handle(request("GET", "challenge=abc&x=1", {}), "", raw, Env{});
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_TRUE(h->response.has_value());
  EXPECT_FALSE(h->event.has_value());
  EXPECT_EQ(h->response->Status, 200);
  EXPECT_EQ(h->response->ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(h->response->Body, "abc");
  // A POST, or a GET without the parameter, is an ordinary request.
  EXPECT_EQ(failure(raw, request("POST", "challenge=abc", {}), ""),
            "Secret HOOK is missing: add it in Settings → Secrets");
  EXPECT_EQ(failure(raw, request("GET", "other=abc", {}), ""), "Secret HOOK is missing: add it in Settings → Secrets");
}

// Covers how repeated names, bytes that are not text, and form bodies end up in the payload. The
// source has no auth, so no signature is involved.
TEST_F(Webhook, Payload) {
  const std::string raw = R"({"id":"a","type":"webhook"})";
  Event e =
      handle(raw,
             request("POST", "b=2&a=1&a=3",
                     {{"content-type", "application/json"}, {"X-MULTI", "one"}, {"x-multi", "two"}, {"zeta", "z"}}),
             R"({"name":"A","n":12345678901234567890,"nested":{"z":1,"a":2.50}})");
  // The whole text is compared, so the order of members counts too. body keeps what was sent,
  // while json has sorted keys and numbers with the precision of a double: 12345678901234567890
  // comes out as 12345678901234567000, and 2.50 as 2.5.
  EXPECT_EQ(base::json::Write(e.Payload),
            R"({"method":"POST","headers":{"Content-Type":"application/json","X-Multi":"one, two","Zeta":"z"},)"
            R"("query":{"a":"1, 3","b":"2"},"content_type":"application/json",)"
            R"("body":"{\"name\":\"A\",\"n\":12345678901234567890,\"nested\":{\"z\":1,\"a\":2.50}}",)"
            R"("json":{"n":12345678901234567000,"name":"A","nested":{"a":2.5,"z":1}}})");

  // Bytes that are not UTF-8: Base64, no json.
  const std::string bin("\xff\xfe{}", 4);
  // The byte 0xff occurs nowhere in valid UTF-8, so this body takes the Base64 path. Without a
  // Content-Type header the payload has no content_type member either.
  e = handle(raw, request("POST", "", {}), bin);
  EXPECT_EQ(base::json::Write(e.Payload), R"({"method":"POST","headers":{},"query":{},"body":")" +
                                              base::Base64Encode(bin) + R"(","body_encoding":"base64"})");

  // A form body gives form; a bad escape in it gives none.
  e = handle(raw, request("POST", "", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}),
             "name=A+B&tag=x&tag=y");
  // The plus sign decodes to a blank, and the repeated tag is joined like a repeated header.
  EXPECT_EQ(base::json::Write(e.Payload.at("form")), R"({"name":"A B","tag":"x, y"})");
  e = handle(raw, request("POST", "", {{"Content-Type", "application/x-www-form-urlencoded"}}), "name=%zz");
  EXPECT_FALSE(e.Payload.as_object().contains("form"));
  // A form body that is not form-encoded by its type gives none either.
  e = handle(raw, request("POST", "", {{"Content-Type", "text/plain"}}), "a=1");
  EXPECT_FALSE(e.Payload.as_object().contains("form"));
  // "a=1" is not JSON, so this payload is left with the body text alone.
  EXPECT_FALSE(e.Payload.as_object().contains("json"));
}

// Checks where the key comes from: the field, the header, or the hash when the configured one
// gives nothing.
TEST_F(Webhook, DedupeKeys) {
  const std::string byField = R"({"id":"a","type":"webhook","dedupe":{"field":"data.items.0.id"}})";
  const std::string byHeader = R"({"id":"a","type":"webhook","dedupe":{"header":"x-delivery"}})";
  const std::string plain = R"({"id":"a","type":"webhook"})";
  auto post = request("POST", "q=1", {{"X-Delivery", "d-1"}});
  // The length 9 is needed because the text contains zero bytes: 4 for POST, 1, 3 for q=1, 1.
  // Built from the literal alone, the string would end after POST.
  const std::string hash = "sha256:" + base::SHA256Hex(std::string("POST\0q=1\0", 9) + R"({"data":{"items":[]}})");

  // An empty key in a row does not mean that an empty key is expected; it asks only for some hash,
  // tested by its prefix.
  struct Case {
    std::string raw, query, body, key;
  } cases[] = {
      {byField, "q=1", R"({"data":{"items":[{"id":17},{"id":18}]}})", "17"},
      {byField, "q=1", R"({"data":{"items":[{"id":"x-9"}]}})", "x-9"},
      {byField, "q=1", R"({"data":{"items":[]}})", hash},
      {byField, "q=1", R"({"data":{"items":[{"id":null}]}})", ""},  // hash below
      {byHeader, "q=1", "{}", "d-1"},
  };
  for (const auto& c : cases) {
    // Each request carries X-Delivery, so the byField rows also show that a header the source does
    // not name is ignored.
    Event e = handle(c.raw, request("POST", c.query, {{"X-Delivery", "d-1"}}), c.body);
    if (c.key.empty())
      EXPECT_EQ(e.DedupeKey.rfind("sha256:", 0), 0u) << c.body;
    else
      EXPECT_EQ(e.DedupeKey, c.key) << c.body;
  }
  // The header named but absent: the hash, even though a field would match.
  EXPECT_EQ(handle(byHeader, request("POST", "q=1", {}), R"({"data":{"items":[]}})").DedupeKey, hash);

  // Two identical requests: one key; one more query character: another.
  const std::string k1 = handle(plain, post, "{}").DedupeKey;
  EXPECT_EQ(handle(plain, post, "{}").DedupeKey, k1);
  EXPECT_NE(handle(plain, request("POST", "q=12", {}), "{}").DedupeKey, k1);
  // "sha256:" has 7 characters, and a SHA-256 digest in hex has 64.
  EXPECT_EQ(k1.size(), 7u + 64u);
}

// Each row sends one signature for the same body and states the error expected, "" meaning
// accepted.
TEST_F(Webhook, HMAC) {
  const std::string body = R"({"name":"A"})";
  const std::string key = "s3cret";
  const std::string hex = base::HexEncode(base::HMAC(base::Digest::kSHA256, key, body));
  std::string upper = hex;
  // The cast to unsigned char matters: std::toupper is undefined for negative values other than
  // EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b64 = base::Base64Encode(base::HMAC(base::Digest::kSHA256, key, body));
  // Changes the case of the first letter only, which is enough to make another Base64 text.
  // Together with the upper-case hex row it fixes the rule that case is ignored for hex but not
  // for Base64.
  std::string b64case = b64;
  for (char& c : b64case)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
      break;
    }
  // extra is placed right after the secret's value, inside the auth object, so it has to start
  // with a comma or be empty.
  auto src = [](const std::string& extra) {
    return R"({"id":"a","type":"webhook","auth":{"kind":"hmac","header":"X-Signature","prefix":"sha256=","secret":"secret:HOOK")" +
           extra + "}}";
  };
  const std::string failed = "Signature check failed";
  // An empty secret means that the lookup knows no HOOK at all; an empty signature means that the
  // header is not sent.
  struct Case {
    std::string name, raw, signature, secret, error;
  } cases[] = {
      {"prefix and upper-case hex", src(""), "sha256=" + upper, key, ""},
      {"hex without the prefix", src(""), hex, key, ""},
      {"blanks around", src(""), "  sha256= " + hex + " \t", key, ""},
      {"base64", src(R"(,"encoding":"base64")"), "sha256=" + b64, key, ""},
      {"base64 in another case", src(R"(,"encoding":"base64")"), "sha256=" + b64case, key, failed},
      {"the prefix alone", src(""), "sha256=  ", key, failed},
      {"blanks alone", src(""), "   ", key, failed},
      {"no header", src(""), "", key, failed},
      {"one digit off", src(""), hex.substr(0, 63) + (hex[63] == '0' ? "1" : "0"), key, failed},
      {"one digit more", src(""), hex + "0", key, failed},
      {"another key", src(""), hex, key + "\n", failed},
      {"sha1", src(R"(,"algo":"sha1")"), base::HexEncode(base::HMAC(base::Digest::kSHA1, key, body)), key, ""},
      {"sha512", src(R"(,"algo":"sha512")"), base::HexEncode(base::HMAC(base::Digest::kSHA512, key, body)), key, ""},
      {"trailing newline kept in the key", src(""),
       base::HexEncode(base::HMAC(base::Digest::kSHA256, key + "\n", body)), key + "\n", ""},
      {"missing secret", src(""), hex, "", "Secret HOOK is missing: add it in Settings → Secrets"},
  };
  for (const auto& c : cases) {
    SecretLookup s = c.secret.empty() ? secrets({}) : secrets({{"HOOK", c.secret}});
    auto r = request("POST", "", {});
    // The name is set in lower case while the source says X-Signature, so each signed row also
    // relies on header names matching without regard to case.
    if (!c.signature.empty()) r.header.Set("x-signature", c.signature);
    auto h = hook.Handle(r, body, c.raw, Env{s});
    EXPECT_EQ(h.ok() ? "" : h.error().Message(), c.error) << c.name;
    // The missing-secret error must stay distinct from ErrSignature, so the identity is tested
    // only for rows that expect a failed check.
    if (!h.ok() && c.error == failed) {
      EXPECT_TRUE(base::Is(h.error(), ErrSignature())) << c.name;
    }
  }
  // An empty secret counts as missing; no lookup at all too.
  EXPECT_EQ(failure(src(""), request("POST", "", {{"X-Signature", hex}}), body, secrets({{"HOOK", ""}})),
            "Secret HOOK is missing: add it in Settings → Secrets");
  EXPECT_EQ(failure(src(""), request("POST", "", {{"X-Signature", hex}}), body),
            "Secret HOOK is missing: add it in Settings → Secrets");
}

// Reads the generated payload back. body keeps the member order of the constant text, while json
// shows the keys sorted.
TEST_F(Webhook, TestEvent) {
  auto p = TestEvent("webhook");
  ASSERT_TRUE(p.ok());
  auto v = base::json::Parse(*p);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(base::json::Write(v->at("headers")), R"({"Content-Type":"application/json"})");
  EXPECT_EQ(v->at("method"), "POST");
  EXPECT_EQ(base::json::Write(v->at("query")), "{}");
  EXPECT_EQ(v->at("body"),
            R"({"test":true,"name":"Test","email":"test@example.com","message":"This is a test event from Pelmar."})");
  EXPECT_EQ(base::json::Write(v->at("json")),
            R"({"email":"test@example.com","message":"This is a test event from Pelmar.","name":"Test","test":true})");
  EXPECT_EQ(TestEvent("imap").error().Message(), "Source type imap can't send a test yet");
}

// Works on recorded payloads instead of requests, so header names come in whatever case the record
// has.
TEST_F(Webhook, Relayed) {
  const std::string body = R"({"id":5})";
  const std::string sig = base::HexEncode(base::HMAC(base::Digest::kSHA256, "k", body));
  // Builds a recorded payload whose signature, under the given header name, is always the one for
  // body, even when b is something else. That is how the {"id":6} case gets a signature that does
  // not match.
  auto payload = [&](const std::string& b, const std::string& enc, const std::string& header) {
    bj::object p{{"method", "POST"}, {"headers", bj::object{{header, sig}, {"X-Event-Id", "ev-1"}}}, {"body", b}};
    if (!enc.empty()) p["body_encoding"] = enc;
    // A Base64 text does not parse as JSON, so such a payload has no json member, just as with
    // Handle.
    if (auto j = base::json::Parse(b); j.ok()) p["json"] = *j;
    return bj::value(p);
  };
  const std::string hmac = R"({"id":"a","type":"webhook","auth":{"kind":"hmac","header":"X-Sig","secret":"secret:K"}})";
  const auto s = secrets({{"K", "k"}});
  // The header's name in another case matches; a Base64 body is decoded first.
  auto r = CheckRelayed(hmac, payload(body, "", "x-sig"), s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "");  // no key of its own: the caller falls back to the platform's
  r = CheckRelayed(hmac, payload(base::Base64Encode(body), "base64", "X-SIG"), s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  r = CheckRelayed(hmac, payload(R"({"id":6})", "", "X-Sig"), s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Signature check failed");
  // "!!" is outside the Base64 alphabet, so the call ends with the decoding error before any HMAC
  // is computed.
  EXPECT_FALSE(CheckRelayed(hmac, payload("!!", "base64", "X-Sig"), s).ok());

  // These sources have no auth, so the signature under the name "X" is ignored and only the key is
  // tested.
  EXPECT_EQ(*CheckRelayed(R"({"id":"a","type":"webhook","dedupe":{"header":"x-EVENT-id"}})", payload(body, "", "X"), s),
            "ev-1");
  EXPECT_EQ(*CheckRelayed(R"({"id":"a","type":"webhook","dedupe":{"field":"id"}})", payload(body, "", "X"), s), "5");
  // A field that is not there is no error: the key is just empty.
  EXPECT_EQ(*CheckRelayed(R"({"id":"a","type":"webhook","dedupe":{"field":"nope"}})", payload(body, "", "X"), s), "");
  EXPECT_FALSE(CheckRelayed(R"({"id":"a","type":"webhook"})", bj::value("not an object"), s).ok());
}

TEST(LookupAndStringify, Table) {
  const bj::value v = *base::json::Parse(
      R"({"a":{"items":[{"name":"x"},{"name":"y"}],"n":null,"big":1000000,"half":2.5,"three":3.0,"t":true,
          "obj":{"z":"<&>","a":[1,"b"]}}})");
  // found and text are separate because "" has two causes: "a.n" exists and is null, while
  // "a.items.9" does not exist.
  struct Case {
    std::string path;
    bool found;
    std::string text;
  } cases[] = {
      {"a.items.0.name", true, "x"},
      {"a.items.1", true, R"({"name":"y"})"},
      {"a.items.+1.name", true, "y"},
      {"a.items.9", false, ""},
      {"a.items.-1", false, ""},
      {"a.items.x", false, ""},
      {"a.items.0.name.more", false, ""},
      {"a.n", true, ""},
      {"a.n.x", false, ""},
      {"a.big", true, "1000000"},
      {"a.half", true, "2.5"},
      {"a.three", true, "3"},
      {"a.t", true, "true"},
      {"a.obj", true, R"({"a":[1,"b"],"z":"\u003c\u0026\u003e"})"},
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    const bj::value* got = Lookup(v, c.path);
    EXPECT_EQ(got != nullptr, c.found) << c.path;
    // stringify gets the pointer even when nothing was found, so the rows with found false also
    // test its handling of nullptr.
    EXPECT_EQ(stringify(got), c.text) << c.path;
  }
  EXPECT_EQ(stringify(nullptr), "");
  // Very large and very small numbers, which are often printed with an exponent, must come out in
  // plain digits.
  const bj::value big = 1e21, small = 0.000001;
  EXPECT_EQ(stringify(&big), "1000000000000000000000");
  EXPECT_EQ(stringify(&small), "0.000001");
}

}  // namespace
}  // namespace pelmar::inbox
