#include "workfs/s3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json/serialize.hpp>

#include "i18n/i18n.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "workfs/s3_fixture.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::workfs {
namespace {

namespace bj = boost::json;
using base::Context;
using testing::FakeS3;
using testing::md5Hex;

using s3_testing::ChunkReader;
using s3_testing::kAccess;
using s3_testing::kSecret;
using s3_testing::S3Test;

TEST_F(S3Test, WriteStatOpenAndTheWireForm) {
  auto s3 = NewS3(config(), "p1", cache_);
  auto e = WriteBytes(ctx_, *s3, "My file ü.txt", "hello", {});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->Path, "My file ü.txt");
  EXPECT_EQ(e->Size, 5);
  EXPECT_EQ(e->ETag, md5Hex("hello"));
  auto puts = requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].at("path").as_string(), "/b/p1/My%20file%20%C3%BC.txt");
  EXPECT_EQ(puts[0].at("content-type").as_string(), "text/plain; charset=utf-8");
  EXPECT_EQ(puts[0].at("status").as_int64(), 200);

  auto st = s3->Stat(ctx_, "My file ü.txt");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(st->Dir);
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(st->ETag, md5Hex("hello"));
  EXPECT_NE(st->MTime, Time{});
  Entry opened;
  auto body = ReadAll(ctx_, *s3, "My file ü.txt", 100, &opened);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(opened.ETag, md5Hex("hello"));
}

TEST_F(S3Test, WriteConditionsAreDecidedByTheStore) {
  put("f.txt", "one");
  std::string tag = md5Hex("one");
  struct Case {
    const char* name;
    const char* path;
    Cond cond;
    const base::Error* want;  // null: success
  } cases[] = {
      {"IfNoneMatch over an existing object", "f.txt", {"", true}, &ErrPrecondition()},
      {"stale IfMatch", "f.txt", {"0123", false}, &ErrPrecondition()},
      {"IfMatch of a missing object", "missing.txt", {tag, false}, &ErrNotExist()},
      {"IfNoneMatch of a new path", "new.txt", {"", true}, nullptr},
  };
  for (const auto& c : cases) {
    auto e = WriteBytes(ctx_, *s3_, c.path, "two", c.cond);
    if (c.want) {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_TRUE(base::Is(e.error(), *c.want)) << c.name << ": " << e.error().Message();
    } else {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.error().Message();
    }
  }
  EXPECT_EQ(read("f.txt"), "one");
  auto e = WriteBytes(ctx_, *s3_, "f.txt", "three", {tag, false});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ETag, md5Hex("three"));
  // The conditions travel as HTTP preconditions.
  auto puts = requests("PUT");
  EXPECT_EQ(puts[1].at("if-none-match").as_string(), "*");
  EXPECT_EQ(puts[2].at("if-match").as_string(), "\"0123\"");
  EXPECT_EQ(puts[1].at("status").as_int64(), 412);
}

TEST_F(S3Test, UnknownSizeIsSpooledAndShortBodiesFail) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 % 251);
  ChunkReader r(data, 70001);
  auto e = s3_->Write(ctx_, "big.bin", r, -1, {});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(e->ETag, md5Hex(data));
  EXPECT_EQ(read("big.bin"), data);
  EXPECT_EQ(requests("PUT")[0].at("content-length").as_string(), std::to_string(data.size()));

  // A reader that ends before the size it promised: no object is made.
  ChunkReader shortR("12345", 2);
  auto bad = s3_->Write(ctx_, "short.bin", shortR, 10, {});
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "short.bin").error(), ErrNotExist()));

  // An empty file.
  put("empty.txt", "");
  EXPECT_EQ(s3_->Stat(ctx_, "empty.txt")->Size, 0);
}

TEST_F(S3Test, StatOfFilesFoldersAndTheRoot) {
  EXPECT_TRUE(s3_->Stat(ctx_, "")->Dir);  // an empty prefix is still a folder
  put("a/b.txt", "x");
  auto a = s3_->Stat(ctx_, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->Dir);
  EXPECT_EQ(a->Path, "a");
  put("a", "file a");
  EXPECT_FALSE(s3_->Stat(ctx_, "a")->Dir);
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "nothing").error(), ErrNotExist()));
  EXPECT_FALSE(s3_->Stat(ctx_, "a/b.txt/..").ok());

  S3Config other = config();
  other.Bucket = "nobucket";
  auto missing = NewS3(other, "p", cache_);
  auto st = missing->Stat(ctx_, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "The object storage has no bucket nobucket");
  EXPECT_EQ(missing->Check(ctx_).error().Message(), "The object storage has no bucket nobucket");
  fake_->Reset();
  EXPECT_TRUE(s3_->Check(ctx_).ok());
  EXPECT_EQ(requests("GET", "max-keys=1").size(), 1u);
}

