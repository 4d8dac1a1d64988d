/*
 * Checks folder registration, lookup, moves and work-file references against a real Disk in a
 * temporary directory. The tests act partly through the library and partly behind its back,
 * writing or removing index and record files directly, to show what is rebuilt and what is left
 * alone. Counting subclasses of Disk tell whether an answer came from the index or from a scan.
 * Expected messages are the Chinese texts, so the tests rely on that language being in effect.
 */
#include "workfs/folders.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "workfs/disk.h"
#include "workfs/test_tempdir.h"

namespace pelmar::workfs {
namespace {

using testing::bg;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Counts the reads a lookup makes, to show when the store is not touched.
class CountingFS : public Disk {
 public:
  using Disk::Disk;
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path) override {
    ++opens;
    return Disk::Open(ctx, path);
  }
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) override {
    ++lists;
    return Disk::List(ctx, folder, limit);
  }
  std::atomic<int> opens{0}, lists{0};
};

std::map<std::string, std::string> indexOf(const TempDir& dir) {
  std::map<std::string, std::string> out;
  // Read straight from disk, because Folders could rebuild the index on the way and hide what was
  // stored. Text that doesn't parse gives an empty map; a missing folders member makes at() throw,
  // which fails the test.
  auto v = base::json::Parse(ReadFile(dir / ".pelmar/folders.json"));
  if (!v.ok()) return out;
  for (const auto& kv : v->at("folders").as_object()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  return out;
}

TEST(Folders, CreateIsStableAndWritesRecordAndIndex) {
  TempDir dir;
  Disk d(dir.path());
  auto f = CreateFolder(bg(), d, "out/video", "", "");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(ValidFolderID(f->ID)) << f->ID;
  EXPECT_EQ(f->Path, "out/video");
  EXPECT_EQ(f->Name, "video");
  EXPECT_TRUE(fs::is_directory(dir / "out/video"));

  // The record: two-space indent, keys in order, no trailing line break,
  // empty creator left out.
  std::string rec = ReadFile(dir / "out/video/.pelmar/folder.json");
  EXPECT_EQ(rec, "{\n  \"id\": \"" + f->ID +
                     "\",\n  \"path\": \"out/video\",\n  \"name\": \"video\",\n"
                     "  \"created_at\": \"" +
                     f->CreatedAt + "\"\n}");
  EXPECT_EQ(indexOf(dir), (std::map<std::string, std::string>{{f->ID, "out/video"}}));

  // Clean turns out//video/ into out/video, so this call meets the record just written, and its
  // name, creator and id are ignored.
  auto again = CreateFolderID(bg(), d, "out//video/", "Other name", "bob", "f0123456789ab");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, f->ID);
  EXPECT_EQ(again->Name, "video");
  EXPECT_EQ(again->CreatedAt, f->CreatedAt);
  EXPECT_EQ(again->CreatedBy, "");
}

TEST(Folders, RequestedIDsAndNames) {
  TempDir dir;
  Disk d(dir.path());
  auto a = CreateFolderID(bg(), d, "a", "  Reports 2026 ", "", "f0123456789ab");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ID, "f0123456789ab");
  EXPECT_EQ(a->Name, "Reports 2026");
  // The lookup finds folder a under this id, so the random id stays.
  auto b = CreateFolderID(bg(), d, "b", "", "", "f0123456789ab");
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->ID, "f0123456789ab") << "a taken id gives a random one";
  EXPECT_TRUE(ValidFolderID(b->ID));
  auto c = CreateFolderID(bg(), d, "c", "", "", "F0123456789AB");
  ASSERT_TRUE(c.ok());
  // Upper-case digits can't pass this check, so it also shows that a new id was drawn.
  EXPECT_TRUE(ValidFolderID(c->ID));
}

