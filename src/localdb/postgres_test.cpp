// PostgreSQL: waiting for a database, refused addresses, the per-project
// lock against a second writer, and statements that cannot hang a store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "localdb/internal.h"
#include "localdb/localdb.h"
#include "localdb/test_backends.h"
#include "testkit/wait.h"

namespace pelmar::localdb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bj = boost::json;

// A generous bound on calls that must end by themselves; reaching it means a hang.
constexpr auto kHang = 60s;

const char* const kNoServer = "postgresql:///postgres?host=/nonexistent-pelmar-socket-dir&port=1&user=postgres";

// A socket listening on a free loopback port; gives the port in `port`.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP port that takes connections (the kernel completes them) but never answers.
class SilentListener {
 public:
  SilentListener() { fd_ = listenOnLoopback(port_); }
  ~SilentListener() { ::close(fd_); }
  std::string Address() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  }

 private:
  int fd_;
  int port_ = 0;
};

// Shortens the statement limit for one case.
class StatementLimit {
 public:
  explicit StatementLimit(std::chrono::milliseconds d) { SetStatementLimit(d); }
  ~StatementLimit() { SetStatementLimit(30s); }
};

// A server that completes the start-up exchange and then never answers a
// statement.
class StalledServer {
 public:
  StalledServer() {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::string Address() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&gssencmode=disable";
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      clients_.push_back(c);
      // The start-up packet: its length, then the rest.
      unsigned char len[4];
      if (::recv(c, len, 4, MSG_WAITALL) != 4) continue;
      size_t n = (size_t(len[0]) << 24 | size_t(len[1]) << 16 | size_t(len[2]) << 8 | len[3]) - 4;
      std::string rest(n, '\0');
      if (::recv(c, rest.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) continue;
      // AuthenticationOk, then ReadyForQuery (idle); later messages are never read.
      const unsigned char hello[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
      (void)!::send(c, hello, sizeof hello, MSG_NOSIGNAL);
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;  // used by the serving thread, then by the destructor
  std::thread thread_;
};

TEST(WaitPostgres, RetriesWithGrowingPausesThenGivesUp) {
  std::atomic<int> retries{0};
  auto done = std::async(std::launch::async, [&] {
    return WaitPostgres(base::Context::Background(), kNoServer, 3500ms, [&](const base::Error&) { retries++; });
  });
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  base::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("等了 3.5s 还连不上 Postgres："));
  // Attempts at 0, 1 and 3 s.
  EXPECT_EQ(retries.load(), 3);
}

TEST(WaitPostgres, AServerThatNeverAnswersDoesNotHoldItPastTheLimit) {
  SilentListener silent;
  auto done = std::async(std::launch::async,
                         [&] { return WaitPostgres(base::Context::Background(), silent.Address(), 1500ms); });
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  base::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("等了 1.5s 还连不上 Postgres："));
}

TEST(WaitPostgres, EndsWithItsContext) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto done = std::async(std::launch::async, [&] { return WaitPostgres(ctx, kNoServer, 120s); });
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  base::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("等了 2m0s 还连不上 Postgres："));
}

TEST(OpenPostgres, UnreachableAndMalformedAddresses) {
  auto db = OpenPostgres(kNoServer, "p");
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().Message(), StartsWith("连不上 Postgres 或建表失败："));
  // An address the client refuses gives the client's own complaint.
  auto bad = OpenPostgres("postgresql://[::1", "p");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), Not(StartsWith("连不上")));
  EXPECT_FALSE(bad.error().Message().empty());
}

class PostgresServer : public ::testing::Test {
 protected:
  void SetUp() override { PELMAR_NEED_PART(testing::PgUnavailable()); }
  // The same database under another address: another pool, as another process would have.
  static std::string OtherAddress() { return testing::PgAddress() + "&application_name=other"; }
  base::Context ctx = base::Context::Background();
};

TEST(OpenPostgres, AServerThatStopsAnsweringGivesAnErrorNotAHang) {
  StatementLimit limit(1s);
  StalledServer stalled;
  auto done = std::async(std::launch::async, [&] { return OpenPostgres(stalled.Address(), "p"); });
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << "opening hung";
  auto db = done.get();
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().Message(), StartsWith("连不上 Postgres 或建表失败："));
  EXPECT_TRUE(base::Is(db.error(), base::Kind::kTimeout)) << db.error().Message();
}

TEST_F(PostgresServer, WaitSucceedsAtOnce) {
  int retries = 0;
  EXPECT_TRUE(WaitPostgres(ctx, testing::PgAddress(), 10s, [&](const base::Error&) { retries++; }).ok());
  EXPECT_EQ(retries, 0);
}