TEST_F(S3Test, ListHidesAndLimits) {
  for (const char* k : {"d/.hidden", "d/node_modules/m.js", "d/node_modules", "a/1", "a/2", "b", ".trash/old.txt",
                        ".pelmar/folder.json"})
    put(k, "x");
  ASSERT_TRUE(s3_->Mkdir(ctx_, "x").ok());

  auto d = s3_->List(ctx_, "d", 0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(paths(*d), (std::vector<std::string>{"f:node_modules"}));

  auto limited = s3_->List(ctx_, "", 2);
  EXPECT_EQ(paths(*limited), (std::vector<std::string>{"d:a", "f:a/1"}));

  auto root = s3_->List(ctx_, "", 0);
  EXPECT_EQ(paths(*root), (std::vector<std::string>{"d:a", "f:a/1", "f:a/2", "f:b", "d:d", "f:d/node_modules", "d:x"}));
  auto files = s3_->AllFiles(ctx_, "");
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{"f:.pelmar/folder.json", "f:.trash/old.txt", "f:a/1", "f:a/2", "f:b",
                                      "f:d/.hidden", "f:d/node_modules", "f:d/node_modules/m.js"}));
  EXPECT_TRUE(s3_->List(ctx_, "no/such", 0)->empty());
}

TEST_F(S3Test, ListFollowsContinuation) {
  for (int i = 0; i < 5; i++) put("f" + std::to_string(i), "x");
  fake_->Reset();
  fake_->MaxPage(2);
  auto files = s3_->AllFiles(ctx_, "");
  ASSERT_TRUE(files.ok()) << files.error().Message();
  EXPECT_EQ(files->size(), 5u);
  auto lists = requests("GET", "list-type=2");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_NE(std::string(lists[1].at("query").as_string()).find("continuation-token="), std::string::npos);
  EXPECT_NE(std::string(lists[0].at("query").as_string()).find("max-keys=1000"), std::string::npos);
}

TEST_F(S3Test, StoreErrorsBecomeMessages) {
  put("f.txt", "x");
  struct Case {
    const char* name;
    bj::object fault;
    std::function<base::Status()> call;
    std::string want;  // message; empty: see kind
    const base::Error* sentinel;
  } cases[] = {
      {"XML error of a GET",
       {{"method", "GET"},
        {"status", 403},
        {"body", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"}},
       [&] {
         auto o = s3_->Open(ctx_, "f.txt");
         return o.ok() ? base::Status() : o.error();
       },
       "The object storage returned an error (GET " + prefix_ + "/f.txt): AccessDenied：Access Denied",
       nullptr},
      {"HEAD has no body: the status line",
       {{"method", "HEAD"}, {"status", 403}},
       [&] {
         auto st = s3_->Stat(ctx_, "f.txt");
         return st.ok() ? base::Status() : st.error();
       },
       "The object storage returned an error (HEAD " + prefix_ + "/f.txt): 403 Forbidden",
       nullptr},
      {"a copy answered 200 with an error body",
       {{"method", "PUT"},
        {"copy", true},
        {"status", 200},
        {"body", "<Error><Code>InternalError</Code><Message>We encountered an internal error</Message></Error>"}},
       [&] { return s3_->Copy(ctx_, "f.txt", "g.txt"); },
       "The object storage failed to copy: InternalError We encountered an internal error",
       nullptr},
      {"a conflict code gives the precondition error",
       {{"method", "PUT"},
        {"status", 409},
        {"body", "<Error><Code>ConditionalRequestConflict</Code><Message>m</Message></Error>"}},
       [&] {
         auto e = WriteBytes(ctx_, *s3_, "f.txt", "y", {});
         return e.ok() ? base::Status() : e.error();
       },
       "",
       &ErrPrecondition()},
      {"304 gives the precondition error",
       {{"method", "PUT"}, {"status", 304}},
       [&] {
         auto e = WriteBytes(ctx_, *s3_, "f.txt", "y", {});
         return e.ok() ? base::Status() : e.error();
       },
       "",
       &ErrPrecondition()},
      {"a garbled error body: the status line",
       {{"method", "DELETE"}, {"status", 500}, {"body", "<<not xml"}},
       [&] { return s3_->Remove(ctx_, "f.txt", {}); },
       "The object storage returned an error (DELETE " + prefix_ + "/f.txt): 500 Internal Server Error",
       nullptr},
  };
  for (auto& c : cases) {
    fake_->Fault(c.fault);
    base::Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(st.error(), *c.sentinel)) << c.name << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(read("f.txt"), "x");
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "g.txt").error(), ErrNotExist()));
}

