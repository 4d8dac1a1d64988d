// The disk backend's tree: links that lead outside, writes beneath the root,
// listing, opening, a replaced root, removal, moves, copies, folders and the
// trash.
#include "workfs/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "workfs/beneath.h"
#include "workfs/linked.h"
#include "workfs/test_tempdir.h"

namespace pelmar::workfs {
namespace {

using testing::bg;
using testing::paths;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Every DiskLinks test runs twice, once with the parameter false and once with true, so both ways
// of resolving a path must give the same answers.
class DiskLinks : public ::testing::TestWithParam<bool> {
 protected:
  // SetUseOpenat2 hands back the setting it replaced. Keeping it lets TearDown put it back, so the
  // choice made for one run doesn't carry over into later tests in the same process.
  void SetUp() override { prev_ = internal::SetUseOpenat2(GetParam()); }
  void TearDown() override { internal::SetUseOpenat2(prev_); }
  bool prev_ = true;
};

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DiskLinks, ::testing::Bool());

// The outside is reached by two kinds of link: a folder link in the middle of a path (out) and a
// file link as the last part (secret-link). Both must be refused, since a check that looks only at
// parent folders would miss the second.
TEST_P(DiskLinks, LinksLeadingOutsideAreRefusedEverywhere) {
  TempDir dir, outside;
  WriteFile(outside / "secret.txt", "secret");
  WriteFile(dir / "work/in/real.txt", "inside");
  fs::create_directory_symlink(outside.path(), dir / "work/out");
  fs::create_symlink(outside / "secret.txt", dir / "work/secret-link");
  fs::create_directory_symlink(dir / "work/in", dir / "work/abs-in");  // absolute, stays inside
  // A relative target is resolved from the folder that holds the link, so "in" here means work/in.
  fs::create_directory_symlink("in", dir / "work/rel-in");
  Disk d(dir / "work");
  auto ctx = bg();

  // Each entry reduces its call to a plain Status, dropping any value, so one loop can check
  // operations with different result types. The lambdas capture d and ctx by reference and must
  // run while both are alive.
  struct Op {
    const char* name;
    std::function<base::Status()> run;
  } ops[] = {
      {"Stat",
       [&] {
         auto r = d.Stat(ctx, "out/secret.txt");
         return r.ok() ? base::Ok() : r.error();
       }},
      {"Stat of a file link",
       [&] {
         auto r = d.Stat(ctx, "secret-link");
         return r.ok() ? base::Ok() : r.error();
       }},
      {"Open",
       [&] {
         auto r = d.Open(ctx, "out/secret.txt");
         return r.ok() ? base::Ok() : r.error();
       }},
      {"Open of a file link",
       [&] {
         auto r = d.Open(ctx, "secret-link");
         return r.ok() ? base::Ok() : r.error();
       }},
      {"OpenFD",
       [&] {
         auto r = d.OpenFD("out/secret.txt");
         return r.ok() ? base::Ok() : r.error();
       }},
      {"OpenFD of a file link",
       [&] {
         auto r = d.OpenFD("secret-link");
         return r.ok() ? base::Ok() : r.error();
       }},
      {"List",
       [&] {
         auto r = d.List(ctx, "out", 0);
         return r.ok() ? base::Ok() : r.error();
       }},
      {"Write",
       [&] {
         auto r = WriteBytes(ctx, d, "out/new.txt", "x", {});
         return r.ok() ? base::Ok() : r.error();
       }},
      {"Write below a missing folder",
       [&] {
         // Neither out/a nor out/a/b exists. A write that made missing parents before noticing the
         // link would leave folders outside, which the listing of the outside folder below would
         // show.
         auto r = WriteBytes(ctx, d, "out/a/b/new.txt", "x", {});
         return r.ok() ? base::Ok() : r.error();
       }},
      {"Remove", [&] { return d.Remove(ctx, "out/secret.txt", {}); }},
      {"Move from", [&] { return d.Move(ctx, "out/secret.txt", "stolen.txt"); }},
      {"Move into", [&] { return d.Move(ctx, "in/real.txt", "out/real.txt"); }},
      {"Copy from", [&] { return d.Copy(ctx, "out/secret.txt", "stolen.txt"); }},
      {"Copy into", [&] { return d.Copy(ctx, "in/real.txt", "out/real.txt"); }},
      {"Mkdir", [&] { return d.Mkdir(ctx, "out/newdir"); }},
      {"Trash", [&] { return d.Trash(ctx, "out/secret.txt"); }},
      {"Local",
       [&] {
         auto r = d.Local(ctx, "out/secret.txt");
         return r.ok() ? base::Ok() : r.error();
       }},
  };
  for (const auto& op : ops) {
    base::Status st = op.run();
    ASSERT_FALSE(st.ok()) << op.name;
    // The text is checked as well as the failure: an error for some other cause, such as a missing
    // file, would not show that the link was recognised as leading outside.
    EXPECT_NE(st.error().Message().find("在工作目录外面"), std::string::npos)
        << op.name << ": " << st.error().Message();
  }
  // An error alone doesn't prove that nothing happened. The secret must be unchanged and still be
  // the only name outside, which catches an operation that acted first and failed afterwards.
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
  std::vector<std::string> outsideNames;
  for (const auto& f : fs::directory_iterator(outside.path())) outsideNames.push_back(f.path().filename());
  EXPECT_EQ(outsideNames, std::vector<std::string>{"secret.txt"});
  // stolen.txt is the target of both "Move from" and "Copy from", so its absence covers the two.
  EXPECT_FALSE(fs::exists(dir / "work/stolen.txt"));

  // Links that stay inside the work folder work, absolute or relative.
  for (const char* p : {"abs-in/real.txt", "rel-in/real.txt"}) {
    auto got = ReadAll(ctx, d, p, 100);
    ASSERT_TRUE(got.ok()) << p << ": " << got.error().Message();
    EXPECT_EQ(*got, "inside");
  }
  // Writing through an inside link must land in the folder it points to, so the file is read back
  // by its real path, work/in/new.txt.
  ASSERT_TRUE(WriteBytes(ctx, d, "abs-in/new.txt", "via link", {}).ok());
  EXPECT_EQ(ReadFile(dir / "work/in/new.txt"), "via link");

  // A listing of the whole folder goes through no link, so two links back to
  // the root end it as quickly as none: each is listed once, nothing below.
  fs::create_directory_symlink(".", dir / "work/a");
  fs::create_directory_symlink(".", dir / "work/b");
  auto all = d.List(ctx, "", 0);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  for (const auto& e : *all) {
    // rfind with position 0 matches only at the start, so this rejects a/real.txt or a/b but
    // accepts the entry "a" itself.
    EXPECT_NE(e.Path.rfind("a/", 0), 0u) << e.Path;
    EXPECT_NE(e.Path.rfind("out/", 0), 0u) << e.Path;
  }
  // Without going through links there are at most nine names: in with real.txt and new.txt, plus
  // the six links. Following a or b even once would add more and pass the bound.
  EXPECT_LE(all->size(), 10u);
}

// The check and the use are separate steps; a link swapped in between must
// still not lead outside. The accesses open beneath the root's descriptor,
// with openat2 and with the walk used on kernels without it.
TEST(Beneath, SwappedInLinkCannotEscape) {
  for (bool openat2 : {true, false}) {
    bool prev = internal::SetUseOpenat2(openat2);
    TempDir dir, outside;
    WriteFile(outside / "secret.txt", "secret");
    WriteFile(dir / "a/inner.txt", "inner");
    // An O_PATH descriptor can't be read from, but it can serve as the starting point for opens
    // beneath it. It stays tied to this folder whatever happens to the names inside.
    int root = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);

    // This first open shows that the path works while "a" is a real folder, so the refusals after
    // the swap are due to the link.
    int fd = internal::OpenBeneath(root, "a/inner.txt", O_RDONLY);
    EXPECT_GE(fd, 0) << "openat2=" << openat2;
    if (fd >= 0) ::close(fd);

    // "a" was a folder when checked; now it is a link to the outside.
    fs::remove_all(dir / "a");
    fs::create_directory_symlink(outside.path(), dir / "a");
    // The outside folder does hold secret.txt, so following the link would give a valid
    // descriptor. The helpers return errors as negative errno values, and both ways must give the
    // same -EXDEV.
    EXPECT_EQ(internal::OpenBeneath(root, "a/secret.txt", O_RDONLY), -EXDEV) << "openat2=" << openat2;
    // Making folders has to refuse at the link too; otherwise x would appear in the outside
    // folder, which the next line checks.
    EXPECT_EQ(internal::MkdirAllBeneath(root, "a/x"), -EXDEV) << "openat2=" << openat2;
    EXPECT_FALSE(fs::exists(outside / "x"));
    fs::create_symlink(outside / "secret.txt", dir / "f");
    // Here the link is the last part of the path, not a folder on the way. The O_PATH open is
    // tried as well, because without O_NOFOLLOW it would normally follow such a link and yield a
    // descriptor for the target.
    EXPECT_EQ(internal::OpenBeneath(root, "f", O_RDONLY), -EXDEV) << "openat2=" << openat2;
    EXPECT_EQ(internal::OpenBeneath(root, "f", O_PATH), -EXDEV) << "openat2=" << openat2;
    ::close(root);
    internal::SetUseOpenat2(prev);
  }
}

