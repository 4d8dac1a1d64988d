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
#include "workfs/testdata/fake_s3.h"

namespace pelmar::workfs {
namespace {

namespace bj = boost::json;
using base::Context;
using testing::FakeS3;
using testing::md5Hex;

const char* kAccess = "AKTESTKEY";
const char* kSecret = "s3cr3t/Key+with=odd";


std::string fakeScript() {
  return testkit::SourcePath("src/workfs/testdata/fake_s3.py");
}

// Delivers its bytes in small uneven pieces, as a network upload would.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    i18n::SetLocale([] { return std::string("en"); });
    fake_ = new FakeS3(fakeScript(), kAccess, kSecret, {"b"});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    fake_->Reset();
    // A prefix of its own per test, so objects of other tests stay out of sight.
    prefix_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cache_ = (std::filesystem::temp_directory_path() / ("s3-cache-" + prefix_ + "-" + std::to_string(getpid()))).string();
    s3_ = NewS3(config(), prefix_, cache_);
  }
  void TearDown() override { std::filesystem::remove_all(cache_); }

  static S3Config config() {
    S3Config c;
    c.Endpoint = fake_->Endpoint() + "/";
    c.Bucket = "b";
    c.AccessKey = kAccess;
    c.SecretKey = kSecret;
    c.PathStyle = true;
    return c;
  }

  void put(const std::string& path, const std::string& data, const Cond& cond = {}) {
    auto e = WriteBytes(ctx_, *s3_, path, data, cond);
    ASSERT_TRUE(e.ok()) << path << ": " << e.error().Message();
  }
  std::string read(const std::string& path) {
    auto got = ReadAll(ctx_, *s3_, path, 1 << 30);
    return got.ok() ? *got : "<" + got.error().Message() + ">";
  }
  // Requests of the log with that method (and, when given, a query part).
  std::vector<bj::object> requests(const std::string& method, const std::string& query = "") {
    std::vector<bj::object> out;
    for (auto& r : fake_->Log())
      if (r.at("method").as_string() == method &&
          (query.empty() || std::string(r.at("query").as_string()).find(query) != std::string::npos))
        out.push_back(r);
    return out;
  }
  std::vector<std::string> paths(const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back((e.Dir ? "d:" : "f:") + e.Path);
    return out;
  }

  static FakeS3* fake_;
  Context ctx_ = Context::Background();
  std::string prefix_, cache_;
  std::shared_ptr<S3> s3_;
};