// The messages show which step refuses. "" and "." both clean to an empty path, .pelmar and
// a/.hidden end in a dot name, file.txt is caught by Stat, and ../x fails inside Clean. The texts
// quote the path as given, so "." appears although it cleans to nothing.
TEST(Folders, RefusedPlaces) {
  TempDir dir;
  WriteFile(dir / "file.txt", "x");
  Disk d(dir.path());
  struct Case {
    const char* path;
    const char* msg;
  } cases[] = {
      {"", "产物文件夹要是工作目录里的一个目录："},
      {".", "产物文件夹要是工作目录里的一个目录：."},
      {".pelmar", "产物文件夹要是工作目录里的一个目录：.pelmar"},
      {"a/.hidden", "产物文件夹要是工作目录里的一个目录：a/.hidden"},
      {"file.txt", "file.txt 是文件，不是目录"},
      {"../x", "路径里不能有 ..：../x"},
  };
  for (const auto& c : cases) {
    auto f = CreateFolder(bg(), d, c.path, "", "");
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_EQ(f.error().Message(), c.msg);
  }
}

TEST(Folders, LookupsWithoutTouchingTheStore) {
  TempDir dir;
  CountingFS d(dir.path());
  for (const char* id : {"f123", "F00000000000A", "f0123456789aB", "g0123456789ab", ""}) {
    auto f = FolderByID(bg(), d, id);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(base::Is(f.error(), ErrNoFolder())) << id;
  }
  // Zero opens and lists show that the form of the id is checked before the index is read.
  EXPECT_EQ(d.opens.load(), 0);
  EXPECT_EQ(d.lists.load(), 0);
}

TEST(Folders, FoundAfterAPlainMove) {
  TempDir dir;
  Disk d(dir.path());
  auto f = CreateFolder(bg(), d, "exports", "", "");
  ASSERT_TRUE(f.ok());
  // Moving through Disk leaves the index naming exports. The lookup finds no record there, scans,
  // and writes the new place into the index.
  ASSERT_TRUE(d.Move(bg(), "exports", "archive/exports").ok());
  auto got = FolderByID(bg(), d, f->ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Path, "archive/exports");
  EXPECT_EQ(indexOf(dir), (std::map<std::string, std::string>{{f->ID, "archive/exports"}}));
  // The stored path stays as written; reads answer where the record lies.
  EXPECT_NE(ReadFile(dir / "archive/exports/.pelmar/folder.json").find("\"path\": \"exports\""), std::string::npos);

  auto byPath = FolderByPath(bg(), d, "archive/exports");
  ASSERT_TRUE(byPath.ok());
  EXPECT_EQ(byPath->ID, f->ID);
  EXPECT_TRUE(base::Is(FolderByPath(bg(), d, "exports").error(), ErrNoFolder()));
  EXPECT_TRUE(base::Is(FolderByID(bg(), d, "f000000000000").error(), ErrNoFolder()));
}

TEST(Folders, MoveFolderUpdatesTheIndex) {
  TempDir dir;
  Disk d(dir.path());
  auto f = CreateFolder(bg(), d, "a", "", "");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(d.Mkdir(bg(), "taken").ok());
  auto taken = MoveFolder(bg(), d, f->ID, "taken");
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(base::Is(taken.error(), ErrExist()));
  auto moved = MoveFolder(bg(), d, f->ID, "b/c");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Path, "b/c");
  EXPECT_EQ(indexOf(dir), (std::map<std::string, std::string>{{f->ID, "b/c"}}));
}