// A plain rename silently replaces an existing target file. This one must report -EEXIST and leave
// both files as they were, and still succeed when the target name is free.
TEST(Beneath, RenameNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "a", "a");
  WriteFile(dir / "b", "b");
  int d = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(d, 0);
  EXPECT_EQ(internal::RenameNoReplace(d, "a", d, "b"), -EEXIST);
  EXPECT_EQ(ReadFile(dir / "a"), "a");
  EXPECT_EQ(ReadFile(dir / "b"), "b");
  EXPECT_EQ(internal::RenameNoReplace(d, "a", d, "c"), 0);
  EXPECT_EQ(ReadFile(dir / "c"), "a");
  ::close(d);
}

// Hidden names are left out at every depth, not just at the root: a/.env and src/node_modules are
// skipped like .hidden and node_modules.
TEST(Disk, ListWalkOrderAndHiddenNames) {
  TempDir dir;
  for (const char* f : {"b.txt", "a/z.txt", "a/b/c.txt", ".hidden", ".dot/x.txt", "node_modules/m.js",
                        "src/node_modules/n.js", ".trash/old.txt", ".pelmar/folders.json", "a/.env"})
    WriteFile(dir / f, "x");
  Disk d(dir.path());
  auto all = d.List(bg(), "", 0);
  ASSERT_TRUE(all.ok());
  // A folder comes before its contents, and names are sorted within each folder, so a/b and
  // a/b/c.txt precede a/z.txt. src is listed although its only child is hidden.
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "a/z.txt", "b.txt", "src"}));
  EXPECT_TRUE((*all)[0].Dir);
  // Folders report size 0 and an empty ETag; index 2 is the file a/b/c.txt, which must have one.
  EXPECT_EQ((*all)[0].Size, 0);
  EXPECT_TRUE((*all)[0].ETag.empty());
  EXPECT_FALSE((*all)[2].ETag.empty());

  // The limit cuts the same walk short, giving its first two entries, while 0 in the call above
  // returned all six.
  auto two = d.List(bg(), "", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(paths(*two), (std::vector<std::string>{"a", "a/b"}));

  // Paths are relative to the folder asked for: a/b/c.txt comes back as b/c.txt.
  auto sub = d.List(bg(), "a", 0);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(paths(*sub), (std::vector<std::string>{"b", "b/c.txt", "z.txt"}));

  // Listing a missing folder or a plain file is not an error but an empty result, so callers can't
  // use List to tell whether a folder exists.
  for (const char* p : {"missing", "b.txt"}) {
    auto none = d.List(bg(), p, 0);
    ASSERT_TRUE(none.ok()) << p;
    EXPECT_TRUE(none->empty()) << p;
  }
}

