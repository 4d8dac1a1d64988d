// Test support: the two store backends behind one typed fixture, PostgreSQL
// on the test server of testkit/postgres.h. When that server cannot start,
// PostgreSQL cases skip with the reason (and fail under CI); SQLite cases
// always run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "localdb/localdb.h"
#include "testkit/need.h"
#include "testkit/postgres.h"
#include "testkit/temp_dir.h"

namespace pelmar::localdb::testing {

// The binary's PostgreSQL test server.
using testkit::PgAddress;
using testkit::PgSession;
using testkit::PgUnavailable;
using testkit::Unique;

// A folder for this test binary's files, removed at the end.
const std::string& TempRoot();

struct Opened {
  std::shared_ptr<DB> db;
  std::string path;     // SQLite file
  std::string project;  // PostgreSQL project
};

// The records of a table as the database holds them: id and body text, in id order.
using Stored = std::vector<std::pair<std::string, std::string>>;

// Holds the database's write lock from another connection until Release (or
// the end of its life): the store's writes wait meanwhile.
class WriteLock {
 public:
  virtual ~WriteLock() = default;
  // Empty, or "ERROR: ...".
  virtual std::string Release() = 0;
};

struct SQLiteBackend {
  static constexpr const char* kName = "SQLite";
  static std::string Unavailable() { return ""; }
  static base::Result<Opened> Make();
  // Writes a record into the database without going through the store.
  static std::string InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                  const std::string& body);
  // Reads a table from the database without going through the store.
  static Stored ReadBehind(const Opened& o, const std::string& table);
  // Makes the database refuse every insert or update of a body holding
  // `marker`; empty or "ERROR: ...".
  static std::string RefuseBehind(const Opened& o, const std::string& marker);
  // Takes the write lock (null when it could not).
  static std::unique_ptr<WriteLock> LockBehind(const Opened& o);
};

struct PostgresBackend {
  static constexpr const char* kName = "PostgreSQL";
  static std::string Unavailable() { return PgUnavailable(); }
  static base::Result<Opened> Make();
  static std::string InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                  const std::string& body);
  static Stored ReadBehind(const Opened& o, const std::string& table);
  static std::string RefuseBehind(const Opened& o, const std::string& marker);
  static std::unique_ptr<WriteLock> LockBehind(const Opened& o);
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
    PELMAR_NEED_PART(B::Unavailable());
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
  Stored ReadBehind(const std::string& table) { return B::ReadBehind(opened, table); }
  std::string RefuseBehind(const std::string& marker) { return B::RefuseBehind(opened, marker); }
  std::unique_ptr<WriteLock> LockBehind() { return B::LockBehind(opened); }

  Opened opened;
  std::shared_ptr<DB> db;
  base::Context ctx = base::Context::Background();
};

}  // namespace pelmar::localdb::testing
