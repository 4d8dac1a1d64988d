// Test fixture of the package: a configuration in a temporary data folder, a
// fake platform (signed in, its model list served on loopback) and a model
// registry over them; Claude Code counts as installed when `claude` is set
// before the registry is first used.
#pragma once

#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "assistant/models/cli_catalog.h"
#include "assistant/models/models_fixture.h"
#include "assistant/models/registry.h"
#include "base/clock.h"
#include "i18n/i18n.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant::fnmodels::testing {

using assistant::testing::FakeModelAPI;
using assistant::testing::FakePlatform;

class FnTest : public ::testing::Test {
 protected:
  FnTest()
      : cfg(std::make_shared<config::Config>()),
        platform(std::make_shared<FakePlatform>(api.Host())),
        lumbra(std::make_shared<LumbraModels>(platform, &clock)),
        cli(std::make_shared<EngineCatalogs>(host())),
        registry(cfg, lumbra, cli, &mix) {
    cfg->Dir = dir.str();
  }
  ~FnTest() override { cli->WaitIdle(); }
  // The programs found: `claude` and `codex` when their paths are set.
  CLIHost host() {
    CLIHost h;
    h.find = [this](const std::string& name) {
      if (name == "claude") return claude;
      if (name == "codex") return codex;
      return std::string();
    };
    return h;
  }
  void SetUp() override { i18n::SetLocale([] { return std::string("en"); }); }
  void TearDown() override { i18n::SetLocale([] { return std::string("zh"); }); }

  // Publishes settings from their config.json form.
  void Settings(const std::string& json) {
    config::Settings s;
    auto v = boost::json::parse(json);
    ASSERT_TRUE(config::FromJSON(v, s).ok());
    cfg->Set(std::move(s));
  }

  std::string claude, codex;  // read from other threads only after they are set
  testkit::TempDir dir{"fnmodels"};
  FakeModelAPI api;
  base::ManualClock clock;
  TokenMixCache mix{&clock};
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<LumbraModels> lumbra;
  std::shared_ptr<EngineCatalogs> cli;
  Registry registry;
};

}  // namespace pelmar::assistant::fnmodels::testing
