// Trial runs at the hooks: what a rolled-back run may still do outside, its
// work folder, and the undo of a committed run with its notice to pages, on
// both records-store backends.
#include "server/runs/trial.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "auth/user.h"
#include "base/file.h"
#include "base/json.h"
#include "httpc/policy_fetch.h"
#include "localsite/fake.h"
#include "server/project/table_fixture.h"
#include "server/runs/runs.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "workfs/disk.h"

namespace pelmar::server::runs {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const char kOutside[] =
    "A trial run (rolled back by default) doesn't send requests that change things elsewhere, open a browser or run "
    "commands: those can't be undone. To really send them, add --allow-external";

// A ready project with declared tables, the run API and a renderer that
// records notices.
class TrialProject {
 public:
  explicit TrialProject(const std::string& databaseURL = "", bool serverDeployment = false)
      : ts(
            [](Registry& r) {
              registerProjectSteps(r);
              registerRuns(r);
            },
            [databaseURL](config::Config& c) { c.DatabaseURL = databaseURL; }) {
    ts.cfg->Server = serverDeployment;  // (a core is made for a single computer)
    id = testkit::Unique("p");
    view = ts.readyProject(id);
    fs::create_directories(fs::path(view.P().ws.Dir) / "tables");
    std::ofstream(fs::path(view.P().ws.Dir) / "tables" / "orders.json") << R"({"name":"O","json_schema":{}})";
    site = std::make_shared<localsite::FakeRenderer>();
    view.P().site = site;
  }
  ~TrialProject() {
    if (view.C().cfg->DatabaseURL.empty()) (void)localdb::Close(view.C().cfg->Dir + "/workspaces/" + id + "/data.db");
  }
  http::Recorder api(const std::string& method, const std::string& target) const {
    http::Request r = testing::apiRequest(method, "/_velmont/api/" + target);
    r.header.Set("X-Pelmar-Project", id);
    return ts.serve(r);
  }

  testing::TestServer ts;
  std::string id;
  Server view;
  std::shared_ptr<localsite::FakeRenderer> site;
};

// Outside hooks that note each call that reaches them.
struct Outside {
  std::vector<std::string> reached;
  localfn::Host host() {
    localfn::Host h;
    h.Fetch = [this](const base::Context&, const localfn::FetchRequest& r) -> base::Result<localfn::FetchResponse> {
      reached.push_back("fetch " + r.Method);
      return localfn::FetchResponse{};
    };
    h.LLMFetch = [this](const base::Context&, const std::string&,
                        const localfn::FetchRequest& r) -> base::Result<localfn::FetchResponse> {
      reached.push_back("model " + r.Method);
      return localfn::FetchResponse{};
    };
    h.MCP = [this](const base::Context&, const std::string&, const std::string&,
                   const std::optional<localfn::Record>&) -> base::Result<localfn::Value> {
      reached.push_back("mcp");
      return localfn::Value();
    };
    h.Upload = [this](const base::Context&, const std::string&, const std::string&,
                      const std::string&) -> base::Result<localfn::Record> {
      reached.push_back("upload");
      return localfn::Record();
    };
    h.Open = [this](const std::string&, bool) -> base::Status {
      reached.push_back("open");
      return base::Ok();
    };
    h.ConnectionsRequest = [this](const base::Context&, const std::string&,
                                  const localfn::Record&) -> base::Result<localfn::Value> {
      reached.push_back("connection");
      return localfn::Value();
    };
    return h;
  }
};

// Each outside hook of a run, called once: "" when it passed, else the error.
std::vector<std::pair<std::string, std::string>> callEach(localfn::Host& h) {
  const base::Context ctx = base::Context::Background();
  auto text = [](const auto& r) { return r.ok() ? std::string() : r.error().Message(); };
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* m : {"", "GET", "get", "HEAD", "POST", "delete"}) {
    localfn::FetchRequest r;
    r.Method = m;
    out.emplace_back(std::string("fetch ") + m, text(h.Fetch(ctx, r)));
  }
  for (const char* m : {"GET", "PUT"}) {
    localfn::FetchRequest r;
    r.Method = m;
    out.emplace_back(std::string("model ") + m, text(h.LLMFetch(ctx, "openai", r)));
  }
  out.emplace_back("mcp", text(h.MCP(ctx, "s", "t", std::nullopt)));
  out.emplace_back("upload", text(h.Upload(ctx, "a.txt", "text/plain", "x")));
  out.emplace_back("open", text(h.Open("/tmp/a.desktop", false)));
  out.emplace_back("connection", text(h.ConnectionsRequest(ctx, "instagram", {})));
  out.emplace_back("browser", h.Browser ? text(h.Browser->Open(ctx, {})) : "no browser");
  return out;
}

