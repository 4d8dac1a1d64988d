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

using testing::ReadFile;
using testing::WriteFile;
using testing::TempDir;
using testing::bg;
using testing::paths;
namespace fs = std::filesystem;



TEST(DiskETag, TimeAndSizeInHex) {
  auto t = base::ParseRFC3339("2026-11-26T08:00:00.5Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(diskETag(*t, 1234), "18eb897250136500-4d2");

  TempDir dir;
  WriteFile(dir / "f.bin", std::string(1234, 'x'));
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1795680000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.bin").c_str(), ts, 0), 0);
  Disk d(dir.path());
  auto e = d.Stat(bg(), "f.bin");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->ETag, "18eb897250136500-4d2");
  EXPECT_EQ(e->Size, 1234);
  EXPECT_FALSE(e->Dir);
}

TEST(Disk, StatOfRootCreatesIt) {
  TempDir dir;
  Disk d(dir / "a/b/work");
  auto e = d.Stat(bg(), "");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_TRUE(e->Dir);
  EXPECT_EQ(e->Path, "");
  EXPECT_TRUE(e->ETag.empty());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/work"));
  EXPECT_EQ(d.Kind(), "disk");
  EXPECT_EQ(d.Where(), dir / "a/b/work");

  auto missing = d.Stat(bg(), "nope/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist()));
}

TEST(Disk, WriteConditions) {
  TempDir dir;
  Disk d(dir.path());
  auto first = WriteBytes(bg(), d, "a.txt", "one", {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Path, "a.txt");

  struct Case {
    const char* name;
    const char* path;
    Cond cond;
    bool ok;
  } cases[] = {
      {"IfNoneMatch on an existing file", "a.txt", Cond{"", true}, false},
      {"IfMatch on a missing file", "b.txt", Cond{first->ETag, false}, false},
      {"IfMatch and IfNoneMatch on a missing file", "b.txt", Cond{"x", true}, false},
      {"IfMatch of another version", "a.txt", Cond{"1-3", false}, false},
      {"IfNoneMatch on a missing file", "c.txt", Cond{"", true}, true},
  };
  for (const auto& c : cases) {
    auto got = WriteBytes(bg(), d, c.path, "two", c.cond);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      EXPECT_TRUE(base::Is(got.error(), ErrPrecondition())) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir / "a.txt"), "one");
  EXPECT_FALSE(fs::exists(dir / "b.txt"));

  auto second = WriteBytes(bg(), d, "a.txt", "three", Cond{first->ETag, false});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ReadFile(dir / "a.txt"), "three");
  auto st = d.Stat(bg(), "a.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(second->ETag, st->ETag) << "the answer carries the new content's tag";

  auto stale = WriteBytes(bg(), d, "a.txt", "four", Cond{first->ETag, false});
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), ErrPrecondition()));
  EXPECT_EQ(ReadFile(dir / "a.txt"), "three");

  auto empty = WriteBytes(bg(), d, "", "x", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "要给文件路径");

  auto nested = WriteBytes(bg(), d, "x/y/z.txt", "deep", {});
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(ReadFile(dir / "x/y/z.txt"), "deep");
  EXPECT_EQ(fs::status(dir / "x/y/z.txt").permissions() & fs::perms::all,
            fs::perms(0644));
}

// Holds every writer's content until all of them have started, so the
// writers reach the condition test together.
class GateReader : public Reader {
 public:
  GateReader(std::latch& gate, std::string data) : gate_(gate), data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!waited_) {
      gate_.arrive_and_wait();
      waited_ = true;
    }
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::latch& gate_;
  std::string data_;
  size_t pos_ = 0;
  bool waited_ = false;
};

