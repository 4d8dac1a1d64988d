/*
 * Runs Linked and Backup against a real directory and a fake object store, and judges them by the
 * requests the store logged, the objects it holds and the counts returned. The suite shares one
 * fake server, while each test has its own directory and its own key prefix. Tests write files
 * straight to disk, call the code, and then look at either side through disk_ or s3_, the same
 * backends that linked_ uses.
 */
#include "workfs/linked.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "i18n/i18n.h"
#include "testkit/temp_dir.h"
#include "workfs/backup.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::workfs {
namespace {

namespace bj = boost::json;
namespace fsys = std::filesystem;
using base::Context;
using testing::FakeS3;
using testing::md5Hex;

// The fake server and the client configuration are given the same pair, so that signed requests
// are accepted.
const char* kAccess = "AKLINKED";
const char* kSecret = "linked-secret";

// A disk folder whose Local fails for files named bad*, as unreadable files do.
class FlakyDisk : public Disk {
 public:
  using Disk::Disk;
  // Only Local fails, so such a file is still listed and the error comes when it is about to be
  // read. The test looks at the last path component, so it works in subfolders too.
  base::Result<std::string> Local(const Context& ctx, std::string_view path) override {
    if (fsys::path(path).filename().string().starts_with("bad")) return OSError(EACCES, "open", std::string(path));
    return Disk::Local(ctx, path);
  }
};

class LinkedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests compare whole error messages, so the language has to be fixed.
    i18n::SetLocale([] { return std::string("en"); });
    fake_ = new FakeS3(testkit::SourcePath("src/workfs/testdata/fake_s3.py"), kAccess, kSecret, {"b"});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Empties the request log but keeps stored objects, as PresignGetUploadsOnlyWhatChanged relies
    // on. The test name used as key prefix is what keeps the objects of different tests apart.
    fake_->Reset();
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id separates test runs that go on at the same time; the removal below clears
    // what an earlier process with the same id may have left.
    root_ = fsys::temp_directory_path() / ("linked-" + name_ + "-" + std::to_string(getpid()));
    fsys::remove_all(root_);
    fsys::create_directories(root_);
    S3Config c;
    c.Endpoint = fake_->Endpoint();
    c.Bucket = "b";
    c.AccessKey = kAccess;
    c.SecretKey = kSecret;
    c.PathStyle = true;
    // Kept for tests that need a second client with one setting changed.
    cfg_ = c;
    s3_ = NewS3(c, name_, (root_ / "cache").string());
    disk_ = std::make_shared<FlakyDisk>((root_ / "work").string());
    linked_ = std::make_shared<Linked>(disk_, s3_);
  }
  void TearDown() override { fsys::remove_all(root_); }

  // Writes past the backend, replacing any earlier content. The temporary stream is closed at the
  // end of its statement, so the data is in the file before the next call reads it.
  void file(const std::string& rel, const std::string& data) {
    fsys::path p = root_ / "work" / rel;
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // Counts logged requests of one method whose query contains the given text; the empty default is
  // found in every query.
  size_t count(const std::string& method, const std::string& query = "") {
    size_t n = 0;
    for (auto& r : fake_->Log())
      if (r.at("method").as_string() == method &&
          std::string(r.at("query").as_string()).find(query) != std::string::npos)
        n++;
    return n;
  }
  std::string stored(const std::string& path) {
    auto got = ReadAll(ctx_, *s3_, path, 1 << 20);
    // An error comes back as "<message>", so a failed read shows its reason in the comparison and
    // can be recognised by the leading "<".
    return got.ok() ? *got : "<" + got.error().Message() + ">";
  }

  static FakeS3* fake_;
  Context ctx_ = Context::Background();
  std::string name_;
  fsys::path root_;
  S3Config cfg_;
  std::shared_ptr<S3> s3_;
  std::shared_ptr<FlakyDisk> disk_;
  std::shared_ptr<Linked> linked_;
};

FakeS3* LinkedTest::fake_ = nullptr;

