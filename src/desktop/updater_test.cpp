/*
 * Checks the updater in two layers: its text functions on tables of versions and addresses, then
 * whole Updater objects against an HTTP server on loopback that plays the feed and the installer's
 * host. A test puts an update.json into that server, lets Check read it, and waits on State,
 * because an automatic download runs on a background thread after Check has returned. The fixture
 * gives each test its own data folder and clears the settings that would redirect or install
 * updates. Tests of the endpoint talk to it over real HTTP, and those of the timing move a manual
 * clock. Expected texts rest on this program's version being 2026.11.26-1.
 */
#include "desktop/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "httpc/client.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "webview/fake.h"

namespace pelmar::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first differing number decides: 2026.12.1 beats 2026.11.26-1 at 12 against 11, while plain
// 2026.11.26 counts as 2026.11.26-0 and so is older than its own -1. Text that doesn't parse, on
// either side, gives false; this includes 99999999999999999999, which exceeds 64 bits.
TEST(Version, ComparesNumbersNotText) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"2026.11.26", "2026.11.26-1", false},
      {"2026.12.1", "2026.11.26-1", true},
      {"2026.11.26-2", "2026.11.26-1", true},
      {"2026.11.26-1", "2026.11.26-1", false},
      {" 2026.12.1\n", "2026.11.26-1", true},
      {"v2026.12.1", "2026.11.26-1", false},
      {"v1.2.3", "1.2.2", false},
      {"1.2", "1.1.9", false},
      {"1.2.3-", "1.2.2", false},
      {"2026.12.1", "dev", false},
      {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(ParseVersion("2026.11.26"), (std::array<uint64_t, 4>{2026, 11, 26, 0}));
}

TEST(Version, AddressesAndInstallerNames) {
  struct Allowed {
    const char* url;
    bool ok;
  } allowed[] = {
      {"https://dl.example/update.json", true},
      {"http://127.0.0.1:8080/update.json", true},
      {"http://localhost:9/update.json", true},
      {"HTTP://localhost/x", true},
      {"http://example.invalid/update.json", false},
      {"http://127.0.0.2/update.json", false},
      {"http://localhost.example/update.json", false},
      {"ftp://127.0.0.1/x", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : allowed) EXPECT_EQ(AllowedURL(c.url), c.ok) << c.url;

  // Whatever the last element of the path, the file stays in its folder.
  struct Name {
    const char* url;
    const char* name;
  } names[] = {
      {"https://dl.example/a/pelmar-2026.12.1.run", "pelmar-2026.12.1.run"},
      {"https://dl.example/a/pelmar.run?x=/../y", "pelmar.run"},
      {"https://dl.example/..", "update.run"},
      {"https://dl.example/.", "update.run"},
      {"https://dl.example/", "update.run"},
      {"https://dl.example/a/../../x", "x"},
      {"https://dl.example/a%2F..%2F..%2Fx", "x"},
      {"https://dl.example/.hidden", "update.run"},
      {"https://dl.example/-rf", "update.run"},
      {"::", "update.run"},
  };
  // The query is cut off before the last element is taken, and %2F is decoded before the path is
  // split, so a%2F..%2F..%2Fx gives x. An element that starts with a dot or a hyphen falls back to
  // update.run.
  for (const auto& c : names) EXPECT_EQ(InstallerName(c.url), c.name) << c.url;
}

TEST(Version, TheHandOffTakesOnlySelfContainedInstallers) {
  // The refusal names only the last element of the path, and comes from the name's ending: the
  // test creates no such file.
  auto st = webview::HandOffInstaller("/data/updates/Setup.exe");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "update: Setup.exe isn't an installer (.run)");
}

