// Writers sharing commits, and two commits in flight on PostgreSQL.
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

TYPED_TEST_SUITE(StoreTest, Backends, BackendNames);

// --- writers sharing commits --------------------------------------------------

// Writers that queue while a commit waits for the database are committed
// together in the next one (or in that one, when it had not begun yet); when one of them is refused, that batch is
// undone and each of its writes is tried alone, so only the refused ones fail and nothing of the others is lost or
// doubled.
TYPED_TEST(StoreTest, WritersThatQueueDuringACommitShareTheNextOne) {
  auto& db = *this->db;
  std::string marker = testing::Unique("refuse");
  ASSERT_EQ(this->RefuseBehind(marker), "");
  struct batchCase {
    const char* what;
    std::set<int> refused;  // which of the 7 queued writers are refused
    // The first write's commit, and then the others': fewest and most. The
    // first commit may not have begun its transaction yet when the others
    // queue (it waits for the lock in its first statement); it then takes
    // them in, and a refused one sends each of its writes alone. (While a
    // writer seems to make its row, the first commit waits for it a moment
    // and may take in the writer after it.)
    uint64_t fewest, most;
  };
  const std::vector<batchCase> cases = {
      {"all succeed", {}, 1, 2},
      {"two refused", {1, 5}, 1 + 4, 1 + 5},
      {"all refused", {0, 1, 2, 3, 4, 5, 6}, 1, 1},
  };
  auto cached = db.CreateRecord(this->ctx, "p", "g", bj::value{{"k", "x"}, {"n", 0}});  // the table is cached now
  ASSERT_TRUE(cached.ok());
  std::vector<std::string> ids{*cached};
  auto waitQueued = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writeQueue::Waiting(db) < n)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  };
  // Each case twice: the second time a writer seems to be still making its
  // row, so that a SQLite commit runs each write's statement as it comes
  // (and must undo them all when one is refused).
  struct seemingWriter {
    DB& db;
    const bool on;
    seemingWriter(DB& d, bool o) : db(d), on(o) {
      if (on) writeQueue::Preparing(db, 1);
    }
    ~seemingWriter() {
      if (on) writeQueue::Preparing(db, -1);
    }
  };
  for (size_t run = 0; run < 2 * cases.size(); ++run) {
    const batchCase& c = cases[run % cases.size()];
    const bool gathering = run >= cases.size();
    SCOPED_TRACE(std::string(c.what) + (gathering ? ", while a writer seems to make its row" : ""));
    std::optional<seemingWriter> seeming(std::in_place, db, gathering);
    // Another connection holds the write lock: the first write's commit waits.
    auto lock = this->LockBehind();
    ASSERT_TRUE(lock);
    auto writer = [&](int n, bool refuse) {
      return std::async(std::launch::async, [&, n, refuse] {
        bj::value v{{"k", "x"}, {"n", n}};
        if (refuse) v.as_object()["m"] = marker;
        return db.CreateRecord(this->ctx, "p", "g", v);
      });
    };
    std::vector<std::future<base::Result<std::string>>> done;
    done.push_back(writer(1, false));
    // One at a time, so that they queue in this order.
    bool queued = waitQueued(1);
    // PostgreSQL sends a second commit while the first waits: it is held
    // until all seven have queued, so that they share it.
    const bool pg = std::is_same_v<TypeParam, testing::PostgresBackend>;
    if (pg) {
      queued = queued && testkit::Eventually([&] { return writeQueue::InFlight(db) == 1; });
      writeQueue::Hold(db, true);
    }
    for (size_t i = 0; i < 7; ++i) {
      done.push_back(writer(10 + static_cast<int>(i), c.refused.count(static_cast<int>(i)) > 0));
      queued = queued && waitQueued(i + 2);
    }
    if (pg) writeQueue::Hold(db, false);
    uint64_t before = writeQueue::Commits(db);
    ASSERT_EQ(lock->Release(), "");
    for (size_t i = 0; i < done.size(); ++i) {
      ASSERT_EQ(done[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a write hung";
      auto r = done[i].get();
      bool refused = i > 0 && c.refused.count(static_cast<int>(i) - 1) > 0;
      EXPECT_EQ(r.ok(), !refused) << i;
      if (r.ok()) ids.push_back(*r);
    }
    ASSERT_TRUE(queued) << "the writers did not queue behind the waiting commit";
    const uint64_t commits = writeQueue::Commits(db) - before;
    EXPECT_GE(commits, c.fewest);
    EXPECT_LE(commits, c.most);
    seeming.reset();
    EXPECT_EQ(readPaths(db, this->ctx, "g", ids), expected(this->ReadBehind("g")));
  }
}

// Writers and readers at once, with a deadline on every wait: each write is
// seen by every read that starts after it was acknowledged, every list read
// meanwhile is in id order, and in the end the cache agrees with the database.
TYPED_TEST(StoreTest, ConcurrentWritersAndReadersSeeEveryAcknowledgedWrite) {
  auto& db = *this->db;
  constexpr int kWriters = 8, kEach = 40;
  std::mutex mu;
  std::set<std::string> kept;  // acknowledged and never deleted
  std::atomic<bool> writing{true};
  auto writer = [&](int t) -> std::string {
    for (int i = 0; i < kEach; ++i) {
      int n = t * 1000 + i;
      auto id = db.CreateRecord(this->ctx, "p", "cc", bj::value{{"k", "x"}, {"n", n}});
      if (!id.ok()) return "create: " + id.error().Message();
      // Commits that hold writes of two tables, beside readers that load tables.
      if (!db.CreateRecord(this->ctx, "p", "dd", bj::value{{"n", n}}).ok()) return "create in dd";
      auto got = db.GetRecord(this->ctx, "p", "cc", *id);
      if (!got.ok() || got->id != *id || bodyOf(*got) != bj::value{{"k", "x"}, {"n", n}}) return "create not seen";
      if (i % 3 == 0) {
        if (!db.UpdateRecord(this->ctx, "p", "cc", *id, bj::value{{"k", "x"}, {"n", n + 100000}}).ok()) return "update";
        got = db.GetRecord(this->ctx, "p", "cc", *id);
        if (!got.ok() || bodyOf(*got) != bj::value{{"k", "x"}, {"n", n + 100000}}) return "update not seen";
      }
      if (i % 5 == 0) {
        if (!db.DeleteRecord(this->ctx, "p", "cc", *id).ok()) return "delete";
        got = db.GetRecord(this->ctx, "p", "cc", *id);
        if (!got.ok() || !got->id.empty()) return "delete not seen";
        continue;
      }
      std::lock_guard<std::mutex> l(mu);
      kept.insert(*id);
    }
    return "";
  };
  auto reader = [&]() -> std::string {
    while (writing.load()) {
      std::set<std::string> before;
      {
        std::lock_guard<std::mutex> l(mu);
        before = kept;
      }
      auto list = db.ListRecords(this->ctx, "p", "cc", {});
      if (!list.ok()) return "list: " + list.error().Message();
      std::set<std::string> seen;
      for (size_t i = 0; i < list->size(); ++i) {
        if (i > 0 && !((*list)[i - 1].id < (*list)[i].id)) return "list out of order";
        seen.insert((*list)[i].id);
      }
      for (const std::string& id : before)
        if (!seen.count(id)) return "an acknowledged write is missing from a later list: " + id;
    }
    return "";
  };
  // Reads tables not cached yet, each loaded from the database.
  auto loader = [&]() -> std::string {
    for (int n = 0; writing.load() && n < 2000; ++n)
      if (!db.GetRecord(this->ctx, "p", "fresh" + std::to_string(n), "x").ok()) return "get from a new table";
    return "";
  };
  std::vector<std::future<std::string>> writers, readers;
  for (int t = 0; t < kWriters; ++t) writers.push_back(std::async(std::launch::async, writer, t));
  for (int t = 0; t < 2; ++t) readers.push_back(std::async(std::launch::async, reader));
  readers.push_back(std::async(std::launch::async, loader));
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a writer hung";
    EXPECT_EQ(w.get(), "");
  }
  writing = false;
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a reader hung";
    EXPECT_EQ(r.get(), "");
  }
  auto stored = this->ReadBehind("cc");
  EXPECT_EQ(stored.size(), kept.size());
  std::vector<std::string> ids(kept.begin(), kept.end());
  EXPECT_EQ(readPaths(db, this->ctx, "cc", ids), expected(stored));
}

