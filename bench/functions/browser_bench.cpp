// Browser work from functions, run by hand from a Release build after `npm ci`
// in bench/browser:  functions_browser_bench [rounds]   (default 5)
//
// - 1,000 `await b.text('#x')` from a function (the run's engine worker, one
//   host call each, the driven page) against puppeteer-core's page.$eval from
//   Node on the same chromium and page, in alternating rounds (median).
//   Goal: at most 1.5x.
// - The stepper's listing script on a page of 10,000 elements: its time
//   (median of the rounds) and the elements it keeps (150).
// - page.act solved once by a scripted model, then replayed from the action
//   cache: the replay's model calls (goal: 0) and its time.
// - page.agent for 80 turns with a tool-calling model that answers at once,
//   on a form of about 200 elements: the time of a turn without the model
//   (settling, observing, trimming, the calls), the largest conversation sent
//   (goal: at most 120,000 characters of turns) and the turns whose messages
//   before the newest page changed other than by a trim (goal: 0, so that a
//   provider's prompt cache keeps serving the head and the older turns).
// The machine's load average is printed with the figures.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/format.h"
#include "base/json.h"
#include "browser/chrome/chrome.h"
#include "httpc/policy_fetch.h"
#include "localfn/run/act.h"
#include "localfn/run/chrome_fixture.h"
#include "localfn/run/runtime.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/chromium.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace pelmar;
using Clock = std::chrono::steady_clock;
using bench::loadAverage;
using bench::median;
using bench::ms;

// 10,000 elements: controls, links, clickable and plain blocks, hidden ones.
std::string bigPage() {
  std::string s = "<title>Big</title>";
  for (int i = 0; i < 1000; i++) {
    s += base::Format(
        "<div class=row><button>Item %d</button><a href='#%d'>Link %d</a><span>text %d</span>"
        "<div style='cursor:pointer'>Open %d</div><input placeholder='Note %d'>"
        "<p>Plain paragraph %d</p><li>entry</li><span style='display:none'>hidden</span></div>",
        i, i, i, i, i, i, i);
  }
  return s;
}

