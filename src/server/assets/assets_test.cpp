/*
 * Exercises the asset store from a name and some bytes to the HTTP answer. Files saved with
 * saveOfflineAsset go into a TestServer's own directory; the returned address is compared with a
 * digest computed here, turned back into a path by localAssetFile, or requested through the
 * server. The store hands out addresses under /_pelmar/uploaded/ while the requests here use
 * /_velmont/uploaded/, so a stored file is fetched by cutting the one prefix and putting the other
 * in front.
 */
#include "server/assets/assets.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

// toupper is undefined for negative values, which a plain char above 0x7f can be, so the byte
// passes through unsigned char first.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The expected file name is worked out apart from the store: 32 hex characters are the first 128
// bits of the SHA-256.
std::string digits(const std::string& bytes) { return base::SHA256Hex(bytes).substr(0, 32); }

TEST(AssetStore, NamesComeFromTheContentAndAKnownExtension) {
  TestServer t;
  const std::string data = t.dir.string();
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  struct {
    std::string name, type, ext;
  } cases[] = {
      {"shot.PNG", "image/png", ".png"},                          // lower-cased
      {"notes.txt", "", ".txt"},                                  // the name wins over a missing type
      {"x.verylongext", "", ""},                                  // over 8 characters: dropped
      {"x.a-b", "", ""},                                          // not letters and digits only: dropped
      {"dir.d/file", "image/png", ".png"},                        // a dot before the last "/" is no extension
      {"noext", "image/png", ".png"},                             // the type's first extension
      {"noext", "application/x-not-a-type", ""},
  };
  // The bytes are the same in each round, so the digits stay equal and just the extension tells
  // the addresses apart: shot.PNG and notes.txt give one digest, with .png and with .txt.
  for (const auto& c : cases) {
    auto a = saveOfflineAsset(data, c.name, c.type, png);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->url, "/_pelmar/uploaded/" + digits(png) + c.ext) << c.name;
    EXPECT_EQ(a->size, static_cast<int64_t>(png.size()));
    // The type comes back as it was given, even empty: the name's .txt does not fill it in.
    EXPECT_EQ(a->contentType, c.type);
  }

  // The same bytes again: the same address, already there, nothing written.
  auto first = saveOfflineAsset(data, "a.bin", "", "same bytes");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->existed);
  // Another name with the same extension; a different extension would give a second address for
  // these bytes, as the cases above show.
  auto again = saveOfflineAsset(data, "b.bin", "", "same bytes");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->url, first->url);
  const fs::path file = localAssetFile(data, first->url);
  EXPECT_EQ(*base::ReadFile(file), "same bytes");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. What remains is access for the owner alone, on
  // the file and, below, on its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  boost::json::object rec = assetRecord(*again);
  EXPECT_EQ(rec.at("url"), rec.at("path"));
  EXPECT_EQ(rec.at("existed"), true);
}

// localAssetFile is checked as a translation of text: the test creates nothing under /data, and an
// empty result means that the address is not one of the store's. Both path prefixes are accepted,
// bare or behind a loopback host with a port, and the extension may be missing.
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

TEST(AssetStore, ServedUnderTheServicesPrefix) {
  TestServer t([](Registry& r) { registerAssets(r); });
  auto a = saveOfflineAsset(t.dir.string(), "pic.png", "image/png", "\x89PNG\r\n\x1a\nrest");
  ASSERT_TRUE(a.ok());
  const std::string name = a->url.substr(std::string("/_pelmar/uploaded/").size());

  auto ok = t.serve(testing::localRequest("GET", "/_velmont/uploaded/" + name));
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body(), "\x89PNG\r\n\x1a\nrest");
  EXPECT_EQ(ok.header().Get("Content-Type"), "image/png");
  EXPECT_EQ(ok.header().Get("Cache-Control"), "public, max-age=31536000, immutable");

  // Whatever was stored, it is never sniffed, and what could run (a page, a
  // drawing with scripts, XML, a script, or bytes without a known type) runs
  // in a sandbox; a PDF goes to the browser's viewer as it is.
  struct Case {
    const char *name, *type, *bytes, *served;
    bool sandboxed;
  } cases[] = {
      {"a.html", "text/html", "<script>1</script>", "text/html; charset=utf-8", true},
      {"a.svg", "image/svg+xml", "<svg><script>1</script></svg>", "image/svg+xml", true},
      {"a.xml", "application/xml", "<x/>", "", true},
      {"a.js", "text/javascript", "alert(1)", "", true},
      {"a", "", "<html><script>1</script>", "", true},
      {"a.pdf", "application/pdf", "%PDF-1.4", "application/pdf", false},
  };
  for (const Case& c : cases) {
    auto stored = saveOfflineAsset(t.dir.string(), c.name, c.type, c.bytes);
    ASSERT_TRUE(stored.ok()) << c.name;
    auto got = t.serve(testing::localRequest("GET", "/_velmont/uploaded/" +
                                                        stored->url.substr(std::string("/_pelmar/uploaded/").size())));
    EXPECT_EQ(got.code(), 200) << c.name;
    // An empty served leaves the Content-Type of that case unchecked; the sandbox below is still
    // compared.
    if (*c.served) EXPECT_EQ(got.header().Get("Content-Type"), c.served) << c.name;
    EXPECT_EQ(got.header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(got.header().Get("Content-Security-Policy"), c.sandboxed ? "sandbox" : "") << c.name;
  }

  // The file lies in the data directory, one level above assets, where a name joined on with ".."
  // would reach it. The temporary stream closes at the end of the statement, so the text is
  // written out before the first request.
  std::ofstream(t.dir / "secret.txt") << "outside the store";
  for (const std::string& path : std::vector<std::string>{"/_velmont/uploaded/" + std::string(32, 'b'),  // missing
                                  "/_velmont/uploaded/../secret.txt", "/_velmont/uploaded/%2e%2e/secret.txt",
                                  "/_velmont/uploaded/" + upper(name.substr(0, 32))}) {
    auto r = t.serve(testing::localRequest("GET", path));
    // The service's mux sends a path with ".." to its clean form first.
    EXPECT_TRUE(r.code() == 404 || r.code() == 301) << path << ": " << r.code();
    EXPECT_EQ(r.body().find("outside"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace pelmar::server
