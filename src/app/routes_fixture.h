// Route tests over the real assistant: the service's handlers, put together
// as the program does, with a ready project "shop".
#pragma once

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "server/builtin/builtin.h"
#include "server/test_util.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {

// The service's handlers, put together as the program does, over the real
// assistant with a ready project.
class WithAssistant : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useEnglish();
    cfg = std::make_shared<config::Config>();
    cfg->Host = "127.0.0.1";
    cfg->Port = 7799;
    cfg->Dir = dir.str();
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
    auto p = std::make_shared<project>();
    p->ws.ProjectID = "shop";
    p->ws.Dir = dir.str("backends/shop");
    p->agent = root;
    p->ready = true;
    std::lock_guard<std::mutex> lock(s.C().projMu);
    s.C().projects["shop"] = p;
    s.C().projectsGen.fetch_add(1);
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