TEST_F(PostgresServer, StoresAreSharedPerProject) {
  std::string p1 = testing::Unique("share"), p2 = testing::Unique("share");
  auto a = OpenPostgres(testing::PgAddress(), p1);
  auto b = OpenPostgres(testing::PgAddress(), p1);
  auto c = OpenPostgres(testing::PgAddress(), p2);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  // Projects do not see each other's records.
  ASSERT_TRUE((*a)->CreateRecord(ctx, "", "t", bj::value{{"x", 1}}).ok());
  auto other = (*c)->Dump("t");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  auto tables = (*c)->Tables();
  ASSERT_TRUE(tables.ok());
  EXPECT_TRUE(tables->empty());
}

TEST_F(PostgresServer, ASecondWriterOfAProjectIsRefused) {
  std::string project = testing::Unique("locked");
  auto first = OpenPostgres(testing::PgAddress(), project);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Another connection to the same database (another process, in effect).
  auto second = OpenPostgres(OtherAddress(), project);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::Kind::kRefused));
  EXPECT_THAT(second.error().Message(), HasSubstr(project));
  EXPECT_THAT(second.error().Message(), HasSubstr("Postgres"));
  // Other projects on that connection are fine.
  EXPECT_TRUE(OpenPostgres(OtherAddress(), testing::Unique("free")).ok());

  // A lock held by a session that ends is released with it.
  std::string held = testing::Unique("held");
  std::string pid;
  {
    testing::PgSession other(testing::PgAddress());
    ASSERT_TRUE(other.ok());
    pid = other.Exec("SELECT pg_backend_pid()");
    ASSERT_EQ(other.Exec("SELECT pg_advisory_lock(hashtextextended('pelmar_records/' || $1, 0))", {held}), "");
    EXPECT_FALSE(OpenPostgres(testing::PgAddress(), held).ok());
  }
  // The server ends the session a moment after the client left.
  testing::PgSession admin(testing::PgAddress());
  auto deadline = std::chrono::steady_clock::now() + kHang;
  while (admin.Exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) != "0")
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session did not end";
  EXPECT_TRUE(OpenPostgres(testing::PgAddress(), held).ok());
}

const std::string kLockKey = "hashtextextended('pelmar_records/' || $1, 0)";

// Waits until no session holds a project's advisory lock: the server lets a
// lock go a moment after its session's client has left.
bool waitLockFree(const std::string& project) {
  testing::PgSession admin(testing::PgAddress());
  auto deadline = std::chrono::steady_clock::now() + kHang;
  while (admin.Exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                    "objid::bigint = (" +
                        kLockKey + " & 4294967295) AND granted",
                    {project}) != "0")
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// Ends the server session that holds a project's advisory lock; gives how
// many sessions were ended.
std::string endLockSession(const std::string& project) {
  testing::PgSession admin(testing::PgAddress());
  const std::string& key = kLockKey;
  std::string n = admin.Exec(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND "
      "classid::bigint = ((" +
          key + " >> 32) & 4294967295) AND objid::bigint = (" + key + " & 4294967295)",
      {project});
  return waitLockFree(project) ? n : "the lock stayed";
}

TEST_F(PostgresServer, ALostLockIsTakenAgainBeforeTheNextWrite) {
  std::string project = testing::Unique("relock");
  auto db = OpenPostgres(testing::PgAddress(), project);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  ASSERT_TRUE((*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 1}}).ok());

  // The server ends the store's lock session, and someone else takes the lock.
  ASSERT_EQ(endLockSession(project), "1");
  const std::string& key = kLockKey;
  {
    testing::PgSession thief(testing::PgAddress());
    ASSERT_EQ(thief.Exec("SELECT pg_advisory_lock(" + key + ")", {project}), "");
    auto refused = (*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 2}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.error(), base::Kind::kRefused));
  }
  ASSERT_TRUE(waitLockFree(project));
  // With the other holder gone the store takes the lock again and writes.
  EXPECT_TRUE((*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 3}}).ok());
  auto dump = (*db)->Dump("t");
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->size(), 2u);
}