TEST(Disk, AllFilesEntersDotFoldersButNotTrash) {
  TempDir dir;
  for (const char* f :
       {"a.txt", "sub/.pelmar/folder.json", ".trash/x", "node_modules/y", "sub/.DS_Store", ".pelmarignore"})
    WriteFile(dir / f, "x");
  fs::create_directory(dir / "emptydir");
  Disk d(dir.path());
  auto got = d.AllFiles(bg(), "");
  ASSERT_TRUE(got.ok());
  // Only files are returned, so neither sub nor emptydir appears. Unlike List, this keeps .pelmar
  // and .pelmarignore, but .trash, node_modules and .DS_Store are still skipped.
  EXPECT_EQ(paths(*got), (std::vector<std::string>{".pelmarignore", "a.txt", "sub/.pelmar/folder.json"}));
  auto sub = d.AllFiles(bg(), "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(paths(*sub), (std::vector<std::string>{".pelmar/folder.json"}));
}

TEST(Disk, OpenReadsAndRefusesFolders) {
  TempDir dir;
  WriteFile(dir / "docs/a.txt", "hello");
  Disk d(dir.path());
  // The doubled slash is cleaned away, and the entry carries the tidy path docs/a.txt.
  auto op = d.Open(bg(), "docs//a.txt");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->entry.Path, "docs/a.txt");
  EXPECT_EQ(op->entry.Size, 5);
  char buf[16];
  auto n = op->reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // Read adds no terminator, so the string is built from the returned count, 5 of the 16 bytes.
  EXPECT_EQ(std::string(buf, *n), "hello");
  // Opened without waiting, handed over blocking.
  auto fd = d.OpenFD("docs/a.txt");
  ASSERT_TRUE(fd.ok());
  // A failed fcntl would return -1, whose bits include O_NONBLOCK, so that case fails the check as
  // well.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);

  auto folder = d.Open(bg(), "docs/");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "docs/ 是目录");
}