// The feed and its installer on loopback: update.json as set, the installer's
// bytes at /dl/pelmar-2026.12.1.run, anything else as the test says.
// With hold set, an installer is sent up to its middle, and the rest once
// the test releases it.
struct Feed {
  // The server's handler takes this too, so a test may change the fields below while an Updater is
  // fetching.
  std::mutex mu;
  std::condition_variable cv;
  std::string feed;                                // guarded by mu
  std::string installer = "#!/bin/sh\necho ok\n";  // guarded by mu
  bool hold = false, released = false;             // guarded by mu
  // Counts requests for the installer when they arrive, not completed transfers; atomic, so tests
  // read it without mu.
  std::atomic<int> downloads{0};
  // Declared last, hence destroyed first: the handler uses all the members above it.
  testkit::TestServer server{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    std::unique_lock<std::mutex> lk(mu);
    if (r.target == "/update.json") return c.Respond(200, {{"Content-Type", "application/json"}}, feed);
    if (r.target == "/dl/pelmar-2026.12.1.run") {
      ++downloads;
      if (!hold) return c.Respond(200, {}, installer);
      // Copied because the wait below gives up mu, and a test may replace the installer meanwhile;
      // both halves must come from the same bytes.
      const std::string body = installer;
      // Written by hand to stop halfway: the length announces the whole body, so the client keeps
      // waiting for the rest. Of 4096 bytes, 2048 go out here.
      c.Write("HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
              body.substr(0, body.size() / 2));
      // Waiting unlocks mu, so Offer and requests for update.json still get through. The result is
      // ignored: after 30 s the rest is sent anyway.
      cv.wait_for(lk, 30s, [&] { return released; });
      c.Write(body.substr(body.size() / 2));
      return;
    }
    // Leads from an allowed address to a refused one, to show that the address rule holds for
    // redirects as well.
    if (r.target == "/away") return c.Respond(302, {{"Location", "http://example.invalid/update.json"}}, "");
    c.Respond(404, {}, "");
  }};
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    // Stays set until a test clears it, so a release that comes before the wait isn't lost and a
    // second one does no harm.
    released = true;
    cv.notify_all();
  }

  std::string url(const std::string& path) { return server.URL(path); }
  // A feed offering version with the installer as it is now (sha and size
  // changed by the callers that want them wrong).
  void Offer(const std::string& version, const std::string& sha = "", int64_t bytes = -1) {
    // Takes mu itself, and the mutex isn't recursive: callers must have let go of it first.
    std::lock_guard<std::mutex> lk(mu);
    // An empty sha or a negative size means the true value of the installer at this moment, so a
    // test that changes the installer must do so before calling Offer.
    boost::json::object asset{{"url", url("/dl/pelmar-2026.12.1.run")},
                              {"sha256", sha.empty() ? base::SHA256Hex(installer) : sha},
                              {"bytes", bytes < 0 ? static_cast<int64_t>(installer.size()) : bytes}};
    // Both platform keys get the same asset, so the offer holds on either architecture. Boost.JSON
    // turns a list of string-and-value pairs into an object, which is what makes notes_i18n and
    // downloads objects here.
    feed = base::json::Write(boost::json::object{{"version", version},
                                                 {"notes", "fixes"},
                                                 {"notes_i18n", {{"en", "fixes"}}},
                                                 {"downloads", {{"linuxAmd64", asset}, {"linuxArm64", asset}}}});
  }
};

// An Updater is a local of the test body, so it has stopped its background work before the server
// and the data folder here are torn down.
struct UpdaterTest : ::testing::Test {
  testkit::TempDir data{"updater"};
  Feed feed;
  Edition ed;
  // Values from the surrounding environment would replace the fixture's feed or install an update
  // unasked.
  testkit::ScopedEnv env{
      {{"PELMAR_UPDATE_URL", std::nullopt}, {"VELMONT_UPDATE_URL", std::nullopt}, {"PELMAR_UPDATE_YES", std::nullopt}}};
  UpdaterTest() { ed.UpdateFeed = feed.url("/update.json"); }
  std::string updates() const { return data / "updates"; }
  bool waitState(Updater& u, const std::string& state) {
    return testkit::Eventually([&] { return u.State().State == state; }, 30s);
  }
};

