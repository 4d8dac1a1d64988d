// The remote browser: the server's browser host whose pages live on nodes,
// and the node's "browser" capability that keeps them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "browser/manager.h"
#include "localfn/localfn.h"
#include "nodes/registry.h"
#include "relay/fake.h"
#include "server/nodes/internal.h"
#include "server/nodes/nodes.h"
#include "server/project/functions.h"
#include "server/project/run_list.h"
#include "server/test_util.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The connection time is a plain count of seconds, not the clock, so a test fixes the order in
// which nodes joined: second 2 is later than second 1 however fast the test runs.
relay::Node connected(const std::string& id, int second, std::vector<std::string> caps = {"browser", "run"}) {
  relay::Node n;
  n.ID = id;
  n.Capabilities = std::move(caps);
  n.ConnectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(second));
  return n;
}

// Fields without a parameter keep the defaults of BrowserOptions. The first test relies on that:
// it expects KeepOpen and Login to arrive as false.
localfn::BrowserOptions options(std::string profile, std::string url = "", bool show = false, bool offscreen = false) {
  localfn::BrowserOptions o;
  o.Profile = std::move(profile);
  o.URL = std::move(url);
  o.Show = show;
  o.Offscreen = offscreen;
  return o;
}

// The arguments of a recorded call without the bulky ones.
bj::object argsOf(const relay::FakeHub::CallRecord& c) {
  // Returns a copy, so the result outlives the temporary vector in argsOf(calls().back()).
  // Arguments that aren't an object, such as the null of a "user" call, become an empty object
  // instead of making as_object throw.
  return c.args.is_object() ? c.args.as_object() : bj::object();
}

// A server deployment over a fake hub whose nodes answer from `answer`.
class RemoteBrowser : public ::testing::Test {
 protected:
  // The hub factory captures this and reads the hub member when it is called, so the server under
  // test and the test body share one FakeHub. Setting cfg.Server makes this a server deployment.
  RemoteBrowser()
      : ts([](Registry& r) { registerNodes(r); }, [](config::Config& cfg) { cfg.Server = true; },
           [this](Services& sv) { sv.nodeHub = [this](relay::AuthFn) { return hub; }; }) {
    view = ts.readyProject("shop");
    // Installed in the constructor's body, when pages and answer already exist, since both are
    // declared after ts. "open" is answered here and never reaches answer, so a test that sets
    // answer needn't handle it. Without an answer every other operation succeeds with null.
    hub->onCall = [this](const base::Context&, const relay::FakeHub::CallRecord& c,
                         const relay::CallOpts& opts) -> base::Result<bj::value> {
      EXPECT_FALSE(opts.Handle) << "a browser call takes no callbacks";
      // The counter belongs to the fixture, not to a node: the first page opened in a test is p1
      // and the second p2, whichever node they open on.
      if (c.op == "open") return bj::value(bj::object{{"page", "p" + std::to_string(++pages)}});
      return answer ? answer(c) : base::Result<bj::value>(bj::value());
    };
    // A plain pointer without ownership: it is usable only while the server in ts keeps the
    // registry.
    reg = nodeRegistryOf(ts.s).get();
  }

  // A token of owner; its node id.
  std::string token(const std::string& name, const std::string& owner) {
    // Helpers that return a value use EXPECT, because ASSERT returns without one and doesn't
    // compile here. A failed creation therefore marks the test as failed and goes on with an empty
    // id.
    auto made = reg->CreateFor(name, owner);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->record.id : "";
  }
  // Each call stands for a new run of user. A test about what one run remembers must hold on to
  // the returned host and open through it again, as calling this twice gives two runs.
  std::shared_ptr<localfn::BrowserHost> browserOf(const std::string& user) {
    localfn::Host h = localHost(view);
    EXPECT_TRUE(h.Browser) << "a server deployment's runs have a browser";
    return ts.reg.remoteBrowser(view, "shop", user);
  }
  // Copies the records under the hub's mutex, so callers can look through them without holding it.
  // The result is a snapshot: calls made later need another calls().
  std::vector<relay::FakeHub::CallRecord> calls() {
    std::lock_guard<std::mutex> lock(hub->mu);
    return hub->calls;
  }
  // Counts nth from 0 among the calls of op. The decrement sits behind the &&, so other operations
  // don't use it up: with open, text, open and nth 1, the first open lowers nth to 0, text is
  // skipped and the second open matches. Too few calls give an empty string.
  std::string nodeOf(const std::string& op, size_t nth = 0) {
    for (const auto& c : calls())
      if (c.op == op && nth-- == 0) return c.node;
    return "";
  }

  // Must stay declared before ts. Members are built in declaration order, and the services set up
  // for ts hand out this hub, so it has to exist by then.
  std::shared_ptr<relay::FakeHub> hub = std::make_shared<relay::FakeHub>();
  testing::TestServer ts;
  Server view;
  pelmar::nodes::Registry* reg = nullptr;
  int pages = 0;
  std::function<base::Result<bj::value>(const relay::FakeHub::CallRecord&)> answer;
};

