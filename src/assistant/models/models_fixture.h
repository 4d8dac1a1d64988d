// Test fixture of the models package: a configuration in a temporary data
// folder, a loopback fake of the platform's model list that counts its hits,
// a platform seam signed in to it, and a registry over them; Claude Code and
// Codex count as installed at the paths `claude` and `codex` when a test sets
// them before the registry is first used.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "assistant/models/cli_catalog.h"
#include "assistant/models/registry.h"
#include "base/clock.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/lumbra.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant::testing {

class FakePlatform : public PlatformAccess {
 public:
  explicit FakePlatform(std::string host) : host_(std::move(host)) {}
  std::string NormHost(std::string_view host) override { return std::string(host); }
  std::string DefaultHost() override { return host_; }
  base::Result<std::string> Token(const std::string&) override {
    if (!signedIn) return base::Error(base::Kind::kNotConnected, "not signed in");
    return std::string("tok-secret");
  }
  bool Has(const std::string&, std::string_view) override { return true; }
  // The real client, with this fake's token.
  base::Status Get(const base::Context& ctx, const std::string& host, const std::string& path,
                   const lumbra::Query& query, boost::json::value* out) override {
    if (!signedIn) return lumbra::ErrNotConnected();
    return lumbra::NewClient(host).send(ctx, "GET", path, query, nullptr, out, "tok-secret");
  }
  std::atomic<bool> signedIn{true};

 private:
  std::string host_;
};

// The platform's model list: answers `body` with `status`, counting hits.
class FakeModelAPI {
 public:
  FakeModelAPI()
      : server_([this](const testkit::TestRequest& r, testkit::TestConn& c) {
          std::string body;
          int status;
          {
            std::lock_guard<std::mutex> lock(mu_);
            ++hits_;
            last_ = r;
            body = body_;
            status = status_;
          }
          c.Respond(status, {{"Content-Type", "application/json"}}, body);
        }) {}
  std::string Host() const { return server_.URL(""); }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Hits() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_;
  }
  testkit::TestRequest Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"data":[]})";
  int hits_ = 0;
  testkit::TestRequest last_;
  testkit::TestServer server_;
};

class ModelsTest : public ::testing::Test {
 protected:
  ModelsTest()
      : cfg(std::make_shared<config::Config>()),
        platform(std::make_shared<FakePlatform>(api.Host())),
        lumbra(std::make_shared<LumbraModels>(platform, &clock)),
        cli(std::make_shared<EngineCatalogs>(agents())),
        registry(cfg, lumbra, cli, &mix) {
    cfg->Dir = dir.str();
  }
  ~ModelsTest() override { cli->WaitIdle(); }
  CLIHost agents() {
    CLIHost h;
    h.find = [this](const std::string& name) {
      if (name == "claude") return claude;
      if (name == "codex") return codex;
      return std::string();
    };
    h.findGeneration = [this] { return findGeneration.load(); };
    return h;
  }
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }

  // Publishes settings from their config.json form.
  void Settings(const std::string& json) {
    config::Settings s;
    auto v = boost::json::parse(json);
    ASSERT_TRUE(config::FromJSON(v, s).ok());
    cfg->Set(std::move(s));
  }
  void Fetch() { registry.RefreshLumbraModels(base::Context::Background(), true); }

  std::string claude, codex;                // empty: not installed
  std::atomic<uint64_t> findGeneration{1};  // moved by a test that changes claude or codex later
  testkit::TempDir dir{"models"};
  FakeModelAPI api;
  base::ManualClock clock;
  TokenMixCache mix{&clock};
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<LumbraModels> lumbra;
  std::shared_ptr<EngineCatalogs> cli;
  Registry registry;
};

}  // namespace pelmar::assistant::testing
