#include "workfs/s3_sign.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pelmar::workfs {
namespace {

using namespace std::chrono;

// AWS's published query-string example: GET examplebucket/test.txt,
// 2013-05-24 00:00:00 UTC, 86400 seconds, the documentation's example keys.
S3Config awsExample() {
  S3Config c;
  c.Endpoint = "https://s3.amazonaws.com";
  c.Bucket = "examplebucket";
  c.AccessKey = "AKIAIOSFODNN7EXAMPLE";
  c.SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  return normalizeS3Config(c);
}

Time may24() { return sys_days{year{2013} / May / 24}; }

TEST(S3Sign, PresignMatchesTheAWSExample) {
  auto url = s3Presign(awsExample(), "GET", "test.txt", hours(24), {}, may24());
  ASSERT_TRUE(url.ok()) << url.error().Message();
  // Our parameters stand in byte order, so X-Amz-Signature comes before
  // X-Amz-SignedHeaders; AWS's document writes the signature last.
  const std::string ours =
      "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400"
      "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"
      "&X-Amz-SignedHeaders=host";
  EXPECT_EQ(*url, ours);
  const std::string aws =
      "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  std::string moved = *url;
  const std::string sig = "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  auto at = moved.find(sig);
  ASSERT_NE(at, std::string::npos);
  moved.erase(at, sig.size());
  EXPECT_EQ(moved + sig, aws);
}

TEST(S3Sign, PresignLifetime) {
  struct Case {
    nanoseconds ttl;
    const char* expires;
  } cases[] = {
      {seconds(0), "X-Amz-Expires=604800&"},    {seconds(-1), "X-Amz-Expires=604800&"},
      {hours(24 * 8), "X-Amz-Expires=604800&"}, {hours(24 * 7), "X-Amz-Expires=604800&"},
      {minutes(90), "X-Amz-Expires=5400&"},     {milliseconds(1900), "X-Amz-Expires=1&"},
  };
  for (const auto& c : cases) {
    auto url = s3Presign(awsExample(), "GET", "a", c.ttl, {}, may24());
    ASSERT_TRUE(url.ok());
    EXPECT_NE(url->find(c.expires), std::string::npos) << c.ttl.count() << " " << *url;
  }
}

TEST(S3Sign, PresignedPutSignsItsConditionHeaders) {
  auto url = s3Presign(awsExample(), "PUT", "a.txt", hours(1), {{"If-None-Match", "*"}}, may24());
  ASSERT_TRUE(url.ok());
  EXPECT_NE(url->find("X-Amz-SignedHeaders=host%3Bif-none-match"), std::string::npos) << *url;
  // The header is part of what was signed: another value signs differently.
  auto other = s3Presign(awsExample(), "PUT", "a.txt", hours(1), {{"If-None-Match", "x"}}, may24());
  auto bare = s3Presign(awsExample(), "PUT", "a.txt", hours(1), {}, may24());
  EXPECT_NE(*url, *other);
  EXPECT_NE(url->substr(url->find("X-Amz-Signature")), bare->substr(bare->find("X-Amz-Signature")));
}

TEST(S3Sign, URIEncode) {
  struct Case {
    const char* in;
    bool slash;
    const char* out;
  } cases[] = {
      {"/p1/My file ü.txt", false, "/p1/My%20file%20%C3%BC.txt"},
      {"a/b", true, "a%2Fb"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a+b=c&d%", false, "a%2Bb%3Dc%26d%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(uriEncode(c.in, c.slash), c.out) << c.in;
}

TEST(S3Sign, Addressing) {
  struct Case {
    const char* endpoint;
    bool pathStyle;
    const char* key;
    const char* url;
  } cases[] = {
      {"https://s3.example.com", false, "p1/My file ü.txt", "https://b.s3.example.com/p1/My%20file%20%C3%BC.txt"},
      {"https://s3.example.com", true, "p1/My file ü.txt", "https://s3.example.com/b/p1/My%20file%20%C3%BC.txt"},
      {"http://127.0.0.1:9000/ignored/path", true, "", "http://127.0.0.1:9000/b/"},
      {"http://minio.local:9000", false, "", "http://b.minio.local:9000/"},
      // A scheme's own port is what browsers leave out of the Host they send.
      {"https://s3.example.com:443", false, "k", "https://b.s3.example.com/k"},
      {"http://minio.local:80", true, "k", "http://minio.local/b/k"},
      {"https://s3.example.com:80", true, "k", "https://s3.example.com:80/b/k"},
      {"http://minio.local:443", true, "k", "http://minio.local:443/b/k"},
  };
  for (const auto& c : cases) {
    S3Config cfg;
    cfg.Endpoint = c.endpoint;
    cfg.Bucket = "b";
    cfg.PathStyle = c.pathStyle;
    auto u = s3ObjectURL(normalizeS3Config(cfg), c.key);
    ASSERT_TRUE(u.ok()) << c.endpoint;
    EXPECT_EQ(u->String(), c.url);
  }
  // The signed link of an endpoint written with its default port is the one
  // a browser can use: signed for the Host it will send.
  S3Config with, without;
  with.Endpoint = "https://s3.example.com:443";
  without.Endpoint = "https://s3.example.com";
  for (S3Config* c : {&with, &without}) {
    c->Bucket = "b";
    c->AccessKey = "AK";
    c->SecretKey = "SK";
  }
  const Time now = std::chrono::system_clock::from_time_t(1700000000);
  auto a = s3Presign(normalizeS3Config(with), "GET", "k", std::chrono::seconds(60), {}, now);
  auto b = s3Presign(normalizeS3Config(without), "GET", "k", std::chrono::seconds(60), {}, now);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);

  S3Config bad;
  bad.Endpoint = "http://[oops";
  EXPECT_FALSE(s3ObjectURL(bad, "k").ok());
}

TEST(S3Sign, CanonicalQuerySortsAndEncodes) {
  s3Query q{{"prefix", {"team/p 1/"}}, {"list-type", {"2"}}, {"b", {"z", "a"}}};
  EXPECT_EQ(canonicalQuery(q), "b=a&b=z&list-type=2&prefix=team%2Fp%201%2F");
  EXPECT_EQ(canonicalQuery({}), "");
}

TEST(S3Sign, SignedHeaderNamesFilter) {
  s3Headers h{{"Content-Length", "3"},
              {"If-Match", "\"e\""},
              {"x-amz-copy-source", "/b/k"},
              {"User-Agent", "x"},
              {"Content-Type", "text/plain"}};
  std::vector<std::string> want{"content-type", "host", "if-match", "x-amz-copy-source"};
  EXPECT_EQ(signedHeaderNames(h), want);
}

// The header form: which headers are signed and how Authorization reads. The
// signature itself is recomputed independently by the fake store of
// s3_test.cpp, which refuses any mismatch.
TEST(S3Sign, HeaderSigningShape) {
  S3Config cfg = awsExample();
  s3Request req;
  req.method = "GET";
  req.url = *s3ObjectURL(cfg, "test.txt");
  req.headers = {{"If-Match", "  \"abc\"  "}};
  s3Sign(cfg, req, may24());
  ASSERT_NE(req.Header("x-amz-date"), nullptr);
  EXPECT_EQ(*req.Header("x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(*req.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  const std::string& auth = *req.Header("authorization");
  EXPECT_TRUE(
      auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                       "SignedHeaders=host;if-match;x-amz-content-sha256;x-amz-date, Signature="))
      << auth;
  EXPECT_EQ(auth.find(cfg.SecretKey), std::string::npos);
  // A GET without query parameters signs an empty query line; signing again
  // at the same time gives the same signature (earlier amz headers replaced).
  s3Request again = req;
  s3Sign(cfg, again, may24());
  EXPECT_EQ(*again.Header("authorization"), auth);
  EXPECT_EQ(again.headers.size(), req.headers.size());
}

TEST(S3Sign, EmptyRegionSignsUsEast1) {
  S3Config cfg;
  cfg.Endpoint = "https://s3.example.com/";
  cfg.Bucket = "b";
  cfg.AccessKey = "AK";
  cfg.SecretKey = "SK";
  cfg = normalizeS3Config(cfg);
  EXPECT_EQ(cfg.Endpoint, "https://s3.example.com");
  auto url = s3Presign(cfg, "GET", "k", hours(1), {}, may24());
  EXPECT_NE(url->find("%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::workfs