TEST_F(PostgresServer, ARetakenLockDropsTheCacheThatAnotherProcessMadeStale) {
  std::string project = testing::Unique("stale");
  auto db = OpenPostgres(testing::PgAddress(), project);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto gone = (*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 1}});
  auto kept = (*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 2}});
  ASSERT_TRUE(gone.ok() && kept.ok());

  // While the lock is lost, another process takes it, deletes a record and
  // adds one, and leaves.
  ASSERT_EQ(endLockSession(project), "1");
  {
    testing::PgSession other(testing::PgAddress());
    ASSERT_EQ(other.Exec("SELECT pg_advisory_lock(" + kLockKey + ")", {project}), "");
    ASSERT_EQ(other.Exec("DELETE FROM pelmar_records WHERE project = $1 AND id = $2", {project, *gone}), "");
    ASSERT_EQ(other.Exec("INSERT INTO pelmar_records VALUES ($1, 't', 'r0-other', '{\"n\": 3}', '', '')", {project}),
              "");
  }
  ASSERT_TRUE(waitLockFree(project));

  // The next write takes the lock again and finds the record gone.
  base::Status st = (*db)->UpdateRecord(ctx, "", "t", *gone, bj::value{{"n", 10}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "record not found: " + *gone);
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kNotExist));
  auto got = (*db)->GetRecord(ctx, "", "t", *gone);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "");
  // The other process's record is read in with the table.
  auto dump = (*db)->Dump("t");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 2u);
  EXPECT_EQ((*dump)[0].id, "r0-other");
  EXPECT_EQ((*dump)[1].id, *kept);
}