// Reads open beneath a root kept open: a root removed, or replaced by
// another folder of the same name, is seen within a second (and a file
// missing from the new folder is missing).
TEST(Disk, AReplacedRootIsFollowed) {
  TempDir dir;
  const fs::path root = dir / "work";
  WriteFile(root / "a.txt", "one");
  WriteFile(root / "only-old.txt", "x");
  Disk d(root.string());
  // Failures become text instead of failing the test, because the polling below may meet errors
  // while the root is being replaced.
  auto read = [&](const char* path) -> std::string {
    auto op = d.Open(bg(), path);
    if (!op.ok()) return "error: " + op.error().Message();
    std::string out(64, '\0');
    auto n = op->reader->Read(out.data(), out.size());
    return n.ok() ? out.substr(0, *n) : "read error";
  };
  // The same check through OpenFD, so that both ways of opening a file are shown to follow the new
  // root.
  auto fd = [&](const char* path) -> std::string {
    auto f = d.OpenFD(path);
    if (!f.ok()) return "error";
    char buf[64];
    ssize_t n = ::pread(f->get(), buf, sizeof buf, 0);
    return n < 0 ? "read error" : std::string(buf, static_cast<size_t>(n));
  };
  // Polls until want comes back; every wait has a deadline.
  auto becomes = [&](auto get, const char* path, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    while ((got = get(path)) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, not timing
    return got;
  };
  // These reads make sure the disk has already used the original root before it is swapped.
  EXPECT_EQ(read("a.txt"), "one");
  EXPECT_EQ(fd("a.txt"), "one");

  // The old folder is renamed, not deleted, so its a.txt still says "one". A disk that held on to
  // the old descriptor would keep reading that instead of "two".
  fs::rename(root, dir / "old");
  WriteFile(root / "a.txt", "two");
  EXPECT_EQ(becomes(read, "a.txt", "two"), "two");
  EXPECT_EQ(becomes(fd, "a.txt", "two"), "two");
  // only-old.txt still exists under old, so finding it here would mean that Stat was looking in
  // the former root.
  auto gone = d.Stat(bg(), "only-old.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotExist())) << gone.error().Message();

  // Removed: at once nothing is there (the root is made again on use).
  fs::remove_all(root);
  auto none = d.Open(bg(), "a.txt");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNotExist())) << none.error().Message();
  WriteFile(root / "a.txt", "three");
  EXPECT_EQ(becomes(read, "a.txt", "three"), "three");
}

