/*
 * Runs the overlay over two real disk folders and compares the merged view, the change list and
 * the error kinds with what callers rely on. The fixture fills a base folder, records its contents
 * and puts an overlay with an empty scratch folder on top. Tests change things through the
 * overlay, then read back through it; a few also look at the scratch layer directly. After each
 * test the base is read again and must equal the recorded state.
 */
#include "workfs/overlay.h"

#include <gtest/gtest.h>

#include "workfs/test_tempdir.h"

namespace pelmar::workfs {
namespace {

using testing::bg;
using testing::paths;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Every file below a disk folder with its content, to show the base untouched.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keys are paths relative to root, such as "docs/sub/two.md". Folders are skipped, so an empty
  // folder added to the base would not show up as a difference.
  std::map<std::string, std::string> out;
  for (const auto& f : fs::recursive_directory_iterator(root))
    if (f.is_regular_file()) out[fs::relative(f.path(), root).string()] = ReadFile(f.path());
  return out;
}

class OverlayTest : public ::testing::Test {
 protected:
  // The snapshot has to come after the four writes and before a test uses the overlay; taken
  // earlier, it would make every TearDown fail.
  void SetUp() override {
    WriteFile(baseDir / "a.txt", "base a");
    WriteFile(baseDir / "docs/one.md", "one");
    WriteFile(baseDir / "docs/sub/two.md", "two");
    WriteFile(baseDir / "keep.txt", "keep");
    before = snapshot(baseDir.path());
    ov = NewOverlay(NewDisk(baseDir.path()), NewDisk(topDir.path()));
  }
  // Runs even when an ASSERT ends the test body early, so a failed test still reports a changed
  // base.
  void TearDown() override { EXPECT_EQ(snapshot(baseDir.path()), before) << "the base was changed"; }

  // Folds a failure into the text as "<message>", so a comparison that fails prints the reason for
  // the error instead of an empty string.
  std::string read(const std::string& p) {
    auto got = ReadAll(bg(), *ov, p, 1 << 20);
    return got.ok() ? *got : "<" + got.error().Message() + ">";
  }

