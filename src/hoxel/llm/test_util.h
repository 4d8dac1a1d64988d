// Shared pieces of the package's tests: a fake provider per test, fast
// transport timings, and one call with its events gathered.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/llm/internal.h"
#include "hoxel/llm/llm.h"

namespace hoxel::llm::testing {

// Tests reach the fake provider directly, never through a proxy.
inline void noProxyForLoopback() { pelmar::base::SetEnv("NO_PROXY", "127.0.0.1,localhost"); }

// One call's record.
struct Call {
  std::vector<Event> events;
  Result result;
  std::optional<base::Error> err;
  // Retries seen by the retry notice: (retry number, wait in ms, error text).
  std::vector<std::tuple<int, int64_t, std::string>> retries;
  std::string errText() const { return err ? err->Message() : ""; }
};

// A compact text of the events, one per line, for comparisons.
inline std::string eventsText(const std::vector<Event>& evs) {
  std::string s;
  for (const Event& e : evs) s += e.Kind + "|" + e.Text + "|" + std::to_string(e.Index) + "|" + e.Name + "\n";
  return s;
}

// Transport options for tests: retry waits are recorded and not waited.
inline TransportOptions fastOptions() {
  TransportOptions o;
  o.sleep = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
  o.headerTimeout = std::chrono::seconds(20);
  o.idleTimeout = std::chrono::seconds(20);
  return o;
}

class FakeProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    noProxyForLoopback();
    ASSERT_TRUE(fake.Start().ok());
  }

  Request userSays(std::string text, std::string model = "test-model") {
    Request r;
    r.Model = std::move(model);
    Message m;
    m.Role = "user";
    m.Content.push_back(TextPart(std::move(text)));
    r.Messages.push_back(std::move(m));
    return r;
  }

  // The base address for a dialect: the Messages dialect adds "/v1" itself.
  std::string baseFor(const std::string& api) { return api == "anthropic" ? fake.URL() : fake.URL() + "/v1"; }

  Call call(const std::string& api, const Request& req, TransportOptions opts = fastOptions(),
            base::Context ctx = base::Context::Background(), Endpoint ep = {}) {
    Call c;
    if (ep.BaseURL.empty()) ep.BaseURL = baseFor(api);
    ctx = WithTransportOptions(ctx, std::move(opts));
    ctx = WithRetryNotice(ctx, [&c](const base::Error& e, int n, std::chrono::milliseconds w) {
      c.retries.emplace_back(n, w.count(), e.Message());
    });
    auto client = New(api, ep);
    auto [res, err] = client->Stream(ctx, req, [&c](const Event& e) { c.events.push_back(e); });
    c.result = std::move(res);
    c.err = std::move(err);
    return c;
  }

  void queue(const std::string& json) { ASSERT_TRUE(fake.Queue(json).ok()) << json; }

  fakellm::Server fake;
};

}  // namespace hoxel::llm::testing