// All three spellings name the root itself. Each operation has to refuse them after cleaning the
// path, not just the empty string.
TEST(Disk, RootIsNeverRemovedMovedOrTrashed) {
  TempDir dir;
  Disk d(dir.path());
  for (const char* root : {"", ".", "./"}) {
    base::Status st = d.Remove(bg(), root, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "不能删整个工作目录");
    st = d.Trash(bg(), root);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "不能删整个工作目录");
    st = d.Move(bg(), root, "elsewhere");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "不能挪整个工作目录");
  }
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(Disk, RemoveFilesAndEmptyFolders) {
  TempDir dir;
  WriteFile(dir / "full/a.txt", "a");
  fs::create_directory(dir / "empty");
  Disk d(dir.path());
  // Remove is not recursive: a folder with something in it is refused and its contents stay.
  EXPECT_FALSE(d.Remove(bg(), "full", {}).ok());
  EXPECT_TRUE(fs::exists(dir / "full/a.txt"));
  EXPECT_TRUE(d.Remove(bg(), "empty", {}).ok());
  EXPECT_FALSE(fs::exists(dir / "empty"));

  auto e = d.Stat(bg(), "full/a.txt");
  ASSERT_TRUE(e.ok());
  // An ETag that doesn't match stops the removal. The file must survive, since the removal with
  // the right ETag just below has to succeed.
  base::Status st = d.Remove(bg(), "full/a.txt", Cond{"0-1", false});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrPrecondition()));
  EXPECT_TRUE(d.Remove(bg(), "full/a.txt", Cond{e->ETag, false}).ok());
  // Removing a file a second time reports ErrNotExist; it is not quietly treated as done.
  st = d.Remove(bg(), "full/a.txt", {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNotExist()));
}

