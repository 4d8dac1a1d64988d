// A PostgreSQL server for a test binary, started in a temporary folder.
//
// The server is started once, by a global test environment, when the binary
// uses it (initdb and pg_ctl found on PATH or in Debian's postgresql package,
// as the `postgres` user when running as root, listening only on a Unix
// socket in that folder), and stopped at the end, also when cases fail. When
// it cannot start, PgUnavailable() says why: pass it to PELMAR_NEED_PART.
// The server does not sync its log (fsync off), unless PELMAR_TEST_PG_DURABLE=1
// (for benchmarks that measure commits).
//
// The accessors are safe from any thread once the environment is set up.
#pragma once

#include <string>
#include <vector>

namespace pelmar::testkit {

// The test server's address (a libpq connection URI), or empty when it is not
// running.
const std::string& PgAddress();
// Why the test server is not running (empty when it is).
const std::string& PgUnavailable();

// Runs SQL statements with text parameters on a connection of its own (for
// writing behind a store's back, or holding locks). One thread at a time.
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

}  // namespace pelmar::testkit
