/*
 * Checks how JSON files are read from a project folder and its plugins, how the state of those
 * folders is signed, and how a path is split into name and action, all against real files on disk.
 * The tests fill a temporary tree through write(), and the reading and signing ones then compare
 * what rels() or sig() gives for the "tables" folder. rels() flattens the reader's answer to
 * strings, so order and content are checked in one comparison. The signature tests hold on to
 * earlier texts and compare later ones with them, so their steps have to run in the order written.
 */
#include "jsondir/json_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"

namespace pelmar::jsondir {
namespace {

namespace fs = std::filesystem;

class JSONDirTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) { tmp.Write(rel, text); }
  std::vector<std::string> rels() {
    auto files = readJSONDir(root.string(), "tables");
    // EXPECT and not ASSERT: ASSERT returns without a value, which does not compile in a function
    // that returns a vector. A failed read therefore marks the test as failed and gives an empty
    // list.
    EXPECT_TRUE(files.ok()) << files.error().Message();
    std::vector<std::string> out;
    if (files.ok())
      for (const auto& f : *files) out.push_back(f.Plugin + "|" + f.Key + "|" + f.Rel + "|" + f.Data);
    return out;
  }
  std::string sig() { return dirSignature(root.string(), "tables"); }

  testkit::TempDir tmp{"pelmar-jsondir"};
  // Members are initialised in the order of their declaration, so root has to stay below tmp.
  fs::path root = tmp.path();
};

TEST_F(JSONDirTest, ReadsProjectThenPluginsSortedByKey) {
  write("tables/b.json", "B");
  // Sorting by file name would put a-b.json before a.json, since '-' comes before '.'. Sorting by
  // key puts "a" before "a-b", which is the order expected below.
  write("tables/a-b.json", "AB");
  write("tables/a.json", "A");
  write("plugins/shop/plugin.json", "{}");
  write("plugins/shop/tables/orders.json", "O");
  write("plugins/crm/plugin.json", "{}");
  write("plugins/crm/tables/leads.json", "L");
  write("plugins/bare/tables/x.json", "X");  // no plugin.json: not a plugin
  EXPECT_EQ(rels(), (std::vector<std::string>{
                        "|a|tables/a.json|A",
                        "|a-b|tables/a-b.json|AB",
                        "|b|tables/b.json|B",
                        "crm|leads|plugins/crm/tables/leads.json|L",
                        "shop|orders|plugins/shop/tables/orders.json|O",
                    }));
}

TEST_F(JSONDirTest, SkipsWhatIsNotADeclarationButSignsIt) {
  write("tables/a.json", "A");
  std::string before = sig();
  write("tables/.hidden.json", "H");
  fs::create_directories(root / "tables/x.json");
  // Without its suffix this name leaves an empty key.
  write("tables/.json", "E");
  write("tables/notes.txt", "N");
  EXPECT_EQ(rels(), (std::vector<std::string>{"|a|tables/a.json|A"}));
  std::string after = sig();
  EXPECT_NE(after, before);
  EXPECT_NE(after.find(".hidden.json:"), std::string::npos) << after;
  EXPECT_NE(after.find("x.json:"), std::string::npos) << after;
  EXPECT_EQ(after.find("notes.txt"), std::string::npos) << after;
}

TEST_F(JSONDirTest, MissingAndBrokenFolders) {
  // No folder anywhere: no files and an empty signature.
  EXPECT_TRUE(rels().empty());
  EXPECT_EQ(sig(), "");
  // An empty folder is signed.
  fs::create_directories(root / "tables");
  EXPECT_EQ(sig(), "dir ;");
  // A file where the folder should be fails the reader and signs nothing.
  fs::remove(root / "tables");
  write("tables", "not a folder");
  EXPECT_FALSE(readJSONDir(root.string(), "tables").ok());
  EXPECT_EQ(sig(), "");
}

TEST_F(JSONDirTest, UnreadableFileFailsTheReader) {
  // A link to a folder is no folder entry, and reading it fails.
  write("tables/a.json", "A");
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "tables/b.json");
  EXPECT_FALSE(readJSONDir(root.string(), "tables").ok());
}

TEST_F(JSONDirTest, SignatureFollowsEveryChange) {
  write("tables/a.json", "one");
  std::string s0 = sig();
  EXPECT_EQ(sig(), s0);  // unchanged folder, same text

  write("tables/a.json", "longer");  // new size
  std::string s1 = sig();
  EXPECT_NE(s1, s0);

  auto t = fs::last_write_time(root / "tables/a.json");
  fs::last_write_time(root / "tables/a.json", t + std::chrono::seconds(5));  // touched
  std::string s2 = sig();
  EXPECT_NE(s2, s1);

  // A rename keeps the size and the modification time, so only the name can make this signature
  // differ.
  fs::rename(root / "tables/a.json", root / "tables/b.json");
  std::string s3 = sig();
  EXPECT_NE(s3, s2);

  write("tables/c.json", "new");
  std::string s4 = sig();
  EXPECT_NE(s4, s3);

  fs::remove(root / "tables/c.json");
  // The signature depends on the files present now, not on the changes in between. The folder's
  // own modification time cannot be part of it, since adding and removing c.json moves that.
  EXPECT_EQ(sig(), s3);

  write("plugins/shop/plugin.json", "{}");
  write("plugins/shop/tables/x.json", "x");
  EXPECT_NE(sig().find("dir shop;x.json:"), std::string::npos) << sig();
}

TEST_F(JSONDirTest, SplitNameAction) {
  write("plugins/shop/plugin.json", "{}");
  struct Case {
    const char* rest;
    const char* name;
    const char* action;
  };
  // shop is a plugin here, so its names take two segments: "shop/daily/run" gives "shop/daily" and
  // "run". daily and other are not plugins, so the first slash splits, and "other/daily/run"
  // leaves "daily/run" as the action.
  const Case cases[] = {
      {"daily/run", "daily", "run"}, {"shop/daily/run", "shop/daily", "run"},   {"shop/daily", "shop/daily", ""},
      {"shop", "shop", ""},          {"other/daily/run", "other", "daily/run"}, {"shop/", "shop", ""},
  };
  for (const auto& c : cases) {
    auto [name, action] = splitNameAction(root.string(), c.rest);
    EXPECT_EQ(name, c.name) << c.rest;
    EXPECT_EQ(action, c.action) << c.rest;
  }
}

}  // namespace
}  // namespace pelmar::jsondir
