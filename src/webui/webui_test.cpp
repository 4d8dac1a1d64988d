/*
 * Checks path validation, the tree over embedded files, the built-in tree and the folder tree
 * through their public functions. Embedded content comes from a fixture table or from a small one
 * made in place, and the disk test writes its own temporary folder. Failures are told apart by
 * kind: kInvalid for a malformed path, kNotExist for a well-formed one with nothing behind it.
 */
#include "webui/webui.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.h"

namespace pelmar::webui {
std::span<const EmbeddedFile> TestFiles();  // embedded from testdata/dist by the build

namespace {

TEST(ValidPath, Table) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {".", true},       {"index.html", true},   {"assets/app.js", true},
      {"", false},       {"/index.html", false}, {"assets/", false},
      {"a//b", false},   {"./a", false},         {"a/./b", false},
      {"..", false},     {"assets/../x", false}, {"a/..", false},
      {"..a/b..", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidPath(c.path), c.ok) << c.path;
}

// The build's embedding step: every file byte for byte (NUL and high bytes
// included), empty files, folders from the paths, dot files left out.
TEST(Embedded, HoldsTheFixtureTree) {
  auto tree = TableFS(TestFiles());
  auto index = tree->Open("index.html");
  ASSERT_TRUE(index.ok()) << index.error().Message();
  EXPECT_EQ(index->data, "<!doctype html><title>Pelmar</title>\n");
  EXPECT_FALSE(index->dir);
  EXPECT_FALSE(index->modTime.has_value());

  auto bin = tree->Open("assets/bin.dat");
  ASSERT_TRUE(bin.ok());
  // The explicit length is needed: a string_view built from the pointer alone would stop at the
  // first NUL and hold just "a".
  EXPECT_EQ(bin->data, std::string_view("a\0b\0\377", 5));

  auto empty = tree->Open("empty.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0);

  auto dir = tree->Open("assets");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->dir);
  EXPECT_TRUE(tree->Open(".")->dir);

  EXPECT_TRUE(base::Is(tree->Open(".hidden").error(), base::Kind::kNotExist));
  EXPECT_TRUE(base::Is(tree->Open("assets/missing.js").error(), base::Kind::kNotExist));
  // "asset" is a prefix of the folder "assets", but folders are cut only at slashes, so it names
  // nothing.
  EXPECT_TRUE(base::Is(tree->Open("asset").error(), base::Kind::kNotExist));
  EXPECT_TRUE(base::Is(tree->Open("../index.html").error(), base::Kind::kInvalid));
}

// This checkout has no built web application, so the program holds none.
TEST(BuiltIn, NoneWithoutIndexHtml) {
  if (std::filesystem::exists(std::filesystem::path(PELMAR_SOURCE_DIR) / "web/dist/index.html")) {
    GTEST_SKIP() << "web/dist is built in this checkout";
  }
  EXPECT_EQ(FS(), nullptr);
}

TEST(BuiltIn, NoneWhenTheTableLacksIndexHtml) {
  static const char data[] = "x";
  // The end pointer data + 1 leaves out the literal's terminating NUL, so the file has one byte.
  EmbeddedFile only[] = {{"assets/app.js", data, data + 1}};
  auto tree = TableFS(only);
  EXPECT_TRUE(tree->Open("assets/app.js").ok());
  EXPECT_FALSE(tree->Open("index.html").ok());
}

TEST(DirFS, ServesAFolderAndRefusesEscapes) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("webui-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "web/assets");
  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the tree reads it.
  std::ofstream(dir / "web/index.html") << "page";
  std::ofstream(dir / "secret.txt") << "outside";
  auto tree = DirFS((dir / "web").string());

  auto page = tree->Open("index.html");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->data, "page");
  EXPECT_TRUE(page->modTime.has_value());
  EXPECT_TRUE(tree->Open("assets")->dir);
  EXPECT_TRUE(base::Is(tree->Open("missing.js").error(), base::Kind::kNotExist));
  // secret.txt does exist one level up, so kInvalid here comes from the path check and not from a
  // failed lookup.
  EXPECT_TRUE(base::Is(tree->Open("../secret.txt").error(), base::Kind::kInvalid));

  auto gone = DirFS((dir / "nowhere").string());
  EXPECT_TRUE(base::Is(gone->Open("index.html").error(), base::Kind::kNotExist));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmar::webui