TEST(Disk, TwoWritersWithTheSameETagOneWins) {
  TempDir dir;
  Disk base(dir.path());
  auto e = WriteBytes(bg(), base, "shared.json", "{}", {});
  ASSERT_TRUE(e.ok());
  for (int round = 0; round < 20; ++round) {
    auto cur = base.Stat(bg(), "shared.json");
    ASSERT_TRUE(cur.ok());
    std::latch gate(2);
    base::Result<Entry> results[2] = {base::Error(base::Kind::kOther, "unset"),
                                      base::Error(base::Kind::kOther, "unset")};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&, i] {
        Disk own(dir.path());  // each request builds its own value on the root
        GateReader r(gate, "{\"w\":" + std::to_string(i) + "}");
        results[i] = own.Write(bg(), "shared.json", r, -1, Cond{cur->ETag, false});
      });
    }
    for (auto& t : ts) t.join();
    int wins = results[0].ok() + results[1].ok();
    ASSERT_EQ(wins, 1) << "round " << round;
    const auto& loser = results[0].ok() ? results[1] : results[0];
    EXPECT_TRUE(base::Is(loser.error(), ErrPrecondition()));
  }
  for (const auto& f : fs::directory_iterator(dir.path()))
    EXPECT_EQ(f.path().filename().string().rfind(".pelmar-write-", 0), std::string::npos)
        << "left behind: " << f.path();
}

TEST(Disk, RewritesWithinOneClockTickNeverRepeatATag) {
  TempDir dir;
  Disk d(dir.path());
  // Every new file gets the same time, as on a file system whose clock
  // granularity is coarser than the writes.
  internal::SetFixedWriteTimeForTest(1795680000000000000);
  struct Reset {
    ~Reset() { internal::SetFixedWriteTimeForTest(0); }
  } reset;
  const char* contents[] = {"0000", "1111", "22222", "3333", "44444", "5555"};
  std::vector<std::string> tags;
  for (const char* c : contents) {
    auto e = WriteBytes(bg(), d, "n.txt", c, {});
    ASSERT_TRUE(e.ok());
    auto st = d.Stat(bg(), "n.txt");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->ETag, e->ETag);
    tags.push_back(e->ETag);
  }
  std::set<std::string> unique(tags.begin(), tags.end());
  EXPECT_EQ(unique.size(), tags.size()) << base::Join(tags, " ");
  // No holder of an earlier tag can overwrite the current version.
  for (size_t i = 0; i + 1 < tags.size(); ++i) {
    auto stale = WriteBytes(bg(), d, "n.txt", "zzzz", Cond{tags[i], false});
    ASSERT_FALSE(stale.ok()) << i;
    EXPECT_TRUE(base::Is(stale.error(), ErrPrecondition()));
  }
  EXPECT_EQ(ReadFile(dir / "n.txt"), "5555");
}

// The names in a folder, in no particular order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) names.push_back(f.path().filename());
  return names;
}

class FailingReader : public Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (calls_++ == 0) {
      std::memset(buf, 'x', std::min<size_t>(n, 10));
      return std::min<size_t>(n, 10);
    }
    return base::IOError("connection reset");
  }

 private:
  int calls_ = 0;
};

TEST(Disk, FailedWriteKeepsTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  Disk d(dir.path());
  ASSERT_TRUE(WriteBytes(bg(), d, "sub/a.txt", "old", {}).ok());
  FailingReader r;
  auto got = d.Write(bg(), "sub/a.txt", r, -1, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "connection reset");
  EXPECT_EQ(ReadFile(dir / "sub/a.txt"), "old");
  EXPECT_EQ(namesIn(dir / "sub"), std::vector<std::string>{"a.txt"});
}

// A write that fails removes the folders it made for itself, and a path too
// deep for the work folder makes none.
TEST(Disk, FailedWriteLeavesNoFoldersItMade) {
  TempDir dir;
  Disk d(dir.path());
  WriteFile(dir / "have/old.txt", "old");
  FailingReader r;
  EXPECT_FALSE(d.Write(bg(), "have/new/deeper/a.txt", r, -1, {}).ok());
  EXPECT_FALSE(base::Is(WriteBytes(bg(), d, "x/y/z.txt", "v", Cond{"nope", false}).error(), ErrNotExist()));
  EXPECT_FALSE(WriteBytes(bg(), d, "long/" + std::string(300, 'n'), "v", {}).ok());  // the name is too long
  std::string deep;
  for (int i = 0; i < 3000; i++) deep += "d/";
  auto tooDeep = WriteBytes(bg(), d, deep + "f.txt", "v", {});
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_TRUE(base::Is(tooDeep.error(), base::Kind::kInvalid));
  std::vector<std::string> left;
  for (const auto& f : fs::recursive_directory_iterator(dir.path())) left.push_back(fs::relative(f.path(), dir.path()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"have", "have/old.txt"}));
  // A folder someone filled meanwhile stays; one that was there stays.
  ASSERT_TRUE(WriteBytes(bg(), d, "have/new/kept.txt", "k", {}).ok());
  EXPECT_FALSE(d.Write(bg(), "have/new/more/a.txt", r, -1, {}).ok());
  EXPECT_EQ(ReadFile(dir / "have/new/kept.txt"), "k");
  EXPECT_FALSE(fs::exists(dir / "have/new/more"));
}