// Passes a store's connections through to the test server and, when told,
// loses the answer to the next write (the server has committed it, and the
// client sees its connection end instead, or, told to stall, sees nothing
// more on it), or the next request (the server never sees it).
class LosingProxy {
 public:
  LosingProxy() {
    const std::string& a = testing::PgAddress();
    const size_t at = a.find("host=") + 5;
    server_ = a.substr(at, a.find('&', at) - at) + "/.s.PGSQL.5432";
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LosingProxy() {
    stop_ = true;
    thread_.join();
    for (const link& l : pairs_) {
      ::close(l.c);
      ::close(l.s);
    }
    if (heldFd_ >= 0) ::close(heldFd_);
    ::close(fd_);
  }
  std::string Address() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&gssencmode=disable";
  }
  // The next answer that reports rows written is lost, and its connection ends.
  void LoseNextWrite() {
    requestsAfter_ = 0;
    lose_ = true;
  }
  // So is it, and then the next `n` requests (as LoseNextRequest) as well.
  void LoseNextWriteAndRequestsAfter(int n) {
    requestsAfter_ = n;
    lose_ = true;
  }
  // The next request on a connection that has logged in goes nowhere, and
  // its connection ends.
  void LoseNextRequest() { loseRequests_ = 1; }
  // The next answer that reports rows written, and all after it on its
  // connection, are lost; the connection stays open.
  void StallNextWrite() {
    stall_ = true;
    lose_ = true;
  }
  int Lost() const { return lost_.load(); }
  // The next request that holds `marker` is held back and its client's
  // connection ends, while its server's connection stays open; the request
  // reaches the server just before the next one that holds the marker.
  // (A request sent just before a connection broke may reach its server
  // later, and be run.)
  void HoldNextRequestWith(std::string marker) {
    std::lock_guard<std::mutex> l(holdMu_);
    marker_ = std::move(marker);
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> ps{{fd_, POLLIN, 0}};
      for (const link& l : pairs_) {
        ps.push_back({l.c, POLLIN, 0});
        ps.push_back({l.s, POLLIN, 0});
      }
      if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
      const size_t polled = pairs_.size();
      if (ps[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s", server_.c_str());
        if (c >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0)
          pairs_.push_back({c, s, false, false});
        else {
          ::close(c);
          ::close(s);
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        auto [c, s, ready, stalled] = pairs_[i];
        bool end = false;
        for (int side = 0; side < 2 && !end; ++side) {
          const pollfd& p = ps[1 + 2 * i + side];
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            end = true;
            break;
          }
          std::string_view got(buf, static_cast<size_t>(n));
          if (side == 1 && stalled) continue;
          if (side == 0 && ready && hold(got, c, s)) {
            pairs_.erase(pairs_.begin() + static_cast<long>(i));
            break;  // the poll results no longer match
          }
          // The server is ready for queries once the login is done.
          if (side == 1 && got.find(std::string_view("Z\0\0\0\5", 5)) != got.npos) pairs_[i].ready = true;
          if (side == 0 && ready && loseRequests_ > 0) {
            --loseRequests_;
            ++lost_;
            end = true;
            break;
          }
          if (side == 1 && lose_ &&
              (got.find("UPDATE ") != got.npos || got.find("INSERT ") != got.npos || got.find("DELETE ") != got.npos)) {
            lose_ = false;
            loseRequests_ = requestsAfter_.exchange(0);
            ++lost_;
            if (stall_.exchange(false)) {
              pairs_[i].stalled = true;
              continue;
            }
            end = true;
            break;
          }
          (void)!::send(side == 0 ? s : c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        if (end) {
          ::close(c);
          ::close(s);
          pairs_.erase(pairs_.begin() + static_cast<long>(i));
          break;  // the poll results no longer match
        }
      }
    }
  }

  // Holds a request that holds the marker (true: the client's side is
  // closed, the server's kept in heldFd_), or sends the one held before it.
  bool hold(std::string_view got, int c, int s) {
    std::lock_guard<std::mutex> l(holdMu_);
    if (marker_.empty() || got.find(marker_) == got.npos) return false;
    if (heldFd_ < 0) {
      held_.assign(got);
      heldFd_ = s;
      ::close(c);
      ++lost_;
      return true;
    }
    // The held request first, and its whole answer, if its server still runs it.
    marker_.clear();
    if (::send(heldFd_, held_.data(), held_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(held_.size())) return false;
    std::string answer;
    while (answer.find(std::string_view("Z\0\0\0\5", 5)) == answer.npos) {
      pollfd hp{heldFd_, POLLIN, 0};
      if (::poll(&hp, 1, 10000) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(heldFd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  std::string server_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false}, lose_{false}, stall_{false};
  std::atomic<int> loseRequests_{0}, requestsAfter_{0};
  std::atomic<int> lost_{0};
  std::mutex holdMu_;
  std::string marker_, held_;  // guarded by holdMu_
  int heldFd_ = -1;            // guarded by holdMu_
  struct link {
    int c, s;      // the client's socket and the server's
    bool ready;    // the server has answered the login
    bool stalled;  // the server's answers are dropped
  };
  std::vector<link> pairs_;  // used by the serving thread, then by the destructor
  std::thread thread_;
};

// Whether a write whose answer was lost was committed is not known: reads then
// show what the database holds, not what the cache held before it.
TEST_F(PostgresServer, AWriteWhoseAnswerIsLostLeavesTheCacheAsTheDatabaseHasIt) {
  LosingProxy proxy;
  const std::string project = testing::Unique("lost");
  auto opened = OpenPostgres(proxy.Address(), project);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  DB& db = **opened;
  // Each record as id=n, in id order: in the cache, and in the database.
  auto cached = [&](const std::string& table = "t") {
    std::string out;
    auto dump = db.Dump(table);
    if (!dump.ok()) return dump.error().Message();
    for (const auto& r : *dump)
      out += (out.empty() ? "" : ",") + r.id + "=" + std::to_string(bj::parse(r.body).at("n").as_int64());
    return out;
  };
  testing::PgSession admin(testing::PgAddress());
  auto stored = [&](const std::string& table = "t") {
    return admin.Exec(
        "SELECT coalesce(string_agg(id || '=' || (body->>'n'), ',' ORDER BY id COLLATE \"C\"), '') FROM pelmar_records "
        "WHERE project = $1 AND tbl = $2",
        {project, table});
  };
  // A write on its own, with its answer lost (the database kept it) or its
  // request lost (it did not): one whose record tells whether it was kept is
  // done once, and called done; a delete or an import gets the error.
  struct lostCase {
    const char* what;
    std::function<base::Result<std::string>()> write;  // the id it wrote, or its error
    const char* n;                                     // the record's n once written
    bool done;                                         // whether the store calls it done
  };
  struct loss {
    const char* what;
    void (LosingProxy::*lose)();
  };
  for (const loss& l : {loss{"the answer is lost", &LosingProxy::LoseNextWrite},
                        loss{"the request is lost", &LosingProxy::LoseNextRequest}}) {
    SCOPED_TRACE(l.what);
    auto updated = db.CreateRecord(ctx, "", "t", bj::value{{"n", 1}});
    auto changed = db.CreateRecord(ctx, "", "t", bj::value{{"n", 5}});
    auto gone = db.CreateRecord(ctx, "", "t", bj::value{{"n", 2}});
    ASSERT_TRUE(updated.ok() && changed.ok() && gone.ok());
    const std::string imported = testing::Unique("r-imported");
    const std::vector<lostCase> cases = {
        {"update",
         [&]() -> base::Result<std::string> {
           PELMAR_TRY(db.UpdateRecord(ctx, "", "t", *updated, bj::value{{"n", 10}}));
           return *updated;
         },
         "10", true},
        {"create",
         [&] {
           return db.CreateRecord(ctx, "", "t", bj::value{{"n", 3}});
         },
         "3", true},
        {"change",
         [&]() -> base::Result<std::string> {
           PELMAR_ASSIGN(
               records::Record r,
               db.ChangeRecord(ctx, "", "t", *changed, [](const records::Record& was) -> base::Result<bj::value> {
                 return bj::value{{"n", bj::parse(was.body).at("n").as_int64() + 1}};
               }));
           if (bj::parse(r.body) != bj::value{{"n", 6}}) return base::Invalid("changed to " + r.body);
           return r.id;
         },
         "6", true},
        {"import",
         [&]() -> base::Result<std::string> {
           PELMAR_TRY(db.ImportRecord("t", imported, R"({"n":4})", "", ""));
           return imported;
         },
         "4", false},
        {"delete",
         [&]() -> base::Result<std::string> {
           PELMAR_TRY(db.DeleteRecord(ctx, "", "t", *gone));
           return std::string();
         },
         "", false},
    };
    for (const lostCase& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(cached(), stored());  // the table is cached
      const int before = proxy.Lost();
      (proxy.*l.lose)();
      auto id = c.write();
      ASSERT_EQ(proxy.Lost(), before + 1);
      EXPECT_EQ(id.ok(), c.done) << (id.ok() ? "called done" : id.error().Message());
      if (id.ok() && !id->empty()) {
        EXPECT_NE(("," + stored() + ",").find("," + *id + "=" + c.n + ","), std::string::npos) << stored();
      }
      EXPECT_EQ(cached(), stored());
    }
  }

  // A commit of several writes whose answer is lost: whether or not the
  // database kept it, each write is done once, and called done. When the
  // store cannot read what the database kept, each write gets the error
  // (none is done again, and none is called done).
  writeQueue::SetFlights(db, 1);
  enum class lost { kAnswer, kRequest, kAnswerAndTheReadAfter, kRequestTillLater };
  struct commitCase {
    const char* what;
    lost lose;
    const char* table;
  };
  for (const commitCase& c :
       {commitCase{"the answer is lost", lost::kAnswer, "kept"},
        commitCase{"the request is lost", lost::kRequest, "resent"},
        commitCase{"the answer is lost, and so is the request after it", lost::kAnswerAndTheReadAfter, "unknown"},
        // (It would reach the server once the store has read the records,
        // before the store's create of the same record.)
        commitCase{"the request is held up", lost::kRequestTillLater, "late"}}) {
    SCOPED_TRACE(c.what);
    const std::string table = c.table;
    auto updated = db.CreateRecord(ctx, "", table, bj::value{{"n", 1}});
    auto changed = db.CreateRecord(ctx, "", table, bj::value{{"n", 5}});
    auto deleted = db.CreateRecord(ctx, "", table, bj::value{{"n", 7}});
    ASSERT_TRUE(updated.ok() && changed.ok() && deleted.ok());
    const std::string imported = "r-imported";
    std::string created;
    auto failed = [](const base::Status& st) { return st.ok() ? "" : st.error().Message(); };
    struct commitWrite {
      const char* what;
      std::function<std::string()> write;  // its error, or empty
    };
    const std::vector<commitWrite> writes = {
        {"create",
         [&] {
           auto id = db.CreateRecord(ctx, "", table, bj::value{{"n", 3}});
           if (!id.ok()) return id.error().Message();
           created = *id;
           return std::string();
         }},
        {"import", [&] { return failed(db.ImportRecord(table, imported, R"({"n":4})", "", "")); }},
        {"update",
         [&] {
           return failed(db.UpdateRecord(ctx, "", table, *updated, bj::value{{"n", 10}}));
         }},
        {"change",
         [&] {
           auto r =
               db.ChangeRecord(ctx, "", table, *changed, [](const records::Record& was) -> base::Result<bj::value> {
                 return bj::value{{"n", bj::parse(was.body).at("n").as_int64() + 1}};
               });
           return r.ok() ? std::string() : r.error().Message();
         }},
        {"update of a record deleted next",
         [&] {
           return failed(db.UpdateRecord(ctx, "", table, *deleted, bj::value{{"n", 8}}));
         }},
        {"delete", [&] { return failed(db.DeleteRecord(ctx, "", table, *deleted)); }},
    };
    ASSERT_EQ(cached(table), stored(table));
    const int before = proxy.Lost();
    // The writes queue in this order while the queue is held, and go as one commit.
    writeQueue::Hold(db, true);
    const bool looks = c.lose != lost::kAnswerAndTheReadAfter;
    switch (c.lose) {
      case lost::kAnswer:
        proxy.LoseNextWrite();
        break;
      case lost::kRequest:
        proxy.LoseNextRequest();
        break;
      // (The request after it is the store's: it ends the session of the
      // lost answer before it reads.)
      case lost::kAnswerAndTheReadAfter:
        proxy.LoseNextWriteAndRequestsAfter(1);
        break;
      case lost::kRequestTillLater:
        proxy.HoldNextRequestWith(R"({"n":3})");
        break;
    }
    std::vector<std::future<std::string>> outcomes;
    bool queued = true;
    for (const commitWrite& w : writes) {
      outcomes.push_back(std::async(std::launch::async, w.write));
      queued = queued && testkit::Eventually([&] { return writeQueue::Waiting(db) == outcomes.size(); });
    }
    writeQueue::Hold(db, false);
    ASSERT_TRUE(queued) << "the writes did not queue";
    for (size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_EQ(outcomes[i].wait_for(kHang), std::future_status::ready) << writes[i].what << " hung";
      if (looks)
        EXPECT_EQ(outcomes[i].get(), "") << writes[i].what;
      else
        EXPECT_NE(outcomes[i].get(), "") << writes[i].what << " was called done";
    }
    ASSERT_EQ(proxy.Lost(), before + (looks ? 1 : 2));
    if (!looks)
      created = admin.Exec("SELECT id FROM pelmar_records WHERE project = $1 AND tbl = $2 AND body->>'n' = '3'",
                           {project, table});
    // One new record, the change made once.
    std::vector<std::pair<std::string, std::string>> want = {{*updated, "10"}, {*changed, "6"}, {imported, "4"}};
    if (!created.empty()) want.push_back({created, "3"});
    std::sort(want.begin(), want.end());
    std::string expect;
    for (const auto& [id, n] : want) expect += (expect.empty() ? "" : ",") + id + "=" + n;
    EXPECT_EQ(stored(table), expect);
    EXPECT_EQ(cached(table), stored(table));
  }
}

// A commit's outcome is the same whether its answer is waited for asleep,
// awake (as while other writers wait), or awake for less time than it takes.
TEST_F(PostgresServer, ACommitEndsTheSameWhicheverWayItsAnswerIsAwaited) {
  StatementLimit limit(500ms);  // the blocked and the unanswered cases take it (and the grace) whole
  LosingProxy proxy;
  const std::string project = testing::Unique("awake");
  auto conn = openPostgresConn(proxy.Address(), project);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  const std::string insert =
      "INSERT INTO pelmar_records (project, tbl, id, body, created_at, updated_at) VALUES ($1, 't', $2, '{}', '', '')";
  testing::PgSession admin(testing::PgAddress()), locker(testing::PgAddress());
  ASSERT_TRUE(admin.ok() && locker.ok());
  enum class outcome { kCommitted, kRefused, kUnsure, kTimedOut, kUnsureTimedOut };
  struct answerCase {
    const char* what;
    bool newID;                 // else the id of the last committed row
    std::function<void()> set;  // before the commit
    outcome want;
    std::function<void()> undo;  // after it
    bool awakeOnly = false;      // waited for awake only: the case takes the client's whole limit
  };
  const std::vector<answerCase> cases = {
      {"committed", true, [] {}, outcome::kCommitted, [] {}},
      {"refused by the server", false, [] {}, outcome::kRefused, [] {}},
      {"answer lost", true, [&] { proxy.LoseNextWrite(); }, outcome::kUnsure, [] {}},
      {"blocked past the statement limit", true,
       [&] {
         ASSERT_EQ(locker.Exec("BEGIN"), "");
         ASSERT_EQ(locker.Exec("LOCK TABLE pelmar_records IN ACCESS EXCLUSIVE MODE"), "");
       },
       outcome::kTimedOut, [&] { ASSERT_EQ(locker.Exec("ROLLBACK"), ""); }},
      // The client's own limit ends the wait, however long it was to be awake.
      {"answer never comes", true, [&] { proxy.StallNextWrite(); }, outcome::kUnsureTimedOut, [] {}, true},
  };
  // Awake for less than the answer takes: the blocked case's answer comes
  // at the statement limit, and is waited for awake first, then asleep. (An
  // awake time that has passed before the answer is first looked for, 1 ns
  // say, is no awake wait at all.)
  const std::pair<const char*, std::chrono::nanoseconds> waits[] = {
      {"asleep", 0ns}, {"awake for less than the answer takes", 100ms}, {"awake", 1h}};
  int n = 0;
  std::string committed;
  for (const auto& [how, awake] : waits) {
    for (const answerCase& c : cases) {
      if (c.awakeOnly && awake < 1s) continue;
      SCOPED_TRACE(std::string(c.what) + ", " + how);
      const std::string id = c.newID ? "r" + std::to_string(++n) : committed;
      c.set();
      bool unsure = false;
      auto done = std::async(std::launch::async, [&] {
        return (*conn)->Transact({{&insert, {project, id}}}, unsure, awake);
      });
      ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << "the commit hung";
      auto changed = done.get();
      c.undo();
      const std::string stored =
          admin.Exec("SELECT count(*) FROM pelmar_records WHERE project = $1 AND id = $2", {project, id});
      switch (c.want) {
        case outcome::kCommitted:
          ASSERT_TRUE(changed.ok()) << changed.error().Message();
          EXPECT_EQ(*changed, std::vector<int64_t>{1});
          EXPECT_EQ(stored, "1");
          committed = id;
          break;
        case outcome::kRefused:
          ASSERT_FALSE(changed.ok());
          EXPECT_THAT(changed.error().Message(), HasSubstr("23505"));
          EXPECT_FALSE(unsure);
          break;
        case outcome::kUnsure:
          ASSERT_FALSE(changed.ok());
          EXPECT_TRUE(unsure);
          break;
        case outcome::kTimedOut:
          ASSERT_FALSE(changed.ok());
          EXPECT_TRUE(base::Is(changed.error(), base::Kind::kTimeout)) << changed.error().Message();
          EXPECT_FALSE(unsure);
          EXPECT_EQ(stored, "0");
          break;
        case outcome::kUnsureTimedOut:
          ASSERT_FALSE(changed.ok());
          EXPECT_TRUE(base::Is(changed.error(), base::Kind::kTimeout)) << changed.error().Message();
          EXPECT_TRUE(unsure);
          break;
      }
    }
  }
  EXPECT_EQ(proxy.Lost(), 4);
}

TEST_F(PostgresServer, UpdatesAndDeletesThatChangeNoRowAreNotFound) {
  std::string project = testing::Unique("norow");
  auto db = OpenPostgres(testing::PgAddress(), project);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto a = (*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 1}});
  auto b = (*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 2}});
  ASSERT_TRUE(a.ok() && b.ok());
  // Removed behind the store's back, lock or no lock.
  testing::PgSession other(testing::PgAddress());
  ASSERT_EQ(other.Exec("DELETE FROM pelmar_records WHERE project = $1", {project}), "");

  base::Status up = (*db)->UpdateRecord(ctx, "", "t", *a, bj::value{{"n", 10}});
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Message(), "record not found: " + *a);
  // The table was read again: b is gone from the cache too, and deleting it
  // (no longer cached) is no error.
  auto got = (*db)->GetRecord(ctx, "", "t", *b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "");
  EXPECT_TRUE((*db)->DeleteRecord(ctx, "", "t", *b).ok());

  // A delete of a cached record that the database no longer holds.
  auto c = (*db)->CreateRecord(ctx, "", "t", bj::value{{"n", 3}});
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(other.Exec("DELETE FROM pelmar_records WHERE project = $1", {project}), "");
  base::Status del = (*db)->DeleteRecord(ctx, "", "t", *c);
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(base::Is(del.error(), base::Kind::kNotExist));
}

// What PostgreSQL cannot store fails an import of many before anything of
// it is written: a body it refuses (not JSON, a \u0000 escape), and a NUL
// byte in any value, which a statement's text parameter would cut short.
TEST_F(PostgresServer, AnImportOfWhatItCannotStoreWritesNothing) {
  using namespace std::string_literals;
  const std::string project = testing::Unique("project");
  auto opened = OpenPostgres(testing::PgAddress(), project);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  DB& db = **opened;
  struct badCase {
    const char* what;
    std::string table;
    records::Record bad;
    const char* error;
  };
  const char* const kNul = "里有 NUL 字符，Postgres 存不了";  // (the binary speaks Chinese)
  const badCase cases[] = {
      {"a body that is not JSON", "t", {"r2", "{oops", "", ""}, "invalid input syntax for type json"},
      {"a \\u0000 in a body's text", "t", {"r2", R"({"s":"a\u0000b"})", "", ""}, "Unicode escape"},
      {"a NUL byte in an id", "t", {"r\0x"s, "{}", "", ""}, kNul},
      {"a NUL byte after a body", "t", {"r2", "{}\0{"s, "", ""}, kNul},
      {"a NUL byte in a time", "t", {"r2", "{}", "2020-01-01\0T"s, ""}, kNul},
      {"a NUL byte in the table", "t\0u"s, {"r2", "{}", "", ""}, kNul},
  };
  testing::PgSession pg(testing::PgAddress());
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = db.ImportRecords(c.table, {{"r1", R"({"n":1})", "", ""}, c.bad, {"r3", R"({"n":3})", "", ""}});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(pg.Exec("SELECT count(*) FROM pelmar_records WHERE project = $1", {project}), "0");
    auto dump = db.Dump(c.table);
    ASSERT_TRUE(dump.ok());
    EXPECT_TRUE(dump->empty());
    if (std::string_view(c.error) == kNul) {
      // Alone, too.
      st = db.ImportRecord(c.table, c.bad.id, c.bad.body, c.bad.created_at, c.bad.updated_at);
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().Message(), HasSubstr(kNul));
      EXPECT_EQ(pg.Exec("SELECT count(*) FROM pelmar_records WHERE project = $1", {project}), "0");
    }
  }
}

