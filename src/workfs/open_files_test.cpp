// Disk::OpenShared: a file served again and again stays open, and whatever
// happens to it, to a folder on its way or to the work folder itself, the very
// next call answers as a fresh OpenFD does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "workfs/disk.h"
#include "workfs/open_files.h"
#include "workfs/test_tempdir.h"

namespace pelmar::workfs {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// What a call gave: the bytes of the file as its status describes them, or
// the kind of the error.
struct Answer {
  bool ok = false;
  std::string bytes;
  int64_t size = -1;
  base::Kind kind = base::Kind::kOther;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
  if (!a.ok) return o << "error of kind " << static_cast<int>(a.kind);
  return o << "\"" << a.bytes << "\" (" << a.size << " bytes)";
}

Answer read(int fd, const struct stat& st) {
  Answer a;
  a.ok = true;
  a.size = st.st_size;
  a.bytes.resize(static_cast<size_t>(st.st_size));
  ssize_t n = ::pread(fd, a.bytes.data(), a.bytes.size(), 0);
  a.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return a;
}

Answer shared(Disk& d, const std::string& path) {
  struct stat st {};
  auto f = d.OpenShared(path, &st);
  if (!f.ok()) return Answer{false, "", -1, f.error().kind()};
  return read((*f)->get(), st);
}

Answer fresh(Disk& d, const std::string& path) {
  struct stat st {};
  auto f = d.OpenFD(path, &st);
  if (!f.ok()) return Answer{false, "", -1, f.error().kind()};
  return read(f->get(), st);
}

void writeInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testkit::WriteFile(path, text);
}

TEST(OpenShared, EachChangeIsSeenAtTheNextCall) {
  struct Case {
    const char* name;
    // Changes what "files/small.bin" of the work folder `w` names; `t` is a
    // folder outside it.
    std::function<void(const std::string& w, const std::string& t)> change;
    // None: what a fresh OpenFD answers. Permissions are the kernel's to
    // judge at the open (a process that may read anything reads on).
    std::optional<Answer> want;
  };
  const Answer gone{false, "", -1, base::Kind::kNotExist};
  const Case cases[] = {
      {"rewritten in place",
       [](const std::string& w, const std::string&) { writeInPlace(w + "/files/small.bin", "two"); },
       Answer{true, "two", 3}},
      {"rewritten in place, longer, with its old times",
       [](const std::string& w, const std::string&) {
         struct stat before {};
         ::stat((w + "/files/small.bin").c_str(), &before);
         writeInPlace(w + "/files/small.bin", "a longer one");
         struct timespec ts[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, (w + "/files/small.bin").c_str(), ts, 0);
       },
       Answer{true, "a longer one", 12}},
      {"written through a hard link in a folder no one watches",
       [](const std::string& w, const std::string& t) {
         ASSERT_EQ(::link((w + "/files/small.bin").c_str(), (t + "/hard").c_str()), 0);
         writeInPlace(t + "/hard", "through the other name");
       },
       Answer{true, "through the other name", 22}},
      {"replaced by rename",
       [](const std::string& w, const std::string&) {
         writeFile(w + "/files/next", "renamed");
         fs::rename(w + "/files/next", w + "/files/small.bin");
       },
       Answer{true, "renamed", 7}},
      {"removed", [](const std::string& w, const std::string&) { fs::remove(w + "/files/small.bin"); }, gone},
      {"replaced by a link to a file outside",
       [](const std::string& w, const std::string& t) {
         writeFile(t + "/secret", "secret");
         fs::remove(w + "/files/small.bin");
         fs::create_symlink(t + "/secret", w + "/files/small.bin");
       },
       Answer{false, "", -1, base::Kind::kRefused}},
      {"its folder replaced by a link to a folder outside",
       [](const std::string& w, const std::string& t) {
         writeFile(t + "/out/small.bin", "secret");
         fs::rename(w + "/files", w + "/old");
         fs::create_symlink(t + "/out", w + "/files");
       },
       Answer{false, "", -1, base::Kind::kRefused}},
      {"its folder replaced by another",
       [](const std::string& w, const std::string&) {
         fs::rename(w + "/files", w + "/old");
         writeFile(w + "/files/small.bin", "new folder");
       },
       Answer{true, "new folder", 10}},
      {"its folder removed", [](const std::string& w, const std::string&) { fs::remove_all(w + "/files"); }, gone},
      {"the work folder replaced",
       [](const std::string& w, const std::string& t) {
         fs::rename(w, t + "/old-work");
         writeFile(w + "/files/small.bin", "new work folder");
       },
       Answer{true, "new work folder", 15}},
      {"the work folder replaced by a link to a copy",
       [](const std::string& w, const std::string& t) {
         writeFile(t + "/copy/files/small.bin", "the copy");
         fs::rename(w, t + "/old-work");
         fs::create_symlink(t + "/copy", w);
       },
       Answer{true, "the copy", 8}},
      {"the file made unreadable",
       [](const std::string& w, const std::string&) { fs::permissions(w + "/files/small.bin", fs::perms::none); },
       std::nullopt},
      {"its folder made unreadable",
       [](const std::string& w, const std::string&) { fs::permissions(w + "/files", fs::perms::none); }, std::nullopt},
      {"the file made unreadable through a hard link elsewhere",
       [](const std::string& w, const std::string& t) {
         ASSERT_EQ(::link((w + "/files/small.bin").c_str(), (t + "/hard").c_str()), 0);
         fs::permissions(t + "/hard", fs::perms::none);
       },
       std::nullopt},
  };
  internal::OpenFiles& files = internal::OpenFiles::Shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string w = dir / "work", t = dir / "outside";
    fs::create_directories(t);
    writeFile(w + "/files/small.bin", "one");
    Disk d(w);
    ASSERT_EQ(shared(d, "files/small.bin"), (Answer{true, "one", 3}));
    const uint64_t hits = files.hits();
    ASSERT_EQ(shared(d, "files/small.bin"), (Answer{true, "one", 3}));
    ASSERT_EQ(files.hits(), hits + 1) << "the second call finds the file open";
    const uint64_t kept = files.kept();

    c.change(w, t);
    const Answer want = c.want ? *c.want : fresh(d, "files/small.bin");
    EXPECT_EQ(shared(d, "files/small.bin"), want);
    EXPECT_EQ(fresh(d, "files/small.bin"), want);
    // The file was opened anew, not handed out as it was kept.
    if (want.ok) {
      EXPECT_GT(files.kept(), kept);
    }
    // And again, from whatever it keeps now.
    EXPECT_EQ(shared(d, "files/small.bin"), want);
    if (fs::exists(w + "/files")) fs::permissions(w + "/files", fs::perms::owner_all);
  }
}

