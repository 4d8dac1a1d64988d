// Failure snapshots of page steps, over a page in memory whose steps fail.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "localfn/run/ctx_fixture.h"
#include "localfn/run/ctx_members.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A page whose steps all fail; what a snapshot asks of it is answered from
// its fields.
class FailingPage : public BrowserPage {
 public:
  base::Status Click(const base::Context&, const std::string&, const std::string&, Duration) override { return fail(); }
  base::Status Close() override { return base::Ok(); }
  base::Result<Value> Eval(const base::Context&, const std::string&) override {
    return Value("https://shop.example/cart\nCart\n\nbutton#pay \"Pay\"");
  }
  base::Result<bool> Exists(const base::Context&, const std::string&) override { return false; }
  base::Status Goto(const base::Context&, const std::string&, const std::string&, Duration) override { return fail(); }
  base::Result<std::string> HTML(const base::Context&, const std::string&) override { return markup; }
  void Listen(const std::string&) override {}
  base::Status Press(const base::Context&, const std::string&) override { return fail(); }
  base::Result<std::vector<Record>> Responses(const base::Context&, const std::string&, int, Duration) override {
    return fail();
  }
  base::Result<std::string> Screenshot(const base::Context&, const std::string&, bool) override {
    if (!shot) return base::Other("screenshot failed");
    return std::string("\x89PNG-shot");
  }
  base::Status SetContent(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Result<std::string> Text(const base::Context&, const std::string&) override { return std::string(); }
  base::Status Type(const base::Context&, const std::string&, const std::string&, bool, Duration) override {
    return fail();
  }
  base::Result<std::string> URL(const base::Context&) override { return std::string("https://shop.example/cart"); }
  base::Status Upload(const base::Context&, const std::string&, const std::vector<std::string>&, Duration) override {
    return fail();
  }
  base::Status WaitFor(const base::Context&, const std::string&, bool, Duration) override { return fail(); }

  base::Error fail() {
    if (onFail) onFail();
    return error;
  }
  base::Error error = base::Other("element not found");
  std::function<void()> onFail;
  std::string markup = "<html><body>cart</body></html>";
  bool shot = true;
};

class Pages : public BrowserHost {
 public:
  base::Result<std::shared_ptr<BrowserPage>> Open(const base::Context&, const BrowserOptions&) override {
    return std::static_pointer_cast<BrowserPage>(page);
  }
  base::Result<std::string> ProfileID(const std::string&) override { return std::string(); }
  std::shared_ptr<FailingPage> page = std::make_shared<FailingPage>();
};

// Four failing steps, each caught: [message, snapshot property].
const char* kFourSteps = R"JS(
  const p = await ctx.browser.open({profile: input});
  const out = [];
  for (const step of [() => p.goto("https://shop.example/"), () => p.waitFor("#cart"),
                      () => p.click({text: "Pay now"}), () => p.type("#card", "4242")]) {
    try { await step(); } catch (e) { out.push([e.message, e.snapshot === undefined ? null : e.snapshot]); }
  }
  return out;
)JS";

class Snapshots : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    h.WorkDir = dir.path().string();
    snaps = dir.path() / "snapshots";
    h.SnapshotDir = snaps.string();
    h.Browser = pages;
  }
  base::Result<Value> steps(const std::string& profile, const base::Context& ctx = base::Context::Background()) {
    std::string script = "exports.f = async (input, ctx) => {" + std::string(kFourSteps) + "};";
    return rt->RunCode(ctx, "t.f", script, Value(profile), nullptr, h);
  }
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(snaps, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir dir;
  fs::path snaps;
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
};

