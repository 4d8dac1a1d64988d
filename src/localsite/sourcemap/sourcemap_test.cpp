#include "localsite/sourcemap/sourcemap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pelmar::localsite::sourcemap {
namespace {

TEST(DecodeVLQ, Segments) {
  struct Case {
    const char* in;
    std::vector<int64_t> want;
  } cases[] = {
      {"AAgBC", {0, 0, 16, 1}},  // g (32) continues into B
      {"AAAA", {0, 0, 0, 0}},
      {"D", {-1}},
      {"C", {1}},
      {"+/A", {511}},  // 30 + (31 << 5), then A ends it; the low bit is the sign
      {"", {}},
      {"A!", {}},                                   // a character outside the alphabet empties the whole result
      {"Ag", {0}},                                  // the unfinished last number is dropped
      {"//////////////A", {-9223372036854775807}},  // groups beyond 64 bits add nothing
  };
  for (const auto& c : cases) EXPECT_EQ(decodeVLQ(c.in), c.want) << c.in;
}

// Line 1: column 0 -> a.tsx 1:1, column 4 -> a.tsx 1:5. Line 2 starts at
// column 2 -> a.tsx 2:5. Line 3: b.tsx 3:1.
constexpr const char* kMap =
    R"({"version":3,"sources":["pages/a.tsx","lib/b.tsx"],"names":[],"mappings":"AAAA,IAAI;EACA;ACCJ"})";

TEST(ParseSourceMap, RunningValuesAcrossLines) {
  auto m = parseSourceMap(kMap);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->lines.size(), 3u);
  ASSERT_EQ(m->lines[1].size(), 1u);
  EXPECT_EQ(m->lines[1][0].genCol, 2);
  EXPECT_EQ(m->lines[1][0].srcLine, 1);
  EXPECT_EQ(m->lines[1][0].srcCol, 4);
  EXPECT_EQ(m->lines[2][0].src, 1);
  EXPECT_EQ(m->lines[2][0].srcCol, 0);
}

TEST(ParseSourceMap, BadSegmentsAreSkippedBadMapsRefused) {
  // "A!AA" does not decode: the line keeps its other segments, and the running
  // values are not moved by it.
  auto m = parseSourceMap(R"({"sources":["x.ts"],"mappings":"AAAA,A!AA,EAAE,C,,GAAG"})");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->lines.size(), 1u);
  ASSERT_EQ(m->lines[0].size(), 3u);
  EXPECT_EQ(m->lines[0][1].genCol, 2);
  EXPECT_EQ(m->lines[0][1].srcCol, 2);
  // The one-number segment C moves the column only.
  EXPECT_EQ(m->lines[0][2].genCol, 2 + 1 + 3);
  EXPECT_EQ(m->lines[0][2].srcCol, 5);

  auto empty = parseSourceMap(R"({"sources":[],"mappings":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->lines.size(), 1u);

  for (const char* bad :
       {"", "[]", "null", R"({"sources":["a"]})", R"({"mappings":""})", R"({"sources":[1],"mappings":""})",
        R"({"sources":"a","mappings":""})", R"({"sources":[],"mappings":5})", "{not json"})
    EXPECT_FALSE(parseSourceMap(bad).ok()) << bad;
}

