// Route tests over the service's handlers, put together as the program does:
// a test core's configuration, ready project records, and a fixture over the
// real assistant with a ready project "shop".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "server/builtin/builtin.h"
#include "server/test_util.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {

// The configuration of a test core over the data folder dir, answering as
// 127.0.0.1:7799, with texts in English.
inline std::shared_ptr<config::Config> routesConfig(const std::string& dir) {
  testing::useEnglish();
  auto cfg = std::make_shared<config::Config>();
  cfg->Host = "127.0.0.1";
  cfg->Port = 7799;
  cfg->Dir = dir;
  return cfg;
}

// Puts a ready record of project id over folder into s's open projects, with
// agent as its assistant.
inline void putReadyProject(const Server& s, const std::string& id, const std::string& folder,
                            std::shared_ptr<agent::Agent> agent) {
  auto p = std::make_shared<project>();
  p->ws.ProjectID = id;
  p->ws.Dir = folder;
  p->agent = std::move(agent);
  p->ready = true;
  std::lock_guard<std::mutex> lock(s.C().projMu);
  s.C().projects[id] = p;
  s.C().projectsGen.fetch_add(1);
}

// The service's handlers, put together as the program does, over the real
// assistant with a ready project.
class WithAssistant : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = routesConfig(dir.str());
    testing::tweakSettings(*cfg, [this](config::Settings& s) {
      s.Backend = "shop";
      settings(s);
    });
    registerHandlers(reg);
    root = std::static_pointer_cast<assistant::Assistant>(assistant::New(cfg));
    Services sv = testing::nullServices(cfg);
    sv.root = root;
    auto made = newCore(cfg, nullptr, std::nullopt, std::move(sv), &reg);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    s = *made;
    putReadyProject(s, "shop", dir.str("backends/shop"), root);
  }
  void TearDown() override { s = Server(); }
  // The test's own settings, before the assistant is made.
  virtual void settings(config::Settings&) {}

  http::Recorder serve(http::Request r) {
    http::Recorder w;
    s.Handler()(w, r);
    return w;
  }

  testkit::TempDir dir{"server-agent"};
  std::shared_ptr<config::Config> cfg;
  Registry reg;
  std::shared_ptr<assistant::Assistant> root;
  Server s;
};

}  // namespace pelmar::server