TEST_F(UpdaterTest, TheFeedComesFromTheSettingOrTheEdition) {
  // These objects are destroyed without Run or Serve having been called, which the destructor has
  // to cope with.
  EXPECT_EQ(Updater(ed, data.str(), "/inst").FeedURL(), feed.url("/update.json"));
  EXPECT_TRUE(Updater(ed, data.str(), "/inst").Enabled());
  EXPECT_FALSE(Updater(ed, data.str(), "").Enabled()) << "outside an installation";
  {
    // Must be in force when the Updater is made: the feed's address is fixed at construction. The
    // setting wins over the edition's feed.
    testkit::ScopedEnv e("PELMAR_UPDATE_URL", "https://other.example/update.json");
    EXPECT_EQ(Updater(ed, data.str(), "/inst").FeedURL(), "https://other.example/update.json");
  }
  {
    testkit::ScopedEnv e("PELMAR_UPDATE_URL", "off");
    EXPECT_EQ(Updater(ed, data.str(), "/inst").FeedURL(), "");
    EXPECT_FALSE(Updater(ed, data.str(), "/inst").Enabled());
  }
}

TEST_F(UpdaterTest, ANewerFeedIsDownloadedAndVerified) {
  feed.Offer("2026.12.1");
  Updater u(ed, data.str(), "/inst");
  // No update-prefs.json exists yet, which means automatic, so the download follows without a call
  // to Download. The returned state may be from any stage of it; only the version is certain.
  auto c = u.Check(base::Context::Background());
  ASSERT_FALSE(c.err) << c.err->Message();
  EXPECT_EQ(c.state.Version, "2026.12.1");
  ASSERT_TRUE(waitState(u, "ready")) << u.State().State;
  UpdateState st = u.State();
  // The whole text is compared to pin the member names, their order and the absence of an empty
  // error. Both counts are 18, the length of the default installer script.
  EXPECT_EQ(base::json::Write(base::json::ToValue(st)),
            base::Format(R"({"state":"ready","current":"2026.11.26-1","kind":"app","auto":true,)"
                         R"("version":"2026.12.1","notes":"fixes","notes_i18n":{"en":"fixes"},)"
                         R"("received":%d,"bytes":%d})",
                         feed.installer.size(), feed.installer.size()));
  const std::string file = updates() + "/pelmar-2026.12.1.run";
  EXPECT_EQ(base::ReadFile(file).value_or(""), feed.installer);
  EXPECT_EQ(base::SHA256Hex(base::ReadFile(file).value_or("")), base::SHA256Hex(feed.installer));
  // The verified installer is the only entry, so no partial file has stayed beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(updates()), {}), std::vector<fs::path>{file});
  struct stat sb;
  ASSERT_EQ(::stat(updates().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // The same version again changes nothing; an installer already there with
  // the right digest is not fetched again.
  EXPECT_EQ(u.Check(base::Context::Background()).state.State, "ready");
  // The second check found the same version and kept the state ready, without another request to
  // the installer's address.
  EXPECT_EQ(feed.downloads.load(), 1);
  // A leftover under another name: Fetch clears the folder around the file it keeps, even when it
  // has nothing to download.
  data.Write("updates/stale.run.part", "x");
  auto again = u.Fetch(base::Context::Background(), feed.url("/dl/pelmar-2026.12.1.run"),
                       base::SHA256Hex(feed.installer), static_cast<int64_t>(feed.installer.size()), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, file);
  EXPECT_EQ(feed.downloads.load(), 1);
  EXPECT_FALSE(fs::exists(updates() + "/stale.run.part")) << "everything else goes";
}

TEST_F(UpdaterTest, AnInstallerOfTheWrongSizeIsThrownAway) {
  // The feed says 17 bytes and the server sends 18; the digest is right, so the size alone must
  // cause the refusal.
  feed.Offer("2026.12.1", "", static_cast<int64_t>(feed.installer.size()) - 1);  // one byte too long
  Updater u(ed, data.str(), "/inst");
  ASSERT_FALSE(u.Check(base::Context::Background()).err);
  // The state is available both before the download starts and after it fails; only the error
  // tells the two apart.
  ASSERT_TRUE(testkit::Eventually([&] { return u.State().State == "available" && !u.State().Error.empty(); }, 30s));
  EXPECT_EQ(u.State().Error, "下载的安装包大小或 sha256 对不上");
  EXPECT_TRUE(fs::is_empty(updates())) << "the .part file is gone";

  // A wrong digest the same; a missing file names its status.
  feed.Offer("2026.12.2", std::string(64, 'a'));
  ASSERT_FALSE(u.Check(base::Context::Background()).err);
  ASSERT_TRUE(testkit::Eventually([&] { return u.State().Version == "2026.12.2" && !u.State().Error.empty(); }, 30s));
  EXPECT_EQ(u.State().Error, "下载的安装包大小或 sha256 对不上");
  auto missing = u.Fetch(base::Context::Background(), feed.url("/dl/none.run"), std::string(64, 'a'), 1, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "下载 " + feed.url("/dl/none.run") + "：404 X");
}

TEST_F(UpdaterTest, AFeedThatCannotBeUsedLeavesTheStateAsItWas) {
  const std::string sha = base::SHA256Hex(feed.installer);
  std::string upper = sha;
  // The cast matters: toupper is undefined for negative values other than EOF, and char may be
  // signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string feedURL;
    std::string body;  // update.json; empty: as Offer makes it
    std::string err;   // a part of the check's error
  } cases[] = {
      {"an http feed elsewhere", "http://example.invalid/update.json", "",
       "更新地址不是 https：http://example.invalid/update.json"},
      {"a redirect to http", feed.url("/away"), "", "更新地址不是 https：http://example.invalid/update.json"},
      {"upper-case digest", "",
       R"({"version":"2026.12.1","downloads":{"linuxAmd64":{"url":")" + feed.url("/dl/x.run") + R"(","sha256":")" +
           upper + R"(","bytes":3}}})",
       "update.json 里没有 linuxAmd64 的安装包"},
      {"no size", "",
       R"({"version":"2026.12.1","downloads":{"linuxAmd64":{"url":")" + feed.url("/dl/x.run") + R"(","sha256":")" +
           sha + R"(","bytes":0}}})",
       "update.json 里没有 linuxAmd64 的安装包"},
      {"an installer over http elsewhere", "",
       R"({"version":"2026.12.1","downloads":{"linuxAmd64":{"url":"http://example.invalid/x.run","sha256":")" + sha +
           R"(","bytes":3}}})",
       "update.json 里没有 linuxAmd64 的安装包"},
      {"only another platform", "",
       R"({"version":"2026.12.1","downloads":{"windowsAmd64":{"url":")" + feed.url("/dl/x.run") + R"(","sha256":")" +
           sha + R"(","bytes":3}}})",
       "update.json 里没有 linuxAmd64 的安装包"},
      {"not JSON", "", "<html>", "update.json："},
      {"over 1 MiB", "", R"({"version":"2026.12.1","notes":")" + std::string(1 << 20, 'n') + "\"}", "update.json："},
      {"not newer", "", R"({"version":"2026.11.26"})", ""},
  };
  // The over 1 MiB body is well-formed JSON, 1048576 letters plus 34 other bytes, so its length is
  // what fails it. The last case has no downloads yet expects no error: the version is compared
  // before an installer is looked for.
  for (const auto& c : cases) {
    testkit::ScopedEnv e("PELMAR_UPDATE_URL", c.feedURL.empty() ? std::nullopt : std::optional(c.feedURL));
    {
      std::lock_guard<std::mutex> lk(feed.mu);
      // Served as it stands. The two cases with an empty body don't get as far as reading it,
      // because their address or redirect target is refused first.
      feed.feed = c.body;
    }
    // A new Updater for each case, so that no state carries over from the one before.
    Updater u(ed, data.str(), "/inst");
    auto got = u.Check(base::Context::Background());
    if (c.err.empty())
      EXPECT_FALSE(got.err) << c.name << ": " << got.err->Message();
    else
      EXPECT_NE(got.err ? got.err->Message().find(c.err) : std::string::npos, std::string::npos)
          << c.name << ": " << (got.err ? got.err->Message() : "no error");
    EXPECT_EQ(got.state.State, "idle") << c.name;
    EXPECT_EQ(u.State().State, "idle") << c.name;
    EXPECT_TRUE(u.State().Error.empty()) << c.name;
  }
  // None of the refused feeds led to a request for the installer.
  EXPECT_EQ(feed.downloads.load(), 0);
}

