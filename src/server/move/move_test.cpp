// The move job against a loopback fake of a team server: the routes'
// refusals, the check, a move's phases to its end, a stop during the import,
// and the fs push children's output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "localdb/localdb.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "media/opener.h"
#include "server/move/internal.h"
#include "server/move/move.h"
#include "server/project/media.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "workfs/disk.h"
#include "workfs/folders.h"

namespace pelmar::server::move {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestServer;

constexpr const char* kProject = "proj1";
// The check sends this value itself as the node token header, while chunk uploads carry the bearer
// token that the fake hands out in exchange.
constexpr const char* kToken = "pelmar_node_secret";

// A team server as far as a move sees it.
class FakeTeam {
 public:
  // What the import status request answers; garbage by default.
  void setStatus(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = std::move(body);
  }
  void setImport(int code, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    importCode_ = code;
    importBody_ = std::move(body);
  }
  void setCheck(int code, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    checkCode_ = code;
    checkBody_ = std::move(body);
  }
  // Counts exact "METHOD path" strings. The handler cuts the query off before it records them, so
  // status polls match whatever job id they ask for.
  int count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& s : seen_) n += s == what;
    return n;
  }
  int64_t received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // The headers of the last request to path.
  std::map<std::string, std::string> headersOf(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    // The index operator inserts an empty map for a route that was never requested, so a missing
    // request reads as an empty header and shows up as a failed comparison.
    return headers_[what];
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }

 private:
  // Records the request before it picks an answer, so a test that waits on count() may see a
  // request whose response is still on its way.
  void handle(const testkit::TestRequest& r, testkit::TestConn& c) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string what = r.method + " " + path;
    std::unique_lock<std::mutex> lock(mu_);
    seen_.push_back(what);
    headers_[what] = r.header;
    auto json = [&](int code, const std::string& body) {
      lock.unlock();
      c.Respond(code, {{"Content-Type", "application/json"}}, body);
    };
    if (what == "POST /_pelmar/api/nodes/mine/token") return json(200, R"({"token":"pat-1"})");
    if (what == "GET /_pelmar/api/setup/import") return json(checkCode_, checkBody_);
    if (what == "POST /_pelmar/api/chunks") return json(200, R"({"id":"c000000000000000000000001"})");
    // The chunk id is the last part of the path, so uploads are matched by prefix and their bodies
    // added up. With one move in a test, the sum is the size of its bundle.
    if (r.method == "PUT" && path.rfind("/_pelmar/api/chunks/", 0) == 0) {
      received_ += static_cast<int64_t>(r.body.size());
      return json(200, "{}");
    }
    if (what == "POST /_pelmar/api/setup/import") return json(importCode_, importBody_);
    if (what == "GET /_pelmar/api/setup/import/status") return json(200, status_);
    return json(404, R"({"error":"no such route"})");
  }

  // Guards the recorded requests and the prepared answers, which the test body reads and changes
  // while the peer may be handling a request.
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
  int64_t received_ = 0;
  // This isn't a JSON object, so a test that never calls setStatus keeps its job polling in the
  // import phase until it is stopped.
  std::string status_ = "<html>busy</html>";
  int importCode_ = 200;
  // pushProject needs a non-empty string under "job" before it starts polling.
  std::string importBody_ = R"({"job":"c000000000000000000000001"})";
  int checkCode_ = 200;
  std::string checkBody_ =
      R"({"conflicts":[{"project_id":"proj1","name":"Sales","same_id":true,"empty":false}],"free":4096})";
  // Declared last, so that the fields its handler uses exist before the first request can arrive
  // and outlive the peer when the fake is destroyed.
  testkit::TestServer peer_{[this](const testkit::TestRequest& r, testkit::TestConn& c) { handle(r, c); }};
};

struct Answer {
  int status = 0;
  bj::value body;
};