FakeS3* S3Test::fake_ = nullptr;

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
  for (const char* k : {"d/.hidden", "d/node_modules/m.js", "d/node_modules", "a/1", "a/2", "b",
                        ".trash/old.txt", ".pelmar/folder.json"})
    put(k, "x");
  ASSERT_TRUE(s3_->Mkdir(ctx_, "x").ok());

  auto d = s3_->List(ctx_, "d", 0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(paths(*d), (std::vector<std::string>{"f:node_modules"}));

  auto limited = s3_->List(ctx_, "", 2);
  EXPECT_EQ(paths(*limited), (std::vector<std::string>{"d:a", "f:a/1"}));

  auto root = s3_->List(ctx_, "", 0);
  EXPECT_EQ(paths(*root), (std::vector<std::string>{"d:a", "f:a/1", "f:a/2", "f:b", "d:d",
                                                    "f:d/node_modules", "d:x"}));
  auto files = s3_->AllFiles(ctx_, "");
  EXPECT_EQ(paths(*files),
            (std::vector<std::string>{"f:.pelmar/folder.json", "f:.trash/old.txt", "f:a/1", "f:a/2",
                                      "f:b", "f:d/.hidden", "f:d/node_modules",
                                      "f:d/node_modules/m.js"}));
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
       {{"method", "GET"}, {"status", 403},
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
       "The object storage returned an error (HEAD " + prefix_ + "/f.txt): 403 Forbidden", nullptr},
      {"a copy answered 200 with an error body",
       {{"method", "PUT"}, {"copy", true}, {"status", 200},
        {"body", "<Error><Code>InternalError</Code><Message>We encountered an internal error</Message></Error>"}},
       [&] { return s3_->Copy(ctx_, "f.txt", "g.txt"); },
       "The object storage failed to copy: InternalError We encountered an internal error", nullptr},
      {"a conflict code gives the precondition error",
       {{"method", "PUT"}, {"status", 409},
        {"body", "<Error><Code>ConditionalRequestConflict</Code><Message>m</Message></Error>"}},
       [&] {
         auto e = WriteBytes(ctx_, *s3_, "f.txt", "y", {});
         return e.ok() ? base::Status() : e.error();
       },
       "", &ErrPrecondition()},
      {"304 gives the precondition error",
       {{"method", "PUT"}, {"status", 304}},
       [&] {
         auto e = WriteBytes(ctx_, *s3_, "f.txt", "y", {});
         return e.ok() ? base::Status() : e.error();
       },
       "", &ErrPrecondition()},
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
  EXPECT_EQ(st.error().Message(),
            "The object storage returned an error (HEAD " + prefix_ + "/f.txt): 403 Forbidden");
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

TEST_F(S3Test, RemoveFilesAndFolders) {
  put("f.txt", "x");
  put("full/a.txt", "x");
  ASSERT_TRUE(s3_->Mkdir(ctx_, "empty").ok());

  // IfMatch of a missing path: refused without a DELETE.
  EXPECT_TRUE(base::Is(s3_->Remove(ctx_, "gone.txt", {"abc", false}).error(), ErrPrecondition()));
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_TRUE(base::Is(s3_->Remove(ctx_, "f.txt", {"abc", false}).error(), ErrPrecondition()));
  EXPECT_TRUE(base::Is(s3_->Remove(ctx_, "f.txt", {"", true}).error(), ErrPrecondition()));
  EXPECT_TRUE(requests("DELETE").empty());

  EXPECT_EQ(s3_->Remove(ctx_, "", {}).error().Message(), "Can't delete the whole work folder");
  EXPECT_TRUE(base::Is(s3_->Remove(ctx_, "gone.txt", {}).error(), ErrNotExist()));

  // A folder with contents is refused and keeps them; an empty one goes.
  auto full = s3_->Remove(ctx_, "full", {});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "The folder full is not empty, so it can't be removed");
  EXPECT_EQ(read("full/a.txt"), "x");
  ASSERT_TRUE(s3_->Remove(ctx_, "empty", {}).ok());
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "empty").error(), ErrNotExist()));

  ASSERT_TRUE(s3_->Remove(ctx_, "f.txt", {md5Hex("x"), false}).ok());
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "f.txt").error(), ErrNotExist()));
}

TEST_F(S3Test, MoveAndCopy) {
  put("f.txt", "f");
  put("g.txt", "g");
  EXPECT_TRUE(base::Is(s3_->Move(ctx_, "f.txt", "g.txt").error(), ErrExist()));
  EXPECT_EQ(read("f.txt"), "f");
  EXPECT_EQ(read("g.txt"), "g");
  EXPECT_EQ(s3_->Move(ctx_, "", "x").error().Message(), "Can't move the whole work folder");
  put("docs/one.md", "1");
  fake_->Reset();
  auto into = s3_->Move(ctx_, "docs", "docs/sub");
  ASSERT_FALSE(into.ok());
  EXPECT_TRUE(base::Is(into.error(), base::Kind::kInvalid)) << into.error().Message();
  EXPECT_TRUE(fake_->Log().empty()) << "refused before any request";
  EXPECT_EQ(read("docs/one.md"), "1");
  EXPECT_TRUE(base::Is(s3_->Copy(ctx_, "f.txt", "g.txt").error(), ErrExist()));
  EXPECT_TRUE(base::Is(s3_->Copy(ctx_, "nope", "h.txt").error(), ErrNotExist()));

  ASSERT_TRUE(s3_->Copy(ctx_, "f.txt", "sub/h ü.txt").ok());
  EXPECT_EQ(read("sub/h ü.txt"), "f");
  auto copies = requests("PUT");
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies.back().at("x-amz-copy-source").as_string(), "/b/" + prefix_ + "/f.txt");
  EXPECT_EQ(s3_->Copy(ctx_, "sub", "sub2").error().Message(), "Only files can be copied, not folders");

  ASSERT_TRUE(s3_->Move(ctx_, "f.txt", "moved.txt").ok());
  EXPECT_EQ(read("moved.txt"), "f");
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "f.txt").error(), ErrNotExist()));

  // A folder with a marker and a nested file.
  ASSERT_TRUE(s3_->Mkdir(ctx_, "dir").ok());
  put("dir/x/y.txt", "y");
  ASSERT_TRUE(s3_->Move(ctx_, "dir", "dir2").ok());
  auto all = s3_->AllFiles(ctx_, "dir2");
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"f:x/y.txt"}));
  EXPECT_TRUE(s3_->List(ctx_, "", 0).ok());
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "dir").error(), ErrNotExist()));
  EXPECT_TRUE(s3_->Stat(ctx_, "dir2")->Dir);
}

