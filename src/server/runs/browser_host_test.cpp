#include <gtest/gtest.h>

#include "server/runs/runs.h"

namespace pelmar::server {
namespace {

// A page that only counts what the run's host does with it.
class countingPage : public localfn::BrowserPage {
 public:
  base::Status Click(const base::Context&, const std::string&, const std::string&, Duration) override { return {}; }
  base::Status Close() override {
    closed++;
    return base::Ok();
  }
  base::Result<localfn::Value> Eval(const base::Context&, const std::string&) override { return localfn::Value(); }
  base::Result<bool> Exists(const base::Context&, const std::string&) override { return false; }
  base::Status Goto(const base::Context&, const std::string&, const std::string&, Duration) override { return {}; }
  base::Result<std::string> HTML(const base::Context&, const std::string&) override { return std::string(); }
  void Listen(const std::string&) override {}
  base::Status Press(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::vector<localfn::Record>> Responses(const base::Context&, const std::string&, int,
                                                       Duration) override {
    return std::vector<localfn::Record>{};
  }
  base::Result<std::string> Screenshot(const base::Context&, const std::string&, bool) override {
    return std::string();
  }
  base::Status SetContent(const base::Context&, const std::string&) override { return {}; }
  base::Result<std::string> Text(const base::Context&, const std::string&) override { return std::string(); }
  base::Status Type(const base::Context&, const std::string&, const std::string&, bool, Duration) override {
    return {};
  }
  base::Result<std::string> URL(const base::Context&) override { return std::string("https://example.com/"); }
  base::Status Upload(const base::Context&, const std::string&, const std::vector<std::string>&, Duration) override {
    return {};
  }
  base::Status WaitFor(const base::Context&, const std::string&, bool, Duration) override { return {}; }
  std::optional<base::Status> Reveal(const base::Context&) override {
    revealed++;
    return base::Ok();
  }
  int closed = 0, revealed = 0;
};

class openingHost : public localfn::BrowserHost {
 public:
  base::Result<std::shared_ptr<localfn::BrowserPage>> Open(const base::Context&,
                                                           const localfn::BrowserOptions& o) override {
    asked.push_back(o);
    pages.push_back(std::make_shared<countingPage>());
    return std::shared_ptr<localfn::BrowserPage>(pages.back());
  }
  base::Result<std::string> ProfileID(const std::string& p) override { return p; }
  std::vector<localfn::BrowserOptions> asked;
  std::vector<std::shared_ptr<countingPage>> pages;
};

// The run's host records each page until it is closed, shows a page opened
// after the user asked to see the browser, and keeps an offscreen run's
// pages off screen unless a page asks to be shown.
TEST(RunBrowser, RecordsShowsAndKeepsOffscreen) {
  EXPECT_EQ(runBrowser(nullptr, {}, false), nullptr);

  auto base = std::make_shared<openingHost>();
  std::vector<std::pair<localfn::BrowserPage*, std::string>> open;
  bool wantShow = false;
  runPages hooks;
  hooks.addPage = [&](const std::shared_ptr<localfn::BrowserPage>& p, const std::string& profile) {
    open.push_back({p.get(), profile});
  };
  hooks.removePage = [&](const std::shared_ptr<localfn::BrowserPage>& p) {
    std::erase_if(open, [&](const auto& e) { return e.first == p.get(); });
  };
  hooks.wantsShow = [&] { return wantShow; };
  auto host = runBrowser(base, hooks, true);
  const base::Context ctx = base::Context::Background();

  localfn::BrowserOptions hidden;
  hidden.Profile = "shop";
  auto first = host->Open(ctx, hidden);
  ASSERT_TRUE(first.ok());
  localfn::BrowserOptions shown;
  shown.Show = true;
  wantShow = true;
  auto second = host->Open(ctx, shown);
  ASSERT_TRUE(second.ok());

  ASSERT_EQ(base->asked.size(), 2u);
  EXPECT_TRUE(base->asked[0].Offscreen);
  EXPECT_FALSE(base->asked[1].Offscreen);
  EXPECT_EQ(base->pages[0]->revealed, 0);
  EXPECT_EQ(base->pages[1]->revealed, 1);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].second, "shop");

  ASSERT_TRUE((*first)->Close().ok());
  EXPECT_EQ(base->pages[0]->closed, 1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].first, base->pages[1].get());
  EXPECT_EQ(*(*second)->URL(ctx), "https://example.com/");
}

}  // namespace
}  // namespace pelmar::server
