#include "assets/assets.h"

#include <sys/stat.h>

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
