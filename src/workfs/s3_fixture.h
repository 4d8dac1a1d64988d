// What the object-store backend's test files share: the fake store started
// once for the suite, and a reader that hands out its bytes in pieces.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "i18n/i18n.h"
#include "testkit/temp_dir.h"
#include "workfs/s3.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::workfs::s3_testing {

namespace bj = boost::json;
using base::Context;
using testing::FakeS3;

inline constexpr const char* kAccess = "AKTESTKEY";
inline constexpr const char* kSecret = "s3cr3t/Key+with=odd";

inline std::string fakeScript() { return testkit::SourcePath("src/workfs/testdata/fake_s3.py"); }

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
    cache_ =
        (std::filesystem::temp_directory_path() / ("s3-cache-" + prefix_ + "-" + std::to_string(getpid()))).string();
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

  static inline FakeS3* fake_ = nullptr;
  Context ctx_ = Context::Background();
  std::string prefix_, cache_;
  std::shared_ptr<S3> s3_;
};

}  // namespace pelmar::workfs::s3_testing