TEST_F(RemoteBrowser, EachStepIsOneCallCarryingThePageAndItsOwnDuration) {
  const std::string n = token("Office", "");
  hub->Connect(connected(n, 1));
  answer = [](const relay::FakeHub::CallRecord& c) -> base::Result<bj::value> {
    if (c.op == "eval") return bj::value(bj::object{{"x", 1}});
    if (c.op == "url") return bj::value("https://example.com/");
    if (c.op == "exists") return bj::value(true);
    // The length is given because the bytes contain a NUL: 0x89, P, N, G, 0 and 1 make six, while
    // a string built from the bare literal would end after four. The check below compares all six,
    // so it covers binary data after a NUL.
    if (c.op == "screenshot") return bj::value(base::Base64Encode(std::string("\x89PNG\0\1", 6)));
    if (c.op == "responses") return bj::value(bj::array{bj::object{{"status", 200}}});
    // Listen returns nothing, so its error has nowhere to go. The error of close below does have
    // to reach the caller, which is why the two fail with different texts.
    if (c.op == "listen") return base::Other("node failed");
    if (c.op == "close") return base::Other("This browser has already been closed");
    return bj::value();
  };
  auto page = browserOf("")->Open(base::Context::Background(), options("main", "https://example.com/", false, true));
  ASSERT_TRUE(page.ok()) << page.error().Message();
  const auto ctx = base::Context::Background();
  // The duration is 1,500,999 microseconds. The call must carry timeout_ms 1500: the part below a
  // millisecond is cut off, not rounded up to 1501.
  EXPECT_TRUE((*page)->Goto(ctx, "https://example.com/a", "h1", 1500ms + 999us).ok());
  EXPECT_EQ(*(*page)->Eval(ctx, "({x: 1})"), (bj::object{{"x", 1}}));
  EXPECT_EQ(*(*page)->URL(ctx), "https://example.com/");
  EXPECT_TRUE(*(*page)->Exists(ctx, "h1"));
  EXPECT_EQ(*(*page)->Screenshot(ctx, "", true), std::string("\x89PNG\0\1", 6));
  EXPECT_EQ((*page)->Responses(ctx, "/api", 1, 2s)->size(), 1u);
  (*page)->Listen("/api");  // the node's error is dropped
  auto closed = (*page)->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "This browser has already been closed");

  std::vector<relay::FakeHub::CallRecord> got = calls();
  // One call per method: open, goto, eval, url, exists, screenshot, responses, listen and close.
  // The indexes below follow this order, so a step added above shifts them; url is 3 and close is
  // 8.
  ASSERT_EQ(got.size(), 9u);
  for (const auto& c : got) EXPECT_EQ(c.cap, "browser");
  EXPECT_EQ(got[0].op, "open");
  // Objects compare by content, not by key order, but the set of keys has to match exactly.
  // Options left at false must be sent too, and a new option on the wire has to be added here.
  EXPECT_EQ(got[0].args, (bj::object{{"project", "shop"},
                                     {"options", bj::object{{"Profile", "main"},
                                                            {"URL", "https://example.com/"},
                                                            {"Show", false},
                                                            {"Offscreen", true},
                                                            {"KeepOpen", false},
                                                            {"Login", false}}}}));
  EXPECT_EQ(got[1].args,
            (bj::object{{"url", "https://example.com/a"}, {"wait", "h1"}, {"timeout_ms", 1500}, {"page", "p1"}}));
  EXPECT_EQ(got[3].args, (bj::object{{"page", "p1"}}));  // url carries only the page
  EXPECT_EQ(got[8].args, (bj::object{{"page", "p1"}}));  // close too
}

TEST_F(RemoteBrowser, ANodeThatLeftMeansNoBrowserOnTheServer) {
  auto none = browserOf("")->Open(base::Context::Background(), options("main"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "There's no browser on the server: in Pelmar on your computer, open Settings → Nodes and connect to this "
            "server (create a token in the server's Settings → Nodes)");

  const std::string n = token("Office", "");
  hub->Connect(connected(n, 1));
  auto page = browserOf("")->Open(base::Context::Background(), options("main"));
  ASSERT_TRUE(page.ok());
  // The page handle is still held when its node goes. The next step must fail with the same text
  // as an Open without any node, which is why the message is compared with the first error and not
  // spelled out again.
  hub->Disconnect(n);
  auto step = (*page)->Text(base::Context::Background(), "h1");
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().Message(), none.error().Message());
}