// Runs the registered move routes in a test server with one project on disk, a fake team server to
// move to and a clock that moves on only when a test advances it.
class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the manual clock in place before any request, the 2-second waits between status polls
    // take no real time and a test decides when the next poll happens.
    ts.s.C().clock = &clock;
    testing::tweakSettings(*ts.cfg, [&](config::Settings& s) {
      // The first link has an empty token, which the refusal test needs. The second one points to
      // the fake and is the one moves go to.
      s.Nodes = {{"http://127.0.0.1:9", "", true}, {team.url(), kToken, false}};
    });
    ASSERT_TRUE(lumbra::WriteProject((ts.dir / "backends" / kProject).string(), kProject, "Sales", "", "").ok());
    testkit::WriteFile((ts.dir / "backends" / kProject / "src/app.ts").string(), std::string(3000, 'x'));
  }

  // A response that isn't JSON leaves the body null and keeps the status, so a caller should check
  // the status before it reads keys.
  Answer api(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Recorder w = ts.serve(testing::apiRequest(method, "/_velmont/api/" + target, body));
    Answer a{w.code(), {}};
    if (auto v = base::json::Parse(w.body()); v.ok()) a.body = *v;
    return a;
  }
  Answer post(const bj::object& body) { return api("POST", "setup/move", bj::serialize(body)); }
  bj::value state() { return api("GET", "setup/move").body; }
  // Returns an empty string when the state isn't an object, so a polling condition simply tries
  // again.
  std::string phase() {
    const bj::value s = state();
    return s.is_object() ? std::string(s.at("phase").as_string()) : "";
  }
  // Lets the poll's 2-second waits pass until the job leaves the import.
  void pollUntil(const std::function<bool()>& cond) {
    // A fatal assertion needs a void function, and it leaves just this helper. The calling test
    // goes on to its own checks after a timeout.
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          if (cond()) return true;
          // Advances only while a timer is pending. Time that passed before the job had set its
          // wait would not count towards that wait, and 2s is exactly what pushProject waits
          // between polls.
          if (clock.Pending() > 0) clock.Advance(2s);
          return false;
        },
        30s))
        << state();
  }
  // Looks for the name prefix that makeTemp gives its bundles. If the cache folder doesn't exist,
  // the error code makes the loop empty and the answer is false.
  bool leftTemp() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ts.dir / "cache", ec))
      if (e.path().filename().string().rfind("move-", 0) == 0) return true;
    return false;
  }
  bj::object moveBody(const std::string& action = "move") {
    // The spaces and the trailing slash are deliberate: the server has to be matched to its link
    // in spite of them, and the state must then show the plain URL.
    return bj::object{{"action", action}, {"project_id", kProject}, {"server", " " + team.url() + "/ "}};
  }

  // The test server is declared after the fake and the clock, so it is destroyed first, while both
  // of them still exist.
  FakeTeam team;
  base::ManualClock clock;
  TestServer ts{[](Registry& r) { registerMove(r); }};
};

TEST_F(Move, TheStateBeforeAnyJobHasElevenEmptyKeysAndAStopChangesNothing) {
  // The whole object is compared, so a key that is added, dropped or renamed fails here as well as
  // a changed default.
  const bj::object want{{"running", false}, {"kind", ""},    {"project_id", ""}, {"server", ""},
                        {"phase", ""},      {"current", ""}, {"done", 0},        {"total", 0},
                        {"speed", 0},       {"error", ""},   {"result", nullptr}};
  EXPECT_EQ(state(), want);
  Answer stop = post({{"action", "stop"}});
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, want);
}

TEST_F(Move, RefusalsComeBeforeAnyJobAndLeaveTheStateAlone) {
  // This record names a server other than the fake, which is what gets the last case, an upload to
  // the fake, refused.
  setMovedTo(ts.s, kProject, "https://other.example", kProject, clock.Now());
  // An empty error means that the text isn't compared. The malformed body uses this and checks the
  // status alone.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"malformed body", "{", 400, ""},
      {"unlinked server", R"({"project_id":"proj1","server":"http://127.0.0.1:1"})", 400,
       "Connect this server in Settings → Team servers first"},
      {"link without a token", R"({"project_id":"proj1","server":"http://127.0.0.1:9"})", 400,
       "Connect this server in Settings → Team servers first"},
      {"project elsewhere", R"({"project_id":"nope","server":")" + team.url() + R"("})", 404,
       "This project isn't on this computer"},
      {"path climbing out", R"({"project_id":"proj1","server":")" + team.url() + R"(","paths":["../etc"]})", 400,
       "Invalid path: ../etc"},
      {"absolute path", R"({"project_id":"proj1","server":")" + team.url() + R"(","paths":["/etc"]})", 400,
       "Invalid path: /etc"},
      {"skip climbing out",
       R"({"project_id":"proj1","server":")" + team.url() + R"(","paths":["out"],"skip":["out/../../x"]})", 400,
       "Invalid path: out/../../x"},
      {"upload to another server", R"({"action":"upload","project_id":"proj1","server":")" + team.url() + R"("})", 400,
       "This project wasn't moved to " + team.url()},
  };
  // Taken once before the loop and compared after each case, so a refusal that left a trace would
  // be noticed in the case that caused it.
  const bj::value before = state();
  for (const Case& c : cases) {
    Answer a = api("POST", "setup/move", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body.at("error"), bj::value(c.error)) << c.name;
    }
    EXPECT_EQ(state(), before) << c.name;
  }
  // A job asks for this token before it uploads anything, so a count of zero shows that none of
  // the cases got that far.
  EXPECT_EQ(team.count("POST /_pelmar/api/nodes/mine/token"), 0);
}