// Bytes that differ with their place, so that a block written twice, out of
// order or short shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Hands out a body in pieces of the given sizes in turn (each at most what
// the caller has room for). With failAt set, it fails once that much is
// read, or, with `cancel`, cancels that and goes on.
class PiecesReader : public Reader {
 public:
  PiecesReader(std::string_view body, std::vector<size_t> pieces) : body_(body), pieces_(std::move(pieces)) {}
  std::optional<size_t> failAt;
  std::optional<base::Context> cancel;

  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t end = body_.size();
    if (failAt && !cancel) end = std::min(end, *failAt);
    if (failAt && at_ >= *failAt) {
      if (!cancel) return base::IOError("connection reset");
      cancel->Cancel();
    }
    size_t k = std::min({n, pieces_[next_++ % pieces_.size()], end - at_});
    std::memcpy(buf, body_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string_view body_;
  std::vector<size_t> pieces_;
  size_t next_ = 0, at_ = 0;
};

// d.Write, given at most a minute: a write that hangs ends the test binary
// with a failure instead of hanging it.
base::Result<Entry> writeWithin(Disk& d, const base::Context& ctx, std::string_view path, Reader& r) {
  auto w = std::async(std::launch::async, [&] { return d.Write(ctx, path, r, -1, {}); });
  if (w.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the write of " << path << " hangs";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return w.get();
}

// Large bodies are read and written on two threads in blocks, small ones
// at once: every size around the blocks and the disk spans arrives whole,
// however the reader cuts it.
TEST(Disk, WritesEveryByteWhateverPiecesTheBodyComesIn) {
  TempDir dir;
  Disk d(dir.path());
  const std::string body = patterned((17 << 20) + 3);
  const size_t sizes[] = {0,
                          1,
                          (64 << 10) - 1,
                          64 << 10,
                          (64 << 10) + 1,
                          (1 << 20) + (64 << 10),
                          (1 << 20) + (64 << 10) + 1,
                          (4 << 20) + (64 << 10),
                          (8 << 20) + 5,
                          body.size()};
  const std::vector<size_t> cuts[] = {{size_t{1} << 30}, {1, 4093, 65537, 3, (1 << 20) + 7}, {65536}};
  for (size_t size : sizes) {
    for (const auto& pieces : cuts) {
      SCOPED_TRACE(base::Format("size %d, pieces of %d first", size, pieces[0]));
      std::string_view want(body.data(), size);
      PiecesReader r(want, pieces);
      auto e = writeWithin(d, bg(), "big.bin", r);
      ASSERT_TRUE(e.ok()) << e.error().Message();
      EXPECT_EQ(e->Size, static_cast<int64_t>(size));
      std::string got = ReadFile(dir / "big.bin");
      ASSERT_EQ(got.size(), size);
      EXPECT_TRUE(got == want);  // not EXPECT_EQ: megabytes would be printed
    }
  }
}

// A body that breaks off or is cancelled anywhere, in the first block or
// while blocks are being written, leaves the old file and no temporary file.
TEST(Disk, ABodyThatBreaksOffAnywhereKeepsTheOldFile) {
  TempDir dir;
  Disk d(dir.path());
  ASSERT_TRUE(WriteBytes(bg(), d, "sub/a.txt", "old", {}).ok());
  const std::string body = patterned(12 << 20);
  struct Case {
    size_t failAt;
    bool cancel;
  };
  const Case cases[] = {{0, false}, {70000, false}, {(1 << 20) + (64 << 10), false}, {(9 << 20) + 1, false},
                        {100, true}, {(5 << 20) + 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Format("at %d, %s", c.failAt, c.cancel ? "cancelled" : "failing"));
    PiecesReader r(body, {4093, 65536});
    r.failAt = c.failAt;
    base::Context ctx = base::Context::WithCancel(bg());
    if (c.cancel) r.cancel = ctx;
    auto got = writeWithin(d, ctx, "sub/a.txt", r);
    ASSERT_FALSE(got.ok());
    if (c.cancel) {
      EXPECT_TRUE(base::Is(got.error(), base::Kind::kCanceled)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), "connection reset");
    }
    EXPECT_EQ(ReadFile(dir / "sub/a.txt"), "old");
    EXPECT_EQ(namesIn(dir / "sub"), std::vector<std::string>{"a.txt"});
  }
}

// A write that fails on the writing thread (here: past the file size limit),
// in the first block or a later one, stops the reading, reports the write,
// and keeps the old file.
TEST(Disk, AFailedWriteOfALargeBodyKeepsTheOldFile) {
  TempDir dir;
  Disk d(dir.path());
  ASSERT_TRUE(WriteBytes(bg(), d, "a.bin", "old", {}).ok());
  const std::string body = patterned(40 << 20);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  for (rlim_t limit : {rlim_t{32} << 10, rlim_t{3} << 20}) {
    SCOPED_TRACE(base::Format("file size limit %d", limit));
    rlimit small = was;
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    PiecesReader r(body, {1 << 20});
    auto got = writeWithin(d, bg(), "a.bin", r);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("write "));
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(ReadFile(dir / "a.bin"), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.bin"});
  }
  ::sigaction(SIGXFSZ, &old, nullptr);
}

// Pipes and sockets in the work folder are listed but refused by every read,
// at once: nothing waits for a writer that never comes.
TEST(Disk, SpecialFilesAreRefusedWithoutWaiting) {
  TempDir dir;
  Disk d(dir.path());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = dir / "sock";
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto tries = std::async(std::launch::async, [&] {
    std::vector<std::string> errors;
    for (const char* name : {"pipe", "sock"}) {
      auto opened = d.Open(bg(), name);
      errors.push_back(opened.ok() ? "opened" : opened.error().Message());
      auto fd = d.OpenFD(name);
      errors.push_back(fd.ok() ? "opened" : fd.error().Message());
      base::Status copied = d.Copy(bg(), name, std::string(name) + ".copy");
      errors.push_back(copied.ok() ? "copied" : copied.error().Message());
      base::Status local = CopyFile(dir / name, dir / "plain.copy");
      errors.push_back(local.ok() ? "copied" : local.error().Message());
      auto upload = openLocalFile(dir / name);  // what the linked backend uploads from
      errors.push_back(upload.ok() ? "opened" : upload.error().Message());
    }
    return errors;
  });
  if (tries.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int w = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);  // lets a waiting open go
    ADD_FAILURE() << "a read waited on the pipe";
    tries.wait();
    if (w >= 0) ::close(w);
  } else {
    for (const std::string& e : tries.get()) EXPECT_NE(e.find("不是普通文件"), std::string::npos) << e;
  }
  ::close(sock);
  EXPECT_FALSE(fs::exists(dir / "pipe.copy"));
  EXPECT_FALSE(fs::exists(dir / "plain.copy"));
  auto listed = d.List(bg(), "", 0);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{"pipe", "sock"}));
}

