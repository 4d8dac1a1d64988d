// A run of hand-written CommonJS in the real engine (the test binary is its
// own worker) over a Host the test fills: for the tests of ctx members that
// need no bundler.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "localfn/run/runtime.h"
#include "platform/platform.h"

namespace pelmar::localfn::run {

class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    Options o;
    o.engine.program = *platform::ExecutablePath();
    o.engine.args = {"js-worker"};
    o.engine.warm = 1;
    o.engine.memoryBytes = 1ull << 30;
    rt = NewRuntime(o);
    h.DB = nullptr;
    h.Secret = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    h.Fetch = [](const base::Context&, const FetchRequest&) -> base::Result<FetchResponse> {
      return base::Unsupported("no fetch in this test");
    };
    h.LLM = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
      return base::Unsupported("no model in this test");
    };
  }

  // Runs the body of an async export (input, ctx) => { body } under ctx.
  base::Result<Value> run(const std::string& body, const base::Context& ctx = base::Context::Background()) {
    std::string script = "exports.f = async (input, ctx) => {\n" + body + "\n};\n";
    return rt->RunCode(ctx, "t.f", script, Value(), nullptr, h);
  }
  // The result as JSON, or "error: " and the message.
  std::string out(const std::string& body) {
    auto r = run(body);
    return r.ok() ? base::json::Write(*r) : "error: " + r.error().Message();
  }
  // An expression's value, or "caught: " and the message of its throw or rejection.
  static std::string caught(const std::string& expr) {
    return "try { return await (" + expr + "); } catch (e) { return 'caught: ' + e.message; }";
  }
  // out() of caught(expr), without the JSON quotes of a text.
  std::string text(const std::string& expr) {
    auto r = run(caught(expr));
    if (!r.ok()) return "error: " + r.error().Message();
    return r->is_string() ? std::string(r->get_string()) : base::json::Write(*r);
  }

  std::shared_ptr<FunctionRuntime> rt;
  Host h;
};

}  // namespace pelmar::localfn::run
