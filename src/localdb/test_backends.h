// Test support: the two store backends behind one typed fixture, and a
// PostgreSQL server started for the test binary in a temporary folder.
//
// The server is started once by a global test environment (initdb and pg_ctl
// of Debian's postgresql package, as the `postgres` user when running as root,
// listening only on a Unix socket in that folder) and stopped at the end, also
// when cases fail. When it cannot be started, PostgreSQL cases skip with the
// reason; SQLite cases always run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "localdb/localdb.h"

namespace pelmar::localdb::testing {

// The test server's address, or empty when it is not running.
const std::string& PgAddress();
// Why the test server is not running (empty when it is).
const std::string& PgUnavailable();
// A folder for this test binary's files, removed at the end.
const std::string& TempRoot();
// A name not used before in this process.
std::string Unique(const std::string& prefix);

// Runs one SQL statement with text parameters on a connection of its own
// (for writing behind a store's back, or holding locks).
class PgSession {
 public:
  explicit PgSession(const std::string& address);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  bool ok() const;
  // The first column of the first row, or "ERROR: ..." on failure.
  std::string Exec(const std::string& sql, const std::vector<std::string>& args = {});

 private:
  void* conn_;
};

struct Opened {
  std::shared_ptr<DB> db;
  std::string path;     // SQLite file
  std::string project;  // PostgreSQL project
};

struct SQLiteBackend {
  static constexpr const char* kName = "SQLite";
  static std::string Unavailable() { return ""; }
  static base::Result<Opened> Make();
  // Writes a record into the database without going through the store.
  static std::string InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                  const std::string& body);
};

struct PostgresBackend {
  static constexpr const char* kName = "PostgreSQL";
  static std::string Unavailable() { return PgUnavailable(); }
  static base::Result<Opened> Make();
  static std::string InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                  const std::string& body);
};

using Backends = ::testing::Types<SQLiteBackend, PostgresBackend>;

struct BackendNames {
  template <typename T>
  static std::string GetName(int) {
    return T::kName;
  }
};

// A fresh, empty store of backend B for each case.
template <typename B>
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = B::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto r = B::Make();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    opened = *r;
    db = opened.db;
  }
  void TearDown() override {
    if (!opened.path.empty()) (void)Close(opened.path);  // the case's own file
  }
  std::string InsertBehind(const std::string& table, const std::string& id, const std::string& body) {
    return B::InsertBehind(opened, table, id, body);
  }

  Opened opened;
  std::shared_ptr<DB> db;
  base::Context ctx = base::Context::Background();
};

}  // namespace pelmar::localdb::testing