// Temporary files of writes that never finished are swept; a write in
// progress (its file locked) and a fresh leftover are not.
TEST(Disk, SweepTakesOnlyAbandonedWriteFiles) {
  TempDir dir;
  Disk d(dir.path());
  auto old = [&](const fs::path& p) {
    WriteFile(p, "partial");
    struct timespec ts[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  old(dir / ".pelmar-write-1");
  old(dir / "deep/.hidden/.pelmar-write-2");
  old(dir / "deep/.pelmar-write-held");
  old(dir / "deep/kept.txt");
  WriteFile(dir / "deep/.pelmar-write-fresh", "new");
  int held = ::open((dir / "deep/.pelmar-write-held").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a writer in progress holds its file

  auto swept = d.SweepWriteLeftovers(bg(), std::chrono::minutes(1));
  ASSERT_TRUE(swept.ok()) << swept.error().Message();
  EXPECT_EQ(*swept, 2);
  EXPECT_FALSE(fs::exists(dir / ".pelmar-write-1"));
  EXPECT_FALSE(fs::exists(dir / "deep/.hidden/.pelmar-write-2"));
  EXPECT_TRUE(fs::exists(dir / "deep/.pelmar-write-held"));
  EXPECT_TRUE(fs::exists(dir / "deep/.pelmar-write-fresh"));
  EXPECT_TRUE(fs::exists(dir / "deep/kept.txt"));
  ::close(held);

  // A folder that is not there (not yet, or no longer) has nothing to sweep:
  // a sweep in the background does not make it again.
  Disk gone(dir / "gone");
  swept = gone.SweepWriteLeftovers(bg(), std::chrono::minutes(1));
  ASSERT_TRUE(swept.ok()) << swept.error().Message();
  EXPECT_EQ(*swept, 0);
  EXPECT_FALSE(fs::exists(dir / "gone"));

  // A write's own temporary file is locked while the write runs.
  class Probe : public base::Reader {
   public:
    explicit Probe(fs::path folder) : folder_(std::move(folder)) {}
    base::Result<size_t> Read(char*, size_t) override {
      for (const auto& f : fs::directory_iterator(folder_)) {
        if (!base::HasPrefix(f.path().filename().string(), ".pelmar-write-")) continue;
        int fd = ::open(f.path().c_str(), O_RDONLY);
        lockedDuringWrite = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
      }
      return size_t{0};
    }
    fs::path folder_;
    bool lockedDuringWrite = false;
  } probe(dir / "w");
  fs::create_directories(dir / "w");
  ASSERT_TRUE(d.Write(bg(), "w/f.txt", probe, -1, {}).ok());
  EXPECT_TRUE(probe.lockedDuringWrite);
}

// A name that is not UTF-8 is listed in a form that is text and leads back to
// the file: it can be read and deleted through it.
TEST(Disk, NamesThatAreNotUTF8RoundTrip) {
  TempDir dir;
  Disk d(dir.path());
  WriteFile(dir / "a\xff\xfe.txt", "bytes");
  WriteFile(dir / "sub\xe9/x%\xc3.txt", "nested");
  WriteFile(dir / "b%41.txt", "literal percent");
  WriteFile(dir / "c%FF.txt", "literal, valid UTF-8");
  WriteFile(dir / "c\xff.txt", "shadowed by the literal name");
  WriteFile(dir / "tab\there.txt", "control");
  auto listed = d.List(bg(), "", 0);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{"a%FF%FE.txt", "b%41.txt", "c%FF.txt", "c%FF.txt",
                                                      "sub%E9", "sub%E9/x%25%C3.txt", "tab%09here.txt"}));
  struct Case {
    const char* path;
    const char* content;
  } cases[] = {
      {"a%FF%FE.txt", "bytes"},
      {"sub%E9/x%25%C3.txt", "nested"},
      {"b%41.txt", "literal percent"},
      {"c%FF.txt", "literal, valid UTF-8"},
      {"tab%09here.txt", "control"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(bg(), d, c.path, 100);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.content) << c.path;
    auto st = d.Stat(bg(), c.path);
    ASSERT_TRUE(st.ok()) << c.path;
    EXPECT_EQ(st->Path, c.path);
  }
  ASSERT_TRUE(d.Remove(bg(), "a%FF%FE.txt", {}).ok());
  EXPECT_FALSE(fs::exists(dir / "a\xff\xfe.txt"));
  ASSERT_TRUE(d.Remove(bg(), "sub%E9/x%25%C3.txt", {}).ok());
  ASSERT_TRUE(d.Remove(bg(), "sub%E9", {}).ok());
  ASSERT_TRUE(d.Remove(bg(), "tab%09here.txt", {}).ok());
  EXPECT_FALSE(fs::exists(dir / "tab\there.txt"));
  EXPECT_FALSE(fs::exists(dir / "sub\xe9"));
  auto all = d.AllFiles(bg(), "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"b%41.txt", "c%FF.txt", "c%FF.txt"}));
}

class DiskLinks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { prev_ = internal::SetUseOpenat2(GetParam()); }
  void TearDown() override { internal::SetUseOpenat2(prev_); }
  bool prev_ = true;
};

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DiskLinks, ::testing::Bool());