TEST_F(RemoteBrowser, AProfileStaysOnItsNodeWithinARunAndIsBoundWhereItOpened) {
  const std::string office = token("Office", ""), mias = token("Mia's", "u-mia");
  // The default is what sends the first open to Office. Nothing in this test calls BindProfile, so
  // the binding checked after it can come only from the open.
  ASSERT_TRUE(reg->SetDefault(office).ok());
  hub->Connect(connected(office, 1));
  auto run = browserOf("");
  ASSERT_TRUE(run->Open(base::Context::Background(), options("main")).ok());
  EXPECT_EQ(reg->ProfileNode("shop", "main"), office);

  // The default changes: the same run keeps the profile where it opened it;
  // the next run follows the binding.
  ASSERT_TRUE(reg->SetDefault(mias).ok());
  hub->Connect(connected(mias, 2));
  ASSERT_TRUE(run->Open(base::Context::Background(), options("main")).ok());
  ASSERT_TRUE(browserOf("")->Open(base::Context::Background(), options("main")).ok());
  ASSERT_TRUE(browserOf("")->Open(base::Context::Background(), options("other")).ok());
  // Open 0 was the first one above. Open 1 is the same run after the default changed, and open 2 a
  // new run that follows the binding of main, so both stay on Office. Open 3 uses the unbound
  // profile other and goes to the new default, Mia's.
  EXPECT_EQ(nodeOf("open", 1), office);
  EXPECT_EQ(nodeOf("open", 2), office);
  EXPECT_EQ(nodeOf("open", 3), mias);

  // Bound to a node that is offline: named, with its owner's name when known.
  hub->Disconnect(office);
  // Mia's node is connected and is the default, yet it isn't used instead: the login is on the
  // bound computer. Office's token has no owner, so the message gives the node's name alone.
  auto off = browserOf("")->Open(base::Context::Background(), options("main"));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(),
            "This browser's login lives on \"Office\", which isn't connected: open Pelmar on it, or log in again on "
            "your own computer");
}

TEST_F(RemoteBrowser, AVisibleWindowOpensOnTheUsersOwnComputerAndMovesTheBindingOnce) {
  const std::string bens = token("Ben's", "u-ben"), mias = token("Mia's", "u-mia");
  hub->Connect(connected(bens, 1));
  // Bound to Ben's computer beforehand, so that a visible window for Mia has a connected but wrong
  // node to go to. The refusal has to come without a single call to it.
  ASSERT_TRUE(reg->BindProfile("shop", "main", bens).ok());

  // No own computer: refused, never Ben's.
  auto refused = browserOf("u-mia")->Open(base::Context::Background(), options("main", "", true));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("Your computer isn't connected to this server"), std::string::npos);
  EXPECT_TRUE(calls().empty());

  hub->Connect(connected(mias, 2));
  // The answer contains the id of the node that was asked, so each ProfileID result below tells
  // where its call went.
  answer = [](const relay::FakeHub::CallRecord& c) -> base::Result<bj::value> {
    return bj::value(bj::object{{"id", "id on " + c.node}});
  };
  auto run = browserOf("u-mia");
  ASSERT_TRUE(run->Open(base::Context::Background(), options("main", "", true)).ok());
  EXPECT_EQ(nodeOf("open"), mias);
  // Opening the window on Mia's computer leaves the binding on Ben's. It moves when the same run
  // has read the profile's id there: Ben's run asks his node and changes nothing, then Mia's run
  // asks hers and the binding becomes hers.
  EXPECT_EQ(reg->ProfileNode("shop", "main"), bens) << "the binding waits for the profile's id";
  // A hidden step of another run still goes to the bound node.
  EXPECT_EQ(*browserOf("u-ben")->ProfileID("main"), "id on " + bens);
  EXPECT_EQ(*run->ProfileID("main"), "id on " + mias);
  EXPECT_EQ(reg->ProfileNode("shop", "main"), mias);
}

TEST_F(RemoteBrowser, TheComputersOwnChromeOnlyForARunOfItsOwner) {
  const std::string bens = token("Ben's", "u-ben"), office = token("Office", "");
  // Ben's computer is the default and, below, also the bound node of @user. Both ways of choosing
  // a node lead to it, so the refusals can't come from having no node to pick.
  ASSERT_TRUE(reg->SetDefault(bens).ok());
  hub->Connect(connected(office, 1));
  hub->Connect(connected(bens, 2));
  ASSERT_TRUE(reg->BindProfile("shop", "@user", bens).ok());
  // Four combinations: a run without a user and one of Mia's, each hidden and visible. All must
  // get the same message, so showing the window makes no difference to who may use the profile.
  for (const char* user : {"", "u-mia"}) {
    for (bool show : {false, true}) {
      auto got = browserOf(user)->Open(base::Context::Background(), options("@user", "", show));
      ASSERT_FALSE(got.ok()) << user << show;
      EXPECT_EQ(got.error().Message(),
                "@user is the own Chrome of a computer's owner: only a run of that owner can use it, and this run's "
                "user has no computer connected");
    }
  }
  // Asking for the id is milder than opening: for a run of somebody else it gives an empty id
  // instead of an error, and it too sends no call. The name here has a part after @user, so the
  // rule covers such names as well.
  EXPECT_EQ(*browserOf("u-mia")->ProfileID("@user/pelmar-0"), "");
  EXPECT_TRUE(calls().empty());
  ASSERT_TRUE(browserOf("u-ben")->Open(base::Context::Background(), options("@user")).ok());
  EXPECT_EQ(nodeOf("open"), bens);
}

