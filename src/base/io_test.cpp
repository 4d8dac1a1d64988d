#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/reader.h"
#include "base/stream.h"

namespace pelmar::base {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_signals{0};
void onSignal(int) { ++g_signals; }

TEST(Fd, ClosesOnceAndMovesOwnership) {
  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  int r = p->read.get();
  EXPECT_EQ(::fcntl(r, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(p->write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  {
    Fd moved = std::move(p->read);
    EXPECT_FALSE(p->read.ok());
    EXPECT_EQ(moved.get(), r);
    Fd other;
    other = std::move(moved);
    EXPECT_EQ(other.get(), r);
  }
  EXPECT_EQ(::fcntl(r, F_GETFD), -1);  // closed when its last owner went
  EXPECT_TRUE(p->write.Close().ok());
  EXPECT_FALSE(p->write.ok());

  auto missing = Open("/nonexistent/file", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), Kind::kNotExist));
}

// A read or write interrupted by a signal is repeated, and a write larger than
// the pipe's buffer goes out whole.
TEST(IO, WholeReadsAndWritesSurviveSignalsAndShortWrites) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: blocked calls fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  const std::string data(1 << 20, 'x');  // far more than a pipe holds
  std::string got(data.size(), '\0');
  Result<size_t> n = size_t{0};
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    n = ReadFull(p->read.get(), got.data(), got.size());
    readerDone = true;
  });
  pthread_t rt = reader.native_handle();
  for (int i = 0; i < 50; ++i) ::pthread_kill(rt, SIGUSR1);
  std::atomic<bool> writerDone{false};
  Status w;
  std::thread writer([&] {
    w = WriteAll(p->write.get(), data);
    writerDone = true;
  });
  pthread_t wt = writer.native_handle();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!(readerDone && writerDone) && std::chrono::steady_clock::now() < until) {
    if (!readerDone) ::pthread_kill(rt, SIGUSR1);
    if (!writerDone) ::pthread_kill(wt, SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(g_signals.load(), 0);

  // At the end of the file ReadFull gives what there was.
  ASSERT_TRUE(WriteAll(p->write.get(), "abc").ok());
  p->write.reset();
  char buf[10];
  auto short_ = ReadFull(p->read.get(), buf, sizeof buf);
  ASSERT_TRUE(short_.ok());
  EXPECT_EQ(*short_, 3u);

  // Failures are values naming the call.
  auto bad = WriteAll(-1, "x", "write thing");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("write thing"), std::string::npos);
}

TEST(Stream, ASocketStreamWritesPartsInOrderThroughShortSends) {
  // More parts than one send takes, empty ones among them, and more bytes
  // than the socket pair holds; signals (no SA_RESTART) cut the writer's
  // blocked sends short, inside a part.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto pair = NewSocketPair();
  ASSERT_TRUE(pair.ok());
  std::unique_ptr<Stream> a = NewSocketStream(std::move(pair->a)), b = NewSocketStream(std::move(pair->b));
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    // Bytes that differ along a part, so that a send from a wrong offset shows.
    std::string p(i % 5 == 0 ? 0 : i % 7 == 0 ? (64u << 10) + i : static_cast<size_t>(i), '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>((i * 31 + j) % 251);
    want += p;
    parts.push_back(std::move(p));
  }
  Status w;
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    w = a->WriteParts(std::move(parts));
    (void)a->CloseWrite();
    writerDone = true;
  });
  // The reader starts once the writer, blocked on a full socket, has been
  // interrupted a number of times.
  const int before = g_signals.load();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (g_signals.load() < before + 20 && std::chrono::steady_clock::now() < until) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      auto n = b->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      got.append(buf, *n);
    }
  });
  while (!writerDone && std::chrono::steady_clock::now() < until) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(Reader, ReadersOverBytesAndDescriptors) {
  auto s = NewStringReader("hello world");
  auto all = ReadAllFrom(*s);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "hello world");

  auto v = NewViewReader("0123456789");
  auto big = ReadAllFrom(*v, 4);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), Kind::kTooLarge));

  auto p = NewPipe();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(WriteAll(p->write.get(), "piped").ok());
  p->write.reset();
  FdReader r(std::move(p->read));
  auto piped = ReadAllFrom(r);
  ASSERT_TRUE(piped.ok());
  EXPECT_EQ(*piped, "piped");

  // A failing read is given to the reader's own error maker.
  auto q = NewPipe();
  ASSERT_TRUE(q.ok());
  int seen = 0;
  FdReader wrongEnd(std::move(q->write), [&](int e) {
    seen = e;
    return IOError("mapped");
  });
  char buf[4];
  auto failed = wrongEnd.Read(buf, sizeof buf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "mapped");
  EXPECT_EQ(seen, EBADF);
}

TEST(Env, SetValuesShadowTheStartingEnvironmentWithoutChangingIt) {
  ASSERT_FALSE(Getenv("PATH").empty());
  const std::string name = "PELMAR_ENV_TEST_VALUE";
  ASSERT_FALSE(LookupEnv(name));
  {
    ScopedEnv set(name, "one");
    EXPECT_EQ(Getenv(name), "one");
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);  // the C environment stays as it was
    auto env = Environ();
    EXPECT_NE(std::find(env.begin(), env.end(), name + "=one"), env.end());
    {
      ScopedEnv path("PATH", std::nullopt);
      EXPECT_FALSE(LookupEnv("PATH"));
      auto without = Environ();
      for (const auto& kv : without) EXPECT_NE(kv.rfind("PATH=", 0), 0u) << kv;
      ScopedEnv empty("PELMAR_ENV_EMPTY", "");
      EXPECT_TRUE(LookupEnv("PELMAR_ENV_EMPTY"));
    }
    EXPECT_EQ(Getenv("PATH"), std::getenv("PATH"));
  }
  EXPECT_FALSE(LookupEnv(name));
}

}  // namespace
}  // namespace pelmar::base
