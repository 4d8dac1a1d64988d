/*
 * Exercises PolicyFetch and PolicyDownload against a local test server: refused addresses, the
 * body cap, headers and user agent, the two silence limits of a streamed fetch, and what a
 * download leaves on disk. The fixtures fix the language to English because the cases compare
 * message texts. The time-out case drives a manual clock from the test thread while a second
 * thread blocks in the call under test, so each step first waits until a timer is pending.
 */
#include "httpc/policy_fetch.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::httpc {
namespace {

namespace fs = std::filesystem;

// The messages in English; set for each case, since other cases of this
// binary set the language of their own.
class English : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // An empty source takes this case's language away again, so it does not leak into the next one.
  void TearDown() override { i18n::SetLocale(nullptr); }
};
class Fetch : public English {};
class Download : public English {};

// The test server is itself at a private address, so a request to it needs this switch.
FetchOptions allowed() {
  FetchOptions o;
  o.allowPrivate = true;
  return o;
}

base::Result<FetchResponse> get(const std::string& url, const FetchOptions& o = allowed(),
                                std::map<std::string, std::string> headers = {}) {
  FetchRequest req;
  req.URL = url;
  req.Headers = std::move(headers);
  return PolicyFetch(base::Context::Background(), req, o);
}

TEST_F(Fetch, AddressesThatAreRefused) {
  struct Case {
    std::string url;
    bool allowPrivate;
    // Only the beginning is compared, because the private-address message goes on with a hint
    // about environment variables.
    std::string message;  // its beginning
  };
  const std::vector<Case> cases = {
      {"ftp://example.com/x", true, "Only http / https URLs can be requested: \"ftp://example.com/x\""},
      {"http:///x", true, "Only http / https URLs can be requested: \"http:///x\""},
      {"/relative", true, "Only http / https URLs can be requested"},
      {"http://127.0.0.1:9/", false, "Access to localhost or private network addresses isn't allowed"},
      {"http://[::1]:9/", false, "Access to localhost or private network addresses isn't allowed"},
  };
  for (const Case& c : cases) {
    FetchOptions o;
    o.allowPrivate = c.allowPrivate;
    auto r = get(c.url, o);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().Message().substr(0, c.message.size()), c.message) << c.url << ": " << r.error().Message();
  }
  // The scheme is refused before dest is touched, so the path given here is never created.
  auto d = PolicyDownload(base::Context::Background(), "file:///etc/passwd", "/tmp/never", FetchOptions{});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "Only http / https URLs can be downloaded: \"file:///etc/passwd\"");
}

// The agent, the header names and the body cap as the run sees them.
TEST_F(Fetch, AnswersAgentHeadersAndTheBodyCap) {
  // Guards agents, which the server's handler fills while the test body runs.
  std::mutex mu;
  std::vector<std::string> agents;
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      agents.push_back(r.header.count("user-agent") ? r.header.at("user-agent") : "");
    }
    // The two sides of the cap: /exact sends just kMaxFetchBody bytes and must not count as
    // truncated, /more sends one byte extra.
    size_t n = kMaxFetchBody + (r.target == "/more" ? 1 : 0);
    // Two fields that differ only in case fall together once names are lowered, and the first
    // value must win.
    c.Respond(r.target == "/teapot" ? 418 : 200, {{"X-Mixed-Case", "first"}, {"x-mixed-case", "second"}},
              std::string(r.target == "/teapot" ? 0 : n, 'a'));
  });

  auto exact = get(peer.URL("/exact"));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->Status, 200);
  EXPECT_EQ(exact->StatusText, "OK");
  EXPECT_EQ(exact->Body.size(), kMaxFetchBody);
  EXPECT_FALSE(exact->Truncated);
  EXPECT_EQ(exact->Headers.at("x-mixed-case"), "first");
  EXPECT_EQ(exact->Headers.count("X-Mixed-Case"), 0u);
  EXPECT_EQ(exact->URL, peer.URL("/exact"));

  auto more = get(peer.URL("/more"));
  ASSERT_TRUE(more.ok());
  // The extra byte makes onData stop the transfer, yet the result is ok, with the full cap kept.
  EXPECT_EQ(more->Body.size(), kMaxFetchBody);
  EXPECT_TRUE(more->Truncated);

  // A status is an answer, never an error; a given agent is kept.
  auto teapot = get(peer.URL("/teapot"), allowed(), {{"user-agent", "mine/1"}});
  ASSERT_TRUE(teapot.ok());
  EXPECT_EQ(teapot->Status, 418);
  EXPECT_EQ(teapot->StatusText, "I'm a teapot");

  std::lock_guard<std::mutex> lock(mu);
  // The requests ran one after another, so the order is fixed. The last entry shows that a
  // lower-case "user-agent" replaces the default.
  EXPECT_EQ(agents, (std::vector<std::string>{kUserAgent, kUserAgent, "mine/1"}));
}

