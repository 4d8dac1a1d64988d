#include "localdb/test_backends.h"

#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace pelmar::localdb::testing {

namespace {

std::string pgAddress;
std::string pgUnavailable = "PostgreSQL cases skipped: the test server was not started";
std::string tempRoot;

// Runs a program, its output going to `log`; gives its exit status.
int run(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 1500 ? s.substr(s.size() - 1500) : s;
}

class PgServer : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pelmar-localdb-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      pgUnavailable = "PostgreSQL cases skipped: cannot make a temporary folder";
      return;
    }
    tempRoot = tmpl;
    std::string bin = findBin();
    if (bin.empty()) {
      pgUnavailable = "PostgreSQL cases skipped: PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
      return;
    }
    dir_ = tempRoot + "/pg";
    std::filesystem::create_directory(dir_);
    std::vector<std::string> as;
    if (::geteuid() == 0) {
      // initdb refuses to run as root: the server runs as the postgres user.
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) {
        pgUnavailable = "PostgreSQL cases skipped: running as root and there is no postgres user";
        return;
      }
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        pgUnavailable = "PostgreSQL cases skipped: cannot hand the server folder to the postgres user";
        return;
      }
      ::chmod(tempRoot.c_str(), 0755);
      as = {"runuser", "-u", "postgres", "--"};
    }
    std::string log = tempRoot + "/pg-setup.log";
    auto cmd = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), as.begin(), as.end());
      return run(argv, log);
    };
    if (cmd({bin + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync"}) !=
        0) {
      pgUnavailable = "PostgreSQL cases skipped: initdb failed:\n" + tail(log);
      return;
    }
    pgCtl_ = bin + "/pg_ctl";
    as_ = as;
    std::string opts = "-k " + dir_ +
                       " -c listen_addresses='' -p 5432 -c fsync=off -c synchronous_commit=off"
                       " -c full_page_writes=off -c max_connections=200";
    if (cmd({pgCtl_, "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o", opts, "start"}) !=
        0) {
      pgUnavailable = "PostgreSQL cases skipped: the server did not start:\n" + tail(log) + tail(dir_ + "/server.log");
      return;
    }
    started_ = true;
    pgAddress = "postgresql:///postgres?host=" + dir_ + "&port=5432&user=postgres";
    pgUnavailable.clear();
  }

  void TearDown() override {
    if (started_) {
      std::vector<std::string> argv = as_;
      for (const std::string& a : {pgCtl_, std::string("-D"), dir_ + "/data", std::string("-m"),
                                   std::string("immediate"), std::string("-w"), std::string("stop")})
        argv.push_back(a);
      run(argv, tempRoot + "/pg-setup.log");
    }
    if (!tempRoot.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempRoot, ec);
    }
  }

 private:
  static std::string findBin() {
    glob_t g{};
    std::string best;
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string p = g.gl_pathv[i];
        if (best.empty() || p > best) best = p;
      }
    }
    ::globfree(&g);
    return best.empty() ? "" : std::filesystem::path(best).parent_path().string();
  }

  std::string dir_;
  std::string pgCtl_;
  std::vector<std::string> as_;
  bool started_ = false;
};

[[maybe_unused]] ::testing::Environment* const kServer = ::testing::AddGlobalTestEnvironment(new PgServer);

}  // namespace

const std::string& PgAddress() { return pgAddress; }
const std::string& PgUnavailable() { return pgUnavailable; }
const std::string& TempRoot() { return tempRoot; }

std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

PgSession::PgSession(const std::string& address) {
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {address.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, vals, 1);
}

PgSession::~PgSession() { PQfinish(static_cast<PGconn*>(conn_)); }

bool PgSession::ok() const { return PQstatus(static_cast<PGconn*>(conn_)) == CONNECTION_OK; }

std::string PgSession::Exec(const std::string& sql, const std::vector<std::string>& args) {
  std::vector<const char*> vals;
  for (const auto& a : args) vals.push_back(a.c_str());
  PGresult* r = PQexecParams(static_cast<PGconn*>(conn_), sql.c_str(), static_cast<int>(vals.size()), nullptr,
                             vals.data(), nullptr, nullptr, 0);
  std::string out;
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_TUPLES_OK) {
    if (PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  } else if (st != PGRES_COMMAND_OK) {
    out = std::string("ERROR: ") + PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

base::Result<Opened> SQLiteBackend::Make() {
  Opened o;
  o.path = TempRoot() + "/" + Unique("workspaces/p") + "/data.db";
  PELMAR_ASSIGN(o.db, Open(o.path));
  return o;
}

std::string SQLiteBackend::InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                        const std::string& body) {
  sqlite3* db = nullptr;
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK) return "ERROR: open";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')", -1,
                     &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = sqlite3_step(st) == SQLITE_DONE ? "" : std::string("ERROR: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

base::Result<Opened> PostgresBackend::Make() {
  Opened o;
  o.project = Unique("project");
  PELMAR_ASSIGN(o.db, OpenPostgres(PgAddress(), o.project));
  return o;
}

std::string PostgresBackend::InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                          const std::string& body) {
  PgSession s(PgAddress());
  return s.Exec(
      "INSERT INTO pelmar_records VALUES ($1, $2, $3, $4::jsonb, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
      {o.project, table, id, body});
}

}  // namespace pelmar::localdb::testing