TEST_F(RemoteBrowser, WithoutANodeProfileIDIsEmptyAndUserBrowsersAnEmptyList) {
  EXPECT_EQ(*browserOf("u-mia")->ProfileID("main"), "");
  EXPECT_EQ(*browserOf("u-mia")->UserBrowsers(), bj::array());
  const std::string mias = token("Mia's", "u-mia"), office = token("Office", "");
  hub->Connect(connected(office, 1));
  // The user's own browsers come only from their own computer.
  EXPECT_EQ(*browserOf("u-mia")->UserBrowsers(), bj::array());
  EXPECT_TRUE(calls().empty());
  hub->Connect(connected(mias, 2));
  // A failing node counts as having no browsers: the error becomes an empty list. This call is
  // still recorded, as number 0 of "user", which is why the successful one is looked up as number
  // 1 below.
  answer = [](const relay::FakeHub::CallRecord&) -> base::Result<bj::value> { return base::Other("failed"); };
  EXPECT_EQ(*browserOf("u-mia")->UserBrowsers(), bj::array());
  answer = [](const relay::FakeHub::CallRecord&) -> base::Result<bj::value> {
    return bj::value(bj::array{bj::object{{"id", "x"}}});
  };
  EXPECT_EQ(*browserOf("u-mia")->UserBrowsers(), (bj::array{bj::object{{"id", "x"}}}));
  EXPECT_EQ(nodeOf("user", 1), mias);
  EXPECT_TRUE(calls().back().args.is_null());
}

TEST_F(RemoteBrowser, UploadsSendBaseNamesUpToFortyMiBAndRefuseMoreBeforeAnyCall) {
  const std::string n = token("Office", "");
  hub->Connect(connected(n, 1));
  auto page = browserOf("")->Open(base::Context::Background(), options("main"));
  ASSERT_TRUE(page.ok());
  testkit::TempDir dir("node-upload");
  // Exactly 40 << 20, or 41,943,040 bytes, which must still be accepted; big.bin has one byte more
  // and must be refused. Together they pin the limit as inclusive.
  dir.Write("in/exact.bin", std::string(40 << 20, 'a'));
  dir.Write("in/small.txt", "hi");
  dir.Write("in/big.bin", std::string((40 << 20) + 1, 'b'));
  // The open has already been recorded, so the checks compare with this count instead of expecting
  // no calls.
  const size_t before = calls().size();

  // The small file comes first and would be fine by itself. The whole upload must be refused all
  // the same, with no call for the part that fits, and the message names the file that is too
  // large.
  auto big =
      (*page)->Upload(base::Context::Background(), "input", {dir.str("in/small.txt"), dir.str("in/big.bin")}, 0s);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "big.bin is too large (40 MB): uploads through a node are limited to 40 MB");
  auto missing = (*page)->Upload(base::Context::Background(), "input", {dir.str("in/none.txt")}, 0s);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(calls().size(), before);

  // The two files together are two bytes above 40 MiB and still pass, so the limit applies to each
  // file and not to their sum.
  ASSERT_TRUE((*page)
                  ->Upload(base::Context::Background(), "input", {dir.str("in/exact.bin"), dir.str("in/small.txt")}, 2s)
                  .ok());
  const bj::object a = argsOf(calls().back());
  EXPECT_EQ(a.at("sel"), "input");
  EXPECT_EQ(a.at("timeout_ms"), 2000);
  const bj::array& files = a.at("files").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].at("name"), "exact.bin");
  EXPECT_EQ(base::Base64Decode(files[0].at("data").as_string())->size(), size_t(40 << 20));
  // The two bytes of "hi" encode to aGk=, and the name has lost its folder: the node gets no path
  // of the server.
  EXPECT_EQ(files[1], (bj::object{{"name", "small.txt"}, {"data", "aGk="}}));
}

// A page of the node's browser that records what is done with it.
struct pageLog {
  // Pages, the manager's leases and the test share one log, so its lists and counters are read and
  // changed with this mutex held. Recording methods take it themselves, so a test must let go of
  // it before a call that records.
  std::mutex mu;
  std::vector<std::string> steps;  // guarded by mu
  int closed = 0;                  // guarded by mu: pages given back
  // The files an upload was given: path, content and mode, as they were then.
  struct file {
    // Content and mode are read during the upload, because the folder may be gone by the time a
    // test looks. Only the path is left to check against the disk afterwards.
    std::string path, data;
    unsigned mode = 0;
  };
  std::vector<file> uploaded;  // guarded by mu
  // Returned by every Upload until a test changes it, also under mu. The files are recorded before
  // it is returned, so a failed upload can still be examined.
  base::Status uploadAnswer = base::Ok();
};

