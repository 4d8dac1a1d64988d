// The SQLite files of the store: sharing, locking, the write-ahead log, and
// what another connection reads.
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

using testing::bodyOf;
using testing::isStoredTime;
using testing::J;
namespace bj = boost::json;

// --- SQLite files ------------------------------------------------------------

TEST(SQLiteStore, OpenSharesStoresUntilClose) {
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto a = Open(path);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = Open(path);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  auto ctx = base::Context::Background();
  auto id = (*a)->CreateRecord(ctx, "", "t", J(R"({"x":1})"));
  ASSERT_TRUE(id.ok());

  EXPECT_TRUE(Close(path).ok());
  EXPECT_TRUE(Close(path).ok());  // nothing open: no error
  // The store handed out earlier is closed for good.
  auto late = (*a)->CreateRecord(ctx, "", "t2", J("{}"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "sql: database is closed");

  // A new store of the same file reads what was written.
  auto c = Open(path);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(a->get(), c->get());
  auto got = (*c)->GetRecord(ctx, "", "t", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body, R"({"x":1})");
  EXPECT_TRUE(Close(path).ok());
}

TEST(SQLiteStore, AFileOpenInAnotherProcessIsRefused) {
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto a = Open(path);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // The open store holds the file: another process's lock attempt fails.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(Close(path).ok());

  // While another process holds it, opening is refused with a clear error.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto refused = Open(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), base::Kind::kRefused));
  EXPECT_THAT(refused.error().Message(),
              ::testing::AnyOf(::testing::HasSubstr("already open in another Pelmar process"),
                               ::testing::HasSubstr("已被另一个 Pelmar 进程打开")));
  ::close(fd);
  // Once it let go, the file opens and keeps what was written.
  auto b = Open(path);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(Close(path).ok());
}

TEST(SQLiteStore, TheLogIsCopiedIntoTheFileWhileWritesGoOn) {
  // A new file, so that the log holds everything written.
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto ctx = base::Context::Background();
  // About 3 MB of records: several times the log size at which a copy is due,
  // and far below the one at which a commit makes the copy itself.
  bj::value body = bj::object{{"text", std::string(3000, 'x')}};
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((*db)->CreateRecord(ctx, "", "t", body).ok());
  // The copy runs beside the writes: the database file itself takes the records.
  auto fileSize = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
  };
  EXPECT_TRUE(testkit::Eventually([&] { return fileSize() >= 2'000'000; }, std::chrono::seconds(20)))
      << "the database file holds " << fileSize() << " bytes";
  EXPECT_TRUE(Close(path).ok());
}

// A commit whose log cannot be written (here: files may grow no further
// than the log is) fails, alone or with others, and nothing of it shows;
// once the log can grow again, the same writes go through.
TEST(SQLiteStore, AWriteWhoseLogCannotBeWrittenFailsAndShowsNothing) {
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto ctx = base::Context::Background();
  auto first = (*db)->CreateRecord(ctx, "", "t", J(R"({"n":1})"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // A record far larger than the log so far.
  const bj::value big = bj::object{{"text", std::string(300000, 'x')}};
  auto createBig = [&](int writers) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < writers; ++i)
      done.push_back(std::async(std::launch::async, [&] { return (*db)->CreateRecord(ctx, "", "t", big).ok(); }));
    int ok = 0;
    for (auto& d : done) ok += d.get() ? 1 : 0;
    return ok;
  };
  {
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    small.rlim_cur = std::filesystem::file_size(path + "-wal");
    auto signalWas = std::signal(SIGXFSZ, SIG_IGN);  // (the write fails instead)
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int aloneOK = createBig(1), togetherOK = createBig(4);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, signalWas);
    EXPECT_EQ(aloneOK, 0);
    EXPECT_EQ(togetherOK, 0);
  }
  auto list = (*db)->Dump("t");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(testing::SQLiteBackend::ReadBehind({*db, path, ""}, "t").size(), 1u);

  EXPECT_EQ(createBig(4), 4);
  list = (*db)->Dump("t");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 5u);
  EXPECT_EQ(testing::SQLiteBackend::ReadBehind({*db, path, ""}, "t").size(), 5u);
  EXPECT_TRUE(Close(path).ok());
}

// Rows of a query on a plain connection, each value as text.
using Rows = std::vector<std::vector<std::string>>;
Rows rowsOf(sqlite3* db, const std::string& sql, const std::vector<std::string>& args = {}) {
  Rows rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {{"ERROR", sqlite3_errmsg(db)}};
  for (size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) rows = {{"ERROR", sqlite3_errmsg(db)}};
  sqlite3_finalize(st);
  return rows;
}