TEST_P(DiskLinks, LinksLeadingOutsideAreRefusedEverywhere) {
  TempDir dir, outside;
  WriteFile(outside / "secret.txt", "secret");
  WriteFile(dir / "work/in/real.txt", "inside");
  fs::create_directory_symlink(outside.path(), dir / "work/out");
  fs::create_symlink(outside / "secret.txt", dir / "work/secret-link");
  fs::create_directory_symlink(dir / "work/in", dir / "work/abs-in");  // absolute, stays inside
  fs::create_directory_symlink("in", dir / "work/rel-in");
  Disk d(dir / "work");
  auto ctx = bg();

  struct Op {
    const char* name;
    std::function<base::Status()> run;
  } ops[] = {
      {"Stat", [&] { auto r = d.Stat(ctx, "out/secret.txt"); return r.ok() ? base::Ok() : r.error(); }},
      {"Stat of a file link", [&] { auto r = d.Stat(ctx, "secret-link"); return r.ok() ? base::Ok() : r.error(); }},
      {"Open", [&] { auto r = d.Open(ctx, "out/secret.txt"); return r.ok() ? base::Ok() : r.error(); }},
      {"Open of a file link", [&] { auto r = d.Open(ctx, "secret-link"); return r.ok() ? base::Ok() : r.error(); }},
      {"OpenFD", [&] { auto r = d.OpenFD("out/secret.txt"); return r.ok() ? base::Ok() : r.error(); }},
      {"OpenFD of a file link", [&] { auto r = d.OpenFD("secret-link"); return r.ok() ? base::Ok() : r.error(); }},
      {"List", [&] { auto r = d.List(ctx, "out", 0); return r.ok() ? base::Ok() : r.error(); }},
      {"Write", [&] { auto r = WriteBytes(ctx, d, "out/new.txt", "x", {}); return r.ok() ? base::Ok() : r.error(); }},
      {"Write below a missing folder", [&] { auto r = WriteBytes(ctx, d, "out/a/b/new.txt", "x", {}); return r.ok() ? base::Ok() : r.error(); }},
      {"Remove", [&] { return d.Remove(ctx, "out/secret.txt", {}); }},
      {"Move from", [&] { return d.Move(ctx, "out/secret.txt", "stolen.txt"); }},
      {"Move into", [&] { return d.Move(ctx, "in/real.txt", "out/real.txt"); }},
      {"Copy from", [&] { return d.Copy(ctx, "out/secret.txt", "stolen.txt"); }},
      {"Copy into", [&] { return d.Copy(ctx, "in/real.txt", "out/real.txt"); }},
      {"Mkdir", [&] { return d.Mkdir(ctx, "out/newdir"); }},
      {"Trash", [&] { return d.Trash(ctx, "out/secret.txt"); }},
      {"Local", [&] { auto r = d.Local(ctx, "out/secret.txt"); return r.ok() ? base::Ok() : r.error(); }},
  };
  for (const auto& op : ops) {
    base::Status st = op.run();
    ASSERT_FALSE(st.ok()) << op.name;
    EXPECT_NE(st.error().Message().find("在工作目录外面"), std::string::npos)
        << op.name << ": " << st.error().Message();
  }
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
  std::vector<std::string> outsideNames;
  for (const auto& f : fs::directory_iterator(outside.path())) outsideNames.push_back(f.path().filename());
  EXPECT_EQ(outsideNames, std::vector<std::string>{"secret.txt"});
  EXPECT_FALSE(fs::exists(dir / "work/stolen.txt"));

  // Links that stay inside the work folder work, absolute or relative.
  for (const char* p : {"abs-in/real.txt", "rel-in/real.txt"}) {
    auto got = ReadAll(ctx, d, p, 100);
    ASSERT_TRUE(got.ok()) << p << ": " << got.error().Message();
    EXPECT_EQ(*got, "inside");
  }
  ASSERT_TRUE(WriteBytes(ctx, d, "abs-in/new.txt", "via link", {}).ok());
  EXPECT_EQ(ReadFile(dir / "work/in/new.txt"), "via link");

  // A listing of the whole folder goes through no link, so two links back to
  // the root end it as quickly as none: each is listed once, nothing below.
  fs::create_directory_symlink(".", dir / "work/a");
  fs::create_directory_symlink(".", dir / "work/b");
  auto all = d.List(ctx, "", 0);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  for (const auto& e : *all) {
    EXPECT_NE(e.Path.rfind("a/", 0), 0u) << e.Path;
    EXPECT_NE(e.Path.rfind("out/", 0), 0u) << e.Path;
  }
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
    int root = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);

    int fd = internal::OpenBeneath(root, "a/inner.txt", O_RDONLY);
    EXPECT_GE(fd, 0) << "openat2=" << openat2;
    if (fd >= 0) ::close(fd);

    // "a" was a folder when checked; now it is a link to the outside.
    fs::remove_all(dir / "a");
    fs::create_directory_symlink(outside.path(), dir / "a");
    EXPECT_EQ(internal::OpenBeneath(root, "a/secret.txt", O_RDONLY), -EXDEV) << "openat2=" << openat2;
    EXPECT_EQ(internal::MkdirAllBeneath(root, "a/x"), -EXDEV) << "openat2=" << openat2;
    EXPECT_FALSE(fs::exists(outside / "x"));
    fs::create_symlink(outside / "secret.txt", dir / "f");
    EXPECT_EQ(internal::OpenBeneath(root, "f", O_RDONLY), -EXDEV) << "openat2=" << openat2;
    EXPECT_EQ(internal::OpenBeneath(root, "f", O_PATH), -EXDEV) << "openat2=" << openat2;
    ::close(root);
    internal::SetUseOpenat2(prev);
  }
}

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

