// Cached rows answering their body text exactly as it was stored, and the
// id-ordered table lists: edits against a model, and versions that a reader
// holds staying as they were while later edits change the list in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "localdb/internal.h"

namespace pelmar::localdb {
namespace {

// Pads the number to six digits so that byte order of the ids is number order for 0 to 999999:
// k000002 sorts before k000010, while k10 would sort before k2. The list tests lean on this, since
// they build rows by rising number and compare the list with a std::map sorted by id.
std::string key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%06d", i);
  return b;
}

// The version goes into the body, so a replaced row differs from the one it replaces: row(4, 7)
// has id k000004 and body {"v":7}.
RowPtr row(int i, int version) {
  return makeRow(key(i), "{\"v\":" + std::to_string(version) + "}", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z");
}

// id -> body text of every row of a list, in its own order, checking the
// lookups on the way.
std::vector<std::pair<std::string, std::string>> contents(const RowList& l) {
  std::vector<std::pair<std::string, std::string>> out;
  l.scan(0, [&](const Row& r) {
    out.emplace_back(std::string(r.id()), r.text());
    return true;
  });
  // Each id must be found at its own position, which also rules out duplicates: the second of two
  // equal ids could not be its own lower bound.
  for (size_t pos = 0; pos < out.size(); ++pos) {
    EXPECT_EQ(l.at(pos).id(), out[pos].first);
    EXPECT_EQ(l.lowerBound(out[pos].first), pos);
    // Compares addresses: find must answer the very row in the list, not an equal copy.
    EXPECT_EQ(l.find(out[pos].first), &l.at(pos));
  }
  return out;
}

// A row keeps its body in compact form and rebuilds the text from it where it
// can (this program's writer, PostgreSQL's rendering), copying the strings
// that need no escape. Whatever way it takes, the text comes back byte for
// byte, and the strings read back unescaped.
TEST(Row, AnswersTheBodyTextAsStored) {
  // Mixes characters with short escapes, control bytes, markup characters and UTF-8 sequences of
  // two, three and four bytes.
  const std::string tricky = "q\"b\\s\n\t\x01\x7f <a href> & \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80";
  bj::object writer;
  writer["plain"] = "a plain string of some length, with spaces; and (marks)!";
  writer["tricky"] = tricky;
  // Used as a key as well, so that this object, unlike the cases marked "no key to escape", has a
  // key that cannot be copied as it is.
  writer[tricky] = bj::array{1, 0.25, -3, 1e21, true, nullptr, "", bj::object{}};
  writer["nested"] = bj::object{{"k", bj::array{"x", tricky}}};
  // Each byte that the writer escapes or checks, alone in a string.
  int n = 0;
  // Gives the members one0 to one9, each with plain text on both sides of the tested character.
  for (std::string_view one : {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\xa8"})
    writer["one" + std::to_string(n++)] = "a" + std::string(one) + "b";
  struct textCase {
    const char* what;
    std::string text;
    TextForm form;  // kept whole only where no rebuilding gives it
  };
  const std::vector<textCase> cases = {
      {"this program's writer", base::json::Write(writer), TextForm::kCompact},
      {"this program's writer, no key to escape", R"({"a":{"b":["x",{"c":1}]},"d":"\u003c"})", TextForm::kCompact},
      {"PostgreSQL's rendering, no key to escape", R"({"a": {"b": ["x", {"c": 1}]}, "d": "<"})", TextForm::kPostgres},
      {"PostgreSQL's rendering",
       R"({"a": "plain", "b": [1, 2.5, "<", "&", ">"], "c": {"d": "q\"\\\n\u0001"}, "<k": {}})", TextForm::kPostgres},
      {"PostgreSQL's rendering of non-ASCII text", "{\"k\": \"\xc3\xa9 \xe2\x80\xa8\"}", TextForm::kPostgres},
      {"blanks of its own", R"({ "a" : 1 })", TextForm::kKept},
      {"a < the writer would escape", R"({"s":"<raw>"})", TextForm::kKept},
      {"a number the writer writes otherwise", R"({"n":1.0,"m":1E3})", TextForm::kKept},
      {"escapes the writer does not make", R"({"s":"\u0041\/"})", TextForm::kKept},
      {"an empty object", "{}", TextForm::kCompact},
      {"not an object", "[1,2]", TextForm::kKept},
      {"not JSON", "not json", TextForm::kKept},
  };
  for (const textCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Checked apart from the text, because a row that kept its text whole would pass the
    // comparisons below too.
    EXPECT_EQ(Row::Parse(c.text).form, c.form);
    // The two times differ so that swapping them would show in the record.
    RowPtr r = makeRow("r1", c.text, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z");
    EXPECT_EQ(r->text(), c.text);
    records::Record rec = toRecord(*r);
    EXPECT_EQ(rec.body, c.text);
    EXPECT_EQ(rec.id, "r1");
    EXPECT_EQ(rec.created_at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(rec.updated_at, "2025-01-02T00:00:00Z");
  }
  RowPtr r = makeRow("r1", base::json::Write(writer), "", "");
  EXPECT_EQ(r->body().get("tricky").str(), tricky);
  EXPECT_EQ(r->body().get("plain").str(), writer["plain"].as_string());
  EXPECT_EQ(r->body().get(tricky).json(), norm(writer[tricky]));
  EXPECT_EQ(r->body().json(), norm(writer));
}

// Numbers in compact form are written back as this program's writer writes
// them: integers, fractions of every scale, and the edges where the writer
// turns to exponents.
TEST(Row, WritesNumbersAsTheWriterDoes) {
  std::vector<double> numbers = {0.25,
                                 -0.5,
                                 0.1 + 0.2,
                                 1.0 / 3,
                                 123456.789,
                                 1e-6,
                                 1.5e-6,
                                 9.99e-7,
                                 1e-7,
                                 1e20,
                                 1e21,
                                 1.5e300,
                                 -2.5e-300,
                                 4.9e-324,
                                 9007199254740991.0,
                                 9007199254740992.0,
                                 9007199254740993.5,
                                 4503599627370495.5,
                                 0.000123456789012345678,
                                 1.7976931348623157e308};
  // A fixed seed repeats the same numbers on each run, so a failure can be reproduced.
  std::mt19937_64 rng(14);
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> scale(-9, 23);
  for (int i = 0; i < 20000; ++i) numbers.push_back(mant(rng) * std::pow(10.0, scale(rng)));
  for (double d : numbers) {
    bj::value v = bj::object{{"n", d}, {"l", bj::array{d}}};
    // Fills the body from the value directly, without parsing text first, so the double under test
    // is exactly the one the writer gets.
    Row::Body b;
    encodeValue(b.compact, v);
    b.form = TextForm::kCompact;
    // Set by hand to match the value above: an object whose keys, n and l, need no escape.
    b.object = b.plainKeys = true;
    EXPECT_EQ(RowPtr::Adopt(Row::Make("r1", "", "", b))->text(), base::json::Write(v));
  }
}

TEST(RowList, EditsMatchAModelAndHeldVersionsStayAsTheyWere) {
  std::map<std::string, std::string> model;
  std::vector<RowPtr> rows;
  // Even numbers only, 0 to 2998; the odd ones stay free for the steps that put between rows.
  for (int i = 0; i < 3000; i += 2) {
    rows.push_back(row(i, 0));
    model[key(i)] = "{\"v\":0}";
  }
  std::shared_ptr<const RowList> cur = RowList::FromSorted(std::move(rows));

  // One change told twice: edit makes it on the list, expect on the model, both with the same
  // version.
  struct step {
    const char* what;
    std::function<void(RowList::Edit&, int version)> edit;
    std::function<void(int version)> expect;
  };
  // The sign of by picks the loop's test, and to is left out either way: 3019, 3010, -1 puts 3019
  // down to 3011.
  auto putRange = [&](const char* what, int from, int to, int by) {
    return step{what,
                [=](RowList::Edit& e, int v) {
                  for (int i = from; by > 0 ? i < to : i > to; i += by) e.put(row(i, v));
                },
                [=, &model](int v) {
                  for (int i = from; by > 0 ? i < to : i > to; i += by)
                    model[key(i)] = "{\"v\":" + std::to_string(v) + "}";
                }};
  };
  // Counts upwards only, so by must be positive.
  auto removeRange = [&](const char* what, int from, int to, int by) {
    return step{what,
                [=](RowList::Edit& e, int) {
                  for (int i = from; i < to; i += by) e.remove(key(i));
                },
                [=, &model](int) {
                  for (int i = from; i < to; i += by) model.erase(key(i));
                }};
  };
  // The order matters, as each step works on what the earlier ones left: the last removes id 1,
  // put by the sixth step and already removed with 0 to 599.
  std::vector<step> steps = {
      putRange("put at the end", 3000, 3010, 1),
      putRange("put a few places before the end", 3019, 3010, -1),
      putRange("put before the last rows, farther than a few places", 3020, 3040, 2),
      putRange("put between them", 3039, 3020, -2),
      putRange("replace the last rows", 3030, 3040, 1),
      putRange("put at the start, between rows", 1, 11, 2),
      putRange("put in the middle", 1001, 1031, 2),
      putRange("replace", 0, 40, 4),
      putRange("put enough to split chunks", 1500, 2900, 1),
      removeRange("remove whole chunks at the start", 0, 600, 1),
      removeRange("remove at the end, and ids that are not there", 3005, 4000, 1),
      removeRange("remove one gone already", 1, 2, 1),
  };
  int version = 1;
  // The second pass starts from the first one's result, with versions 13 to 24 after 1 to 12, so
  // rows put again get new bodies.
  for (bool held : {true, false}) {
    for (size_t k = 0; k < steps.size(); ++k, ++version) {
      SCOPED_TRACE(std::string(steps[k].what) + (held ? ", the old version held" : ", nothing held"));
      std::shared_ptr<const RowList> old;
      std::vector<std::pair<std::string, std::string>> oldContents;
      if (held) {
        // A second owner of the list, which the edit must therefore leave unchanged.
        old = cur;
        oldContents = contents(*old);
      }
      // Moved, not copied: a reference left in cur would keep the old version held in the pass
      // meant to run with nothing held.
      RowList::Edit e(std::move(cur));
      steps[k].edit(e, version);
      cur = e.finish();
      steps[k].expect(version);
      std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
      // Stops the test at the first mismatch, since later steps would only repeat it.
      ASSERT_EQ(contents(*cur), want);
      if (held) {
        EXPECT_EQ(contents(*old), oldContents);
      }
    }
  }
}

TEST(RowList, EditsOfAnEmptyList) {
  // A null list stands for an empty one; removing from it does nothing, and the puts arrive in
  // falling order but must come out sorted.
  RowList::Edit e(nullptr);
  e.remove(key(1));
  e.put(row(2, 0));
  e.put(row(1, 0));
  auto l = e.finish();
  std::vector<std::pair<std::string, std::string>> want{{key(1), "{\"v\":0}"}, {key(2), "{\"v\":0}"}};
  EXPECT_EQ(contents(*l), want);
  RowList::Edit again(l);  // held: l stays
  again.remove(key(1));
  again.remove(key(2));
  auto empty = again.finish();
  // Removing the last row still gives a list, of size 0, not a null pointer.
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(contents(*l), want);
}

}  // namespace
}  // namespace pelmar::localdb
