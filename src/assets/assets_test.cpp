#include "assets/assets.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::assets {
namespace {

namespace fs = std::filesystem;

std::string digits(const std::string& bytes) { return base::SHA256Hex(bytes).substr(0, 32); }

TEST(AssetStore, NamesComeFromTheContentAndAKnownExtension) {
  testkit::TempDir tmp{"pelmar-assets"};
  const std::string data = tmp.path().string();
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  struct {
    std::string name, type, ext;
  } cases[] = {
      {"shot.PNG", "image/png", ".png"},    // lower-cased
      {"notes.txt", "", ".txt"},            // the name wins over a missing type
      {"x.verylongext", "", ""},            // over 8 characters: dropped
      {"x.a-b", "", ""},                    // not letters and digits only: dropped
      {"dir.d/file", "image/png", ".png"},  // a dot before the last "/" is no extension
      {"noext", "image/png", ".png"},       // the type's first extension
      {"noext", "application/x-not-a-type", ""},
  };
  for (const auto& c : cases) {
    auto a = saveOfflineAsset(data, c.name, c.type, png);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->url, "/_pelmar/uploaded/" + digits(png) + c.ext) << c.name;
    EXPECT_EQ(a->size, static_cast<int64_t>(png.size()));
    EXPECT_EQ(a->contentType, c.type);
  }

  // The same bytes again: the same address, already there, nothing written.
  auto first = saveOfflineAsset(data, "a.bin", "", "same bytes");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->existed);
  auto again = saveOfflineAsset(data, "b.bin", "", "same bytes");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->url, first->url);
  const fs::path file = localAssetFile(data, first->url);
  EXPECT_EQ(*base::ReadFile(file), "same bytes");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  boost::json::object rec = assetRecord(*again);
  EXPECT_EQ(rec.at("url"), rec.at("path"));
  EXPECT_EQ(rec.at("existed"), true);
}

// Gives the content in pieces, then fails when told to.
class piecesReader : public base::Reader {
 public:
  piecesReader(std::string data, bool failAtEnd) : data_(std::move(data)), failAtEnd_(failAtEnd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t c = std::min({n, size_t{100000}, data_.size() - off_});
    if (c == 0 && failAtEnd_) return base::IOError("unexpected EOF");
    data_.copy(buf, c, off_);
    off_ += c;
    return c;
  }

 private:
  std::string data_;
  bool failAtEnd_;
  size_t off_ = 0;
};

TEST(AssetStore, StreamedContentIsStoredWholeOrNotAtAll) {
  testkit::TempDir tmp{"pelmar-assets"};
  const std::string data = tmp.path().string();
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);

  piecesReader whole(big, false);
  auto a = saveOfflineAssetFrom(data, "a.bin", "application/octet-stream", whole, big.size());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->url, "/_pelmar/uploaded/" + digits(big) + ".bin");
  EXPECT_EQ(a->size, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(a->existed);
  EXPECT_TRUE(*base::ReadFile(localAssetFile(data, a->url)) == big);
  // The same content in memory names the same asset.
  auto same = saveOfflineAsset(data, "b.bin", "", big);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->existed);

  // One byte over the limit, or a reader that fails at the end: no asset and
  // no temporary file stays.
  big[0] ^= 1;
  piecesReader over(big, false);
  auto tooLarge = saveOfflineAssetFrom(data, "c.bin", "", over, big.size() - 1);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().kind(), base::Kind::kTooLarge);
  piecesReader cut(big, true);
  auto failed = saveOfflineAssetFrom(data, "c.bin", "", cut);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "unexpected EOF");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path() / "assets")) {
    ++files;
    EXPECT_TRUE(validAssetName(e.path().filename().string())) << e.path();
  }
  EXPECT_EQ(files, 1u);
}

TEST(AssetStore, OnlyAWholeAssetAddressNamesAFile) {
  const std::string name = std::string(32, 'a') + ".png";
  const std::string file = "/data/assets/" + name;
  struct {
    std::string address, want;
  } cases[] = {
      {"/_pelmar/uploaded/" + name, file},
      {"/_velmont/uploaded/" + name, file},
      {"http://127.0.0.1:7799/_velmont/uploaded/" + name, file},
      {"https://localhost:1/_pelmar/uploaded/" + std::string(32, 'a'), "/data/assets/" + std::string(32, 'a')},
      {"http://example.com:80/_velmont/uploaded/" + name, ""},  // not this computer
      {"http://127.0.0.1/_velmont/uploaded/" + name, ""},       // no port
      {"/_velmont/uploaded/" + name + "?x=1", ""},              // anything after the name
      {"/_velmont/uploaded/" + std::string(32, 'A'), ""},       // upper-case digits
      {"/_velmont/uploaded/../" + name, ""},
      {"x/_velmont/uploaded/" + name, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(localAssetFile("/data", c.address), c.want) << c.address;
}

}  // namespace
}  // namespace pelmar::assets