TEST_F(Move, TheCheckAnswersTheServersObjectOrItsRefusal) {
  Answer ok = post(moveBody("check"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.at("free"), 4096);
  EXPECT_EQ(ok.body.at("conflicts").at(0).at("same_id"), true);
  // Header names are looked up in lower case here. The check identifies the computer by its node
  // token and not by the bearer token.
  EXPECT_EQ(team.headersOf("GET /_pelmar/api/setup/import")["x-pelmar-node-token"], kToken);

  team.setCheck(401, R"({"error":"Please sign in first"})");
  Answer refused = post(moveBody("check"));
  // The 401 comes from the team server, not from this one, so it is passed on as 502, with the
  // server's own sentence appended to the explanation.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.at("error"),
            "The server refused (update it if it's old, or this computer's token doesn't belong to an admin) Please "
            "sign in first");
  EXPECT_EQ(state().at("running"), false);
}

TEST_F(Move, AMoveGoesThroughItsPhasesAndRecordsWhereTheProjectWent) {
  // Holds the job in the import phase until the test sets another answer.
  team.setStatus(R"({"state":"running"})");
  Answer started = post(moveBody());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body.at("running"), true);
  EXPECT_EQ(started.body.at("kind"), "move");
  EXPECT_EQ(started.body.at("server"), bj::value(team.url()));

  // The import phase begins before the import request is sent. The pending timer shows that the
  // request was answered and that the job now waits for its first poll.
  ASSERT_TRUE(testkit::Eventually([&] { return phase() == "import" && clock.Pending() > 0; })) << state();
  const bj::value importing = state();
  // pushProject reports the full size as soon as the import phase starts, so done equals total
  // there. That size is the bundle file's length and must match the bytes the fake received.
  EXPECT_EQ(importing.at("total"), importing.at("done"));
  EXPECT_EQ(importing.at("total").as_int64(), team.received());
  EXPECT_EQ(importing.at("speed"), 0);
  // Uploads use the token from nodes/mine/token, not the node token stored in the settings.
  EXPECT_EQ(team.headersOf("PUT /_pelmar/api/chunks/c000000000000000000000001")["authorization"], "Bearer pat-1");

  // A second move waits; a check is answered meanwhile.
  Answer second = post(moveBody());
  // The first job is still in its import, so a second move is refused. The check on the next lines
  // doesn't occupy the job and is answered.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body.at("error"), "Another project is being moved; wait for it to finish");
  EXPECT_EQ(post(moveBody("check")).status, 200);

  // Polls that fail or answer nonsense go on; done ends the job.
  for (const char* body : {"not json", R"({"state":7})", R"({"state":"running"})"}) {
    team.setStatus(body);
    // Counted after setStatus, so the next request above this count is certain to have been
    // answered with the new body. The three bodies cover text that isn't JSON, a state that isn't
    // a string, and a state that doesn't end the job.
    const int before = team.count("GET /_pelmar/api/setup/import/status");
    pollUntil([&] { return team.count("GET /_pelmar/api/setup/import/status") > before; });
    EXPECT_EQ(phase(), "import") << body;
  }
  team.setStatus(R"({"state":"done","result":{"project_id":"proj1","name":"Sales","counts":{"rows":0}}})");
  pollUntil([&] { return phase() == "done"; });
  const bj::value done = state();
  EXPECT_EQ(done.at("running"), false);
  EXPECT_EQ(done.at("error"), "");
  // The fake's result has no "server" key. pushProject adds it, while the name next to it comes
  // through from the fake's answer.
  EXPECT_EQ(done.at("result").at("server"), bj::value(team.url()));
  EXPECT_EQ(done.at("result").at("name"), "Sales");
  EXPECT_FALSE(leftTemp());
  auto moved = projects::movedTo(*ts.cfg, kProject);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->server, team.url());
  EXPECT_EQ(moved->project_id, kProject);
  // The mask drops file type bits and the like, leaving the nine permission bits to compare.
  EXPECT_EQ(fs::status(ts.dir / "workspaces" / kProject / "moved.json").permissions() & fs::perms::all,
            fs::perms(0644));
}