// --- two commits in flight (PostgreSQL) -----------------------------------------

// PostgreSQL sends a second commit while the first is on the server. Here the
// first waits there for a row lock taken behind the store's back (its update
// of that row cannot go on), and the queue's hold makes up each commit.
class TwoCommits : public testing::BackendTest<testing::PostgresBackend> {
 protected:
  using Write = std::function<std::string()>;  // "" or the write's error

  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeLocked();
  }
  // Creates the record whose row a commit is made to wait for.
  void MakeLocked() {
    writeQueue::SetFlights(*db, 2);  // whatever the server syncs
    auto id = db->CreateRecord(ctx, "p", "t", bj::value{{"k", "x"}, {"n", 1}});
    ASSERT_TRUE(id.ok());
    locked = *id;
    std::lock_guard<std::mutex> l(mu);
    ids = {locked};
  }
  void TearDown() override {
    if (db) writeQueue::Hold(*db, false);
    UnlockRow();
    for (auto& f : running)
      if (f.valid()) (void)f.wait_for(std::chrono::seconds(60));
    BackendTest::TearDown();
  }

  std::string LockRow() {
    row = std::make_unique<testing::PgSession>(testing::PgAddress());
    std::string out = row->Exec("BEGIN");
    if (!out.empty()) return out;
    out = row->Exec("SELECT id FROM pelmar_records WHERE project = $1 AND tbl = 't' AND id = $2 FOR UPDATE",
                    {opened.project, locked});
    return out == locked ? "" : "ERROR: the row was not locked: " + out;
  }
  void UnlockRow() {
    if (row) (void)row->Exec("ROLLBACK");
    row.reset();
  }

  // Sends the writes as one commit: they queue while the queue is held (with
  // `flights` commits allowed at once), then it lets them go. Returns once
  // the commit has taken all but `left` of them, their outcomes to come.
  std::vector<std::future<std::string>*> Send(const std::vector<Write>& writes, int flights, size_t left = 0) {
    const size_t before = writeQueue::Waiting(*db);
    writeQueue::SetFlights(*db, flights);
    writeQueue::Hold(*db, true);
    std::vector<std::future<std::string>*> out;
    for (const Write& w : writes) {
      running.push_back(std::async(std::launch::async, w));
      out.push_back(&running.back());
    }
    EXPECT_TRUE(testkit::Eventually([&] { return writeQueue::Waiting(*db) == before + writes.size(); }))
        << "the writes did not queue";
    writeQueue::Hold(*db, false);
    EXPECT_TRUE(testkit::Eventually([&] { return writeQueue::Queued(*db) == left; }))
        << "queued: " << writeQueue::Queued(*db) << ", expected " << left;
    writeQueue::SetFlights(*db, 2);
    return out;
  }

  Write Create(int n, const std::string& mark = "") {
    return [this, n, mark]() -> std::string {
      bj::value v{{"k", "x"}, {"n", n}};
      if (!mark.empty()) v.as_object()["m"] = mark;
      auto id = db->CreateRecord(ctx, "p", "t", v);
      if (!id.ok()) return id.error().Message();
      std::lock_guard<std::mutex> l(mu);
      ids.push_back(*id);
      return "";
    };
  }
  Write Update(const std::string& id, int n) {
    return [this, id, n] {
      auto st = db->UpdateRecord(ctx, "p", "t", id, bj::value{{"k", "x"}, {"n", n}});
      return st.ok() ? std::string() : st.error().Message();
    };
  }

  static std::string Outcome(std::future<std::string>* f) {
    if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "hung";
    return f->get();
  }
  // Whether what every read path shows is what the database has committed.
  bool CacheAgrees() {
    std::lock_guard<std::mutex> l(mu);
    return readPaths(*db, ctx, "t", ids) == expected(ReadBehind("t"));
  }
  int BodyN(const std::string& id) {
    auto r = db->GetRecord(ctx, "p", "t", id);
    if (!r.ok() || r->id.empty()) return -1;
    return bodyOf(*r).at("n").to_number<int>();
  }

  std::string locked;  // the record whose row the first commit waits for
  std::unique_ptr<testing::PgSession> row;
  std::mutex mu;
  std::vector<std::string> ids;  // guarded by mu
  std::deque<std::future<std::string>> running;
};

