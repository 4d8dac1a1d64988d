// The object-store backend's tree: removal, moves and copies, the trash,
// the local cache, folders, presigned addresses, and its settings.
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

using s3_testing::kAccess;
using s3_testing::kSecret;
using s3_testing::S3Test;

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
  fake_->Fault({{"method", "DELETE"},
                {"key", prefix_ + "/src/a.txt"},
                {"status", 500},
                {"body", "<Error><Code>InternalError</Code><Message>try again</Message></Error>"}});
  auto st = s3_->Move(ctx_, "src", "dst");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "Copied to dst, but 1 of the old objects could not be deleted: The object storage "
            "returned an error (DELETE " +
                prefix_ + "/src/a.txt): InternalError：try again");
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
  EXPECT_TRUE(std::regex_match(std::filesystem::path(*a).filename().string(), std::regex("[0-9a-f]{24}\\.pdf"))) << *a;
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