class recordingPage : public browser::Page {
 public:
  // The log is shared and not owned by the page, so a test can read it after the page has been
  // given back. Methods that don't call step return fixed values and leave no trace.
  explicit recordingPage(std::shared_ptr<pageLog> log) : log_(std::move(log)) {}
  std::string Profile() const override { return "main"; }
  base::Status Goto(const base::Context&, const std::string& url, const std::string&, Duration d) override {
    return step("goto " + url + " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  base::Result<bj::value> Eval(const base::Context&, const std::string& script) override {
    (void)step("eval " + script);
    return bj::value(bj::array{1, "two"});
  }
  base::Result<std::string> URL(const base::Context&) override { return std::string("https://example.com/"); }
  base::Status WaitFor(const base::Context&, const std::string&, bool, Duration) override { return {}; }
  base::Result<bool> Exists(const base::Context&, const std::string&) override { return true; }
  base::Status Hover(const base::Context&, const std::string&) override { return {}; }
  base::Status Click(const base::Context&, const std::string& sel, const std::string&, Duration) override {
    return step("click " + sel);
  }
  base::Status Type(const base::Context&, const std::string&, const std::string&, bool, Duration) override {
    return {};
  }
  base::Status Press(const base::Context&, const std::string&) override { return {}; }
  base::Status Upload(const base::Context&, const std::string&, const std::vector<std::string>& files,
                      Duration) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    for (const std::string& f : files) {
      // Zeroed first, so that a path stat can't read is recorded with mode 0 and not with whatever
      // was on the stack.
      struct stat st {};
      ::stat(f.c_str(), &st);
      std::string data;
      if (auto r = base::ReadFile(f); r.ok()) data = *r;
      // The mask keeps the permission bits and drops the file type: a regular file of mode 0100600
      // is recorded as 0600.
      log_->uploaded.push_back({f, data, static_cast<unsigned>(st.st_mode & 0777)});
    }
    return log_->uploadAnswer;
  }
  base::Result<std::string> Text(const base::Context&, const std::string&) override { return std::string("text"); }
  base::Result<std::string> HTML(const base::Context&, const std::string&) override { return std::string(); }
  base::Result<std::string> Screenshot(const base::Context&, const std::string&, bool) override {
    return std::string("\x89PNG", 4);
  }
  base::Status SetContent(const base::Context&, const std::string&) override { return {}; }
  base::Status Reveal(const base::Context&) override { return {}; }
  void Listen(const std::string&) override {}
  base::Result<std::vector<bj::object>> Responses(const base::Context&, const std::string&, int, Duration) override {
    return std::vector<bj::object>{};
  }
  bool Headless() const override { return true; }
  base::Status Close() override { return {}; }

 private:
  base::Status step(std::string s) {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->steps.push_back(std::move(s));
    return {};
  }
  std::shared_ptr<pageLog> log_;
};

class recordingManager : public browser::Manager {
 public:
  // Options are recorded before a page is made, so the size of asked tells how often a browser was
  // requested. All pages of one manager write to the same log, and their steps end up in one list.
  base::Result<browser::Lease> Acquire(const browser::Options& o) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(o);
    // Giving the page back is how the host closes it.
    return browser::Lease{std::make_shared<recordingPage>(log), [l = log] {
                            // l is the lease's own reference to the log, so giving a page back
                            // doesn't depend on the manager still existing. Every run of this
                            // function counts, so a page given back twice would show as one too
                            // many.
                            std::lock_guard<std::mutex> lock(l->mu);
                            ++l->closed;
                          }};
  }
  // Repeats the name it was asked for, which lets a test see how project and profile were joined:
  // "id of shop/main".
  base::Result<std::string> ProfileID(const std::string& name) override { return "id of " + name; }
  bool Keep(const std::shared_ptr<browser::Page>&) override { return false; }
  void CloseKept() override {}
  void SetExt(std::shared_ptr<extbridge::Bridge>) override {}
  base::Status LaunchUserChrome() override { return {}; }
  std::string FindChrome() override { return ""; }

  std::mutex mu;
  std::vector<browser::Options> asked;  // guarded by mu
  std::shared_ptr<pageLog> log = std::make_shared<pageLog>();
};

// This computer's side, with a browser manager that records, and this
// computer's run list.
class NodePages : public ::testing::Test {
 protected:
  NodePages() : ts([](Registry& r) { registerNodes(r); }, {}, [this](Services& sv) { sv.browser = chrome; }) {}