TEST_F(Snapshots, TheFirstThreeFailuresOfARunKeepTheirPage) {
  pages->page->markup = std::string(5 << 20, 'm');
  auto r = steps("my shop");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::array& got = r->as_array();
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> names = folders();
  ASSERT_EQ(names.size(), 3u);
  const char* ops[] = {"goto", "waitFor", "click"};
  const char* targets[] = {"https://shop.example/", "#cart", "text=Pay now"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(std::regex_match(names[i], std::regex("\\d{8}-\\d{6}-my_shop-" + std::to_string(i + 1)))) << names[i];
    // Folder names begin with the time, so sorted names and the counter agree
    // unless the clock passed a second between steps.
    fs::path folder;
    for (const auto& n : names)
      if (base::HasSuffix(n, "-" + std::to_string(i + 1))) folder = snaps / n;
    EXPECT_EQ(got[i].as_array()[0], Value("element not found (snapshot: " + folder.string() + ")"));
    EXPECT_EQ(got[i].as_array()[1], Value(folder.string()));
    std::string meta = testkit::ReadFile(folder / "meta.json");
    auto m = base::json::Parse(meta);
    ASSERT_TRUE(m.ok()) << meta;
    std::vector<std::string> keys;
    for (const auto& kv : m->as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "error", "op", "profile", "target", "url"}));
    EXPECT_EQ(m->at("op"), Value(ops[i]));
    EXPECT_EQ(m->at("target"), Value(targets[i]));
    EXPECT_EQ(m->at("error"), Value("element not found"));
    EXPECT_EQ(m->at("profile"), Value("my shop"));
    EXPECT_EQ(m->at("url"), Value("https://shop.example/cart"));
    EXPECT_NE(meta.find("\n  \"at\": "), std::string::npos) << meta;
    EXPECT_EQ(fs::file_size(folder / "page.html"), 2u << 20);
    EXPECT_EQ(testkit::ReadFile(folder / "outline.txt"), "https://shop.example/cart\nCart\n\nbutton#pay \"Pay\"");
    EXPECT_EQ(testkit::ReadFile(folder / "shot.png"), "\x89PNG-shot");
    EXPECT_EQ(fs::status(folder / "meta.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(got[3], Value(bj::array{"element not found", nullptr}));
}

TEST_F(Snapshots, WhatAPageCannotGiveIsLeftOut) {
  pages->page->shot = false;
  auto r = steps("");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> names = folders();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("\\d{8}-\\d{6}-page-1"))) << names[0];
  EXPECT_FALSE(fs::exists(snaps / names[0] / "shot.png"));
  EXPECT_TRUE(fs::exists(snaps / names[0] / "page.html"));
  EXPECT_TRUE(fs::exists(snaps / names[0] / "outline.txt"));
  EXPECT_EQ(safeName("Ünïcode shop/1"), "_n_code_shop_1");
  EXPECT_EQ(safeName("a-b_C9"), "a-b_C9");
}

TEST_F(Snapshots, OnlyTheNewestFiftyStay) {
  for (int i = 0; i < 50; i++) fs::create_directories(snaps / ("20000101-0000" + std::to_string(10 + i) + "-old-1"));
  auto r =
      run("const p = await ctx.browser.open({profile: 'x'}); return (await p.snapshot({label: 'before paying'})).dir;");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> names = folders();
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "20000101-000011-old-1");
  EXPECT_EQ(snaps / names.back(), fs::path(std::string(r->as_string())));
  auto m = base::json::Parse(testkit::ReadFile(snaps / names.back() / "meta.json"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("op"), Value("snapshot"));
  EXPECT_EQ(m->at("target"), Value("before paying"));
  EXPECT_FALSE(m->as_object().contains("error"));
}

TEST_F(Snapshots, NoSnapshotWithoutAFolderOrForAStoppedRun) {
  h.SnapshotDir.clear();
  auto plain = steps("x");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  for (const auto& step : plain->as_array()) EXPECT_EQ(step, Value(bj::array{"element not found", nullptr}));

  // The user stops the run while the first step waits: the run's context
  // ends, and the step fails with a cancellation or with an error of its own.
  h.SnapshotDir = snaps.string();
  for (bool cancelError : {true, false}) {
    auto stop = base::Context::WithCancel(base::Context::Background());
    pages->page->onFail = [&] { stop.Cancel(); };
    pages->page->error = cancelError ? base::Canceled("stopped") : base::Other("target closed");
    EXPECT_FALSE(steps("x", stop).ok());
    EXPECT_TRUE(folders().empty()) << cancelError;
  }
}

}  // namespace
}  // namespace pelmar::localfn::run
