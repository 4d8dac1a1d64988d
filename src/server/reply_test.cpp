#include "server/reply.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "lumbra/lumbra.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
using testing::LogCapture;
using testing::useEnglish;

TEST(WriteJSON, HeadersNullsAndCallerStatus) {
  http::Recorder w;
  bj::object v;
  v["list"] = nullptr;
  v["n"] = 1.5;
  writeJSON(w, v);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"list\":null,\"n\":1.5}\n");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store");

  http::Recorder created;
  created.WriteHeader(201);
  writeJSON(created, bj::object{{"ok", true}});
  EXPECT_EQ(created.code(), 201);
}

TEST(Fail, NotConnectedIsAlways401) {
  useEnglish();
  struct Case {
    const char* name;
    int status;
    base::Error err;
    int want;
  };
  const Case cases[] = {
      {"plain error keeps the caller's status", 500, base::Other("boom"), 500},
      {"not connected", 400, lumbra::ErrNotConnected(), 401},
      {"wrapped not connected", 500, base::Errorf("list projects: %w", lumbra::ErrNotConnected()), 401},
  };
  for (const Case& c : cases) {
    http::Recorder w;
    fail(w, c.status, c.err);
    EXPECT_EQ(w.code(), c.want) << c.name;
    EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store") << c.name;
    auto body = base::json::Parse(w.body());
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(body->as_object().size(), 1u) << c.name;
    EXPECT_EQ(body->at("error").as_string(), c.err.Message()) << c.name;
  }
}

struct PathBody {
  std::string path;
  int count = 0;
};
constexpr auto JSONMembers(const PathBody*) {
  using namespace base::json;
  return Members(Member("path", &PathBody::path), Member("count", &PathBody::count));
}

// A JSON object with one "path" member padded with spaces to exactly n bytes.
std::string paddedObject(size_t n) {
  std::string head = "{\"path\":\"a\"";
  return head + std::string(n - head.size() - 1, ' ') + "}";
}

TEST(ReadJSON, BodiesAndLimit) {
  useEnglish();
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string path;
  };
  const Case cases[] = {
      {"member names in any letter case", "{\"PATH\":\"x\",\"Count\":2}", true, "x"},
      {"unknown members ignored", "{\"path\":\"y\",\"other\":[1,2]}", true, "y"},
      {"exactly 16384 bytes", paddedObject(16384), true, "a"},
      {"closing brace beyond the limit", paddedObject(16385), false, ""},
      {"a whole value followed by more than the limit", "{\"path\":\"z\"}" + std::string(20000, ' '), true, "z"},
      {"empty body", "", false, ""},
      {"wrong member type", "{\"path\":3}", false, ""},
      {"not JSON", "path=x", false, ""},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("POST", "/x", c.body);
    PathBody target;
    auto st = readJSON(r, target);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(target.path, c.path) << c.name;
    } else {
      EXPECT_EQ(st.error().Message(), "The request body isn't valid JSON") << c.name;
    }
  }
}

TEST(LogAPI, LogsErrorsWithTheStartOfTheBody) {
  LogCapture log;
  std::string big = "  " + std::string(2998, 'x');
  auto h = logAPI([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
    w.Write(big.substr(0, 1500));
    w.Write(big.substr(1500));
  });
  http::Recorder w;
  http::Request r = http::NewRequest("GET", "/_velmont/api/nothing");
  h(w, r);
  EXPECT_EQ(w.body(), big);  // the client gets the whole answer
  std::string line = log.text();
  EXPECT_NE(line.find("api GET /_velmont/api/nothing -> 404 ("), std::string::npos) << line;
  // The kept start is 1000 bytes, trimmed of its two leading spaces.
  EXPECT_NE(line.find(") " + std::string(998, 'x') + "\n"), std::string::npos) << line;
  EXPECT_EQ(line.find(std::string(999, 'x')), std::string::npos) << line;
}

TEST(LogAPI, RequestValuesCannotForgeLines) {
  LogCapture log;
  auto h = logAPI([](http::ResponseWriter& w, http::Request&) { http::Error(w, "nope", 404); });
  http::Recorder w;
  // The decoded path of "/_velmont/api/x%0a2026/01/01 forged%00%0d".
  http::Request r = http::NewRequest("GET", "/_velmont/api/x%0a2026/01/01%20forged%00%0d");
  h(w, r);
  std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("api GET /_velmont/api/x\\n2026/01/01 forged\\x00\\r -> 404"), std::string::npos) << text;
}

TEST(LogAPI, SuccessIsNotLoggedAndStreamsFlush) {
  LogCapture log;
  auto h = logAPI([](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("data: 1\n\n");
    w.Flush();
    w.Write("data: 2\n\n");
    w.Flush();
  });
  http::Recorder w;
  http::Request r = http::NewRequest("GET", "/_velmont/api/agent/acp/c/events");
  h(w, r);
  EXPECT_EQ(w.flushes(), 2);
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace pelmar::server