TEST_F(Move, AStopDuringTheImportLeavesNoRecordAndNoBundle) {
  ASSERT_EQ(post(moveBody()).status, 200);
  // Two polls with the default unreadable answer show that the job is really inside its polling
  // loop when the stop arrives.
  pollUntil([&] { return team.count("GET /_pelmar/api/setup/import/status") >= 2; });
  Answer stop = post({{"action", "stop"}});
  // The job may or may not have ended by the time the stop is answered, so both phases are correct
  // here.
  EXPECT_TRUE(stop.body.at("phase") == "stopping" || stop.body.at("phase") == "stopped") << stop.body;
  // The clock isn't advanced from here on. The job has to wake up because its context was
  // cancelled, not because the 2 seconds passed.
  ASSERT_TRUE(testkit::Eventually([&] { return phase() == "stopped"; })) << state();
  EXPECT_EQ(state().at("error"), "");
  EXPECT_EQ(state().at("running"), false);
  EXPECT_FALSE(projects::movedTo(*ts.cfg, kProject));
  EXPECT_FALSE(leftTemp());
}

TEST_F(Move, FailuresOfTheImportEndTheJobWhereTheyHappened) {
  // In the first two cases the import request itself fails, so the status stays empty because it
  // is never asked for. A 404 with a JSON error ends in that error's text, one without it in the
  // HTTP status. The third case gets past the request and fails in a poll.
  struct Case {
    const char* name;
    int code;
    std::string importBody;
    std::string status;
    std::string error;
  } cases[] = {
      {"old server", 404, "404 page not found", "", "The server is too old; update it first: 404 X"},
      {"old server with its error", 404, R"({"error":"no route"})", "",
       "The server is too old; update it first: no route"},
      {"import failed", 200, R"({"job":"c000000000000000000000001"})",
       R"({"state":"failed","error":"The server already has this project (proj1): choose Replace when moving"})",
       "The server already has this project (proj1): choose Replace when moving"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so each new start also shows that a failed job doesn't block
    // the next one.
    team.setImport(c.code, c.importBody);
    team.setStatus(c.status);
    ASSERT_EQ(post(moveBody()).status, 200) << c.name;
    // A failed job keeps the phase it failed in, so the wait has to look at "running" instead of a
    // final phase name.
    pollUntil([&] { return state().at("running") == false; });
    const bj::value end = state();
    EXPECT_EQ(end.at("phase"), "import") << c.name;
    EXPECT_EQ(end.at("error"), bj::value(c.error)) << c.name;
    EXPECT_EQ(end.at("result"), nullptr) << c.name;
    EXPECT_FALSE(projects::movedTo(*ts.cfg, kProject)) << c.name;
    EXPECT_FALSE(leftTemp()) << c.name;
  }
}

TEST_F(Move, OpenHandsAWorkFileOrALocalFileToTheSystem) {
  // The work folder is found through HOME, so this has to be set before WorkFilesDir is called and
  // stay set for the requests.
  testkit::ScopedEnv home("HOME", (ts.dir / "home").string());
  const std::string work = lumbra::WorkFilesDir(ts.cfg->Dir, false, "Sales", kProject);
  testkit::WriteFile(work + "/out/r.pdf", "pdf");
  // Local files are named by 32 characters and an extension, and the route looks them up in the
  // project's own folder under files/.
  const std::string local = std::string(32, 'c') + ".pdf";
  testkit::WriteFile((ts.dir / "files" / kProject / local).string(), "pdf");
  auto opener = std::make_shared<media::FakeOpener>();
  // The fake opener records what it is asked to open, so nothing is launched on the machine
  // running the test.
  setOpener(ts.s, opener);

  // A request gives either a path in the work folder or the name of a local file. Leaving "reveal"
  // out counts as false, as the second recorded call shows.
  EXPECT_EQ(api("POST", "setup/move/open", R"({"project_id":"proj1","path":"out/r.pdf","reveal":true})").status, 200);
  EXPECT_EQ(api("POST", "setup/move/open", R"({"project_id":"proj1","name":")" + local + R"("})").status, 200);
  using Call = media::FakeOpener::Call;
  EXPECT_EQ(opener->Calls(),
            (std::vector<Call>{{true, work + "/out/r.pdf"}, {false, (ts.dir / "files" / kProject / local).string()}}));

  // Names and paths that leave their folder get 400 before anything is looked up, while a
  // well-formed path with no file behind it gets 404.
  struct {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"{", 400, "Invalid path"},
      {R"({"project_id":"../x","name":")" + local + R"("})", 400, "Invalid path"},
      {R"({"project_id":"proj1","path":"../../etc/passwd"})", 400, "Invalid path"},
      {R"({"project_id":"proj1","name":"../moved.json"})", 400, "Invalid path"},
      {R"({"project_id":"proj1","path":"out/none.pdf"})", 404, "File not found: out/none.pdf"},
  };
  for (const auto& c : refused) {
    Answer a = api("POST", "setup/move/open", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body.at("error"), bj::value(c.error)) << c.body;
  }
  // Still the two calls from above, so no refused request reached the opener.
  EXPECT_EQ(opener->Calls().size(), 2u);
}