// The second commit is committed, acknowledged and seen while the first still
// waits; the first's write is seen only after its own commit.
TEST_F(TwoCommits, TheSecondIsAcknowledgedAndSeenWhileTheFirstWaits) {
  ASSERT_EQ(LockRow(), "");
  const uint64_t before = writeQueue::Commits(*db);
  auto first = Send({Update(locked, 2)}, 1);
  auto imported = [this] {
    return db->ImportRecord("t", "r-imported", R"({"k":"x","n":12})", "", "").ok() ? "" : "import";
  };
  {
    std::lock_guard<std::mutex> l(mu);
    ids.push_back("r-imported");
  }
  auto second = Send({Create(10), Create(11), imported}, 2);
  for (auto* f : second) EXPECT_EQ(Outcome(f), "");
  EXPECT_EQ(first[0]->wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(writeQueue::InFlight(*db), 1u);
  EXPECT_EQ(BodyN(locked), 1) << "a write was seen before its commit";
  EXPECT_EQ(BodyN("r-imported"), 12);
  EXPECT_TRUE(CacheAgrees());

  UnlockRow();
  EXPECT_EQ(Outcome(first[0]), "");
  EXPECT_EQ(BodyN(locked), 2);
  EXPECT_TRUE(CacheAgrees());
  EXPECT_EQ(writeQueue::Commits(*db) - before, 2u);
}

// A failed commit is undone and each of its writes tried alone, whichever of
// the two it is; the other commit is neither held up nor undone.
TEST_F(TwoCommits, AFailedCommitRetriesItsWritesAloneBesideTheOther) {
  const std::string marker = testing::Unique("refuse");
  ASSERT_EQ(RefuseBehind(marker), "");
  struct failCase {
    const char* what;
    bool firstRefuses, secondRefuses;
    uint64_t commits;  // the first's and the second's, retries alone included
  };
  const std::vector<failCase> cases = {
      {"the second fails", false, true, 1 + 2},
      {"the first fails", true, false, 1 + 1},
      {"both fail", true, true, 1 + 2},
  };
  int n = 100;
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(LockRow(), "");
    const uint64_t before = writeQueue::Commits(*db);
    std::vector<Write> a = {Update(locked, ++n)};
    if (c.firstRefuses) a.push_back(Create(++n, marker));
    const int updated = n - (c.firstRefuses ? 1 : 0);
    std::vector<Write> b = {Create(++n), Create(++n)};
    if (c.secondRefuses) b.insert(b.begin() + 1, Create(++n, marker));
    auto first = Send(a, 1);
    auto second = Send(b, 2);
    // The second is done (retried alone when refused) while the first waits.
    for (size_t i = 0; i < second.size(); ++i)
      EXPECT_EQ(Outcome(second[i]) == "", !(c.secondRefuses && i == 1)) << "second, write " << i;
    EXPECT_EQ(writeQueue::InFlight(*db), a.size());
    EXPECT_TRUE(CacheAgrees());

    UnlockRow();
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(Outcome(first[i]) == "", i == 0) << "first, write " << i;
    EXPECT_EQ(BodyN(locked), updated);
    EXPECT_TRUE(CacheAgrees());
    EXPECT_EQ(writeQueue::Commits(*db) - before, c.commits);
  }
}