TEST(Disk, MoveAndCopy) {
  TempDir dir;
  WriteFile(dir / "docs/a.txt", "a");
  WriteFile(dir / "docs/sub/b.txt", "b");
  WriteFile(dir / "taken.txt", "taken");
  Disk d(dir.path());

  // An existing target is never replaced, and after the refusal both source and target keep their
  // contents.
  base::Status st = d.Move(bg(), "docs/a.txt", "taken.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrExist()));
  EXPECT_EQ(ReadFile(dir / "taken.txt"), "taken");
  EXPECT_EQ(ReadFile(dir / "docs/a.txt"), "a");

  // A move takes the whole folder, nested files included, and makes the missing parents archive
  // and archive/2026.
  ASSERT_TRUE(d.Move(bg(), "docs", "archive/2026/docs").ok());
  EXPECT_EQ(ReadFile(dir / "archive/2026/docs/sub/b.txt"), "b");
  EXPECT_FALSE(fs::exists(dir / "docs"));

  st = d.Move(bg(), "missing", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrNotExist()));

  ASSERT_TRUE(d.Copy(bg(), "taken.txt", "copies/t.txt").ok());
  EXPECT_EQ(ReadFile(dir / "copies/t.txt"), "taken");
  st = d.Copy(bg(), "taken.txt", "copies/t.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrExist()));
  // Copy handles files only. The refusal must come before anything is made at the target, so
  // archive2 may not exist afterwards.
  st = d.Copy(bg(), "archive", "archive2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "只能复制文件，不能复制目录");
  EXPECT_FALSE(fs::exists(dir / "archive2"));
}

TEST(Disk, MkdirIsIdempotent) {
  TempDir dir;
  Disk d(dir.path());
  ASSERT_TRUE(d.Mkdir(bg(), "a/b/c").ok());
  ASSERT_TRUE(d.Mkdir(bg(), "a/b/c").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  WriteFile(dir / "file", "x");
  // An existing folder counts as success, but a file of that name does not.
  EXPECT_FALSE(d.Mkdir(bg(), "file").ok());
}

TEST(Disk, TrashKeepsEveryTrashedItem) {
  TempDir dir;
  Disk d(dir.path());
  // When the name is taken in the trash, a space and six digits go before the extension, with a
  // further number allowed after them: "report 123456.pdf" and "report 123456 2.pdf" both match.
  const std::regex stamped(R"(report \d{6}( \d+)?\.pdf)");
  std::set<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    // Each round writes the file anew because Trash has moved the previous one away. The differing
    // texts v0 to v2 let the end of the test tell the three apart.
    ASSERT_TRUE(WriteBytes(bg(), d, "report.pdf", "v" + std::to_string(i), {}).ok());
    ASSERT_TRUE(d.Trash(bg(), "report.pdf").ok()) << i;
  }
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir / ".trash")) {
    names.push_back(f.path().filename());
    contents.insert(ReadFile(f.path()));
  }
  // Directory iteration has no fixed order. After sorting, a space comes before a dot, so both
  // stamped names precede report.pdf, which is therefore last.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "report.pdf");
  EXPECT_TRUE(std::regex_match(names[0], stamped)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], stamped)) << names[1];
  EXPECT_EQ(contents, (std::set<std::string>{"v0", "v1", "v2"})) << "nothing trashed was overwritten";

  // A folder has no extension; a hook sends the trash elsewhere.
  TempDir other;
  // The hook captures other by reference, so other must still exist whenever Trash calls it.
  d.TrashDir = [&] { return other / "bin"; };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(d.Mkdir(bg(), "my.folder").ok());
    ASSERT_TRUE(d.Trash(bg(), "my.folder").ok());
  }
  names.clear();
  for (const auto& f : fs::directory_iterator(other / "bin")) names.push_back(f.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // For a folder the digits follow the whole name, giving "my.folder 123456" and not "my
  // 123456.folder". The plain name is a prefix of the stamped one, so here it sorts first.
  EXPECT_EQ(names[0], "my.folder");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(my\.folder \d{6})"))) << names[1];
}

TEST(Disk, LocalAndPresign) {
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  Disk d(dir.path());
  auto local = d.Local(bg(), "a.txt");
  ASSERT_TRUE(local.ok());
  // Local gives the file's real path under the root, and reports ErrNotExist for a missing file
  // instead of a path that leads nowhere.
  EXPECT_EQ(*local, dir / "a.txt");
  EXPECT_TRUE(base::Is(d.Local(bg(), "nope").error(), ErrNotExist()));
  // A disk has no presigned addresses to give, so both calls answer ErrUnsupported even though
  // a.txt exists. Callers can test for that error and take another way.
  EXPECT_TRUE(base::Is(d.PresignGet(bg(), "a.txt", std::chrono::seconds(60)).error(), ErrUnsupported()));
  EXPECT_TRUE(base::Is(d.PresignPut(bg(), "a.txt", std::chrono::seconds(60), {}).error(), ErrUnsupported()));
}

}  // namespace
}  // namespace pelmar::workfs
