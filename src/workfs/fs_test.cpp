/*
 * Checks path cleaning, size-capped reading, local copying, the JSON form of an entry and the
 * matching of errors. The tests that need files run on a disk backend or plain paths in a
 * temporary folder of their own, so none depends on another or on the order they run in. Several
 * refusals are compared by their whole message, so rewording one in the package means changing it
 * here too.
 */
#include "workfs/fs.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "workfs/disk.h"
#include "workfs/test_tempdir.h"

namespace pelmar::workfs {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A row holds either the cleaned form or the refusal text and leaves the other null; the null in
// want decides which branch of the loop below runs.
TEST(Clean, Table) {
  using namespace std::string_literals;
  std::string deepest = "f";  // 255 segments, the most allowed
  // Counting starts at 1 because "f" is already a segment: 254 rounds make 255 segments in 509
  // bytes, so the byte limit plays no part.
  for (int i = 1; i < 255; i++) deepest += "/d";
  const std::string longest(4096, 'x');  // the longest allowed
  struct Case {
    // A std::string, because some inputs hold a NUL at which a plain C string would end.
    std::string in;
    // Some rows point into deepest and longest, so both must stay unchanged until the loop is
    // done.
    const char* want;  // nullptr: refused
    const char* msg;   // part of the refusal
  } cases[] = {
      {"a\\b", "a/b", nullptr},
      {"./a//b/", "a/b", nullptr},
      {"", "", nullptr},
      {".", "", nullptr},
      {"./", "", nullptr},
      {"...", "...", nullptr},
      {"a..b", "a..b", nullptr},
      {"a/./b/.", "a/b", nullptr},
      {"/a", nullptr, "要用相对工作目录的路径：/a"},
      {"\\a", nullptr, "要用相对工作目录的路径：\\a"},
      {"C:x", nullptr, "要用相对工作目录的路径：C:x"},
      {"x:y", nullptr, "要用相对工作目录的路径：x:y"},
      {"a/../b", nullptr, "路径里不能有 ..：a/../b"},
      {"..", nullptr, "路径里不能有 ..：.."},
      {"a\\..\\b", nullptr, "路径里不能有 ..：a\\..\\b"},
      // Too deep or too long: refused before anything is made for it.
      {std::string(4097, 'x'), nullptr, "路径太深或太长（最多 255 层、4096 字节）"},
      {[] {
         std::string p;
         // 256 segments in 512 bytes, far below the byte limit, so the segment limit alone must
         // refuse it.
         for (int i = 0; i < 256; i++) p += "d/";
         return p;
       }(),
       nullptr, "路径太深或太长（最多 255 层、4096 字节）"},
      {deepest, deepest.c_str(), nullptr},
      {deepest + "/", deepest.c_str(), nullptr},
      {deepest + "/d", nullptr, "路径太深或太长（最多 255 层、4096 字节）"},
      {deepest + "/.", deepest.c_str(), nullptr},
      {longest, longest.c_str(), nullptr},
      // Paths that are already clean, and near misses.
      {"files/small.bin", "files/small.bin", nullptr},
      {"a/.b/..c/b..", "a/.b/..c/b..", nullptr},
      {"a/.", "a", nullptr},
      {"a//b", "a/b", nullptr},
      {"a/", "a", nullptr},
      {"a/..", nullptr, "路径里不能有 ..：a/.."},
      {"a\\", "a", nullptr},
      {"a:", nullptr, "要用相对工作目录的路径：a:"},
      {"ab:", "ab:", nullptr},
      // A control character is refused, never cut at or echoed.
      {"keep.txt\0.bak"s, nullptr, "路径里不能有控制字符"},
      {"sub\0/other/name.txt"s, nullptr, "路径里不能有控制字符"},
      {"\0x"s, nullptr, "路径里不能有控制字符"},
      {"a\nb", nullptr, "路径里不能有控制字符"},
      {"a\tb", nullptr, "路径里不能有控制字符"},
      {"a\x1f"
       "b",
       nullptr, "路径里不能有控制字符"},
      {"a\x7f b", "a\x7f b", nullptr},
      {"名字/\xe2\x80\xa8", "名字/\xe2\x80\xa8", nullptr},
  };
  for (const auto& c : cases) {
    // IsClean must also be false where Clean succeeds with a changed answer: "a/" is accepted as
    // "a", yet it is not clean.
    base::Result<std::string> got = Clean(c.in);
    // IsClean says exactly when the path is its own answer.
    EXPECT_EQ(IsClean(c.in), got.ok() && *got == c.in) << c.in;
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.msg);
      EXPECT_TRUE(base::Is(got.error(), base::Kind::kInvalid));
    }
  }
}

