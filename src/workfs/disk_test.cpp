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
  EXPECT_EQ(fs::status(dir / "x/y/z.txt").permissions() & fs::perms::all, fs::perms(0644));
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
  const Case cases[] = {{0, false},  {70000, false},       {(1 << 20) + (64 << 10), false}, {(9 << 20) + 1, false},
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
  struct sigaction ignore {
  }, old{};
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
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{"a%FF%FE.txt", "b%41.txt", "c%FF.txt", "c%FF.txt", "sub%E9",
                                                      "sub%E9/x%25%C3.txt", "tab%09here.txt"}));
  struct Case {
    const char* path;
    const char* content;
  } cases[] = {
      {"a%FF%FE.txt", "bytes"},        {"sub%E9/x%25%C3.txt", "nested"},
      {"b%41.txt", "literal percent"}, {"c%FF.txt", "literal, valid UTF-8"},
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

}  // namespace
}  // namespace pelmar::workfs