TEST(Folders, ListingSortedAndCopiesShareTheirID) {
  TempDir dir;
  Disk d(dir.path());
  auto z = CreateFolder(bg(), d, "z", "", "");
  auto a = CreateFolder(bg(), d, "a/inner", "", "");
  ASSERT_TRUE(z.ok() && a.ok());
  ASSERT_TRUE(d.Mkdir(bg(), ".hidden/x").ok());
  WriteFile(dir / ".hidden/x/.pelmar/folder.json", R"({"id":"f111111111111","path":"x"})");
  WriteFile(dir / "node_modules/m/.pelmar/folder.json", R"({"id":"f222222222222","path":"m"})");

  auto all = Folders(bg(), d);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u) << "folders in dot folders and node_modules are never found";
  EXPECT_EQ((*all)[0].Path, "a/inner");
  EXPECT_EQ((*all)[1].Path, "z");

  // A copy carries the record: the scan finds both, the index keeps the later.
  fs::copy(dir / "z", dir / "zz", fs::copy_options::recursive);
  // With the index in place Folders would trust its two entries and never see the copy; removing
  // it forces the scan.
  fs::remove(dir / ".pelmar/folders.json");
  all = Folders(bg(), d);
  ASSERT_TRUE(all.ok());
  // These are a/inner, z and zz; the records planted in .hidden and node_modules stay out of the
  // scan as well.
  ASSERT_EQ(all->size(), 3u);
  // z and zz share one id and so one key; zz is listed later and overwrites z.
  EXPECT_EQ(indexOf(dir).at(z->ID), "zz");
  // This call is answered from the index the scan wrote, which holds one entry per id, so z no
  // longer appears.
  all = Folders(bg(), d);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Path, "zz");
}

TEST(Folders, ConcurrentRegistrationsEndWithOneID) {
  TempDir dir;
  for (int round = 0; round < 10; ++round) {
    std::string path = "shared" + std::to_string(round);
    std::vector<std::string> ids(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        // A Disk of its own per thread leaves the directory as the store they share, as it would
        // be between separate processes.
        Disk d(dir.path());
        auto f = CreateFolder(bg(), d, path, "", "");
        ids[i] = f.ok() ? f->ID : "error: " + f.error().Message();
      });
    for (auto& t : ts) t.join();
    for (int i = 1; i < 4; ++i) EXPECT_EQ(ids[i], ids[0]) << path;
    // Four equal error texts would pass the comparison above; this check catches them.
    EXPECT_TRUE(ValidFolderID(ids[0])) << ids[0];
  }
  Disk d(dir.path());
  auto all = Folders(bg(), d);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 10u);
  // Forty creations wrote to the same index file; ten entries show that no round's update was
  // lost.
  EXPECT_EQ(indexOf(dir).size(), 10u);
}

TEST(Folders, ManifestListsFilesAndTheIgnoreFile) {
  TempDir dir;
  Disk d(dir.path());
  auto f = CreateFolder(bg(), d, "proj", "", "");
  ASSERT_TRUE(f.ok());
  WriteFile(dir / "proj/a.txt", "a");
  WriteFile(dir / "proj/sub/b.txt", "b");
  WriteFile(dir / "proj/.pelmarignore", "*.log\n");
  auto m = Manifest(bg(), d, *f);
  ASSERT_TRUE(m.ok());
  std::vector<std::string> got;
  for (const Entry& e : *m) got.push_back(e.Path);
  // The listed files come first and Manifest adds the ignore file last. The folder's own record
  // under .pelmar isn't among them.
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "sub/b.txt", ".pelmarignore"}));
}

TEST(Folders, MalformedIndexFallsBackToTheScan) {
  TempDir dir;
  Disk d(dir.path());
  auto f = CreateFolder(bg(), d, "a", "", "");
  ASSERT_TRUE(f.ok());
  WriteFile(dir / ".pelmar/folders.json", "{not json");
  // The index can't be parsed, so the lookup scans. The scan's own index update fails on the same
  // text and is ignored, which is why the answer arrives and the file stays as it is.
  auto got = FolderByID(bg(), d, f->ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Path, "a");
  auto all = Folders(bg(), d);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(ReadFile(dir / ".pelmar/folders.json"), "{not json") << "never overwritten blindly";
}

// A disk backend that counts its listings: the scans of the whole tree.
class CountingDisk : public Disk {
 public:
  using Disk::Disk;
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) override {
    ++lists;
    return Disk::List(ctx, folder, limit);
  }
  std::atomic<int> lists{0};
};