  // Members are destroyed in reverse order, so the overlay goes before the two folders it works
  // on.
  TempDir baseDir, topDir;
  std::map<std::string, std::string> before;
  std::shared_ptr<Overlay> ov;
};

// A folder moved into its own subfolder is refused before anything changes,
// by the overlay as by the disk backend under it.
TEST_F(OverlayTest, MoveIntoItselfIsRefused) {
  TempDir plain;
  std::shared_ptr<FS> disk = NewDisk(plain.path());
  WriteFile(plain / "docs/one.md", "one");
  // The cast gives both list elements the type FS*, without which the loop's list has no single
  // type to deduce.
  for (FS* f : {static_cast<FS*>(ov.get()), disk.get()}) {
    // The targets are an existing subfolder, a free name, a path whose parent is missing too, and
    // a spelling that falls inside docs only once cleaned.
    for (const char* to : {"docs/sub", "docs/new", "docs/a/b", "./docs//x"}) {
      base::Status st = f->Move(bg(), "docs", to);
      ASSERT_FALSE(st.ok()) << f->Where() << " " << to;
      EXPECT_TRUE(base::Is(st.error(), base::Kind::kInvalid)) << st.error().Message();
      // The message carries the cleaned target: "./docs//x" is reported as "docs/x", while the
      // other three are already clean.
      EXPECT_EQ(st.error().Message(),
                std::string("不能把 docs 挪进它自己里面（") + (to[0] == '.' ? "docs/x" : to) + "）");
    }
    auto one = ReadAll(bg(), *f, "docs/one.md", 100);
    EXPECT_TRUE(one.ok() && *one == "one") << f->Where();
  }
  EXPECT_TRUE(ov->Changes().empty());
  auto listed = ov->List(bg(), "", 0);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(paths(*listed),
            (std::vector<std::string>{"a.txt", "docs", "docs/one.md", "docs/sub", "docs/sub/two.md", "keep.txt"}));
  // A sibling whose name only starts the same is no subfolder.
  EXPECT_TRUE(ov->Move(bg(), "docs", "docs2").ok());
}

TEST_F(OverlayTest, WriteShadowsTheBase) {
  auto e = WriteBytes(bg(), *ov, "a.txt", "new a", {});
  ASSERT_TRUE(e.ok());
  auto st = ov->Stat(bg(), "a.txt");
  ASSERT_TRUE(st.ok());
  // Write and Stat must agree on the tag, since callers pass it back as the IfMatch of a later
  // write.
  EXPECT_EQ(st->ETag, e->ETag);
  EXPECT_EQ(st->ETag, ov->Top->Stat(bg(), "a.txt")->ETag) << "the scratch file's tag";
  EXPECT_EQ(read("a.txt"), "new a");
  EXPECT_EQ(ov->Changes(), (std::map<std::string, std::string>{{"a.txt", "write"}}));
  EXPECT_EQ(ov->Kind(), "disk");
  EXPECT_EQ(ov->Where(), baseDir.path());
}

TEST_F(OverlayTest, RemoveHidesAndWriteBringsBack) {
  ASSERT_TRUE(ov->Remove(bg(), "a.txt", {}).ok());
  EXPECT_TRUE(base::Is(ov->Stat(bg(), "a.txt").error(), ErrNotExist()));
  EXPECT_TRUE(base::Is(ov->Open(bg(), "a.txt").error(), ErrNotExist()));
  auto list = ov->List(bg(), "", 0);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"docs", "docs/one.md", "docs/sub", "docs/sub/two.md", "keep.txt"}));
  EXPECT_EQ(ov->Changes().at("a.txt"), "delete");

  ASSERT_TRUE(WriteBytes(bg(), *ov, "a.txt", "again", {}).ok());
  EXPECT_EQ(read("a.txt"), "again");
  // The list holds one entry per path, so the later write replaces the "delete" seen above.
  EXPECT_EQ(ov->Changes().at("a.txt"), "write");

  base::Status st = ov->Remove(bg(), "missing.txt", {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNotExist()));
}

TEST_F(OverlayTest, RemovedFolderHidesEverythingBelow) {
  // Puts a file in the scratch layer, so the removal has to hide files of both layers. The folder
  // is not empty, which S3::Remove would refuse.
  ASSERT_TRUE(WriteBytes(bg(), *ov, "docs/scratch.md", "run's own", {}).ok());
  ASSERT_TRUE(ov->Remove(bg(), "docs", {}).ok());
  for (const char* p : {"docs", "docs/one.md", "docs/sub/two.md", "docs/scratch.md"})
    EXPECT_TRUE(base::Is(ov->Stat(bg(), p).error(), ErrNotExist())) << p;
  auto list = ov->List(bg(), "", 0);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(paths(*list), (std::vector<std::string>{"a.txt", "keep.txt"}));

  // Writing below a removed folder makes the new file visible but must not bring back the base's
  // files beside it.
  ASSERT_TRUE(WriteBytes(bg(), *ov, "docs/later.md", "later", {}).ok());
  EXPECT_EQ(read("docs/later.md"), "later");
  EXPECT_TRUE(base::Is(ov->Stat(bg(), "docs/one.md").error(), ErrNotExist()));
}

TEST_F(OverlayTest, MoveFolderCopiesEveryFile) {
  ASSERT_TRUE(WriteBytes(bg(), *ov, "docs/new.md", "new", {}).ok());
  ASSERT_TRUE(ov->Move(bg(), "docs", "archive").ok());
  EXPECT_EQ(read("archive/one.md"), "one");
  EXPECT_EQ(read("archive/sub/two.md"), "two");
  EXPECT_EQ(read("archive/new.md"), "new");
  EXPECT_TRUE(base::Is(ov->Stat(bg(), "docs").error(), ErrNotExist()));
  EXPECT_TRUE(base::Is(ov->Stat(bg(), "docs/new.md").error(), ErrNotExist()));
  // The base files under docs get no entries of their own; the one "delete" of docs covers them.
  // docs/new.md keeps its "write" although it is gone, so a "write" entry alone does not prove
  // that the path still exists.
  EXPECT_EQ(ov->Changes(), (std::map<std::string, std::string>{{"archive/new.md", "write"},
                                                               {"archive/one.md", "write"},
                                                               {"archive/sub/two.md", "write"},
                                                               {"docs", "delete"},
                                                               {"docs/new.md", "write"}}));
}

