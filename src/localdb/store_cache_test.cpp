// The store's cache of records, changed in place by each write: every read
// path sees each write, in any order of ids, and a failed write leaves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"
#include "localdb/store_fixture.h"
#include "localdb/test_backends.h"
#include "testkit/wait.h"

namespace pelmar::localdb {
namespace {

using testing::BackendNames;
using testing::Backends;
using testing::bodyOf;
using testing::expected;
using testing::isStoredTime;
using testing::J;
using testing::readPaths;
using testing::StoreTest;
namespace bj = boost::json;

// Each test drives the store through its public calls and then compares what readPaths gets from
// it with expected(ReadBehind(...)), the rows as the database itself holds them. The three tests
// cover writes made one after another, writes whose ids arrive out of order from one or several
// threads, and writes that fail. The ids written are collected along the way and passed to
// readPaths, so a successful write of a new id has to be added to that list before the next
// comparison. Most comparisons run right after a single step, so a mismatch points to the step
// that caused it.
TYPED_TEST_SUITE(StoreTest, Backends, BackendNames);

// --- the cache changes in place -------------------------------------------------

TYPED_TEST(StoreTest, EveryReadPathSeesEachWriteAndAgreesWithTheDatabase) {
  auto& db = *this->db;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = db.CreateRecord(this->ctx, "p", "c", bj::value{{"k", "x"}, {"n", i}});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  // This read has to come before the steps: without it, the first write would not be tested
  // against a table already in the cache.
  ASSERT_EQ(readPaths(db, this->ctx, "c", ids), expected(this->ReadBehind("c")));  // the table is cached now

  struct step {
    const char* what;
    std::function<bool()> write;
  };
  // The steps run in this order on one table, each on what the earlier ones left. The lambdas hold
  // ids by reference, so an id appended by one step is part of its own comparison. ids[0] stays in
  // the list after its delete, so the read paths are also asked for a record that is gone.
  const std::vector<step> steps = {
      {"create",
       [&] {
         auto id = db.CreateRecord(this->ctx, "p", "c", bj::value{{"k", "x"}, {"n", 10}});
         if (id.ok()) ids.push_back(*id);
         return id.ok();
       }},
      {"update",
       [&] {
         return db.UpdateRecord(this->ctx, "p", "c", ids[1], bj::value{{"k", "x"}, {"n", 11}}).ok();
       }},
      {"change",
       [&] {
         return db
             .ChangeRecord(this->ctx, "p", "c", ids[2],
                           [](const records::Record& r) -> base::Result<bj::value> {
                             bj::value v = bj::parse(r.body);
                             // ids[2] was created with n 2, so it becomes 102. to_number<double>
                             // takes integers and floating-point numbers alike, so the form in
                             // which the stored body holds n does not matter.
                             v.as_object()["n"] = v.at("n").to_number<double>() + 100;
                             return v;
                           })
             .ok();
       }},
      {"delete", [&] { return db.DeleteRecord(this->ctx, "p", "c", ids[0]).ok(); }},
      {"import over a record", [&] { return db.ImportRecord("c", ids[3], R"({"k":"x","n":13})", "", "").ok(); }},
      {"import between records",
       [&] {
         // A string sorts directly after its own prefix, so this id lands behind ids[3] and ahead
         // of any greater id that does not itself start with ids[3].
         std::string id = ids[3] + "-between";
         ids.push_back(id);
         return db.ImportRecord("c", id, R"({"k":"x","n":14})", "2020-01-01T00:00:00Z", "").ok();
       }},
  };
  for (const step& s : steps) {
    // A failed write ends the test, since later steps build on it; a failed comparison below is
    // reported and the remaining steps still run.
    ASSERT_TRUE(s.write()) << s.what;
    EXPECT_EQ(readPaths(db, this->ctx, "c", ids), expected(this->ReadBehind("c"))) << "after " << s.what;
  }
}

// A cached table takes a new record's row from the end of the table, and
// searches for its place when it goes farther back: ids that come in any
// order (imports of any id, ids of a clock ahead or behind, the writers of
// one commit taking their ids in another order than they queue in), deletes
// at the end and a table that grows past a split are seen by every read path
// as the database holds them, whether each write is a commit of its own or
// writers share commits.
TYPED_TEST(StoreTest, ReadPathsSeeWritesWhoseIdsComeInAnyOrder) {
  auto& db = *this->db;
  using write = std::function<std::string()>;
  // Each mode has a table of its own, so the second pass does not start from the rows of the
  // first.
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "writers at once" : "one write at a time");
    const std::string table = together ? "together" : "alone";
    // Needed by note, which runs on the writers' threads. Building a step and comparing its result
    // read the lists without the lock, which is sound because no writer runs at those times.
    std::mutex mu;
    std::vector<std::string> ids, created;  // every id written; those made by creates
    int n = 0;
    auto note = [&](const std::string& id, bool create) {
      std::lock_guard<std::mutex> l(mu);
      // Keeps each id once, even if it were imported over an existing record.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      if (create) created.push_back(id);
    };
    // Called while the writes are being built, in the lambdas' init captures, not when they run.
    // So n is touched by one thread only and needs no lock.
    auto body = [&](const char* k) { return bj::value{{"k", k}, {"n", n++}}; };
    auto creates = [&](int count, const char* k) {
      std::vector<write> out;
      for (int i = 0; i < count; ++i)
        out.push_back([&, v = body(k)]() -> std::string {
          auto id = db.CreateRecord(this->ctx, "p", table, v);
          if (!id.ok()) return "create: " + id.error().Message();
          note(*id, true);
          return "";
        });
      return out;
    };
    auto import = [&](std::string id) -> write {
      // The id is copied, here and in update and remove, because the parameter is gone by the time
      // the write runs. What is captured by reference lives until the end of the pass. An empty
      // string means success.
      return [&, id, text = base::json::Write(body("y"))]() -> std::string {
        if (auto st = db.ImportRecord(table, id, text, "", ""); !st.ok())
          return "import " + id + ": " + st.error().Message();
        note(id, false);
        return "";
      };
    };
    auto update = [&](std::string id) -> write {
      return [&, id, v = body("z")]() -> std::string {
        auto st = db.UpdateRecord(this->ctx, "p", table, id, v);
        return st.ok() ? "" : "update " + id + ": " + st.error().Message();
      };
    };
    auto remove = [&](std::string id) -> write {
      return [&, id]() -> std::string {
        auto st = db.DeleteRecord(this->ctx, "p", table, id);
        return st.ok() ? "" : "delete " + id + ": " + st.error().Message();
      };
    };
    // The highest ids made by creates so far.
    auto lastCreated = [&](size_t k) {
      // Sorted as a copy, because writers at once note their ids in any order. k counts back from
      // the highest: with 24 ids, k = 1 gives c[22]. Deleted ids stay in created, so this is not
      // always a record still stored; k must be below the number of creates so far.
      std::vector<std::string> c = created;
      std::sort(c.begin(), c.end());
      return c[c.size() - 1 - k];
    };
    // Among ids made of r and 17 lower-case hex digits, these are the greatest and the least. By
    // their first letter, the s- ids below sort after both and a1 before both.
    const std::string ahead = "r" + std::string(17, 'f'), behind = "r" + std::string(17, '0');
    struct step {
      const char* what;
      std::function<std::vector<write>()> writes;  // made when the step runs (the ids known by then)
    };
    const std::vector<step> steps = {
        {"creates", [&] { return creates(12, "x"); }},
        {"imports past every id to come (a clock ahead, another writer)",
         [&] {
           return std::vector<write>{import(ahead), import("s-other")};
         }},
        {"creates, before the last rows", [&] { return creates(12, "y"); }},
        {"imports before every id (a clock behind) and between records",
         [&] {
           return std::vector<write>{import(behind), import("a1"), import(created[3] + "-b"),
                                     import(lastCreated(1) + "-b")};
         }},
        {"deletes and an update at the end",
         [&] {
           return std::vector<write>{remove("s-other"), update(ahead), remove(lastCreated(0)), remove(lastCreated(1))};
         }},
        {"creates enough to split the last chunk", [&] { return creates(1100, "z"); }},
        {"past the end again, then creates before it and deletes at the end",
         [&] {
           // This only builds the creates. lastCreated(0) below is worked out before any of them
           // runs, so it names a record of an earlier step, and the deletes do not depend on the
           // order in which this step's writes run.
           std::vector<write> w = creates(12, "x");
           w.push_back(import("s-again"));
           w.push_back(remove(lastCreated(0)));
           w.push_back(remove(ahead));
           return w;
         }},
    };
    for (const step& s : steps) {
      SCOPED_TRACE(s.what);
      std::vector<write> writes = s.writes();
      std::vector<std::string> failed;
      if (!together) {
        for (const write& w : writes)
          if (std::string e = w(); !e.empty()) failed.push_back(e);
      } else {
        // Declared before writers on purpose: if an assertion returns early, the futures are
        // destroyed first, and those of std::async wait for their threads, which still use next
        // and writes.
        std::atomic<size_t> next{0};
        std::vector<std::future<std::vector<std::string>>> writers;
        for (int t = 0; t < 8; ++t)
          writers.push_back(std::async(std::launch::async, [&] {
            std::vector<std::string> errs;
            // fetch_add returns the old value, so each index goes to exactly one thread; a thread
            // stops at its first index past the end.
            for (size_t i; (i = next.fetch_add(1)) < writes.size();)
              if (std::string e = writes[i](); !e.empty()) errs.push_back(e);
            // Errors travel back through the future, so failed is filled by the main thread alone
            // and needs no lock.
            return errs;
          }));
        for (auto& f : writers) {
          ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a writer hung";
          for (const std::string& e : f.get()) failed.push_back(e);
        }
      }
      EXPECT_THAT(failed, ::testing::IsEmpty());
      ASSERT_EQ(readPaths(db, this->ctx, table, ids), expected(this->ReadBehind(table)));
    }
  }
}