TEST(TrialHooks, RolledBackRunOnlyReadsUnlessAllowed) {
  TrialProject t;
  http::Request req = testing::apiRequest("POST", "/_velmont/api/local/run");

  Outside blocked;
  localfn::Host h = blocked.host();
  auto fin = devHost(t.view, req, h, devRequest{}, "r1");
  ASSERT_TRUE(fin.ok()) << fin.error().Message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"fetch ", ""},           {"fetch GET", ""},          {"fetch get", ""},  {"fetch HEAD", ""},
      {"fetch POST", kOutside}, {"fetch delete", kOutside}, {"model GET", ""},  {"model PUT", kOutside},
      {"mcp", kOutside},        {"upload", kOutside},       {"open", kOutside}, {"connection", kOutside},
      {"browser", kOutside},
  };
  EXPECT_EQ(callEach(h), want);
  EXPECT_EQ(blocked.reached, (std::vector<std::string>{"fetch ", "fetch GET", "fetch get", "fetch HEAD", "model GET"}));
  EXPECT_TRUE(h.NoExec);
  (void)(*fin)(base::Context::Background(), "x.f");

  // Allowed: every hook as the run API set it.
  Outside open;
  localfn::Host a = open.host();
  devRequest allow;
  allow.allow_external = true;
  auto finAllowed = devHost(t.view, req, a, allow, "r2");
  ASSERT_TRUE(finAllowed.ok());
  for (const auto& [hook, err] : callEach(a)) {
    if (hook == "browser") continue;  // this host has none
    EXPECT_EQ(err, "") << hook;
  }
  EXPECT_FALSE(a.NoExec);
  EXPECT_EQ(open.reached.size(), 12u);
  (void)(*finAllowed)(base::Context::Background(), "x.f");
}

// Work-folder writes of a rolled-back run land in the overlay and are reported;
// the temporary folder goes with the finisher.
TEST(TrialHooks, WorkFolderWritesStayInTheOverlay) {
  TrialProject t;
  const fs::path real = t.ts.dir / "work";
  fs::create_directories(real);
  std::ofstream(real / "kept.txt") << "old";
  localfn::Host h = Outside().host();
  h.WorkFS = workfs::NewDisk(real.string());
  auto fin = devHost(t.view, testing::apiRequest("POST", "/x"), h, devRequest{}, "r1");
  ASSERT_TRUE(fin.ok()) << fin.error().Message();
  const fs::path temp = fs::path(h.WorkDir).parent_path();
  EXPECT_EQ(temp.filename().string().rfind("pelmar-dev-", 0), 0u) << temp;

  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(workfs::WriteBytes(ctx, *h.WorkFS, "notes/a.txt", "new", {}).ok());
  ASSERT_TRUE(h.WorkFS->Remove(ctx, "kept.txt", {}).ok());
  EXPECT_FALSE(fs::exists(real / "notes"));
  EXPECT_TRUE(fs::exists(real / "kept.txt"));

  bj::value report = (*fin)(ctx, "x.f");
  EXPECT_EQ(report.at("files"), (bj::object{{"kept.txt", "delete"}, {"notes/a.txt", "write"}}));
  EXPECT_TRUE(report.at("changes").is_null());
  EXPECT_FALSE(fs::exists(temp));
}

// In a server deployment only accounts that may change the back office
// trial-run: the others are refused before anything is made.
TEST(TrialHooks, ServerDeploymentRefusesAccountsWithoutTheRight) {
  TrialProject t("", true);
  testkit::TempDir tmp("trial-tmp");
  testkit::ScopedEnv env;
  env.Set("TMPDIR", tmp.str());
  struct Case {
    std::string name;
    std::optional<auth::User> user;
    bool allowed;
  } cases[] = {
      {"no account", std::nullopt, false},
      {"a viewer", auth::User{"u1", "vic", "viewer", "", true}, false},
      {"a member without the right", auth::User{"u2", "max", "member", "", false}, false},
      {"a member with the right", auth::User{"u3", "mia", "member", "", true}, true},
      {"an admin", auth::User{"u4", "ada", "admin", "", false}, true},
  };
  devRequest commit;
  commit.commit = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = testing::apiRequest("POST", "/x");
    if (c.user) r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, *c.user);
    for (const devRequest& dev : {devRequest{}, commit}) {
      localfn::Host h = Outside().host();
      auto fin = devHost(t.view, r, h, dev, "r1");
      ASSERT_EQ(fin.ok(), c.allowed);
      if (c.allowed) continue;
      EXPECT_EQ(fin.error().Message(),
                "Your account can't change the back office, so it can't trial-run unpushed code: ask an admin to "
                "turn on \"Can change the back office\" in Settings → Members");
      EXPECT_TRUE(h.WorkDir.empty());
    }
    if (!c.allowed) {
      EXPECT_TRUE(fs::is_empty(tmp.str()));  // (the allowed cases come last)
    }
  }
}