// A work folder without artifact folders scans its tree once; from then on
// its empty index answers, until a folder is made.
TEST(Folders, AnEmptyIndexIsAnIndex) {
  TempDir dir;
  CountingDisk d(dir.path());
  for (int i = 0; i < 50; i++) WriteFile(dir / ("tree/" + std::to_string(i) + "/f.txt"), "x");
  // The first round finds no index, scans and writes an empty map; the other two read that map and
  // list nothing.
  for (int i = 0; i < 3; i++) {
    auto all = Folders(bg(), d);
    ASSERT_TRUE(all.ok()) << all.error().Message();
    EXPECT_TRUE(all->empty());
  }
  EXPECT_EQ(d.lists.load(), 1);
  // No id is requested, so creation skips the lookup that could scan and adds its entry to the
  // index directly; the count stays at 1.
  ASSERT_TRUE(CreateFolder(bg(), d, "tree/7", "", "").ok());
  auto one = Folders(bg(), d);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Path, "tree/7");
  EXPECT_EQ(d.lists.load(), 1);
  // A missing index is rebuilt by one scan.
  fs::remove(dir / ".pelmar/folders.json");
  // The first call scans and writes the index, the second reads it, which brings the total to 2.
  ASSERT_EQ(Folders(bg(), d)->size(), 1u);
  ASSERT_EQ(Folders(bg(), d)->size(), 1u);
  EXPECT_EQ(d.lists.load(), 2);
}

// --- References --------------------------------------------------------------

TEST(Refs, WorkAndFolderReferences) {
  TempDir dir;
  Disk d(dir.path());
  WriteFile(dir / "reports/q1.pdf", "pdf");
  auto ref = Ref(bg(), d, "reports/q1.pdf");
  ASSERT_TRUE(ref.ok());
  std::string etag = d.Stat(bg(), "reports/q1.pdf")->ETag;
  EXPECT_EQ(*ref, "work:reports/q1.pdf#" + etag);
  auto res = ResolveRef(bg(), d, *ref);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->path, "reports/q1.pdf");
  EXPECT_EQ(res->etag, etag);

  auto f = CreateFolder(bg(), d, "exports", "", "");
  ASSERT_TRUE(f.ok());
  WriteFile(dir / "exports/2026/a.csv", "csv");
  ref = Ref(bg(), d, "exports/2026/a.csv");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->substr(0, ref->find('#')), "folder:" + f->ID + "/2026/a.csv");
  ASSERT_TRUE(MoveFolder(bg(), d, f->ID, "archive/exports").ok());
  // The reference was made before the move and still resolves, because it holds the folder's id
  // and the path inside it, not the work path.
  res = ResolveRef(bg(), d, *ref);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->path, "archive/exports/2026/a.csv");

  // Nested folders: the innermost wins.
  auto outer = CreateFolder(bg(), d, "n", "", "");
  auto inner = CreateFolder(bg(), d, "n/b", "", "");
  ASSERT_TRUE(outer.ok() && inner.ok());
  WriteFile(dir / "n/b/c.txt", "c");
  ref = Ref(bg(), d, "n/b/c.txt");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->substr(0, ref->find('#')), "folder:" + inner->ID + "/c.txt");

  auto folderRef = Ref(bg(), d, "n/b");
  ASSERT_FALSE(folderRef.ok());
  EXPECT_EQ(folderRef.error().Message(), "n/b 是目录，要给文件");
  EXPECT_TRUE(base::Is(Ref(bg(), d, "nope.txt").error(), ErrNotExist()));
}

TEST(Refs, InvalidAndGone) {
  TempDir dir;
  Disk d(dir.path());
  auto f = CreateFolder(bg(), d, "x", "", "");
  ASSERT_TRUE(f.ok());
  // Empty, absolute or climbing paths, a folder id with nothing after it, an unknown prefix and
  // empty text are malformed, which is an error of its own and not the same as gone.
  for (std::string bad :
       {std::string("work:"), std::string("work:/abs"), std::string("work:.."), "folder:" + f->ID,
        "folder:" + f->ID + "/", "folder:" + f->ID + "/../x", std::string("file:a.txt"), std::string("")}) {
    auto r = ResolveRef(bg(), d, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "文件引用不对：" + bad);
  }
  // An unused id and an ill-formed one both mean gone. ResolveRef returns that as an error,
  // RefStatus as a state in a successful result.
  for (const char* gone : {"folder:f0123456789ab/x.txt", "folder:nope/x.txt"}) {
    auto r = ResolveRef(bg(), d, gone);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrRefGone())) << gone;
    auto st = RefStatus(bg(), d, gone);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->gone);
    EXPECT_FALSE(st->changed);
  }
  EXPECT_TRUE(IsRef("folder:x") && IsRef("work:y") && !IsRef("Work:y"));
}