// A folder's attributes changed, at any depth above the file, are seen at
// the next call: the file is opened anew.
TEST(OpenShared, AFolderOnTheWayGivenOtherAttributesIsSeen) {
  struct Case {
    const char* path;
    const char* folder;  // given other permissions, relative to the work folder
  } cases[] = {
      {"top.bin", "."},   {"files/small.bin", "files"}, {"files/small.bin", "."},
      {"a/b/c.bin", "a"}, {"a/b/c.bin", "a/b"},
  };
  internal::OpenFiles& files = internal::OpenFiles::Shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.folder);
    TempDir dir;
    const std::string w = dir / "work";
    writeFile(w + "/" + c.path, "one");
    Disk d(w);
    ASSERT_EQ(shared(d, c.path), (Answer{true, "one", 3}));
    ASSERT_EQ(shared(d, c.path), (Answer{true, "one", 3}));
    const uint64_t kept = files.kept();
    // Still readable and searchable by its owner: only the attributes change.
    const std::string folder = w + "/" + c.folder;
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(shared(d, c.path), (Answer{true, "one", 3}));
    EXPECT_GT(files.kept(), kept) << "opened anew";
    fs::permissions(folder, fs::perms::owner_all);
  }
}

TEST(OpenShared, LinksInsideAndOddPathsAnswerAsOpenFD) {
  TempDir dir;
  const std::string w = dir / "work";
  writeFile(w + "/files/small.bin", "one");
  writeFile(w + "/big.bin", std::string(internal::OpenFiles::kMaxFileBytes + 1, 'b'));
  fs::create_symlink("files", w + "/alias");
  fs::create_directories(w + "/folder");
  Disk d(w);
  for (const char* path : {"alias/small.bin", "files/../files/small.bin", "./files//small.bin", "big.bin", "folder",
                           "missing", "files/small.bin/x", "", "../work/files/small.bin"}) {
    SCOPED_TRACE(path);
    Answer want = fresh(d, path);
    EXPECT_EQ(shared(d, path), want);
    EXPECT_EQ(shared(d, path), want);
  }
  EXPECT_EQ(shared(d, "alias/small.bin"), (Answer{true, "one", 3}));
}

// Readers on many threads while the file is replaced again and again: each
// answer is one whole version (a descriptor is never closed under a reader),
// and once the writer is done the next answer is its last version.
TEST(OpenShared, ReadersWhileTheFileIsReplaced) {
  TempDir dir;
  const std::string w = dir / "work";
  writeFile(w + "/f.bin", std::string(512, 'a'));
  Disk d(w);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        Answer a = shared(d, "f.bin");
        if (!a.ok || a.bytes.size() != 512 || a.bytes.find_first_not_of(a.bytes[0]) != std::string::npos) ++bad;
      }
    });
  }
  for (int v = 0; v < 200; ++v) {
    writeFile(w + "/next", std::string(512, static_cast<char>('a' + v % 26)));
    fs::rename(w + "/next", w + "/f.bin");
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(shared(d, "f.bin").bytes, std::string(512, static_cast<char>('a' + 199 % 26)));
}

}  // namespace
}  // namespace pelmar::workfs