TEST(Lookup, Positions) {
  auto m = parseSourceMap(kMap);
  ASSERT_TRUE(m.ok());
  struct Case {
    int64_t line, col;
    std::optional<std::string> want;  // "source:line:col"
  } cases[] = {
      {1, 1, "pages/a.tsx:1:1"},   {1, 4, "pages/a.tsx:1:1"}, {1, 5, "pages/a.tsx:1:5"},
      {1, 900, "pages/a.tsx:1:5"}, {2, 2, std::nullopt},      {2, 3, "pages/a.tsx:2:5"},
      {3, 1, "lib/b.tsx:3:1"},     {0, 1, std::nullopt},      {4, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = lookup(*m, c.line, c.col);
    std::optional<std::string> got;
    if (p) got = p->source + ":" + std::to_string(p->line) + ":" + std::to_string(p->column);
    EXPECT_EQ(got, c.want) << c.line << ":" << c.col;
  }
  // A source index outside the list.
  auto out = parseSourceMap(R"({"sources":["a"],"mappings":"ACAA"})");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(lookup(*out, 1, 1));
}

class MapCacheTest : public ::testing::Test {
 protected:
  // pages/a.tsx is servable at version abc123 (and, without a map, @entry.js).
  MapCache cache{[this](const std::string& file, const std::string& version) -> std::optional<std::string> {
    ++fetches;
    if (file == "pages/a.tsx" && version == "abc123") return std::string(kMap);
    if (file == "@entry.js" && version == "abc123") return std::string();
    if (file == "broken.tsx") return std::string("{");
    if (file.rfind("many/", 0) == 0) return std::string(kMap);
    return std::nullopt;
  }};
  std::atomic<int> fetches{0};
};

TEST_F(MapCacheTest, SymbolicateRewritesKnownPositionsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"TypeError: x is undefined\n    at f (pages/a.tsx)", "TypeError: x is undefined\n    at f (pages/a.tsx)"},
      {"at f (http://demo.localhost:7799/_client/m/pages/a.tsx?v=abc123:2:3)", "at f (pages/a.tsx:2:5)"},
      {"at https://x.test/_client/m/pages/a.tsx?v=abc123:1:5", "at pages/a.tsx:1:5"},
      {"f@/_client/m/pages/a.tsx?v=abc123:3:1\ng@/_client/m/pages/a.tsx?v=abc123:1:1",
       "f@lib/b.tsx:3:1\ng@pages/a.tsx:1:1"},
      // an old version, the entry module (no map), a column before the first
      // segment, a position outside the map, a map that does not parse
      {"at /_client/m/pages/a.tsx?v=0ld000:1:1", "at /_client/m/pages/a.tsx?v=0ld000:1:1"},
      {"at /_client/m/@entry.js?v=abc123:1:1", "at /_client/m/@entry.js?v=abc123:1:1"},
      {"at (/_client/m/pages/a.tsx?v=abc123:2:1)", "at (/_client/m/pages/a.tsx?v=abc123:2:1)"},
      {"at /_client/m/pages/a.tsx?v=abc123:40:1", "at /_client/m/pages/a.tsx?v=abc123:40:1"},
      {"at /_client/m/broken.tsx?v=abc123:1:1", "at /_client/m/broken.tsx?v=abc123:1:1"},
      {"at /_client/m/pages/a.tsx?v=abc123:99999999999999999999:1",
       "at /_client/m/pages/a.tsx?v=abc123:99999999999999999999:1"},
      {"/_client/m/ alone", "/_client/m/ alone"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache.Symbolicate(c.in), c.want) << c.in;
}

TEST_F(MapCacheTest, ParsedOnceEmptiedPastTheLimitFailuresNotKept) {
  ASSERT_TRUE(cache.get("pages/a.tsx", "abc123"));
  ASSERT_TRUE(cache.get("pages/a.tsx", "abc123"));
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_FALSE(cache.get("broken.tsx", "1"));
  EXPECT_FALSE(cache.get("broken.tsx", "1"));
  EXPECT_EQ(fetches.load(), 3);
  EXPECT_EQ(cache.size(), 1u);
  for (size_t i = 0; i < MapCache::kMaxMaps; i++) ASSERT_TRUE(cache.get("many/" + std::to_string(i), "1"));
  EXPECT_EQ(cache.size(), MapCache::kMaxMaps + 1);
  ASSERT_TRUE(cache.get("many/last", "1"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(MapCacheTest, ConcurrentCallers) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        std::string in = "at /_client/m/many/" + std::to_string((t * 200 + i) % 250) + "?v=1:1:5";
        if (cache.Symbolicate(in) != "at pages/a.tsx:1:5") ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), MapCache::kMaxMaps + 1);
}

}  // namespace
}  // namespace pelmar::localsite::sourcemap