  // Calls nodeCap directly, with no hub between, so a test sees exactly what the node side
  // returns. The call id is the same every time; pages are told apart by the id in args.
  base::Result<bj::value> call(const std::string& op, bj::value args, const std::string& cap = "browser") {
    relay::Call c;
    c.ID = "c1";
    c.Cap = cap;
    c.Op = op;
    c.Args = std::move(args);
    return nodeCap(ts.s, base::Context::Background(), c, "http://127.0.0.1:9");
  }
  // Success comes back as text too, "ok: " and the JSON. An unexpected success then shows its
  // value in the failed comparison, and a test can also expect one this way.
  std::string failure(const std::string& op, bj::value args) {
    auto got = call(op, std::move(args));
    return got.ok() ? "ok: " + bj::serialize(*got) : got.error().Message();
  }
  // Opens a page and keeps the run record it got, in opening order.
  std::string open(const std::string& project = "shop") {
    auto got = call("open", bj::object{{"project", project}, {"options", bj::object{{"Profile", "main"}}}});
    EXPECT_TRUE(got.ok()) << got.error().Message();
    // The new record is found as the live run not in seen yet, compared by pointer. Keeping it in
    // seen also holds it alive, so records() and endedRuns() can read it after its run has left
    // the live list.
    for (const std::shared_ptr<localRun>& run : liveRuns(ts.s))
      if (std::find(seen.begin(), seen.end(), run) == seen.end()) seen.push_back(run);
    return got.ok() ? std::string(got->at("page").as_string()) : "";
  }
  // Each record as project/profile, titled as this computer's list shows it.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const std::shared_ptr<localRun>& run : seen) {
      EXPECT_EQ(run->fn, "Server's browser");
      EXPECT_EQ(run->id[0], 'n');
      std::lock_guard<std::mutex> lock(run->mu);
      out.push_back(run->project + "/" + (run->pages.empty() ? "" : run->pages[0].profile));
    }
    return out;
  }
  // The records that got their final event ("run1" is the first opened).
  std::vector<std::string> endedRuns() {
    std::vector<std::string> out;
    // The name comes from the position in seen, not from the order of ending: if the first and
    // third records are done, the result is run1, run3.
    for (size_t i = 0; i < seen.size(); ++i) {
      std::lock_guard<std::mutex> lock(seen[i]->mu);
      if (!seen[i]->done) continue;
      EXPECT_EQ(seen[i]->events.back(), runEventJSON("result", bj::object())) << "the final event";
      out.push_back("run" + std::to_string(i + 1));
    }
    return out;
  }

  // Declared before ts for the same reason as the hub above: the server's services receive this
  // manager while ts is being built.
  std::shared_ptr<recordingManager> chrome = std::make_shared<recordingManager>();
  testing::TestServer ts;
  std::vector<std::shared_ptr<localRun>> seen;  // the pages' records, in opening order
};

TEST_F(NodePages, PagesAreNumberedFromOneAndAClosedPageAnswersClosed) {
  const std::vector<std::string> caps = nodeCapabilities(ts.s);
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.front(), "browser");  // announced first, before the other capabilities
  EXPECT_EQ(open(), "p1");
  EXPECT_EQ(open(""), "p2");
  {
    std::lock_guard<std::mutex> lock(chrome->mu);
    ASSERT_EQ(chrome->asked.size(), 2u);
    EXPECT_EQ(chrome->asked[0].Profile, "shop/main");
    EXPECT_EQ(chrome->asked[1].Profile, "main");  // no project: the name as it is
  }
  EXPECT_EQ(records(), (std::vector<std::string>{"shop/main", "/main"}));

  // Keys in any case; a missing duration is 0.
  ASSERT_TRUE(call("goto", bj::object{{"PAGE", "p1"}, {"Url", "https://example.com/"}, {"timeout_ms", 250}}).ok());
  EXPECT_EQ(*call("eval", bj::object{{"page", "p1"}, {"expr", "1"}}), (bj::array{1, "two"}));
  EXPECT_EQ(*call("exists", bj::object{{"page", "p1"}, {"sel", "h1"}}), bj::value(true));
  EXPECT_EQ(*call("url", bj::object{{"page", "p1"}}), bj::value("https://example.com/"));
  EXPECT_EQ(*call("screenshot", bj::object{{"page", "p1"}}), bj::value(base::Base64Encode("\x89PNG")));
  EXPECT_TRUE(call("click", bj::object{{"page", "p1"}, {"sel", "a"}})->is_null());
  // On an open page an unknown operation is named in the error. On a closed page, below, the same
  // operation gets the closed message, so the page is looked up before the operation.
  EXPECT_EQ(failure("hover", bj::object{{"page", "p1"}}), "Unknown browser operation: hover");

  EXPECT_TRUE(call("close", bj::object{{"page", "p1"}})->is_null());
  EXPECT_EQ(endedRuns(), (std::vector<std::string>{"run1"}));
  for (const char* op : {"text", "close", "hover"})
    EXPECT_EQ(failure(op, bj::object{{"page", "p1"}}), "This browser has already been closed") << op;
  EXPECT_EQ(endedRuns(), (std::vector<std::string>{"run1"})) << "a record ends once";
  EXPECT_EQ(open(), "p3") << "ids are not reused";
  std::lock_guard<std::mutex> lock(chrome->log->mu);
  EXPECT_EQ(chrome->log->steps, (std::vector<std::string>{"goto https://example.com/ 250", "eval 1", "click a"}));
  // p1 was closed twice and given back once. p2 and p3 are still open at this point, so they don't
  // count.
  EXPECT_EQ(chrome->log->closed, 1);
}