TEST_F(LinkedTest, PresignGetUploadsOnlyWhatChanged) {
  file("r.txt", "one");
  auto url = linked_->PresignGet(ctx_, "r.txt", std::chrono::minutes(5));
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(count("PUT"), 1u);
  std::string body;
  EXPECT_EQ(FakeS3::Fetch("GET", *url, {}, "", &body), 200);
  EXPECT_EQ(body, "one");

  // Unchanged: one HEAD, no PUT.
  fake_->Reset();
  // The object from the first call is still in the store, so digest and size agree and nothing is
  // sent.
  ASSERT_TRUE(linked_->PresignGet(ctx_, "r.txt", std::chrono::minutes(5)).ok());
  EXPECT_EQ(count("PUT"), 0u);
  EXPECT_EQ(count("HEAD"), 1u);

  // Changed on disk: uploaded once more.
  file("r.txt", "two!");
  ASSERT_TRUE(linked_->PresignGet(ctx_, "r.txt", std::chrono::minutes(5)).ok());
  // The log was not cleared after the unchanged call, so this one PUT is the total of both calls.
  EXPECT_EQ(count("PUT"), 1u);
  EXPECT_EQ(stored("r.txt"), "two!");
}

TEST_F(LinkedTest, FailuresAndTheDiskSide) {
  // The missing file is noticed on disk, before the store is asked for anything.
  EXPECT_TRUE(base::Is(linked_->PresignGet(ctx_, "none.txt", std::chrono::minutes(1)).error(), ErrNotExist()));
  EXPECT_TRUE(base::Is(linked_->PresignPut(ctx_, "x.txt", std::chrono::minutes(1), {}).error(), ErrUnsupported()));
  EXPECT_EQ(linked_->Kind(), "disk");
  EXPECT_EQ(linked_->Where(), disk_->Where());

  file("r.txt", "one");
  // The fault is limited to PUT, so the HEAD before it still reports a missing copy and the upload
  // is attempted.
  fake_->Fault({{"method", "PUT"},
                {"status", 500},
                {"body", "<Error><Code>InternalError</Code><Message>boom</Message></Error>"}});
  auto url = linked_->PresignGet(ctx_, "r.txt", std::chrono::minutes(1));
  ASSERT_FALSE(url.ok());
  // The message names the full key with the project's prefix, then the store's own code and text.
  EXPECT_EQ(url.error().Message(),
            "The object storage returned an error (PUT " + name_ + "/r.txt): InternalError：boom");
  // Writes stay on disk and reach the store only through links and backups.
  ASSERT_TRUE(WriteBytes(ctx_, *linked_, "w.txt", "w", {}).ok());
  EXPECT_TRUE(fsys::exists(root_ / "work" / "w.txt"));
  EXPECT_TRUE(base::Is(s3_->Stat(ctx_, "w.txt").error(), ErrNotExist()));
}

TEST_F(LinkedTest, BackupSkipsIdenticalCopies) {
  for (int i = 0; i < 1000; i++) file("many/f" + std::to_string(i) + ".txt", std::to_string(i));
  BackupResult r;
  ASSERT_TRUE(Backup(ctx_, *disk_, *s3_, &r).ok());
  EXPECT_EQ(r.Uploaded, 1000);
  EXPECT_EQ(r.Failed, 0) << r.Error;

  // Nothing changed: one listing of the store and no upload at all.
  fake_->Reset();
  // r still holds the counts of the first run. Uploaded is 0 afterwards only because Backup starts
  // its result afresh.
  ASSERT_TRUE(Backup(ctx_, *disk_, *s3_, &r).ok());
  EXPECT_EQ(r.Skipped, 1000);
  EXPECT_EQ(r.Uploaded, 0);
  EXPECT_EQ(count("GET", "list-type=2"), 1u);
  EXPECT_EQ(count("PUT"), 0u);
  // The listing is the only request, so the copies are compared from it without a HEAD for each
  // file.
  EXPECT_EQ(fake_->Log().size(), 1u);
}

