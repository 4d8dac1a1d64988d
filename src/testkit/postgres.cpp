/*
 * Brings up one PostgreSQL server for the test process and publishes either its address or the
 * reason it is absent through two globals. A googletest environment, registered during static
 * initialization, does the work: SetUp finds the programs, creates a cluster, starts the server
 * and only then sets the address, while TearDown stops the server and removes the folder.
 * PgSession stands apart from this and wraps one libpq connection to the address it is given.
 */
#include "testkit/postgres.h"

#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/format.h"
#include "platform/process.h"

namespace pelmar::testkit {

namespace {

namespace fs = std::filesystem;

std::string pgAddress;
// Starts with a reason, so a read before SetUp has run does not look like a running server.
std::string pgUnavailable = "PostgreSQL test server unavailable: it was not started";

// Runs a program found on PATH, its output added to `log`; gives its exit
// status (127 when it cannot be started, -1 when a signal ended it).
int run(const std::vector<std::string>& argv, const std::string& log) {
  platform::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
  // The time limit keeps a hanging initdb or pg_ctl from blocking the test binary for good.
  auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(5)),
                         platform::RealLauncher(), cmd);
  std::ofstream out(log, std::ios::app);
  if (!r.ok()) {
    out << r.error().Message() << "\n";
    return 127;
  }
  out << r->out << r->err;
  return r->status.code;
}

// Keeps the last 1500 bytes: of a 4000-byte log, the first 2500 are dropped. A file that cannot be
// opened gives an empty string, which matters for a server that failed before it wrote a log.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 1500 ? s.substr(s.size() - 1500) : s;
}

// The X_OK check alone would also pass for a folder that may be entered.
bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

// The folder of initdb and pg_ctl: the first on PATH, else the newest of
// Debian's installed versions; empty when there is none.
std::string findBin() {
  for (const std::string& dir : base::Split(base::Getenv("PATH"), ":"))
    if (!dir.empty() && dir[0] == '/' && executable(fs::path(dir) / "initdb") && executable(fs::path(dir) / "pg_ctl"))
      return dir;
  glob_t g{};
  std::string best;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      if (best.empty() || p > best) best = p;
    }
  }
  ::globfree(&g);
  // Drops the file name: /usr/lib/postgresql/16/bin/initdb becomes /usr/lib/postgresql/16/bin.
  return best.empty() ? "" : fs::path(best).parent_path().string();
}

class PgServer : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pelmar-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      pgUnavailable = "PostgreSQL test server unavailable: cannot make a temporary folder";
      return;
    }
    // Set as soon as the folder exists, so that TearDown removes it after any later failure too.
    root_ = tmpl;
    std::string bin = findBin();
    if (bin.empty()) {
      pgUnavailable =
          "PostgreSQL test server unavailable: PostgreSQL is not installed (no initdb on PATH or in "
          "/usr/lib/postgresql/*/bin)";
      return;
    }
    dir_ = root_ + "/pg";
    // The server gets a folder below the root, so only this part has to change owner; the setup
    // log stays with the user running the tests.
    fs::create_directory(dir_);
    std::vector<std::string> as;
    if (::geteuid() == 0) {
      // initdb refuses to run as root: the server runs as the postgres user.
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) {
        pgUnavailable = "PostgreSQL test server unavailable: running as root and there is no postgres user";
        return;
      }
      // mkdtemp creates the root with mode 0700, which the postgres user cannot pass through. It
      // therefore needs both steps: ownership of the inner folder and, below, a root that others
      // may enter.
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        pgUnavailable = "PostgreSQL test server unavailable: cannot hand the server folder to the postgres user";
        return;
      }
      ::chmod(root_.c_str(), 0755);
      as = {"runuser", "-u", "postgres", "--"};
    }
    std::string log = root_ + "/pg-setup.log";
    auto cmd = [&](std::vector<std::string> argv) {
      // As root this turns "initdb -D ..." into "runuser -u postgres -- initdb -D ..."; otherwise
      // the prefix is empty and the command stays as it is.
      argv.insert(argv.begin(), as.begin(), as.end());
      return run(argv, log);
    };
    // Trust authentication is what lets the published address work without a password.
    if (cmd({bin + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync"}) != 0) {
      pgUnavailable = "PostgreSQL test server unavailable: initdb failed:\n" + tail(log);
      return;
    }
    pgCtl_ = bin + "/pg_ctl";
    as_ = as;
    // Tests run without syncing the server's log; a benchmark that measures
    // commits asks for a server that syncs as a production one does.
    std::string opts = "-k " + dir_ + " -c listen_addresses='' -p 5432 -c max_connections=200";
    if (base::Getenv("PELMAR_TEST_PG_DURABLE") != "1")
      opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    // With -w, pg_ctl returns only when the server is ready or the 60 seconds are over, so the
    // address is not published too early.
    if (cmd({pgCtl_, "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o", opts, "start"}) != 0) {
      pgUnavailable =
          "PostgreSQL test server unavailable: the server did not start:\n" + tail(log) + tail(dir_ + "/server.log");
      return;
    }
    started_ = true;
    pgAddress = "postgresql:///postgres?host=" + dir_ + "&port=5432&user=postgres";
    pgUnavailable.clear();
  }

  void TearDown() override {
    if (started_) {
      std::vector<std::string> argv = as_;
      // Immediate mode skips the clean shutdown, which is fine for data about to be deleted; -w
      // makes sure the server is gone before its folder is. The command runs as the same user as
      // the start, since pg_ctl refuses to run as root.
      for (const std::string& a : {pgCtl_, std::string("-D"), dir_ + "/data", std::string("-m"),
                                   std::string("immediate"), std::string("-w"), std::string("stop")})
        argv.push_back(a);
      run(argv, root_ + "/pg-setup.log");
    }
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

 private:
  std::string root_;
  std::string dir_;
  std::string pgCtl_;
  std::vector<std::string> as_;
  bool started_ = false;
};

// Linking this file in is enough to register the environment, before main runs. googletest owns
// the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new PgServer);

}  // namespace

const std::string& PgAddress() { return pgAddress; }
const std::string& PgUnavailable() { return pgUnavailable; }

PgSession::PgSession(const std::string& address) {
  // The whole URI goes in as dbname; libpq takes it apart only because the last argument,
  // expand_dbname, is 1.
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {address.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, vals, 1);
}

// libpq wants PQfinish for a failed connection too, so there is no check of ok() here.
PgSession::~PgSession() { PQfinish(static_cast<PGconn*>(conn_)); }

bool PgSession::ok() const { return PQstatus(static_cast<PGconn*>(conn_)) == CONNECTION_OK; }

// Values are bound to $1, $2 and so on as text, and the server infers their types. The extended
// protocol used here takes one statement per call. An empty result can mean a command without
// rows, a query that found none, a NULL or an empty value.
std::string PgSession::Exec(const std::string& sql, const std::vector<std::string>& args) {
  std::vector<const char*> vals;
  for (const auto& a : args) vals.push_back(a.c_str());
  PGresult* r = PQexecParams(static_cast<PGconn*>(conn_), sql.c_str(), static_cast<int>(vals.size()), nullptr,
                             vals.data(), nullptr, nullptr, 0);
  std::string out;
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_TUPLES_OK) {
    // PQgetvalue points into the result, so the text is copied before PQclear frees it.
    if (PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  } else if (st != PGRES_COMMAND_OK) {
    out = std::string("ERROR: ") + PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

}  // namespace pelmar::testkit