TEST_F(PostgresServer, ProjectsShareOneLimitedPool) {
  // A pool of its own: the same database under another application name.
  std::string address = testing::PgAddress() + "&application_name=pelmar_pool_test";
  SetPoolSize(4);
  constexpr int kProjects = 60;
  std::vector<std::shared_ptr<DB>> stores;
  for (int i = 0; i < kProjects; ++i) {
    auto db = OpenPostgres(address, testing::Unique("pooled"));
    ASSERT_TRUE(db.ok()) << db.error().Message();
    stores.push_back(*db);
  }
  // Every project writes at once.
  std::vector<std::future<bool>> done;
  for (auto& db : stores)
    done.push_back(std::async(std::launch::async, [this, db] {
      if (!db->CreateRecord(ctx, "", "t", bj::value{{"x", 1}}).ok()) return false;
      auto dump = db->Dump("t");
      return dump.ok() && dump->size() == 1;
    }));
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(kHang), std::future_status::ready) << "a write hung";
    EXPECT_TRUE(d.get());
  }
  SetPoolSize(10);
  testing::PgSession admin(testing::PgAddress());
  int sessions =
      std::stoi(admin.Exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pelmar_pool_test'"));
  // The pool and the one session that holds all the projects' locks.
  EXPECT_LE(sessions, 4 + 1);
  EXPECT_LE(openConnections(address), 4);
}