// A streamed fetch waits 120 s for the answer's head, then gives up after
// 60 s without data; time here is the test's clock.
TEST_F(Fetch, StreamsGiveUpAfterSilence) {
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu: the peer's answers may end
  // /silent never gets a head. /trickle gets a head that promises 100 bytes and only 5 of them, so
  // the next read has to wait. Both connections are then held until release, or for 30 s of real
  // time at most.
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    arrived++;
    if (r.target == "/trickle")
      c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nfirst");
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  });
  // Frees the waiting handlers even when an ASSERT leaves the test early. It is declared after the
  // server and so destroyed before it, while the handlers can still be woken.
  struct releaser {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~releaser() {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
      cv.notify_all();
    }
  } releaseAtEnd{mu, cv, release};
  // Declared before the streamed response, whose reader keeps a reference to it.
  base::ManualClock clock;
  FetchOptions o = allowed();
  o.clock = &clock;
  FetchRequest req;
  req.Stream = true;

  req.URL = peer.URL("/silent");
  std::optional<base::Result<FetchResponse>> silent;
  std::atomic<bool> answered{false};
  // The call blocks until the clock is moved, so it needs a thread of its own.
  std::thread waiting([&] {
    silent = PolicyFetch(base::Context::Background(), req, o);
    answered = true;
  });
  // The head timer must be armed before the clock moves; time advanced earlier would not count
  // towards it.
  ASSERT_TRUE(testkit::Eventually([&] { return arrived == 1 && clock.Pending() > 0; }, std::chrono::seconds(10)));
  // 119 s is one short of the head limit, so no answer may be there yet; the next second makes
  // 120.
  clock.Advance(std::chrono::seconds(119));
  EXPECT_FALSE(answered);
  clock.Advance(std::chrono::seconds(1));
  waiting.join();
  ASSERT_FALSE(silent->ok());
  EXPECT_EQ(silent->error().Message(), "No response after 120 seconds");

  req.URL = peer.URL("/trickle");
  // The head comes at once, so this call returns on the test thread without moving the clock.
  auto open = PolicyFetch(base::Context::Background(), req, o);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  ASSERT_TRUE(open->Stream);
  char buf[64];
  auto first = open->Stream->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf, *first), "first");
  std::optional<base::Result<size_t>> next;
  std::thread reading([&] { next = open->Stream->Read(buf, sizeof buf); });
  // The timers of the head and of the first read are stopped by now, so a pending one means that
  // the second read is waiting.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }, std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(60));
  reading.join();
  ASSERT_FALSE(next->ok());
  EXPECT_EQ(next->error().Message(), "No data for 60 seconds, gave up");
}

TEST_F(Download, CopiesOrLeavesNothing) {
  testkit::TempDir dir{"fetch-download"};
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/missing") return c.Respond(404, {}, "no");
    c.Respond(200, {{"Content-Type", "text/csv"}}, std::string(r.target == "/big" ? 5000 : 100, 'x'));
  });
  const std::string dest = dir.str("out.bin");
  FetchOptions o = allowed();
  // Lies between the two bodies served: 100 bytes pass, 5000 do not.
  o.maxDownload = 1000;

  auto ok = PolicyDownload(base::Context::Background(), peer.URL("/small"), dest, o);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "text/csv");
  EXPECT_EQ(fs::file_size(dest), 100u);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask leaves out the file type bits, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A refused status leaves the file that was there.
  auto missing = PolicyDownload(base::Context::Background(), peer.URL("/missing"), dest, o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Got 404");
  // Still the 100 bytes of the first download, as the 404 was refused before dest was unlinked.
  EXPECT_EQ(fs::file_size(dest), 100u);

  // Past the limit nothing is left on disk.
  const std::string big = dir.str("big.bin");
  auto tooBig = PolicyDownload(base::Context::Background(), peer.URL("/big"), big, o);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().Message(), "The file is larger than 2GB");
  // The file was created when the head came, then removed when the body passed the limit.
  EXPECT_FALSE(fs::exists(big));

  // Default options do not allow private addresses, so the server that answered above is now
  // refused before dest is created.
  auto refused = PolicyDownload(base::Context::Background(), peer.URL("/small"), big, FetchOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrPrivateAddress()));
  EXPECT_FALSE(fs::exists(big));
}

}  // namespace
}  // namespace pelmar::httpc