// The endpoint: its file, the token, the methods and the routes.
TEST_F(UpdaterTest, TheEndpointAnswersOnlyItsTokenHolder) {
  feed.Offer("2026.12.1");
  // The member other belongs to nobody here; it must survive when the choice is rewritten below.
  data.Write("update-prefs.json", R"({"auto":false,"other":1})");
  Updater u(ed, data.str(), "/inst");
  ASSERT_TRUE(u.Serve().ok());
  const std::string path = data / "desktop-shell.json";
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  std::smatch m;
  // The port is left open, but the token must be exactly 48 lower-case hexadecimal digits. The raw
  // string needs its own delimiter because the pattern itself contains a parenthesis followed by a
  // quote.
  ASSERT_TRUE(std::regex_match(
      *text, m,
      std::regex(R"re(\{"token":"([0-9a-f]{48})","url":"(http://127\.0\.0\.1:\d+)","version":"2026\.11\.26-1"\})re")))
      << *text;
  const std::string token = m[1], url = m[2];
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The file holds the token, so only its owner may read it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  httpc::Client client = httpc::NewClient(30s);
  // Gives the status and the body as one text, or the client's error, so a failed request shows up
  // as a plain mismatch. No token sends no header at all, which differs from sending an empty one.
  auto ask = [&](const std::string& method, const std::string& route, std::optional<std::string> tok,
                 std::string body = "") {
    httpc::Request r;
    r.method = method;
    r.url = url + route;
    if (tok) r.header.Set("X-Pelmar-Shell-Token", *tok);
    r.body = std::move(body);
    auto got = client.Do(base::Context::Background(), r);
    return got.ok() ? std::to_string(got->status) + " " + got->body : got.error().Message();
  };
  const std::string idle = R"({"state":"idle","current":"2026.11.26-1","auto":false})"
                           "\n";
  struct Case {
    const char* method;
    const char* route;
    std::optional<std::string> token;
    std::string answer;
  } cases[] = {
      {"GET", "/state", token, "200 " + idle},
      {"POST", "/state", token, "200 " + idle},
      {"GET", "/check", token, "403 forbidden\n"},
      {"GET", "/state", std::nullopt, "403 forbidden\n"},
      {"POST", "/state", token.substr(0, 47) + (token.back() == '0' ? "1" : "0"), "403 forbidden\n"},
      {"POST", "/state", token + "0", "403 forbidden\n"},
      {"POST", "/state", "", "403 forbidden\n"},
      {"POST", "/nope", token, "404 404 page not found\n"},
      {"POST", "/install", token, "200 " + idle},  // nothing ready
  };
  // GET is answered for /state alone; with the right token, GET /check is still 403. The token
  // must match in full: one changed last digit, one digit too many and an empty value are all
  // refused. An unknown route gets its 404 only with the token.
  for (const auto& c : cases) EXPECT_EQ(ask(c.method, c.route, c.token), c.answer) << c.method << " " << c.route;

  // A check: available, not fetched while automatic download is off.
  std::string checked = ask("POST", "/check", token);
  EXPECT_NE(checked.find(R"("state":"available")"), std::string::npos) << checked;
  EXPECT_EQ(feed.downloads.load(), 0);

  // /auto: a body that isn't the flag turns it off (a 1 MiB one too, read in
  // part); /download fetches on request; {"On": true} turns it on.
  EXPECT_NE(ask("POST", "/auto", token, std::string(1 << 20, '{')).find(R"("auto":false)"), std::string::npos);
  EXPECT_NE(ask("POST", "/auto", token, "").find(R"("auto":false)"), std::string::npos);
  // The flag moves behind the member that was kept: the file began with auto first and other
  // second.
  EXPECT_EQ(base::ReadFile(data / "update-prefs.json").value_or(""), R"({"other":1,"auto":false})");
  EXPECT_EQ(feed.downloads.load(), 0);
  // Only the presence of a state is checked, since the download may be at any stage when the
  // answer is written.
  EXPECT_NE(ask("POST", "/download", token).find(R"("state":)"), std::string::npos);
  ASSERT_TRUE(waitState(u, "ready"));
  EXPECT_NE(ask("POST", "/auto", token, R"({"On": true})").find(R"("auto":true)"), std::string::npos);
  EXPECT_EQ(base::ReadFile(data / "update-prefs.json").value_or(""), R"({"other":1,"auto":true})");
  // A second Updater reads the choice from disk, so it outlasts the one that stored it.
  EXPECT_TRUE(Updater(ed, data.str(), "/inst").ReadAuto());
  EXPECT_EQ(ask("POST", "/state", token).substr(0, 24), R"(200 {"state":"ready","cu)");

  // A check that fails says so in its answer only.
  {
    std::lock_guard<std::mutex> lk(feed.mu);
    feed.feed = "<html>";
  }
  std::string failed = ask("POST", "/check", token);
  EXPECT_NE(failed.find(R"("state":"ready")"), std::string::npos) << failed;
  EXPECT_NE(failed.find(R"("error":"update.json：)"), std::string::npos) << failed;
  EXPECT_EQ(ask("GET", "/state", token).find("error"), std::string::npos);
}

// A version announced while the one before it still comes in: the old
// installer is dropped, never offered under the new version; in automatic
// mode the new one is fetched at once, else it waits for a request.
TEST_F(UpdaterTest, AVersionAnnouncedDuringADownloadDropsTheOldInstaller) {
  for (bool autoOn : {true, false}) {
    SCOPED_TRACE(autoOn ? "automatic" : "on request");
    // The first round leaves the newer installer here, whose digest would match the second round's
    // later offer and could spare the download under test.
    fs::remove_all(updates());
    data.Write("update-prefs.json", autoOn ? R"({"auto":true})" : R"({"auto":false})");
    // Equal lengths, so that only the digest can tell the two installers apart.
    const std::string older(4096, 'o'), newer(4096, 'n');
    {
      std::lock_guard<std::mutex> lk(feed.mu);
      feed.installer = older;
      feed.hold = true;
      feed.released = false;
    }
    feed.downloads = 0;
    feed.Offer("2026.12.1");
    Updater u(ed, data.str(), "/inst");
    ASSERT_FALSE(u.Check(base::Context::Background()).err);
    std::thread asked;  // on request: the download the user asked for
    // Download returns only when the transfer has ended, and the server holds that back, so it
    // needs a thread of its own.
    if (!autoOn) asked = std::thread([&u] { u.Download(); });
    // A failed ASSERT leaves the loop body early, and destroying a joinable thread ends the
    // program. The release comes before the join, which would otherwise wait out the server's 30
    // s. Declared after u, this runs first, while the Updater still exists.
    struct Ends {
      Feed& feed;
      std::thread& asked;
      ~Ends() {
        feed.Release();
        if (asked.joinable()) asked.join();
      }
    } ends{feed, asked};
    // Received at 2048 of 4096 proves that the transfer is stopped in its middle, so the next
    // version surely arrives during it.
    ASSERT_TRUE(testkit::Eventually(
        [&] { return u.State().State == "downloading" && u.State().Received == int64_t(older.size() / 2); }, 30s))
        << u.State().State << " " << u.State().Received;

    // The next version, with another installer at the same address.
    {
      std::lock_guard<std::mutex> lk(feed.mu);
      feed.installer = newer;
      // The request being held keeps its own copy of the older bytes; the next one is answered
      // whole, with the newer.
      feed.hold = false;
    }
    feed.Offer("2026.12.2");
    // The new offer replaces the state at once, although the old transfer is still open.
    EXPECT_EQ(u.Check(base::Context::Background()).state.State, "available");
    feed.Release();
    // Both versions use the same address and so the same file name; only the content shows which
    // installer was kept.
    const std::string file = updates() + "/pelmar-2026.12.1.run";
    if (autoOn) {
      ASSERT_TRUE(waitState(u, "ready"));
      EXPECT_EQ(u.State().Version, "2026.12.2");
      EXPECT_EQ(base::ReadFile(file).value_or(""), newer);
      // The dropped transfer and the new one.
      EXPECT_EQ(feed.downloads.load(), 2);
    } else {
      asked.join();
      EXPECT_TRUE(fs::is_empty(updates())) << "the old installer stays";
      // The new version was announced but not fetched, as nobody has asked for it.
      EXPECT_EQ(feed.downloads.load(), 1);
      EXPECT_EQ(u.State().State, "available");
      EXPECT_EQ(u.State().Version, "2026.12.2");
      // Returns when the download has ended, so the state can be checked without waiting.
      u.Download();
      EXPECT_EQ(u.State().State, "ready");
      EXPECT_EQ(base::ReadFile(file).value_or(""), newer);
    }
  }
}

TEST_F(UpdaterTest, TurningAutomaticDownloadOnFetchesWhatIsAvailable) {
  feed.Offer("2026.12.1");
  data.Write("update-prefs.json", R"({"auto":false})");
  Updater u(ed, data.str(), "/inst");
  EXPECT_EQ(u.Check(base::Context::Background()).state.State, "available");
  EXPECT_EQ(u.State().State, "available");
  // No further check is needed: the offer found earlier is remembered and fetched from here.
  u.SetAuto(true);
  EXPECT_TRUE(waitState(u, "ready"));
}

TEST_F(UpdaterTest, PreferencesThatCannotBeReadMeanAutomatic) {
  // An empty file, broken JSON, a value that isn't an object, an absent member and one of the
  // wrong type all fall back to true.
  for (const char* text : {"", "not json", "[]", R"({"other":1})", R"({"auto":"no"})"}) {
    data.Write("update-prefs.json", text);
    EXPECT_TRUE(Updater(ed, data.str(), "/inst").ReadAuto()) << text;
  }
  // The member's name is matched without regard to case.
  data.Write("update-prefs.json", R"({"AUTO":false})");
  EXPECT_FALSE(Updater(ed, data.str(), "/inst").ReadAuto());
}

// Installing hands the verified installer over and quits; a hand-off that
// fails leaves it ready with the error.
TEST_F(UpdaterTest, InstallHandsOverAndQuits) {
  feed.Offer("2026.12.1");
  // Not advanced in this test, so the loop's own check after 30 s can't interfere with the
  // explicit one.
  base::ManualClock clock;
  for (bool fail : {true, false}) {
    webview::FakeApp app;
    if (fail) app.FailHandOff(base::Other("no waiter"));
    Updater u(ed, data.str(), "/inst", clock);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread run([&] { u.Run(app, ctx); });
    ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(data / "desktop-shell.json"); }));
    ASSERT_FALSE(u.Check(ctx).err);
    ASSERT_TRUE(waitState(u, "ready"));
    u.Install();
    // The fake records a hand-off even when it is told to fail, so both rounds expect one entry.
    EXPECT_EQ(app.HandedOff(), std::vector<std::string>{updates() + "/pelmar-2026.12.1.run"});
    if (fail) {
      EXPECT_EQ(u.State().State, "ready");
      EXPECT_EQ(u.State().Error, "no waiter");
      EXPECT_FALSE(app.WaitQuit(0ms));
    } else {
      EXPECT_EQ(u.State().State, "installing");
      EXPECT_TRUE(app.WaitQuit(10s));
      // The state is installing and no longer ready, so this call hands nothing over.
      u.Install();
      EXPECT_EQ(app.HandedOff().size(), 1u) << "one installation";
    }
    // Run lasts until its context ends; joining before the cancel would wait forever.
    ctx.Cancel();
    run.join();
  }
}

TEST_F(UpdaterTest, TheLoopChecksAfterThirtySecondsAndEveryFourHours) {
  feed.Offer("2026.11.26");  // not newer: checks change nothing
  base::ManualClock clock;
  webview::FakeApp app;
  Updater u(ed, data.str(), "/inst", clock);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread run([&] { u.Run(app, ctx); });
  auto fetched = [&] { return feed.server.requests(); };
  // The clock may move only once the loop has set its timer; an earlier advance wouldn't count
  // towards the 30 s.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  clock.Advance(29s);
  EXPECT_EQ(fetched(), 0);
  clock.Advance(1s);
  // Waiting for the next timer as well makes the four hours below count from the first check.
  ASSERT_TRUE(testkit::Eventually([&] { return fetched() == 1 && clock.Pending() > 0; }));
  // One second short of the interval, so the next step alone makes the second check due.
  clock.Advance(4h - 1s);
  EXPECT_EQ(fetched(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(testkit::Eventually([&] { return fetched() == 2; }));
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace pelmar::desktop