TYPED_TEST(StoreTest, AFailedWriteLeavesTheCacheAsItWas) {
  auto& db = *this->db;
  std::string marker = testing::Unique("refuse");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = db.CreateRecord(this->ctx, "p", "f", bj::value{{"k", "x"}, {"n", i}});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  // Taken with just the three records stored. Every step below must fail, so this one snapshot is
  // the right answer after each of them.
  auto before = readPaths(db, this->ctx, "f", ids);
  ASSERT_EQ(this->RefuseBehind(marker), "");

  struct step {
    const char* what;
    std::function<bool()> write;
  };
  // Only the marker in m gets this body refused. Its n of 9 differs from the stored 0, 1 and 2, so
  // a refused write that reached the cache would show.
  const bj::value refused{{"k", "x"}, {"n", 9}, {"m", marker}};
  const std::vector<step> steps = {
      {"create", [&] { return db.CreateRecord(this->ctx, "p", "f", refused).ok(); }},
      {"update", [&] { return db.UpdateRecord(this->ctx, "p", "f", ids[1], refused).ok(); }},
      {"change",
       [&] {
         return db
             .ChangeRecord(this->ctx, "p", "f", ids[2],
                           [&](const records::Record&) -> base::Result<bj::value> { return refused; })
             .ok();
       }},
      {"import", [&] { return db.ImportRecord("f", ids[0], base::json::Write(refused), "", "").ok(); }},
      {"update without a JSON form",
       [&] {
         // There is no marker here: the write has to fail because JSON cannot express NaN.
         return db.UpdateRecord(this->ctx, "p", "f", ids[1], bj::value{{"n", std::nan("")}}).ok();
       }},
      {"change that fails",
       [&] {
         return db
             .ChangeRecord(this->ctx, "p", "f", ids[1],
                           [](const records::Record&) -> base::Result<bj::value> { return base::Invalid("no"); })
             .ok();
       }},
  };
  for (const step& s : steps) {
    EXPECT_FALSE(s.write()) << s.what;
    EXPECT_EQ(readPaths(db, this->ctx, "f", ids), before) << "after a failed " << s.what;
  }
  // The snapshot came from the store itself, so it could not reveal a refused write that reached
  // the database but not the cache; this comparison does.
  EXPECT_EQ(readPaths(db, this->ctx, "f", ids), expected(this->ReadBehind("f")));

  // Writers at the same time share commits; one refused write among them
  // fails alone.
  constexpr int kWriters = 16;
  std::vector<std::future<base::Result<std::string>>> done;
  for (int i = 0; i < kWriters; ++i)
    done.push_back(std::async(std::launch::async, [&, i] {
      bj::value v{{"k", "x"}, {"n", 20 + i}};
      // Writers 0, 4, 8 and 12 carry the marker, so four must fail and the other twelve succeed.
      if (i % 4 == 0) v.as_object()["m"] = marker;
      return db.CreateRecord(this->ctx, "p", "f", v);
    }));
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(done[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a write hung";
    auto r = done[i].get();
    EXPECT_EQ(r.ok(), i % 4 != 0) << i << " " << (r.ok() ? "" : r.error().Message());
    if (r.ok()) ids.push_back(*r);
  }
  // 3 + 16 - 4 = 15 rows. A smaller count would mean that a good write was lost along with a
  // refused one, a larger one that a write was stored twice or a refused one got in.
  EXPECT_EQ(this->ReadBehind("f").size(), 3u + kWriters - kWriters / 4);
  EXPECT_EQ(readPaths(db, this->ctx, "f", ids), expected(this->ReadBehind("f")));
}

}  // namespace
}  // namespace pelmar::localdb