// A long form: labelled fields, buttons and list rows.
std::string agentPage() {
  std::string s = "<title>Form</title>";
  for (int i = 0; i < 60; i++)
    s += base::Format(
        "<div class=row><label for=f%d>Field %d *</label><input id=f%d placeholder='Value %d'>"
        "<button type=button>Check %d</button><span class=note>Row note %d</span></div>",
        i, i, i, i, i, i);
  for (int i = 0; i < 80; i++) s += base::Format("<li class=item>Entry %d <a href='#e%d'>Open</a></li>", i, i);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!testkit::Chromium::Unavailable().empty()) {
    std::fprintf(stderr, "%s\n", testkit::Chromium::Unavailable().c_str());
    return 1;
  }
  testkit::TempDir dir("functions-bench");
  const std::string big = bigPage();
  testkit::TestServer pages(
      [&](const testkit::TestRequest& r, testkit::TestConn& c) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/text.html") return c.Respond(200, {{"Content-Type", "text/html"}}, "<p id=x>Hello</p>");
        if (path == "/big.html") return c.Respond(200, {{"Content-Type", "text/html"}}, big);
        if (path == "/agent.html") return c.Respond(200, {{"Content-Type", "text/html"}}, agentPage());
        if (path == "/form.html")
          return c.Respond(200, {{"Content-Type", "text/html"}},
                           "<button>Alpha</button><button onclick=\"document.body.insertAdjacentHTML('beforeend', "
                           "'<form id=form>Shown</form>')\">Open form</button>");
        c.Respond(404, {}, "");
      },
      true);

  browser::ManagerOptions mo;
  mo.Dir = dir.str("browser");
  mo.ExtraSwitches = testkit::Chromium::QuietSwitches();
  mo.CheckHost = [](const std::string&) { return base::Ok(); };
  std::shared_ptr<browser::Manager> manager = browser::NewChromeManager(mo);

  localfn::run::Options ro;
  ro.engine.program = PELMAR_BIN;
  ro.engine.args = {"js-worker"};
  auto rt = localfn::run::NewRuntime(ro);
  std::atomic<int> modelCalls{0};
  localfn::Host h;
  h.WorkDir = dir.str("project");
  fs::create_directories(h.WorkDir);
  h.Secret = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  h.Fetch = [](const base::Context&, const localfn::FetchRequest&) -> base::Result<localfn::FetchResponse> {
    return base::Unsupported("no fetch");
  };
  h.LLM = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    return base::Unsupported("no model");
  };
  h.BrowserLLM = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    modelCalls++;
    return std::string(R"({"action":"click","id":2})");
  };
  h.ActCache = dir.str("cache/browser-act.json");
  h.Browser = std::make_shared<localfn::run::chromeHost>(manager);
  auto runJS = [&](const std::string& body) -> base::Result<localfn::Value> {
    return rt->RunCode(base::Context::Background(), "bench.f", "exports.f = async (input, ctx) => {" + body + "};",
                       localfn::Value(), nullptr, h);
  };

  // 1,000 reads, ours then theirs in each round.
  const fs::path puppeteer = PUPPETEER_DIR;
  const bool havePeer = fs::exists(puppeteer / "node_modules/puppeteer-core");
  if (!havePeer)
    std::fprintf(stderr, "puppeteer-core is missing: run `npm ci` in %s for its figures\n", puppeteer.c_str());
  bj::array sw;
  if (::geteuid() == 0) sw.emplace_back("--no-sandbox");
  for (const auto& s : testkit::Chromium::QuietSwitches()) sw.emplace_back(s);
  std::vector<double> ours, theirs, listing;
  size_t kept = 0;
  const std::string textBody = base::Format(
      "const b = await ctx.browser.open({ url: %q }); const t = Date.now(); let s = '';"
      "for (let i = 0; i < 1000; i++) s = await b.text('#x');"
      "if (s !== 'Hello') throw new Error('unexpected ' + s); return Date.now() - t;",
      pages.URL("/text.html"));
  for (int r = 0; r < rounds; r++) {
    auto got = runJS(textBody);
    if (!got.ok()) {
      std::fprintf(stderr, "ours: %s\n", got.error().Message().c_str());
      return 1;
    }
    ours.push_back(got->to_number<double>());
    if (havePeer) {
      platform::Command cmd("node", {PEER, *platform::LookPath("chromium"), dir.str("puppeteer" + std::to_string(r)),
                                     pages.URL("/text.html"), bj::serialize(sw), puppeteer.string()});
      auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2)),
                               platform::RealLauncher(), cmd);
      if (!out.ok() || !out->status.Success()) {
        std::fprintf(stderr, "puppeteer: %s\n", out.ok() ? out->err.c_str() : out.error().Message().c_str());
        return 1;
      }
      auto v = base::json::Parse(out->out);
      if (!v.ok() || !v->is_object()) return 1;
      theirs.push_back(v->at("textMs").to_number<double>());
    }

    // The listing script, straight on a page of the manager.
    browser::Options bo;
    bo.Profile = "listing";
    bo.URL = pages.URL("/big.html");
    auto lease = manager->Acquire(bo);
    if (!lease.ok()) {
      std::fprintf(stderr, "listing: %s\n", lease.error().Message().c_str());
      return 1;
    }
    localfn::run::chromePage page(*lease);
    const auto t = Clock::now();
    auto listed = localfn::run::actSnapshot(base::Context::Background(), page);
    listing.push_back(ms(Clock::now() - t));
    if (!listed.ok()) {
      std::fprintf(stderr, "listing: %s\n", listed.error().Message().c_str());
      return 1;
    }
    kept = listed->List.size();
  }

  // Solved once, then replayed.
  const std::string actBody = base::Format(
      "const b = await ctx.browser.open({ url: %q }); const t = Date.now();"
      "const r = await b.act('open the form', { until: '#form' }); return [r.cached, Date.now() - t];",
      pages.URL("/form.html"));
  auto solved = runJS(actBody);
  const int solveCalls = modelCalls.load();
  auto replayed = runJS(actBody);
  const int replayCalls = modelCalls.load() - solveCalls;
  if (!solved.ok() || !replayed.ok()) {
    std::fprintf(stderr, "act: %s\n", (solved.ok() ? replayed : solved).error().Message().c_str());
    return 1;
  }

  // 80 turns of the browser assistant; the model answers at once.
  std::vector<std::vector<localfn::AgentMessage>> sent;
  int turn = 0;
  h.AgentTools = [&](const base::Context&, const std::string&, const std::vector<localfn::AgentMessage>& messages,
                     const std::vector<localfn::AgentTool>&) -> base::Result<localfn::AgentReply> {
    sent.push_back(messages);
    turn++;
    localfn::AgentReply r;
    r.Text = base::Format("Turn %d: typing into the next field and checking it.", turn);
    r.Raw = base::Format(R"({"role":"assistant","turn":%d,"content":"%s"})", turn, std::string(2000, 'x'));
    r.Calls.push_back(
        {"c" + std::to_string(turn), "type", {{"id", 1 + turn % 60}, {"text", "value " + std::to_string(turn)}}});
    r.Calls.push_back({"d" + std::to_string(turn), "noop", {{"turn", turn}}});
    return r;
  };
  const std::string agentBody = base::Format(
      "const b = await ctx.browser.open({ url: %q });"
      "return await b.agent('Fill the form', { maxSteps: 80, tools: { noop: () => 'ok' } });",
      pages.URL("/agent.html"));
  auto looped = runJS(agentBody);
  if (!looped.ok()) {
    std::fprintf(stderr, "agent: %s\n", looped.error().Message().c_str());
    return 1;
  }
  size_t largest = 0, broken = 0, trims = 0;
  auto turnsChars = [](const std::vector<localfn::AgentMessage>& m) {
    size_t n = 0;
    // The turns: all but the head and the dropped turns' lines.
    for (size_t i = 1; i < m.size(); i++)
      if (!(i == 1 && base::HasPrefix(m[i].Text, "Earlier turns"))) n += m[i].Text.size() + m[i].Raw.size();
    return n;
  };
  for (size_t i = 0; i < sent.size(); i++) {
    largest = std::max(largest, turnsChars(sent[i]));
    if (i == 0) continue;
    const auto& a = sent[i - 1];
    const auto& b = sent[i];
    // A trim changes the message of the dropped turns' lines, after the head.
    auto dropped = [](const std::vector<localfn::AgentMessage>& m) {
      return m.size() > 1 && base::HasPrefix(m[1].Text, "Earlier turns") ? m[1].Text : std::string();
    };
    const bool trimmed = dropped(a) != dropped(b);
    if (trimmed) {
      trims++;
      continue;
    }
    // Unchanged: everything before the previous call's newest page, which
    // shrank to its brief.
    size_t lastPage = 0;
    for (size_t k = 0; k < a.size(); k++)
      if (a[k].Role == "user") lastPage = k;
    for (size_t k = 0; k < lastPage; k++)
      if (k >= b.size() || a[k].Text != b[k].Text || a[k].Raw != b[k].Raw || a[k].CallID != b[k].CallID) {
        broken++;
        break;
      }
  }
  const bj::object& timing = looped->at("timing").as_object();
  const double turns = static_cast<double>(looped->at("steps").to_number<double>());
  const double withoutModel =
      (timing.at("total_ms").to_number<double>() - timing.at("model_ms").to_number<double>()) / std::max(1.0, turns);

  std::printf("load average %s, %d rounds, medians\n", loadAverage().c_str(), rounds);
  std::printf("%-44s %10s %12s %7s\n", "", "ours ms", "puppeteer ms", "ratio");
  const double o = median(ours), p = theirs.empty() ? 0 : median(theirs);
  std::printf("%-44s %10.1f %12.1f %7.2f\n", "1,000 reads of #x's text", o, p, p > 0 ? o / p : 0);
  std::printf("listing script, 10,000 elements: %.1f ms, %zu kept\n", median(listing), kept);
  std::printf(
      "act solved (cached %s) with %d model call(s): %.0f ms; replayed (cached %s) with %d model call(s): "
      "%.0f ms\n",
      solved->at(0).as_bool() ? "true" : "false", solveCalls, solved->at(1).to_number<double>(),
      replayed->at(0).as_bool() ? "true" : "false", replayCalls, replayed->at(1).to_number<double>());
  std::printf(
      "agent, %.0f turns: %.0f ms a turn without the model (%s); largest conversation %zu characters "
      "of turns, %zu trims, %zu turns with an older message changed outside a trim\n",
      turns, withoutModel, std::string(timing.at("summary").as_string()).c_str(), largest, trims, broken);
  manager->CloseKept();
  rt->Close();
  return 0;
}