TEST_F(OverlayTest, TakenTargetsAndStaleConditions) {
  base::Status st = ov->Copy(bg(), "a.txt", "keep.txt");
  EXPECT_TRUE(base::Is(st.error(), ErrExist()));
  // A folder counts as a taken target just as a file does.
  st = ov->Move(bg(), "a.txt", "docs");
  EXPECT_TRUE(base::Is(st.error(), ErrExist()));

  auto cur = ov->Stat(bg(), "a.txt");
  ASSERT_TRUE(cur.ok());
  // The first tag comes from the base file. This write succeeds with it and gives a.txt a new tag,
  // so the same condition must fail the second time.
  ASSERT_TRUE(WriteBytes(bg(), *ov, "a.txt", "v2", Cond{cur->ETag, false}).ok());
  auto stale = WriteBytes(bg(), *ov, "a.txt", "v3", Cond{cur->ETag, false});
  EXPECT_TRUE(base::Is(stale.error(), ErrPrecondition()));
  // keep.txt exists only in the base, which shows that the condition is tested on the merged view
  // and not on the scratch folder alone.
  auto dup = WriteBytes(bg(), *ov, "keep.txt", "x", Cond{"", true});
  EXPECT_TRUE(base::Is(dup.error(), ErrPrecondition()));
  EXPECT_EQ(read("a.txt"), "v2");

  // S3::Copy refuses a folder, so code written against the overlay can't count on this for each
  // backend.
  ASSERT_TRUE(ov->Copy(bg(), "docs", "docs2").ok()) << "the overlay copies a folder's files";
  EXPECT_EQ(read("docs2/sub/two.md"), "two");

  st = ov->Remove(bg(), "", {});
  EXPECT_FALSE(st.ok());
  st = ov->Move(bg(), "", "x");
  EXPECT_FALSE(st.ok());
}

TEST_F(OverlayTest, ListMergesSortsAndCuts) {
  // "0" sorts before "a", so the scratch file must come first, and the limit of 2 must count
  // entries after merging, leaving one from each layer.
  ASSERT_TRUE(WriteBytes(bg(), *ov, "0first.txt", "0", {}).ok());
  auto two = ov->List(bg(), "", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(paths(*two), (std::vector<std::string>{"0first.txt", "a.txt"}));
  auto docs = ov->List(bg(), "docs", 0);
  ASSERT_TRUE(docs.ok());
  // Paths are relative to the listed folder: "docs/sub/two.md" comes back as "sub/two.md".
  EXPECT_EQ(paths(*docs), (std::vector<std::string>{"one.md", "sub", "sub/two.md"}));
}

TEST_F(OverlayTest, LocalPointsAtTheLayerHoldingTheFile) {
  ASSERT_TRUE(WriteBytes(bg(), *ov, "a.txt", "top", {}).ok());
  auto top = ov->Local(bg(), "a.txt");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, topDir / "a.txt");
  auto below = ov->Local(bg(), "keep.txt");
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(*below, baseDir / "keep.txt");
  // The file is still on disk in the base, so Local has to respect the removal and not just look
  // for the file there.
  ASSERT_TRUE(ov->Remove(bg(), "keep.txt", {}).ok());
  EXPECT_TRUE(base::Is(ov->Local(bg(), "keep.txt").error(), ErrNotExist()));
  EXPECT_TRUE(base::Is(ov->PresignPut(bg(), "x", std::chrono::seconds(1), {}).error(), ErrUnsupported()));
}

}  // namespace
}  // namespace pelmar::workfs