// The store's connection and another one on the same file (as the sqlite3
// program would be, in another process) each read at once what the other
// has committed, and a fresh connection finds the file sound, whatever the
// store's connection did before: a commit, or a transaction undone, small
// or larger than its page cache (SQLite then writes pages to the log before
// the transaction ends, and they are not to be written after it).
TEST(SQLiteStore, AnotherConnectionReadsEachCommitOfTheStoresAndTheStoreItsCommits) {
  struct Case {
    const char* name;
    size_t bytes;  // of the store's first write
    bool keep;
  };
  const Case cases[] = {
      {"a small commit", 1000, true},
      {"a commit larger than the page cache", 4'000'000, true},
      {"a small transaction undone", 1000, false},
      {"a transaction larger than the page cache undone", 4'000'000, false},
  };
  const std::string insert = "INSERT INTO t VALUES (?1, ?2)";
  // Each key's text, by its length and the letter that makes it up.
  const std::string read =
      "SELECT k, length(v), length(replace(v, substr(v, 1, 1), '')), substr(v, 1, 1) FROM t ORDER BY k";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::TempRoot() + "/" + testing::Unique("conn");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/data.db";
    auto conn = openSQLite(path);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)", {}).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    // The log copied into the file, as the store's checkpoints leave it: the
    // store's next write starts it over.
    ASSERT_EQ(rowsOf(other, "SELECT count(*) FROM t"), Rows{{"0"}});
    int logged = -1, copied = -2;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied), SQLITE_OK);
    ASSERT_GT(logged, 0);
    ASSERT_EQ(logged, copied);

    ASSERT_TRUE((*conn)->Begin().ok());
    ASSERT_TRUE((*conn)->Step({&insert, {"1", std::string(c.bytes, 'a')}}).ok());
    ASSERT_TRUE((*conn)->End(c.keep).ok());
    Rows want;
    if (c.keep) want.push_back({"1", std::to_string(c.bytes), "0", "a"});
    EXPECT_EQ(rowsOf(other, read), want);

    // The other connection commits over the log's first megabytes (short of
    // the size at which it would copy the log into the file itself).
    EXPECT_EQ(rowsOf(other, insert, {"2", std::string(3'000'000, 'b')}), Rows{});
    want.push_back({"2", "3000000", "0", "b"});
    auto seen = (*conn)->Query(read, {});
    ASSERT_TRUE(seen.ok()) << seen.error().Message();
    EXPECT_EQ(*seen, want);

    bool unsure = false;
    ASSERT_TRUE((*conn)->Transact({{&insert, {"3", std::string(1000, 'c')}}}, unsure, {}).ok());
    want.push_back({"3", "1000", "0", "c"});
    EXPECT_EQ(rowsOf(other, read), want);
    sqlite3_close(other);

    sqlite3* fresh = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &fresh, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(rowsOf(fresh, "PRAGMA integrity_check"), Rows{{"ok"}});
    EXPECT_EQ(rowsOf(fresh, read), want);
    sqlite3_close(fresh);
    EXPECT_TRUE((*conn)->Close().ok());
  }
}

TEST(SQLiteStore, OpenFailsOnAFileThatIsNotADatabase) {
  std::string dir = testing::TempRoot() + "/" + testing::Unique("bad");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/data.db";
  {
    std::ofstream f(path);
    f << std::string(4096, 'x');
  }
  auto db = Open(path);
  EXPECT_FALSE(db.ok());
  // A folder where the file should be.
  std::filesystem::create_directories(dir + "/folder.db");
  EXPECT_FALSE(Open(dir + "/folder.db").ok());
}

// The schema given to the opening makes the tables of a new file with its
// first commit, makes them again in a file whose log was lost (a copy of the
// file alone, taken before any checkpoint), and a schema that fails fails
// the opening and leaves the file free for the next one.
TEST(SQLiteStore, TheOpeningMakesTheTablesOfANewFileAndOfOneWhoseLogIsLost) {
  const std::string dir = testing::TempRoot() + "/" + testing::Unique("schema");
  std::filesystem::create_directories(dir);
  const std::string schema = "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)";
  const std::string path = dir + "/data.db";
  const std::string insert = "INSERT INTO t VALUES (?1, ?2)";
  auto conn = openSQLite(path, schema);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  bool unsure = false;
  ASSERT_TRUE((*conn)->Transact({{&insert, {"1", "one"}}}, unsure, {}).ok());
  std::filesystem::copy_file(path, dir + "/copy.db");
  EXPECT_TRUE((*conn)->Close().ok());

  const std::pair<std::string, Rows> files[] = {{path, {{"1", "one"}}}, {dir + "/copy.db", {}}};
  for (const auto& [file, want] : files) {
    SCOPED_TRACE(file);
    auto again = openSQLite(file, schema);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    auto rows = (*again)->Query("SELECT k, v FROM t ORDER BY k", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_EQ(*rows, want);
    EXPECT_TRUE((*again)->Close().ok());
  }

  const std::string bad = dir + "/bad.db";
  auto failed = openSQLite(bad, "CREATE TABLE oops (");
  EXPECT_FALSE(failed.ok());
  auto next = openSQLite(bad, schema);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_TRUE((*next)->Close().ok());
}

}  // namespace
}  // namespace pelmar::localdb
