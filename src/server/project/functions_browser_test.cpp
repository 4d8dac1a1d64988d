/*
 * Drives the host returned by newBrowserHost against in-memory fakes, so no Chrome is needed. An
 * Open call travels through the host into lendingManager, which stores the options it received and
 * lends a countingPage; the tests then read those stored options, the reveal count and the release
 * count to see what the host did. The first test covers profile names without a run, the second
 * the bridge's profile list, and the last one follows three pages of a run through opening,
 * revealing, closing and keeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/json/serialize.hpp>

#include "base/format.h"

#include "browser/manager.h"
#include "extbridge/null.h"
#include "i18n/i18n.h"
#include "server/project/functions.h"
#include "testkit/wait.h"

namespace pelmar::server {
namespace {

using namespace std::chrono_literals;

// A page that only counts what is done with it.
class countingPage : public browser::Page {
 public:
  std::string Profile() const override { return "main"; }
  base::Status Goto(const base::Context&, const std::string&, const std::string&, Duration) override { return {}; }
  base::Result<boost::json::value> Eval(const base::Context&, const std::string&) override {
    return boost::json::value();
  }
  base::Result<std::string> URL(const base::Context&) override { return std::string("https://example.com/"); }
  base::Status WaitFor(const base::Context&, const std::string&, bool, Duration) override { return {}; }
  base::Result<bool> Exists(const base::Context&, const std::string&) override { return false; }
  base::Status Hover(const base::Context&, const std::string&) override { return {}; }
  base::Status Click(const base::Context&, const std::string&, const std::string&, Duration) override { return {}; }
  base::Status Type(const base::Context&, const std::string&, const std::string&, bool, Duration) override {
    return {};
  }
  base::Status Press(const base::Context&, const std::string&) override { return {}; }
  base::Status Upload(const base::Context&, const std::string&, const std::vector<std::string>&, Duration) override {
    return {};
  }
  base::Result<std::string> Text(const base::Context&, const std::string&) override { return std::string(); }
  base::Result<std::string> HTML(const base::Context&, const std::string&) override { return std::string(); }
  base::Result<std::string> Screenshot(const base::Context&, const std::string&, bool) override {
    return std::string();
  }
  base::Status SetContent(const base::Context&, const std::string&) override { return {}; }
  base::Status Reveal(const base::Context&) override {
    // The host calls this from a detached thread while the test polls the count, which is why the
    // counter is atomic.
    ++revealed;
    return {};
  }
  void Listen(const std::string&) override {}
  base::Result<std::vector<boost::json::object>> Responses(const base::Context&, const std::string&, int,
                                                           Duration) override {
    return std::vector<boost::json::object>{};
  }
  bool Headless() const override { return false; }
  base::Status Close() override { return {}; }
  std::atomic<int> revealed{0};
};

// A manager that lends counting pages and records what it was asked.
class lendingManager : public browser::Manager {
 public:
  // Each call appends to both vectors under the lock, so asked[i] and pages[i] belong to the same
  // Open: pages[2] is the page of the third one.
  base::Result<browser::Lease> Acquire(const browser::Options& o) override {
    std::lock_guard<std::mutex> lk(mu);
    asked.push_back(o);
    auto p = std::make_shared<countingPage>();
    pages.push_back(p);
    // Runs when a lease is given back. It takes the same mutex as Acquire, so it must not be
    // called while that lock is held.
    return browser::Lease{p, [this] {
                            std::lock_guard<std::mutex> l(mu);
                            ++released;
                          }};
  }
  base::Result<std::string> ProfileID(const std::string& name) override { return "id of " + name; }
  bool Keep(const std::shared_ptr<browser::Page>&) override { return keep; }
  void CloseKept() override {}
  void SetExt(std::shared_ptr<extbridge::Bridge>) override {}
  base::Status LaunchUserChrome() override { return {}; }
  std::string FindChrome() override { return ""; }

  std::mutex mu;
  std::vector<browser::Options> asked;
  std::vector<std::shared_ptr<countingPage>> pages;
  int released = 0;
  // The answer Keep gives; a test flips it to play both a refused and an accepted KeepForUser.
  bool keep = false;
};

localfn::BrowserOptions opts(std::string profile, std::string url = "", bool show = false) {
  localfn::BrowserOptions o;
  o.Profile = std::move(profile);
  o.URL = std::move(url);
  o.Show = show;
  return o;
}

TEST(BrowserHost, ScopesProfilesByProjectAndRefusesPaths) {
  // The refusal below is compared word for word, so the language is fixed to English first.
  i18n::SetLocale([] { return std::string("en"); });
  lendingManager m;
  auto scoped = newBrowserHost(m, std::nullopt, false, "shop-a", "");
  auto plain = newBrowserHost(m, std::nullopt, false, "", "");
  EXPECT_EQ(*scoped->ProfileID("main"), "id of shop-a/main");
  EXPECT_EQ(*plain->ProfileID("main"), "id of main");
  // Names starting with the user marker skip the project prefix, even on a host that has a
  // project.
  EXPECT_EQ(*scoped->ProfileID("@user"), "id of @user");
  // Both kinds of slash are refused, because a slash is what separates the project from the
  // profile in a scoped name.
  for (const char* bad : {"a/b", "a\\b"}) {
    auto r = scoped->Open(base::Context::Background(), opts(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              base::Format("Invalid profile name: %s (use lowercase letters, digits, - and _)", base::Quote(bad)));
  }
  // The name is checked before the manager is asked, so the two refused opens left no request
  // behind.
  EXPECT_TRUE(m.asked.empty());
  auto page = scoped->Open(base::Context::Background(), opts("main", "https://example.com/"));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(m.asked.size(), 1u);
  EXPECT_EQ(m.asked[0].Profile, "shop-a/main");
  EXPECT_EQ(m.asked[0].URL, "https://example.com/");
  EXPECT_FALSE(m.asked[0].AskGrant);  // no run
  // This host was built without a bridge and still answers with an empty array, not an empty
  // optional.
  EXPECT_EQ(scoped->UserBrowsers(), localfn::Value(boost::json::array()));
}

// The user's own Chrome profiles as the bridge lists them, in its order.
TEST(BrowserHost, UserBrowsersAreTheBridgesProfiles) {
  // The two profiles differ on purpose: the first has all its fields set, the second leaves name,
  // sites and lastActive at their defaults to show how missing values are written.
  struct listing : extbridge::NullBridge {
    std::vector<extbridge::Profile> Profiles() override {
      extbridge::Profile a;
      a.id = "pelmar-a";
      a.name = "Work";
      a.version = "1.2";
      a.sites = {"https://*.example.com/*"};
      a.lastActive = 9;
      extbridge::Profile b;
      b.id = "pelmar-b";
      b.version = "1.2";
      return {a, b};
    }
  };
  lendingManager m;
  auto none = newBrowserHost(m, std::nullopt, false, "shop-a", "", std::make_shared<extbridge::NullBridge>());
  EXPECT_EQ(none->UserBrowsers(), localfn::Value(boost::json::array()));
  auto host = newBrowserHost(m, std::nullopt, false, "shop-a", "", std::make_shared<listing>());
  auto got = host->UserBrowsers();
  ASSERT_TRUE(got);
  // An empty name is left out of the JSON, while an empty site list and a zero last_active are
  // still written. Comparing the serialized text also pins the order of the profiles and of their
  // keys.
  EXPECT_EQ(boost::json::serialize(*got),
            R"([{"id":"pelmar-a","name":"Work","version":"1.2","sites":["https://*.example.com/*"],"last_active":9},)"
            R"({"id":"pelmar-b","version":"1.2","sites":[],"last_active":0}])");
}

TEST(BrowserHost, PagesOfARunAreListedShownAndGivenBackOnce) {
  lendingManager m;
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<localfn::BrowserPage>, std::string>> listed;
  bool wantsShow = false;
  runPages hooks;
  hooks.addPage = [&](const std::shared_ptr<localfn::BrowserPage>& p, const std::string& profile) {
    std::lock_guard<std::mutex> lk(mu);
    listed.push_back({p, profile});
  };
  hooks.removePage = [&](const std::shared_ptr<localfn::BrowserPage>& p) {
    std::lock_guard<std::mutex> lk(mu);
    // Matches by pointer, so this works only if the host hands removePage the same lease object it
    // gave to addPage.
    std::erase_if(listed, [&](const auto& e) { return e.first == p; });
  };
  // Reads the variable by reference at each Open, so setting it later affects only pages opened
  // after that.
  hooks.wantsShow = [&] { return wantsShow; };
  auto host = newBrowserHost(m, hooks, true, "shop-a", "fn.check");

  // An offscreen run: pages off screen unless shown.
  auto hidden = host->Open(base::Context::Background(), opts("main"));
  auto shown = host->Open(base::Context::Background(), opts("other", "", true));
  ASSERT_TRUE(hidden.ok() && shown.ok());
  // The run is offscreen and the first page did not ask to be shown, so it gives true; the second
  // passes show = true, which overrides the run's setting and gives false.
  EXPECT_TRUE(m.asked[0].Offscreen);
  EXPECT_FALSE(m.asked[1].Offscreen);
  EXPECT_TRUE(m.asked[0].AskGrant);
  EXPECT_EQ(m.asked[0].Why, "fn.check");
  EXPECT_EQ(listed.size(), 2u);
  // The list gets the name the function used, not the scoped "shop-a/main" that goes to the
  // manager.
  EXPECT_EQ(listed[0].second, "main");
  EXPECT_EQ(m.pages[0]->revealed.load(), 0);

  // Asked to show before the page exists: revealed right after it opens.
  wantsShow = true;
  auto third = host->Open(base::Context::Background(), opts("third"));
  ASSERT_TRUE(third.ok());
  // The reveal happens on its own thread after Open has returned, so the count has to be waited
  // for; reading it at once could still see 0.
  EXPECT_TRUE(testkit::Eventually([&] { return m.pages[2]->revealed.load() == 1; }));

  // Closed twice: out of the list, given back once.
  ASSERT_TRUE((*hidden)->Close().ok());
  ASSERT_TRUE((*hidden)->Close().ok());
  EXPECT_EQ(m.released, 1);
  // Three pages were opened and one closed, leaving the shown and the third.
  EXPECT_EQ(listed.size(), 2u);

  // Kept for the user: out of the list, never given back.
  EXPECT_FALSE((*shown)->KeepForUser());
  // The refused keep above must not use up the lease's one-time close, or this second attempt
  // could not take the page off the list.
  m.keep = true;
  EXPECT_TRUE((*shown)->KeepForUser());
  EXPECT_EQ(listed.size(), 1u);
  // Keeping has already spent the one-time close, so this Close does nothing and the count stays
  // at the 1 from the hidden page.
  ASSERT_TRUE((*shown)->Close().ok());
  EXPECT_EQ(m.released, 1);
}

}  // namespace
}  // namespace pelmar::server