TEST_F(NodePages, HostileArgumentsAreRefusedBeforeAnyBrowserStarts) {
  ASSERT_EQ(open(), "p1");
  // A p and 10,240 digits: far too long for any integer type, so an id read as a number must not
  // overflow into that of the open page p1.
  const std::string longID = "p" + std::string(10 << 10, '1');
  const std::string closed = "This browser has already been closed";
  struct Case {
    const char* what;
    std::string op;
    bj::value args;
    std::string want;
  } cases[] = {
      {"page p0", "text", bj::object{{"page", "p0"}}, closed},
      {"page p-1", "text", bj::object{{"page", "p-1"}}, closed},
      {"a 10 KiB page id", "text", bj::object{{"page", longID}}, closed},
      {"no page", "url", nullptr, closed},
      {"a page id of another type", "url", bj::object{{"page", 1}}, closed},
      {"upper case in the project", "open", bj::object{{"project", "Shop"}}, "Invalid project id: \"Shop\""},
      {"a path as the project", "profile_id", bj::object{{"project", "../x"}}, "Invalid project id: \"../x\""},
      {"arguments that are no object", "open", bj::array{1}, "A browser call's arguments aren't an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.op, c.args), c.want) << c.what;
  // Held until the end of the test, also during the eval below. That works because eval uses the
  // log's mutex; an open here would have Acquire wait for this one.
  std::lock_guard<std::mutex> lock(chrome->mu);
  // The one request is the open at the top. The refused opens in the table didn't get as far as
  // Acquire.
  EXPECT_EQ(chrome->asked.size(), 1u);

  EXPECT_EQ(failure("eval", bj::object{{"page", "p1"}}), "ok: [1,\"two\"]") << "the first page stays usable";
}

TEST_F(NodePages, OtherOperationsAndCapabilities) {
  EXPECT_EQ(*call("profile_id", bj::object{{"project", "shop"}, {"profile", "main"}}),
            (bj::object{{"id", "id of shop/main"}}));
  EXPECT_EQ(*call("user", nullptr), bj::array());
  // With no page given, the closed message comes before any complaint about the unknown operation,
  // as for a closed page.
  EXPECT_EQ(failure("nothing", nullptr), "This browser has already been closed");
  // nodeCap looks the capability up by its whole name, including what follows the colon. Without a
  // handler under that name it answers with this error, which repeats the name.
  auto agent = call("x", nullptr, "agent:codex");
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().Message(), "This computer doesn't have this capability: agent:codex");
}

TEST_F(NodePages, UploadsGoThroughAFreshPrivateFolderThatLastsAsLongAsThePage) {
  ASSERT_EQ(open(), "p1");
  auto upload = [&](bj::array files) {
    return call("upload", bj::object{{"page", "p1"}, {"sel", "input"}, {"files", std::move(files)}});
  };
  ASSERT_TRUE(upload(bj::array{bj::object{{"name", "a/b.txt"}, {"data", base::Base64Encode("one")}},
                               bj::object{{"name", "../../c.txt"}, {"data", base::Base64Encode("two")}}})
                  .ok());
  std::vector<pageLog::file> got;
  {
    // Copies and clears the log and makes the next upload fail, all under one lock. The block ends
    // before that upload, because the page's Upload takes the same mutex.
    std::lock_guard<std::mutex> lock(chrome->log->mu);
    got = chrome->log->uploaded;
    chrome->log->uploaded.clear();
    chrome->log->uploadAnswer = base::Other("no such input");
  }
  ASSERT_EQ(got.size(), 2u);
  const fs::path folder = fs::path(got[0].path).parent_path();
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // the prefix. What follows the prefix is left open.
  EXPECT_EQ(folder.filename().string().rfind("pelmar-node-upload-", 0), 0u) << folder;
  EXPECT_EQ(fs::path(got[1].path).parent_path(), folder);
  EXPECT_EQ(fs::path(got[0].path).filename(), "b.txt");
  EXPECT_EQ(fs::path(got[1].path).filename(), "c.txt");
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[1].data, "two");
  EXPECT_EQ(got[0].mode, 0600u);
  // The page reads its files later (a script, a form's submission): they
  // stay until the page closes.
  EXPECT_EQ(base::ReadFile(got[1].path).value_or(""), "two");

  // A failed upload removes its folder too.
  auto failed = upload(bj::array{bj::object{{"name", "d.txt"}, {"data", ""}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no such input");
  {
    std::lock_guard<std::mutex> lock(chrome->log->mu);
    ASSERT_EQ(chrome->log->uploaded.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(chrome->log->uploaded[0].path).parent_path()));
    chrome->log->uploaded.clear();
  }

  // Bad entries never reach the page, and leave no folder behind.
  auto leftovers = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("pelmar-node-upload-", 0) == 0) ++n;
    return n;
  };
  // Compared with a count and not with zero: the folder of p1's first upload still exists here,
  // and the temporary directory is shared with other processes.
  const int before = leftovers();
  EXPECT_EQ(upload(bj::array{bj::object{{"name", "e.txt"}, {"data", "not base64!"}}}).error().Message(),
            "The data of e.txt isn't Base64");
  // The last part of "x/.." is "..", and that of "dir/" is empty, so neither leaves a usable file
  // name. The earlier "../../c.txt" was accepted because its last part is c.txt.
  EXPECT_EQ(upload(bj::array{bj::object{{"name", "x/.."}, {"data", ""}}}).error().Message(),
            "Invalid upload file name: \"x/..\"");
  EXPECT_EQ(upload(bj::array{bj::object{{"name", "dir/"}, {"data", ""}}}).error().Message(),
            "Invalid upload file name: \"dir/\"");
  EXPECT_EQ(leftovers(), before);
  {
    std::lock_guard<std::mutex> lock(chrome->log->mu);
    EXPECT_TRUE(chrome->log->uploaded.empty());
  }
  ASSERT_TRUE(call("close", bj::object{{"page", "p1"}}).ok());
  EXPECT_FALSE(fs::exists(folder));

  // Those of pages that close with the connection go with them.
  ASSERT_EQ(open(), "p2");
  {
    std::lock_guard<std::mutex> lock(chrome->log->mu);
    chrome->log->uploadAnswer = base::Ok();
  }
  // Neither sel nor data is given. The missing data counts as empty, so the page gets an empty
  // f.txt, as checked below.
  ASSERT_TRUE(call("upload", bj::object{{"page", "p2"}, {"files", bj::array{bj::object{{"name", "f.txt"}}}}}).ok());
  fs::path second;
  {
    std::lock_guard<std::mutex> lock(chrome->log->mu);
    ASSERT_EQ(chrome->log->uploaded.size(), 1u);
    EXPECT_EQ(chrome->log->uploaded[0].data, "");
    second = fs::path(chrome->log->uploaded[0].path).parent_path();
  }
  EXPECT_TRUE(fs::exists(second));
  // No close is sent for p2. This reaches the Closed handler of each capability that has one, and
  // the page's folder has to be gone when it returns.
  nodeConnectionClosed(ts.s);
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(NodePages, AnEndedConnectionClosesEveryPageAndEndsItsRecord) {
  ASSERT_EQ(open(), "p1");
  ASSERT_EQ(open(), "p2");
  ASSERT_EQ(open(), "p3");
  ASSERT_TRUE(call("close", bj::object{{"page", "p2"}}).ok());
  // Stopping a page's run on this computer closes it; the server's next step
  // finds it closed.
  ASSERT_EQ(seen.size(), 3u);
  seen[2]->ctx.Cancel();  // as an abort from this computer's list does
  EXPECT_EQ(failure("url", bj::object{{"page", "p3"}}), "This browser has already been closed");

  nodeConnectionClosed(ts.s);
  EXPECT_EQ(failure("url", bj::object{{"page", "p1"}}), "This browser has already been closed");
  std::vector<std::string> ends = endedRuns();
  std::sort(ends.begin(), ends.end());
  // run3 isn't listed: cancelling its context closed the page without marking the record as done.
  // run2 ended with its close call and run1 with the connection.
  EXPECT_EQ(ends, (std::vector<std::string>{"run1", "run2"}));
  std::lock_guard<std::mutex> lock(chrome->log->mu);
  // One for each way of closing: p2 by its call, p3 by the cancel and p1 by the connection. Three
  // also means that the end of the connection didn't give p2 or p3 back again.
  EXPECT_EQ(chrome->log->closed, 3);
  // Runs with the log's mutex still held, so it must find no page to give back: the lease's
  // function would wait for that mutex.
  nodeConnectionClosed(ts.s);  // nothing left
}

// Both halves together: the server's hub hands each call to this computer.
TEST_F(NodePages, AServersRunDrivesThePagesHere) {
  // Two servers take part: the one made here is the deployment whose run opens the page, and ts is
  // the computer with the browser. The hub's onCall is the only link between them.
  auto hub = std::make_shared<relay::FakeHub>();
  testing::TestServer server([](Registry& r) { registerNodes(r); }, [](config::Config& cfg) { cfg.Server = true; },
                             [hub](Services& sv) { sv.nodeHub = [hub](relay::AuthFn) { return hub; }; });
  auto made = nodeRegistryOf(server.s)->CreateFor("Desk", "");
  ASSERT_TRUE(made.ok());
  // Connected with the list ts really announces instead of the default of connected(), so the
  // server picks its node by the capabilities nodeCapabilities reports.
  hub->Connect(connected(made->record.id, 1, nodeCapabilities(ts.s)));
  hub->onCall = [this](const base::Context& ctx, const relay::FakeHub::CallRecord& c, const relay::CallOpts&) {
    relay::Call call;
    call.Cap = c.cap;
    call.Op = c.op;
    call.Args = c.args;
    return nodeCap(ts.s, ctx, call, "http://127.0.0.1:9");
  };
  Server shop = server.readyProject("shop");
  auto browser = server.reg.remoteBrowser(shop, "shop", "");
  auto page = browser->Open(base::Context::Background(), options("main"));
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(*(*page)->Eval(base::Context::Background(), "2"), (bj::array{1, "two"}));
  // The node side sends the picture as Base64 and the server side decodes it, so getting the
  // page's four bytes back shows that both halves agree on the encoding.
  EXPECT_EQ(*(*page)->Screenshot(base::Context::Background(), "", false), "\x89PNG");
  // The server passes project and profile apart and the node joins them, so the recording manager
  // is asked for shop/main although this run asked for main.
  EXPECT_EQ(*browser->ProfileID("main"), "id of shop/main");
  ASSERT_TRUE((*page)->Close().ok());
  auto after = (*page)->Text(base::Context::Background(), "h1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "This browser has already been closed");
}

}  // namespace
}  // namespace pelmar::server::nodes