TEST_F(Move, FoldersOfferTheWorkFolderDownToItsReferencedFolders) {
  testkit::ScopedEnv home("HOME", (ts.dir / "home").string());
  const std::string work = lumbra::WorkFilesDir(ts.cfg->Dir, false, "Sales", kProject);
  testkit::WriteFile(work + "/a/b/c/r.pdf", "12345");
  testkit::WriteFile(work + "/a/b/y.txt", "yy");
  testkit::WriteFile(work + "/a/x.txt", "x");
  // This rule covers a/b/c from inside a. It doesn't remove the folder from either listing, but
  // the listing of a/b marks it as ignored.
  testkit::WriteFile(work + "/a/.pelmarignore", "b/c/\n");
  testkit::WriteFile(work + "/top.txt", "t");
  testkit::WriteFile(work + "/other/o.bin", "oo");
  testkit::WriteFile(work + "/.hidden/h", "h");
  testkit::WriteFile(work + "/art/.dot/skipped", "s");
  // A link to a folder outside the work folder. It is listed as an entry without size or files,
  // and the route refuses to list what is behind it.
  fs::create_directory_symlink(ts.dir, work + "/a/out");
  auto disk = workfs::NewDisk(work);
  // The folder's generated id is needed below, where a record refers to the folder by id instead
  // of by path.
  auto art = workfs::CreateFolder(base::Context::Background(), *disk, "art", "Art", "");
  ASSERT_TRUE(art.ok()) << art.error().Message();
  auto db = openLocalData(ts.s, kProject);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // r1 names a/b/c in two ways and still counts once. r2 reaches art through its folder id. r3 has
  // neither title nor name, so it is labelled by table and id, "orders r3". r4 points to a folder
  // that doesn't exist and adds nothing.
  for (const auto& [id, body] : std::vector<std::pair<std::string, std::string>>{
           {"r1", R"({"title":"Q1 report","doc":"work:a/b/c/r.pdf","again":"a/b/c"})"},
           {"r2", R"({"name":"Scans","f":"folder:)" + art->ID + R"(/a/b.pdf#W/\"1\""})"},
           {"r3", R"({"notes":"other","OutputDir":"other"})"},
           {"r4", R"({"title":"Gone","p":"missing/folder"})"}})
    ASSERT_TRUE((*db)->ImportRecord("orders", id, body, "", "").ok());

  Answer all = api("GET", "setup/move/folders?project_id=proj1");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body.at("dir"), bj::value(work));
  auto cand = [](const char* path, bool dir, int size, int files, bj::array refs) {
    return bj::object{{"path", path}, {"dir", dir}, {"size", size}, {"files", files}, {"refs", std::move(refs)}};
  };
  // Folders come first, then loose files, both by path. Nothing refers to a itself, so it is
  // opened up and its other contents appear one by one, while a/b/c is offered whole. The hidden
  // entry in art isn't counted, hence its zeros.
  EXPECT_EQ(
      all.body.at("folders"),
      (bj::array{cand("a/b/c", true, 5, 1, {"Q1 report"}), cand("art", true, 0, 0, {"Scans"}),
                 cand("other", true, 2, 1, {"orders r3"}), cand("a/b/y.txt", false, 2, 1, {}),
                 cand("a/out", false, 0, 0, {}), cand("a/x.txt", false, 1, 1, {}), cand("top.txt", false, 1, 1, {})}))
      << all.body;

  // With a path, the answer holds just the direct children, without "dir" and without refs. The
  // trailing slash is accepted.
  Answer kids = api("GET", "setup/move/folders?project_id=proj1&path=a/b/");
  ASSERT_EQ(kids.status, 200) << kids.body;
  bj::object ignoredC = cand("a/b/c", true, 5, 1, {});
  ignoredC["ignored"] = true;
  EXPECT_EQ(kids.body, (bj::object{{"folders", bj::array{ignoredC, cand("a/b/y.txt", false, 2, 1, {})}}}));

  // An empty path differs from a missing one: leaving it out lists the whole work folder, giving
  // it empty is an error. The last entry is the link made above.
  for (const char* bad : {"", "../x", "/etc", "a/out"}) {
    Answer a = api("GET", std::string("setup/move/folders?project_id=proj1&path=") + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body.at("error"), "Invalid path") << bad;
  }
  EXPECT_EQ(api("GET", "setup/move/folders?project_id=nope").status, 404);
}

