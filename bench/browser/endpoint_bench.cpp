// The per-tab DevTools endpoint against chromium's own pipe, run by hand:
//   endpoint_bench [rounds] [calls]   (defaults 5 and 1,000)
// Each round makes `calls` sequential Runtime.evaluate round trips of 1 + 1
// on one page: over the pipe (the automation profiles' path), then through
// the endpoint, the extension bridge and a fake extension that relays each
// command to its own session on a page of the same chromium (the user's own
// Chrome's path, minus the real extension and its native host). Goal: the
// endpoint at most 2x the pipe (medians of the rounds).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "extbridge/ws/bridge.h"
#include "http/http.h"
#include "platform/platform.h"
#include "testkit/chromium.h"
#include "testkit/fake_extension.h"
#include "testkit/temp_dir.h"
#include "timing.h"

namespace {

using namespace pelmar;
using Clock = std::chrono::steady_clock;

// The milliseconds of `calls` round trips on the tab, or -1 on a failure.
double roundTrips(cdp::Tab& tab, int calls) {
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
  const auto began = Clock::now();
  for (int i = 0; i < calls; i++) {
    auto r = tab.Call(ctx, "Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}});
    if (!r.ok()) {
      std::fprintf(stderr, "Runtime.evaluate: %s\n", r.error().Message().c_str());
      return -1;
    }
  }
  return bench::ms(Clock::now() - began);
}

base::Result<std::shared_ptr<cdp::Tab>> newTab(const base::Context& ctx, std::shared_ptr<cdp::Conn> conn) {
  PELMAR_ASSIGN(auto made, conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}}));
  return cdp::Tab::Attach(ctx, conn, std::string(made.at("targetId").as_string()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  if (!testkit::Chromium::Unavailable().empty()) {
    std::fprintf(stderr, "%s\n", testkit::Chromium::Unavailable().c_str());
    return 1;
  }
  testkit::TempDir dir("endpoint-bench");
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  cdp::LaunchOptions lo;
  lo.program = *platform::LookPath("chromium");
  lo.args = testkit::Chromium::Switches(dir.str("profile"));
  lo.args.push_back("about:blank");
  auto browser = cdp::Browser::Launch(ctx, lo);
  if (!browser.ok()) {
    std::fprintf(stderr, "chromium: %s\n", browser.error().Message().c_str());
    return 1;
  }

  // The pipe's page.
  auto piped = newTab(ctx, (*browser)->Connection());
  if (!piped.ok()) return std::fprintf(stderr, "pipe tab: %s\n", piped.error().Message().c_str()), 1;

  // The endpoint's page: the bridge on a loopback server, the fake
  // extension dialled in, one tab opened through it.
  auto bridge = std::make_shared<extbridge::WsBridge>();
  http::Server srv([bridge](http::ResponseWriter& w, http::Request& r) { bridge->ServeRequest(r.ctx, w, r); });
  auto ln = http::Listen("127.0.0.1", 0);
  if (!ln.ok()) return 1;
  const std::string url = "ws://" + (*ln)->Addr() + "/ext";
  std::thread serving([&srv, l = std::move(*ln)]() mutable { (void)srv.Serve(std::move(l)); });
  const std::string id = "pelmar-00000000-0000-0000-0000-0000000000be";
  auto ext = std::make_unique<testkit::FakeExtension>(testkit::FakeExtension::Hello{id, "1.2", {"*://*/*"}, 1});
  ext->UseBrowser((*browser)->Connection());
  if (auto st = ext->Dial(url, {}); !st.ok())
    return std::fprintf(stderr, "dial: %s\n", st.error().Message().c_str()), 1;
  std::shared_ptr<extbridge::Conn> conn;
  for (int i = 0; i < 500 && !(conn = bridge->ConnOf(id)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!conn) return std::fprintf(stderr, "the fake extension never registered\n"), 1;
  auto opened = conn->Open(ctx, "about:blank", false);
  if (!opened.ok()) return std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str()), 1;
  auto ep = conn->Endpoint(opened->tab, opened->window);
  if (!ep.ok()) return 1;
  auto transport = cdp::DialWebSocket(ctx, (*ep)->URL());
  if (!transport.ok()) return std::fprintf(stderr, "endpoint: %s\n", transport.error().Message().c_str()), 1;
  auto client = cdp::Conn::New(std::move(*transport));
  auto relayed = newTab(ctx, client);
  if (!relayed.ok()) return std::fprintf(stderr, "endpoint tab: %s\n", relayed.error().Message().c_str()), 1;

  // The bridge and the fake alone: the extension's cdp call, with no
  // endpoint or DevTools client in front.
  auto ws = bridge->WsConnOf(id);
  auto direct = [&]() -> double {
    const auto began = Clock::now();
    for (int i = 0; i < calls; i++) {
      auto r = ws->Call(ctx, "cdp",
                        {{"tab", opened->tab},
                         {"method", "Runtime.evaluate"},
                         {"params", {{"expression", "1 + 1"}, {"returnByValue", true}}}});
      if (!r.ok()) return -1;
    }
    return bench::ms(Clock::now() - began);
  };

  std::vector<double> pipe, endpoint, bare;
  for (int r = 0; r < rounds; r++) {
    pipe.push_back(roundTrips(**piped, calls));
    endpoint.push_back(roundTrips(**relayed, calls));
    bare.push_back(direct());
    if (pipe.back() < 0 || endpoint.back() < 0 || bare.back() < 0) return 1;
  }
  const double p = bench::median(pipe), e = bench::median(endpoint), b = bench::median(bare);
  std::printf("%d Runtime.evaluate round trips, median of %d rounds (load %s)\n", calls, rounds,
              bench::loadAverage().c_str());
  std::printf("  chromium's pipe:                  %8.1f ms  (%.1f us each)\n", p, p * 1000 / calls);
  std::printf("  endpoint + bridge + fake extension: %6.1f ms  (%.1f us each)\n", e, e * 1000 / calls);
  std::printf("  of which bridge + fake extension:  %6.1f ms  (%.1f us each)\n", b, b * 1000 / calls);
  std::printf("  ratio %.2fx (goal at most 2x)\n", e / p);

  relayed->reset();
  client->Close();
  (*ep)->Close();
  (*ep)->CloseTab();
  ext.reset();
  srv.Shutdown(std::chrono::seconds(2));
  serving.join();
  (*browser)->Close(std::chrono::milliseconds(2000));
  return 0;
}