TEST_F(LinkedTest, BackupDecidesByETagAndSize) {
  file("same.txt", "same");
  file("sized.txt", "abc");
  file("multipart.txt", "mp");
  file(".pelmar/folder.json", "{}");
  file("skipped.log", "log");
  // Same content and so the same ETag and size: the one file that the first run can skip.
  fake_->Put("b", name_ + "/same.txt", "same");
  // The same ETag as the file but another size: changed.
  fake_->Put("b", name_ + "/sized.txt", "abcd", md5Hex("abc"));
  // An ETag that is no MD5 (an upload in parts by another tool): changed.
  fake_->Put("b", name_ + "/multipart.txt", "mp", md5Hex("mp") + "-2");

  std::vector<std::tuple<int, int, std::string>> calls;
  auto progress = [&](int done, int total, const std::string& path) { calls.emplace_back(done, total, path); };
  auto skip = [](const std::string& path) { return path.ends_with(".log"); };
  for (int run = 0; run < 2; run++) {
    // Both runs share the vector, and the checks below expect the calls of one run only.
    calls.clear();
    BackupResult r;
    ASSERT_TRUE(Backup(ctx_, *disk_, *s3_, &r, progress, skip).ok());
    if (run == 0) {
      EXPECT_EQ(r.Uploaded, 3);  // sized, multipart, .pelmar/folder.json
      EXPECT_EQ(r.Skipped, 1);
      // "abc" is 3 bytes, "mp" 2 and "{}" 2.
      EXPECT_EQ(r.Bytes, 3 + 2 + 2);
    } else {
      // The store's listing never shows dot folders: uploaded on every run.
      EXPECT_EQ(r.Uploaded, 1);
      // The first run replaced sized.txt and multipart.txt with plain uploads, whose ETags are now
      // the files' MD5, so they join same.txt.
      EXPECT_EQ(r.Skipped, 3);
    }
    // skipped.log is left out of the total, which leaves four files: one call for each, starting
    // at 0 done, and a closing call with 4 of 4 and an empty path.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls.back(), std::make_tuple(4, 4, std::string()));
    EXPECT_EQ(std::get<0>(calls[0]), 0);
    EXPECT_EQ(std::get<1>(calls[0]), 4);
  }
  EXPECT_EQ(stored("sized.txt"), "abc");
  // The filtered file never reached the store, so reading it gives the "<" error form.
  EXPECT_EQ(stored("skipped.log").substr(0, 1), "<");
}

TEST_F(LinkedTest, BackupOfAnEmptyFolder) {
  std::vector<std::tuple<int, int, std::string>> calls;
  BackupResult r;
  ASSERT_TRUE(
      Backup(ctx_, *disk_, *s3_, &r, [&](int d, int t, const std::string& p) { calls.emplace_back(d, t, p); }).ok());
  // With no files the closing call is the only one.
  EXPECT_EQ(calls, (std::vector<std::tuple<int, int, std::string>>{{0, 0, ""}}));
  // The "error" member is left out when nothing failed.
  EXPECT_EQ(bj::serialize(BackupResultJSON(r)), R"({"uploaded":0,"skipped":0,"bytes":0,"failed":0})");
}

TEST_F(LinkedTest, BackupCountsFailuresAndGoesOn) {
  for (int i = 0; i < 10; i++) file("bad" + std::to_string(i) + ".txt", "x");
  file("good.txt", "good");
  BackupResult r;
  // Files that fail are counted but do not fail the call, so callers have to look at Failed as
  // well as the status.
  ASSERT_TRUE(Backup(ctx_, *disk_, *s3_, &r).ok());
  EXPECT_EQ(r.Failed, 10);
  EXPECT_EQ(r.Uploaded, 1);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_NE(r.Error.find("bad"), std::string::npos) << r.Error;
  auto json = BackupResultJSON(r);
  EXPECT_EQ(json.at("error").as_string(), r.Error);

  // A store that cannot be listed fails the whole backup with zero counts.
  S3Config other = cfg_;
  other.Bucket = "nobucket";
  auto missing = NewS3(other, name_, (root_ / "cache").string());
  auto st = Backup(ctx_, *disk_, *missing, &r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "The object storage has no bucket nobucket");
  // r held 10 failures and 1 upload from the run above, so the zero sum shows that the counts are
  // cleared even when the listing fails.
  EXPECT_EQ(r.Uploaded + r.Failed + r.Skipped, 0);
}

TEST_F(LinkedTest, CancelledBackupReturnsTheCountsSoFar) {
  for (int i = 0; i < 10; i++) file("f" + std::to_string(i), "x");
  Context ctx = Context::WithCancel(ctx_);
  BackupResult r;
  auto st = Backup(ctx, *disk_, *s3_, &r, [&](int done, int, const std::string&) {
    // Progress is called before each file with the number already finished. Cancelling at 4
    // therefore stops the fifth file and leaves exactly four uploads.
    if (done == 4) ctx.Cancel();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kCanceled));
  EXPECT_EQ(r.Uploaded, 4);
  // The file that was stopped by the cancellation is not counted as a failure.
  EXPECT_EQ(r.Failed, 0);
}

}  // namespace
}  // namespace pelmar::workfs