// On Linux /dev/full opens normally and fails writes with ENOSPC, so the error has to travel from
// writeAll through writeBundle. A bundle below the buffer size meets it at the last flush.
TEST(MoveBundle, AFullDiskEndsThePackWithItsError) {
  projectExport plan;
  plan.meta = {"proj1", "Sales", "", ""};
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::Status st = writeBundle(base::Context::Background(), plan, fd, {});
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("No space left on device"), std::string::npos) << st.error().Message();
}

TEST(MoveSkips, SkipsBecomeRulesOnceAndLeaveTheSkippedOutOfThePush) {
  // applySkips writes a translated heading into new ignore files, so the language has to be fixed
  // before the text is compared.
  testing::useEnglish();
  testkit::TempDir work("move-skips");
  testkit::WriteFile(work.str("photos/raw/a.cr2"), std::string(100, 'r'));
  testkit::WriteFile(work.str("photos/x.jpg"), std::string(10, 'x'));
  testkit::WriteFile(work.str("photos/y.jpg"), std::string(20, 'y'));
  testkit::WriteFile(work.str("photos/.hidden"), std::string(40, 'h'));
  testkit::WriteFile(work.str("docs/.pelmarignore"), "*.tmp");
  testkit::WriteFile(work.str("docs/a.md"), "a");
  // 100 + 10 + 20 bytes in three files. The 40 bytes of .hidden are left out because its name
  // starts with a dot.
  EXPECT_EQ(pushSize(work.str("photos")), (std::pair<int64_t, int64_t>{130, 3}));

  // The second round must find its rules already there and add nothing. "photos/raw" becomes
  // "/raw/" and the file "/photos/x.jpg/" becomes "/x.jpg". "docs" and "photos" name whole chosen
  // folders and "music/a" lies under neither, so these give no rule.
  for (int round = 0; round < 2; ++round)
    applySkips(work.str(""), {"photos", "docs"}, {"photos/raw", "/photos/x.jpg/", "docs", "music/a", "photos"});
  EXPECT_EQ(testkit::ReadFile(work.path() / "photos/.pelmarignore"),
            "# Not synced (.gitignore-style)\n/raw/\n/x.jpg\n");
  // No skip lies below docs, so its file isn't rewritten, not even to add the missing newline at
  // its end.
  EXPECT_EQ(testkit::ReadFile(work.path() / "docs/.pelmarignore"), "*.tmp");
  EXPECT_FALSE(fs::exists(work.path() / "music"));
  // With raw/ and x.jpg now ruled out, the 20 bytes of y.jpg are all that is left.
  EXPECT_EQ(pushSize(work.str("photos")), (std::pair<int64_t, int64_t>{20, 1}));
}

}  // namespace
}  // namespace pelmar::server::move