// A "#" in a file name stays in the path: only a tag-shaped text after the
// last "#" is a tag, so references written before keep resolving.
TEST(Refs, HashInFileNames) {
  TempDir dir;
  Disk d(dir.path());
  WriteFile(dir / "report#2.pdf", "pdf");
  WriteFile(dir / "a#b#c.txt", "x");
  for (const char* name : {"report#2.pdf", "a#b#c.txt"}) {
    auto ref = Ref(bg(), d, name);
    ASSERT_TRUE(ref.ok());
    auto res = ResolveRef(bg(), d, *ref);
    ASSERT_TRUE(res.ok()) << *ref;
    EXPECT_EQ(res->path, name);
    EXPECT_EQ(res->etag, d.Stat(bg(), name)->ETag);
    auto st = RefStatus(bg(), d, *ref);
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->gone || st->changed) << *ref;
  }
  // Texts such as 2.pdf, v2 and draft don't look like a tag and stay in the path, while abc and 4
  // do. Only the last "#" is considered: work:a.txt#12-3#4 gives the path a.txt#12-3 and the tag
  // 4.
  struct Case {
    const char* ref;
    const char* path;
    const char* etag;
  } cases[] = {
      {"work:a.txt#18f4e6929c943db1-4", "a.txt", "18f4e6929c943db1-4"},
      {"work:a.txt#-5f5e100-0", "a.txt", "-5f5e100-0"},
      {"work:a.txt#5d41402abc4b2a76b9719d911017c592", "a.txt", "5d41402abc4b2a76b9719d911017c592"},
      {"work:a.txt#5d41402abc4b2a76b9719d911017c592-3", "a.txt", "5d41402abc4b2a76b9719d911017c592-3"},
      {"work:report#2.pdf", "report#2.pdf", ""},
      {"work:report#v2", "report#v2", ""},
      {"work:a.txt#abc", "a.txt", "abc"},
      {"work:report#2.pdf#12-3", "report#2.pdf", "12-3"},
      {"work:a.txt#12-3#4", "a.txt#12-3", "4"},
      {"work:notes#draft", "notes#draft", ""},
  };
  for (const auto& c : cases) {
    auto res = ResolveRef(bg(), d, c.ref);
    ASSERT_TRUE(res.ok()) << c.ref;
    EXPECT_EQ(res->path, c.path) << c.ref;
    EXPECT_EQ(res->etag, c.etag) << c.ref;
  }
}

TEST(Refs, StatusFollowsTheFile) {
  TempDir dir;
  Disk d(dir.path());
  ASSERT_TRUE(WriteBytes(bg(), d, "r.txt", "v1", {}).ok());
  auto ref = Ref(bg(), d, "r.txt");
  ASSERT_TRUE(ref.ok());
  auto st = RefStatus(bg(), d, *ref);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->gone || st->changed);
  // The reference still carries the ETag of v1, so the new content counts as changed.
  ASSERT_TRUE(WriteBytes(bg(), d, "r.txt", "v2", {}).ok());
  st = RefStatus(bg(), d, *ref);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->changed);
  EXPECT_FALSE(RefStatus(bg(), d, "work:r.txt")->changed) << "no tag, never changed";
  ASSERT_TRUE(d.Remove(bg(), "r.txt", {}).ok());
  st = RefStatus(bg(), d, *ref);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->gone);
  // The path is filled in even when the file is gone, so a caller can still name it.
  EXPECT_EQ(st->path, "r.txt");
}

}  // namespace
}  // namespace pelmar::workfs