TEST(Disk, ListWalkOrderAndHiddenNames) {
  TempDir dir;
  for (const char* f : {"b.txt", "a/z.txt", "a/b/c.txt", ".hidden", ".dot/x.txt", "node_modules/m.js",
                        "src/node_modules/n.js", ".trash/old.txt", ".pelmar/folders.json", "a/.env"})
    WriteFile(dir / f, "x");
  Disk d(dir.path());
  auto all = d.List(bg(), "", 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "a/z.txt", "b.txt", "src"}));
  EXPECT_TRUE((*all)[0].Dir);
  EXPECT_EQ((*all)[0].Size, 0);
  EXPECT_TRUE((*all)[0].ETag.empty());
  EXPECT_FALSE((*all)[2].ETag.empty());

  auto two = d.List(bg(), "", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(paths(*two), (std::vector<std::string>{"a", "a/b"}));

  auto sub = d.List(bg(), "a", 0);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(paths(*sub), (std::vector<std::string>{"b", "b/c.txt", "z.txt"}));

  for (const char* p : {"missing", "b.txt"}) {
    auto none = d.List(bg(), p, 0);
    ASSERT_TRUE(none.ok()) << p;
    EXPECT_TRUE(none->empty()) << p;
  }
}

TEST(Disk, AllFilesEntersDotFoldersButNotTrash) {
  TempDir dir;
  for (const char* f : {"a.txt", "sub/.pelmar/folder.json", ".trash/x", "node_modules/y", "sub/.DS_Store",
                        ".pelmarignore"})
    WriteFile(dir / f, "x");
  fs::create_directory(dir / "emptydir");
  Disk d(dir.path());
  auto got = d.AllFiles(bg(), "");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(paths(*got), (std::vector<std::string>{".pelmarignore", "a.txt", "sub/.pelmar/folder.json"}));
  auto sub = d.AllFiles(bg(), "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(paths(*sub), (std::vector<std::string>{".pelmar/folder.json"}));
}

TEST(Disk, OpenReadsAndRefusesFolders) {
  TempDir dir;
  WriteFile(dir / "docs/a.txt", "hello");
  Disk d(dir.path());
  auto op = d.Open(bg(), "docs//a.txt");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->entry.Path, "docs/a.txt");
  EXPECT_EQ(op->entry.Size, 5);
  char buf[16];
  auto n = op->reader->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // Opened without waiting, handed over blocking.
  auto fd = d.OpenFD("docs/a.txt");
  ASSERT_TRUE(fd.ok());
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
  auto read = [&](const char* path) -> std::string {
    auto op = d.Open(bg(), path);
    if (!op.ok()) return "error: " + op.error().Message();
    std::string out(64, '\0');
    auto n = op->reader->Read(out.data(), out.size());
    return n.ok() ? out.substr(0, *n) : "read error";
  };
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
  EXPECT_EQ(read("a.txt"), "one");
  EXPECT_EQ(fd("a.txt"), "one");

  fs::rename(root, dir / "old");
  WriteFile(root / "a.txt", "two");
  EXPECT_EQ(becomes(read, "a.txt", "two"), "two");
  EXPECT_EQ(becomes(fd, "a.txt", "two"), "two");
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
  EXPECT_FALSE(d.Remove(bg(), "full", {}).ok());
  EXPECT_TRUE(fs::exists(dir / "full/a.txt"));
  EXPECT_TRUE(d.Remove(bg(), "empty", {}).ok());
  EXPECT_FALSE(fs::exists(dir / "empty"));

  auto e = d.Stat(bg(), "full/a.txt");
  ASSERT_TRUE(e.ok());
  base::Status st = d.Remove(bg(), "full/a.txt", Cond{"0-1", false});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrPrecondition()));
  EXPECT_TRUE(d.Remove(bg(), "full/a.txt", Cond{e->ETag, false}).ok());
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

  base::Status st = d.Move(bg(), "docs/a.txt", "taken.txt");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrExist()));
  EXPECT_EQ(ReadFile(dir / "taken.txt"), "taken");
  EXPECT_EQ(ReadFile(dir / "docs/a.txt"), "a");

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
  EXPECT_FALSE(d.Mkdir(bg(), "file").ok());
}