TEST_F(S3Test, SignaturesAreCheckedAndTheSecretStaysOut) {
  S3Config wrong = config();
  wrong.SecretKey = "not-the-secret";
  auto bad = NewS3(wrong, prefix_, cache_);
  auto st = bad->Stat(ctx_, "f.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "The object storage returned an error (HEAD " + prefix_ + "/f.txt): 403 Forbidden");
  auto w = WriteBytes(ctx_, *bad, "f.txt", "x", {});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Message().find("SignatureDoesNotMatch"), std::string::npos) << w.error().Message();
  EXPECT_EQ(w.error().Message().find("not-the-secret"), std::string::npos);

  // Every request of the right key passes the store's own check.
  put("a b/ü.txt", "x", {"", true});
  ASSERT_TRUE(s3_->Copy(ctx_, "a b/ü.txt", "c.txt").ok());
  ASSERT_TRUE(s3_->List(ctx_, "a b", 0).ok());
  ASSERT_TRUE(s3_->Remove(ctx_, "c.txt", {}).ok());
  int refused = 0;
  for (const auto& r : fake_->Log()) {
    std::string line = bj::serialize(r);
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    if (r.contains("problem")) {
      refused++;
      EXPECT_EQ(r.at("problem").as_string(), "signature mismatch");
    }
  }
  EXPECT_EQ(refused, 2);  // the two requests of the wrong key only
}

TEST_F(S3Test, UnreachableStore) {
  S3Config c = config();
  c.Endpoint = "http://127.0.0.1:1";
  auto s3 = NewS3(c, "p", cache_);
  auto st = s3->Stat(ctx_, "f.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("Can't reach the object storage (http://127.0.0.1:1): "))
      << st.error().Message();

  Context cancelled = Context::WithCancel(ctx_);
  cancelled.Cancel();
  auto c2 = s3_->Stat(cancelled, "f.txt");
  ASSERT_FALSE(c2.ok());
  EXPECT_TRUE(base::Is(c2.error(), base::Kind::kCanceled));
}

// The store is reached through the proxy the environment names, as every
// other outbound request is, and sequential requests share one connection.
TEST(S3Transport, ProxyAndKeptConnections) {
  testkit::NetEnv env;
  std::mutex mu;
  std::vector<std::string> targets;  // guarded by mu
  testkit::TestServer proxy(
      [&](const testkit::TestRequest& r, testkit::TestConn& c) {
        {
          std::lock_guard<std::mutex> lock(mu);
          targets.push_back(r.method + " " + r.target);
        }
        std::vector<std::pair<std::string, std::string>> h{{"ETag", "\"abc\""}};
        if (r.method == "HEAD") h.emplace_back("X-Size", "5");  // a HEAD answer carries no body
        c.Respond(200, h, r.method == "HEAD" ? "" : "hello");
      },
      true);
  env.Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  S3Config c;
  c.Endpoint = "http://s3.example.test";
  c.Bucket = "b";
  c.AccessKey = kAccess;
  c.SecretKey = kSecret;
  c.PathStyle = true;
  auto s3 = NewS3(c, "p", "");
  auto st = s3->Stat(Context::Background(), "f.txt");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->ETag, "abc");
  auto got = ReadAll(Context::Background(), *s3, "f.txt", 100);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hello");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(targets, (std::vector<std::string>{"HEAD http://s3.example.test/b/p/f.txt",
                                               "GET http://s3.example.test/b/p/f.txt"}));
  EXPECT_EQ(proxy.connections(), 1);
}

}  // namespace
}  // namespace pelmar::workfs