TEST_F(PostgresServer, AStatementBlockedByALockFailsWithinTheLimit) {
  StatementLimit limit(1s);
  std::string project = testing::Unique("blocked");
  auto db = OpenPostgres(testing::PgAddress(), project);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto id = (*db)->CreateRecord(ctx, "", "t", bj::value{{"v", "old"}});
  ASSERT_TRUE(id.ok());

  testing::PgSession locker(testing::PgAddress());
  ASSERT_TRUE(locker.ok());
  ASSERT_EQ(locker.Exec("BEGIN"), "");
  ASSERT_EQ(locker.Exec("LOCK TABLE pelmar_records IN ACCESS EXCLUSIVE MODE"), "");

  auto create = std::async(std::launch::async, [&] {
    return (*db)->CreateRecord(ctx, "", "t", bj::value{{"v", "new"}});
  });
  ASSERT_EQ(create.wait_for(kHang), std::future_status::ready) << "the insert hung";
  auto created = create.get();
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(base::Is(created.error(), base::Kind::kTimeout)) << created.error().Message();
  EXPECT_THAT(created.error().Message(), HasSubstr("1s"));
  // Reads of the cached table do not wait for the database.
  auto got = (*db)->GetRecord(ctx, "", "t", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, *id);

  // A row lock: the update fails and the cache keeps the old body.
  ASSERT_EQ(locker.Exec("ROLLBACK"), "");
  ASSERT_EQ(locker.Exec("BEGIN"), "");
  ASSERT_EQ(locker.Exec("SELECT id FROM pelmar_records WHERE id = $1 FOR UPDATE", {*id}), *id);
  auto update = std::async(std::launch::async, [&] {
    return (*db)->UpdateRecord(ctx, "", "t", *id, bj::value{{"v", "changed"}});
  });
  ASSERT_EQ(update.wait_for(kHang), std::future_status::ready) << "the update hung";
  base::Status updated = update.get();
  ASSERT_FALSE(updated.ok());
  EXPECT_TRUE(base::Is(updated.error(), base::Kind::kTimeout)) << updated.error().Message();
  got = (*db)->GetRecord(ctx, "", "t", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(bj::parse(got->body), bj::parse(R"({"v":"old"})"));

  // Once the lock is gone the store works again, and nothing failed was stored.
  ASSERT_EQ(locker.Exec("ROLLBACK"), "");
  EXPECT_TRUE((*db)->UpdateRecord(ctx, "", "t", *id, bj::value{{"v", "changed"}}).ok());
  EXPECT_TRUE((*db)->CreateRecord(ctx, "", "t", bj::value{{"v", "later"}}).ok());
  testing::Opened opened{*db, "", project};
  auto stored = testing::PostgresBackend::ReadBehind(opened, "t");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(bj::parse(stored[0].second), bj::parse(R"({"v":"changed"})"));
  EXPECT_EQ(bj::parse(stored[1].second), bj::parse(R"({"v":"later"})"));
}

}  // namespace
}  // namespace pelmar::localdb