TEST_F(S3Test, FolderMoveReportsOldObjectsLeftBehind) {
  put("src/a.txt", "a");
  put("src/b.txt", "b");
  fake_->Fault({{"method", "DELETE"}, {"key", prefix_ + "/src/a.txt"}, {"status", 500},
                {"body", "<Error><Code>InternalError</Code><Message>try again</Message></Error>"}});
  auto st = s3_->Move(ctx_, "src", "dst");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "Copied to dst, but 1 of the old objects could not be deleted: The object storage "
            "returned an error (DELETE " + prefix_ + "/src/a.txt): InternalError：try again");
  // The new copy is whole; the old object that could not go is still there.
  EXPECT_EQ(read("dst/a.txt"), "a");
  EXPECT_EQ(read("dst/b.txt"), "b");
  EXPECT_EQ(read("src/a.txt"), "a");

  // A failed copy deletes nothing.
  put("src2/a.txt", "a");
  fake_->Fault({{"method", "PUT"}, {"copy", true}, {"status", 500}});
  EXPECT_FALSE(s3_->Move(ctx_, "src2", "dst2").ok());
  EXPECT_EQ(read("src2/a.txt"), "a");
}

TEST_F(S3Test, TrashStampsTakenNames) {
  put("docs/report.pdf", "1");
  put(".trash/report.pdf", "old");
  put(".env", "e");
  put(".trash/.env", "old");
  ASSERT_TRUE(s3_->Trash(ctx_, "docs/report.pdf").ok());
  ASSERT_TRUE(s3_->Trash(ctx_, ".env").ok());
  EXPECT_EQ(s3_->Trash(ctx_, "").error().Message(), "Can't delete the whole work folder");
  auto files = s3_->AllFiles(ctx_, ".trash");
  std::vector<std::string> names = paths(*files);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(f: \d{8}-\d{6}\.env)"))) << names[0];
  EXPECT_EQ(names[1], "f:.env");
  EXPECT_TRUE(std::regex_match(names[2], std::regex(R"(f:report \d{8}-\d{6}\.pdf)"))) << names[2];
  EXPECT_EQ(names[3], "f:report.pdf");
  EXPECT_EQ(read(".trash/report.pdf"), "old");
}

