#include "hoxel/childio/childio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace hoxel::childio {
namespace {

// Writes data into a pipe from a thread and reads it back with ReadLines.
base::Status readAll(const std::string& data, std::vector<std::string>* out, size_t first, size_t max) {
  auto p = base::NewPipe();
  EXPECT_TRUE(p.ok());
  std::thread writer([w = std::move(p->write), data]() mutable {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(w.get(), data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  auto st = ReadLines(
      std::move(p->read), [&](std::string_view l) { out->emplace_back(l); }, first, max);
  writer.join();
  return st;
}

TEST(ReadLines, SplitsAtLineFeedsAndKeepsALastLineWithoutOne) {
  std::vector<std::string> got;
  ASSERT_TRUE(readAll("a\r\n\nbb\nlast", &got, 4, 64).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "bb", "last"}));
}

TEST(ReadLines, GrowsItsBufferUpToTheLimitAndFailsPastIt) {
  std::vector<std::string> got;
  std::string big(1000, 'x');
  ASSERT_TRUE(readAll(big + "\nok\n", &got, 16, 1000).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], big);

  got.clear();
  // A line past the limit ends the reading; the writer is not left blocked
  // because the reader closes its end.
  auto st = readAll("ok\n" + std::string(5000, 'y') + "\nafter\n", &got, 16, 1000);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kTooLarge));
  EXPECT_EQ(got, (std::vector<std::string>{"ok"}));
}

TEST(RingBuf, KeepsTheLastBytes) {
  RingBuf r(8);
  r.Append("abc");
  r.Append("defghij");
  EXPECT_EQ(r.String(), "cdefghij");
  r.Append(std::string(20, 'z') + "12345678");
  EXPECT_EQ(r.String(), "12345678");
}

TEST(CutHead, CutsWholeCharactersAndMarksTheCut) {
  EXPECT_EQ(CutHead("abc", 3), "abc");
  EXPECT_EQ(CutHead("abcd", 3), "abc…");
  EXPECT_EQ(CutHead("aé", 2), "a…");  // é is two bytes; half of it is not kept
}

TEST(HeadTail, CutsWholeCharactersAndCountsTheBytesLeftOut) {
  const std::string ascii(100000, 'y');
  std::string cut = headTail(ascii, 30000);
  EXPECT_EQ(cut, std::string(15000, 'y') + "\n\n… [70000 characters omitted] …\n\n" + std::string(15000, 'y'));
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},                                   // exactly n bytes: unchanged
      {"abcdefg", 5, "ab\n\n… [3 characters omitted] …\n\nfg"},  // odd n: (n-1)/2 each side
      // é and ü are two bytes each: a cut never keeps half of one.
      {"aébcdüz", 4, "a\n\n… [7 characters omitted] …\n\nz"},
      {"aébcdüz", 6, "aé\n\n… [3 characters omitted] …\n\nüz"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headTail(c.text, c.n), c.want) << c.text << " " << c.n;
  EXPECT_EQ(truncUTF8("aé", 2), "a");
  EXPECT_EQ(tailStr("éa", 2), "a");
  EXPECT_EQ(tailStr("abc", 5), "abc");
  // Ends of a longer text whose middle was not kept: the count is of the whole.
  EXPECT_EQ(headTail("abcdef", "uvwxyz", 1000, 6), "abc\n\n… [994 characters omitted] …\n\nxyz");
}

}  // namespace
}  // namespace hoxel::childio

namespace hoxel::childio {
namespace {

TEST(Drain, CopiesTheStreamAndSignalsItsEnd) {
  auto p = base::NewPipe();
  ASSERT_TRUE(p.ok());
  auto ring = std::make_shared<RingBuf>(4);
  std::thread t = Drain(std::move(p->read), ring);
  EXPECT_FALSE(ring->WaitFinished(std::chrono::milliseconds(1)));
  ASSERT_EQ(::write(p->write.get(), "abcdef", 6), 6);
  p->write.reset();
  ASSERT_TRUE(ring->WaitFinished(std::chrono::seconds(10)));
  EXPECT_EQ(ring->String(), "cdef");
  t.join();
}

}  // namespace
}  // namespace hoxel::childio
