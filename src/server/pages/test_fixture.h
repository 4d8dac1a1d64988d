// The page family's test fixture: a test core with the family registered, one
// ready project "demo" with a fake page renderer, and a manual clock that
// records the waits it is asked for.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "localsite/fake.h"
#include "server/pages/pages.h"
#include "server/test_util.h"

namespace pelmar::server::pages {

// A manual clock that also keeps the duration of every timer asked for.
class WaitClock : public base::ManualClock {
 public:
  base::Timer AfterFunc(const base::Context& ctx, Duration d, std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    return ManualClock::AfterFunc(ctx, d, std::move(fn));
  }
  // How many timers of that duration were asked for.
  int asked(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto w : waits_)
      if (w == d) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;  // guarded by mu_
};

class PagesFixture {
 public:
  PagesFixture() {
    view = ts.readyProject("demo");
    std::filesystem::create_directories(view.P().ws.Dir);
    site = std::make_shared<localsite::FakeRenderer>();
    view.P().site = site;
    ts.s.C().clock = &clock;
  }
  ~PagesFixture() { ts.s.C().clock = &base::SystemClock(); }

  // Calls an API handler of the family directly on the demo project.
  http::Recorder api(const char* handler, const std::string& method, const std::string& body = "") {
    http::Recorder w;
    http::Request r = testing::apiRequest(method, "/_velmont/api/x", body);
    (*ts.reg.API(handler))(view, w, r, "");
    return w;
  }
  // Serves a request through a path handler of the family.
  http::Recorder path(const char* handler, http::Request r) {
    http::Recorder w;
    (*ts.reg.Path(handler))(view)(w, r);
    return w;
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(view.P().ws.Dir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  testing::TestServer ts{[](Registry& r) { registerPages(r); }};
  Server view;
  std::shared_ptr<localsite::FakeRenderer> site;
  WaitClock clock;
};

inline boost::json::value jsonOf(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : boost::json::value();
}

}  // namespace pelmar::server::pages