TEST(ReadAll, LimitIsInclusiveAndNamesMegabytes) {
  TempDir dir;
  Disk d(dir.path());
  auto ctx = base::Context::Background();
  // 1048576 bytes, which the refusal below names as 1 MB.
  const int64_t max = 1048576;
  ASSERT_TRUE(WriteBytes(ctx, d, "exact.bin", std::string(max, 'x'), {}).ok());
  ASSERT_TRUE(WriteBytes(ctx, d, "over.bin", std::string(max + 1, 'x'), {}).ok());

  Entry e;
  base::Result<std::string> got = ReadAll(ctx, d, "exact.bin", max, &e);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), static_cast<size_t>(max));
  EXPECT_EQ(e.Size, max);

  Entry over;
  got = ReadAll(ctx, d, "over.bin", max, &over);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "over.bin 太大了（最多读 1 MB）");
  EXPECT_EQ(over.Size, max + 1) << "the entry comes back with the size error";

  // The entry argument is left out here, so the failure path also runs with its null default.
  got = ReadAll(ctx, d, "missing.bin", max);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrNotExist()));
}

// A backend that under-reports the size: the byte count still decides.
class LyingFS : public Disk {
 public:
  using Disk::Disk;
  // Changes only the reported size; the reader still delivers the whole file.
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path) override {
    base::Result<Opened> op = Disk::Open(ctx, path);
    if (op.ok()) op->entry.Size = 1;
    return op;
  }
};

TEST(ReadAll, RefusesContentLongerThanReported) {
  TempDir dir;
  LyingFS d(dir.path());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(WriteBytes(ctx, d, "a.txt", "0123456789", {}).ok());
  // The reported size of 1 passes the limit of 5, but the reader delivers 10 bytes, so only
  // counting what is read can refuse it.
  base::Result<std::string> got = ReadAll(ctx, d, "a.txt", 5);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::Kind::kTooLarge));
}

TEST(CopyFile, CopiesAndNeverOverwrites) {
  TempDir dir;
  WriteFile(dir / "src.txt", "new");
  WriteFile(dir / "dst.txt", "old");
  base::Status st = CopyFile(dir / "src.txt", dir / "dst.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrExist()));
  EXPECT_EQ(ReadFile(dir / "dst.txt"), "old");

  ASSERT_TRUE(CopyFile(dir / "src.txt", dir / "fresh.txt").ok());
  EXPECT_EQ(ReadFile(dir / "fresh.txt"), "new");

  // Refusing a folder must not leave an empty target behind, hence the check that nothing exists
  // there.
  st = CopyFile(dir.path(), dir / "folder-copy");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "只能复制文件，不能复制目录");
  EXPECT_FALSE(std::filesystem::exists(dir / "folder-copy"));

  st = CopyFile(dir / "nope", dir / "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNotExist()));
}

TEST(Entry, JSONForm) {
  // MTime is set and must still be missing from the JSON.
  Entry file{"a/b.txt", false, 12, std::chrono::system_clock::now(), "1-c"};
  // Only the empty ETag drops its key; a size of 0 is written.
  Entry dir{"a", true, 0, {}, ""};
  EXPECT_EQ(base::json::Write(ToJSON(file)), R"({"path":"a/b.txt","dir":false,"size":12,"etag":"1-c"})");
  EXPECT_EQ(base::json::Write(ToJSON(dir)), R"({"path":"a","dir":true,"size":0})");
}

TEST(Errors, RecognisedThroughWrapping) {
  base::Error wrapped = base::Errorf("saving: %w", ErrPrecondition());
  EXPECT_TRUE(base::Is(wrapped, ErrPrecondition()));
  EXPECT_FALSE(base::Is(wrapped, ErrNotExist()));
  EXPECT_EQ(ErrPrecondition().Message(), "precondition failed");
  EXPECT_TRUE(base::Is(OSError(ENOENT, "open", "/x"), ErrNotExist()));
  EXPECT_TRUE(base::Is(OSError(EEXIST, "open", "/x"), ErrExist()));
  // A permission error must not pass for a missing file, or callers would treat an unreadable path
  // as free.
  EXPECT_FALSE(base::Is(OSError(EACCES, "open", "/x"), ErrNotExist()));
}

}  // namespace
}  // namespace pelmar::workfs