// A write of a record that the commit in flight creates waits for that commit
// and then finds the record, also when an import of many records brings it;
// the writes behind it that do not depend on it go in the second commit.
TEST_F(TwoCommits, AWriteOfARecordInTheOtherCommitWaitsForIt) {
  struct behindCase {
    const char* what;
    std::function<Write(const std::string& id)> write;  // of the imported record, making its n 31
    bool many = false;                                  // the record comes in an import of many
  };
  const std::vector<behindCase> cases = {
      {"update", [this](const std::string& id) { return Update(id, 31); }},
      {"change",
       [this](const std::string& id) -> Write {
         return [this, id] {
           auto r = db->ChangeRecord(ctx, "p", "t", id, [](const records::Record& rec) -> base::Result<bj::value> {
             bj::value v = bj::parse(rec.body);
             v.as_object()["n"] = v.at("n").to_number<int>() + 1;
             return v;
           });
           return r.ok() ? std::string() : r.error().Message();
         };
       }},
      {"update behind an import of many", [this](const std::string& id) { return Update(id, 31); }, true},
  };
  for (const behindCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = testing::Unique("r-new");
    {
      std::lock_guard<std::mutex> l(mu);
      ids.push_back(id);
    }
    ASSERT_EQ(LockRow(), "");
    Write bring = [this, id] { return db->ImportRecord("t", id, R"({"k":"x","n":30})", "", "").ok() ? "" : "import"; };
    if (c.many) {
      const std::vector<records::Record> many = {{testing::Unique("r-new"), R"({"k":"y","n":29})", "", ""},
                                                 {id, R"({"k":"x","n":30})", "", ""}};
      {
        std::lock_guard<std::mutex> l(mu);
        ids.push_back(many[0].id);
      }
      bring = [this, many] { return db->ImportRecords("t", many).ok() ? "" : "import"; };
    }
    auto first = Send({Update(locked, 2), bring}, 1);
    // The write of the new record stays queued; the create goes.
    auto second = Send({c.write(id), Create(32)}, 2, 1);
    EXPECT_EQ(Outcome(second[1]), "");
    EXPECT_EQ(second[0]->wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(writeQueue::InFlight(*db), 2u);
    EXPECT_EQ(writeQueue::Queued(*db), 1u);
    EXPECT_EQ(BodyN(id), -1) << "the import was seen before its commit";

    UnlockRow();
    for (auto* f : first) EXPECT_EQ(Outcome(f), "");
    EXPECT_EQ(Outcome(second[0]), "");
    EXPECT_EQ(BodyN(id), 31);
    EXPECT_TRUE(CacheAgrees());
  }
}

// A writer waiting awake for the commit in flight whose wait ends with no
// word just as the commit's leader leaves and tells it to lead the next one
// leads it, instead of waiting for a word already given. The leader may
// instead take the write into a round of its own, when its commit was short:
// then it is tried again, on a new store (whose commits so far were short, so
// that the writer behind waits awake).
TEST_F(TwoCommits, AWriterToldToLeadAsItsAwakeWaitEndsLeads) {
  struct pause {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false, go = false;
  };
  bool handedOver = false;
  for (int attempt = 0; attempt < 5 && !handedOver; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    if (attempt > 0) {
      auto r = testing::PostgresBackend::Make();
      ASSERT_TRUE(r.ok()) << r.error().Message();
      opened = *r;
      db = opened.db;
      ASSERT_NO_FATAL_FAILURE(MakeLocked());
    }
    ASSERT_EQ(LockRow(), "");
    const uint64_t before = writeQueue::Commits(*db);
    auto first = Send({Update(locked, 2)}, 1);
    writeQueue::SetFlights(*db, 1);  // the writer behind waits for the leader's place
    auto p = std::make_shared<pause>();
    writeQueue::OnAwakeWaitEnd(*db, [p] {
      std::unique_lock<std::mutex> l(p->m);
      p->ended = true;
      p->cv.notify_all();
      p->cv.wait_for(l, std::chrono::seconds(60), [&] { return p->go; });
    });
    running.push_back(std::async(std::launch::async, Create(3)));
    std::future<std::string>* behind = &running.back();
    bool ended;
    {
      std::unique_lock<std::mutex> l(p->m);
      ended = p->cv.wait_for(l, std::chrono::seconds(10), [&] { return p->ended; });
    }
    // The leader commits and, its time up, leaves the write behind it to
    // that writer, telling it to lead.
    UnlockRow();
    EXPECT_EQ(Outcome(first[0]), "");
    handedOver = ended && writeQueue::Queued(*db) == 1;
    {
      std::lock_guard<std::mutex> l(p->m);
      p->go = true;
      p->cv.notify_all();
    }
    const bool led = behind->wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(led) << "the writer told to lead waits on";
    if (!led) (void)Create(4)();  // leads, and takes the write behind along
    EXPECT_EQ(Outcome(behind), "");
    writeQueue::OnAwakeWaitEnd(*db, nullptr);
    EXPECT_EQ(BodyN(locked), 2);
    EXPECT_TRUE(CacheAgrees());
    if (handedOver) {
      EXPECT_EQ(writeQueue::Commits(*db) - before, 2u);
    }
  }
  EXPECT_TRUE(handedOver) << "the leader took the write behind it in every try";
}

}  // namespace
}  // namespace pelmar::localdb