TEST_F(S3Test, LocalCachesByVersion) {
  put("Scan.PDF", "pdf");
  put("data.longextension", "long");
  put("dir/x", "x");
  auto a = s3_->Local(ctx_, "Scan.PDF");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(std::regex_match(std::filesystem::path(*a).filename().string(),
                               std::regex("[0-9a-f]{24}\\.pdf")))
      << *a;
  std::ifstream in(*a);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pdf");
  struct stat st {};
  ::stat(cache_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto b = s3_->Local(ctx_, "data.longextension");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(*b).filename().string(), std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(s3_->Local(ctx_, "dir").error().Message(), "dir is a directory");

  fake_->Reset();
  EXPECT_EQ(*s3_->Local(ctx_, "Scan.PDF"), *a);
  EXPECT_TRUE(requests("GET").empty());  // served from the cache
  put("Scan.PDF", "new pdf");
  auto c = s3_->Local(ctx_, "Scan.PDF");
  EXPECT_NE(*c, *a);  // a new version gets a new name
  // No temporary download files are left.
  for (const auto& f : std::filesystem::directory_iterator(cache_))
    EXPECT_FALSE(f.path().filename().string().starts_with(".dl-")) << f.path();
}

TEST_F(S3Test, OpenRefusesFolders) {
  put("dir/x", "x");
  EXPECT_EQ(s3_->Open(ctx_, "dir").error().Message(), "dir is a directory");
  EXPECT_EQ(s3_->Open(ctx_, "./").error().Message(), "./ is a directory");
  EXPECT_TRUE(base::Is(s3_->Open(ctx_, "none").error(), ErrNotExist()));
  EXPECT_EQ(WriteBytes(ctx_, *s3_, "", "x", {}).error().Message(), "A file path is required");
  EXPECT_FALSE(s3_->Stat(ctx_, "../x").ok());
}

TEST_F(S3Test, PresignedAddressesWorkAgainstTheStore) {
  put("share me.txt", "shared");
  auto get = s3_->PresignGet(ctx_, "share me.txt", std::chrono::seconds(600));
  ASSERT_TRUE(get.ok());
  std::string body;
  EXPECT_EQ(FakeS3::Fetch("GET", *get, {}, "", &body), 200);
  EXPECT_EQ(body, "shared");
  EXPECT_EQ(get->find(kSecret), std::string::npos);

  auto put1 = s3_->PresignPut(ctx_, "up.txt", std::chrono::seconds(0), {"", true});
  ASSERT_TRUE(put1.ok());
  EXPECT_EQ(put1->headers, (std::map<std::string, std::string>{{"If-None-Match", "*"}}));
  EXPECT_NE(put1->url.find("X-Amz-Expires=604800"), std::string::npos);
  EXPECT_EQ(FakeS3::Fetch("PUT", put1->url, {}, "no header"), 403);
  EXPECT_EQ(FakeS3::Fetch("PUT", put1->url, {"If-None-Match: *"}, "first"), 200);
  EXPECT_EQ(FakeS3::Fetch("PUT", put1->url, {"If-None-Match: *"}, "second"), 412);
  EXPECT_EQ(read("up.txt"), "first");

  auto put2 = s3_->PresignPut(ctx_, "up.txt", std::chrono::hours(1), {md5Hex("first"), false});
  EXPECT_EQ(put2->headers.at("If-Match"), "\"" + md5Hex("first") + "\"");
  EXPECT_EQ(FakeS3::Fetch("PUT", put2->url, {"If-Match: " + put2->headers.at("If-Match")}, "third"), 200);
  EXPECT_EQ(read("up.txt"), "third");
}

TEST(S3Config, WhereAndPrefix) {
  struct Case {
    const char* cfgPrefix;
    const char* project;
    const char* where;
  } cases[] = {
      {"team/work/", "p1", "s3://b/team/work/p1"},
      {"", "", "s3://b/"},
      {"/", "/p1/", "s3://b/p1"},
      {"team", "", "s3://b/team"},
  };
  for (const auto& c : cases) {
    S3Config cfg;
    cfg.Bucket = "b";
    cfg.Prefix = c.cfgPrefix;
    EXPECT_EQ(NewS3(cfg, c.project, "/tmp")->Where(), c.where);
  }
}

TEST(S3Config, Valid) {
  i18n::SetLocale([] { return std::string("en"); });
  auto cfg = [](const char* endpoint, const char* secret) {
    S3Config c;
    c.Endpoint = endpoint;
    c.Bucket = "b";
    c.AccessKey = "a";
    c.SecretKey = secret;
    return c;
  };
  const std::string required = "Endpoint, bucket, access key and secret key are required";
  struct Case {
    S3Config c;
    std::string want;  // empty: valid
  } cases[] = {
      {cfg("https://s3.example.com", "s"), ""},
      {cfg("HTTP://127.0.0.1:9000", "s"), ""},
      {cfg("https://s3.example.com", ""), required},
      {cfg("", "s"), required},
      {cfg("ftp://s3.example.com", "s"),
       "Invalid endpoint: ftp://s3.example.com (use something like https://s3.eu-central-1.amazonaws.com)"},
      {cfg("s3.example.com", "s"),
       "Invalid endpoint: s3.example.com (use something like https://s3.eu-central-1.amazonaws.com)"},
  };
  for (const auto& c : cases) {
    auto st = Valid(c.c);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.c.Endpoint;
    } else {
      ASSERT_FALSE(st.ok()) << c.c.Endpoint;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace pelmar::workfs