TEST(Disk, TrashKeepsEveryTrashedItem) {
  TempDir dir;
  Disk d(dir.path());
  const std::regex stamped(R"(report \d{6}( \d+)?\.pdf)");
  std::set<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteBytes(bg(), d, "report.pdf", "v" + std::to_string(i), {}).ok());
    ASSERT_TRUE(d.Trash(bg(), "report.pdf").ok()) << i;
  }
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(dir / ".trash")) {
    names.push_back(f.path().filename());
    contents.insert(ReadFile(f.path()));
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "report.pdf");
  EXPECT_TRUE(std::regex_match(names[0], stamped)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], stamped)) << names[1];
  EXPECT_EQ(contents, (std::set<std::string>{"v0", "v1", "v2"})) << "nothing trashed was overwritten";

  // A folder has no extension; a hook sends the trash elsewhere.
  TempDir other;
  d.TrashDir = [&] { return other / "bin"; };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(d.Mkdir(bg(), "my.folder").ok());
    ASSERT_TRUE(d.Trash(bg(), "my.folder").ok());
  }
  names.clear();
  for (const auto& f : fs::directory_iterator(other / "bin")) names.push_back(f.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "my.folder");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(my\.folder \d{6})"))) << names[1];
}

TEST(Disk, LocalAndPresign) {
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  Disk d(dir.path());
  auto local = d.Local(bg(), "a.txt");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, dir / "a.txt");
  EXPECT_TRUE(base::Is(d.Local(bg(), "nope").error(), ErrNotExist()));
  EXPECT_TRUE(base::Is(d.PresignGet(bg(), "a.txt", std::chrono::seconds(60)).error(), ErrUnsupported()));
  EXPECT_TRUE(base::Is(d.PresignPut(bg(), "a.txt", std::chrono::seconds(60), {}).error(), ErrUnsupported()));
}

}  // namespace
}  // namespace pelmar::workfs