// The code copy: untouched entries linked, touched folders copied without
// node_modules, sent files in place of theirs, .git left out; a sent file
// beyond a link of a copied folder is refused and reaches nothing outside.
TEST(TrialCode, CopyLinksCopiesAndWritesInPlace) {
  testkit::TempDir dir("trial-code");
  dir.Write("project/local/a.ts", "A");
  dir.Write("project/local/node_modules/pkg/index.js", "P");
  dir.Write("project/pages/index.tsx", "I");
  dir.Write("project/README.md", "old");
  dir.Write("project/.git/config", "G");
  dir.Write("shared/keep.txt", "S");
  fs::create_directory_symlink(dir.str("shared"), dir.str("project/local/lib"));
  const fs::path copy = dir.str("copy");

  fs::create_directories(copy);
  auto bad = devCodeDir(dir.str("project"), copy.string(), {{"local/b.ts", "B"}, {"local/lib/x.ts", "X"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Invalid file path in the trial run: local/lib/x.ts");
  EXPECT_FALSE(fs::exists(dir.str("shared/x.ts")));

  fs::remove_all(copy);
  fs::create_directories(copy);
  auto ok = devCodeDir(dir.str("project"), copy.string(), {{"local\\b.ts", "B"}, {"README.md", "new"}});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(fs::is_symlink(copy / "pages"));
  EXPECT_FALSE(fs::is_symlink(copy / "local"));
  EXPECT_EQ(base::ReadFile(copy / "local" / "a.ts").value(), "A");
  EXPECT_EQ(base::ReadFile(copy / "local" / "b.ts").value(), "B");
  EXPECT_FALSE(fs::exists(copy / "local" / "node_modules"));
  EXPECT_TRUE(fs::is_symlink(copy / "local" / "lib"));
  EXPECT_FALSE(fs::is_symlink(copy / "README.md"));
  EXPECT_EQ(base::ReadFile(copy / "README.md").value(), "new");
  EXPECT_EQ(base::ReadFile(dir.str("project/README.md")).value(), "old");
  EXPECT_FALSE(fs::exists(copy / ".git"));
  EXPECT_FALSE(fs::exists(dir.str("project/local/b.ts")));

  // A touched top folder that links out of the project is not copied in
  // (what it holds would count as the copy's own); one linked inside is.
  dir.Write("project/src/lib/u.ts", "U");
  fs::create_directory_symlink(dir.str("shared"), dir.str("project/ext"));
  fs::create_directory_symlink("src", dir.str("project/alias"));
  fs::remove_all(copy);
  fs::create_directories(copy);
  ok = devCodeDir(dir.str("project"), copy.string(), {{"ext/x.ts", "X"}, {"alias/y.ts", "Y"}});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE(fs::is_symlink(copy / "ext"));
  EXPECT_EQ(base::ReadFile(copy / "ext" / "x.ts").value(), "X");
  EXPECT_FALSE(fs::exists(copy / "ext" / "keep.txt"));
  EXPECT_FALSE(fs::exists(dir.str("shared/x.ts")));
  EXPECT_EQ(base::ReadFile(copy / "alias" / "lib" / "u.ts").value(), "U");
  EXPECT_EQ(base::ReadFile(copy / "alias" / "y.ts").value(), "Y");
}

template <typename B>
class TrialUndo : public ::testing::Test {
 protected:
  void SetUp() override { PELMAR_NEED_PART(B::Unavailable()); }
};
TYPED_TEST_SUITE(TrialUndo, testing::DataBackends, testing::DataBackendNames);

// The writes of a committed run through its table access, undone: open pages
// hear of the reverted table.
TYPED_TEST(TrialUndo, RevertsTheLoggedWritesAndTellsPages) {
  TrialProject t(TypeParam::URL());
  localfn::Host h = Outside().host();
  devRequest commit;
  commit.commit = true;
  auto fin = devHost(t.view, testing::apiRequest("POST", "/x"), h, commit, "r7");
  ASSERT_TRUE(fin.ok()) << fin.error().Message();
  const base::Context ctx = base::Context::Background();
  auto a = h.DB->Insert(ctx, "orders", {{"code", "A"}});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(h.DB->Update(ctx, "orders", std::string(a->at("id").as_string()), {{"code", "B"}}).ok());
  ASSERT_TRUE(h.DB->Insert(ctx, "orders", {{"code", "C"}}).ok());
  bj::value report = (*fin)(ctx, "x.f");
  ASSERT_EQ(report.at("changes").as_array().size(), 3u) << base::json::Write(report);
  t.site->waitFor(1);  // the run's own writes were announced

  const size_t before = t.site->notices().size();
  http::Recorder w = t.api("POST", "local/dev-runs/r7/undo");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(testing::bodyOf(w), (bj::object{{"reverted", 3}, {"errors", nullptr}}));
  std::vector<std::string> notices = t.site->waitFor(before + 1);
  ASSERT_GT(notices.size(), before);
  bj::value last = base::json::Parse(notices.back()).value();
  EXPECT_EQ(last.at("type"), "db");
  EXPECT_EQ(last.at("tables"), (bj::array{"orders"}));
  auto rows = h.DB->Query(ctx, "orders", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->rows.empty());
}

// An undo cut short right after a revert (the service ended there) is
// resumed by the next one: a change already reverted is neither done nor
// counted again, a mark torn in the middle of its line names nothing, and the
// file ends undone with its marks folded in.
TEST(TrialUndoMarks, AnUndoCutShortIsResumedNotRepeated) {
  testkit::TempDir dir("undo-marks");
  const std::string dataPath = dir / "data.db";
  auto db = localdb::Open(dataPath);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  devRunLog log;
  log.id = "r9";
  log.fn = "x.f";
  for (const char* id : {"r1", "r2", "r3"}) {
    const std::string body = std::string(R"({"code":")") + id + R"("})";
    ASSERT_TRUE((*db)->ImportRecord("orders", id, body, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z").ok());
    devChange c;
    c.table = "orders";
    c.op = "insert";
    c.id = id;
    c.after = body;
    log.changes.push_back(c);
  }
  const std::string path = dir / "dev-runs/p/r9.json";
  ASSERT_TRUE(writeDevRunLog(path, log).ok());
  auto fromDisk = [&] {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text.ok());
    auto read = decodeDevRunLog(text.ok() ? *text : "");
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : devRunLog();
  };
  auto present = [&](const char* id) {
    auto r = (*db)->GetRecord(base::Context::Background(), "", "orders", id);
    EXPECT_TRUE(r.ok());
    return r.ok() && !r->id.empty();
  };
  // An undo that the service's end cuts short after the revert it reports.
  auto cutShort = [&](const std::string& expected) {
    devRunLog read = fromDisk();
    EXPECT_FALSE(read.undone);
    std::string told;
    EXPECT_THROW(revertDevRun(path, read, db->get(),
                              [&](const devChange& c) {
                                told = c.id;
                                throw std::runtime_error("the service ends");
                              }),
                 std::runtime_error);
    EXPECT_EQ(told, expected);
  };

  cutShort("r3");  // the newest change is reverted first
  EXPECT_FALSE(present("r3"));
  // The service ended again while writing the next mark: half a line.
  {
    std::ofstream torn(path + ".undo", std::ios::app);
    torn << "1";
  }
  cutShort("r2");
  EXPECT_FALSE(present("r2"));
  EXPECT_TRUE(present("r1"));

  devRunLog again = fromDisk();
  std::vector<std::string> told;
  undoReport report = revertDevRun(path, again, db->get(), [&](const devChange& c) { told.push_back(c.id); });
  EXPECT_EQ(report.reverted, 1);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(told, (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(present("r1"));
  devRunLog done = fromDisk();
  EXPECT_TRUE(done.undone);
  for (const devChange& c : done.changes) EXPECT_TRUE(c.undone) << c.id;
  EXPECT_FALSE(fs::exists(path + ".undo"));
  (void)localdb::Close(dataPath);
}

}  // namespace
}  // namespace pelmar::server::runs
