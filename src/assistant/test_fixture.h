// Tests: a configuration in a temporary data folder, assistants made from it
// with a scripted engine for the kinds a case chooses, and a chat opened on
// an engine the way the chat layer opens one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "assistant/engine.h"
#include "assistant/testengine/testengine.h"
#include "i18n/i18n.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant {

class AssistantFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    cfg = std::make_shared<config::Config>();
    cfg->Dir = dir.str("data");
  }

  // A root whose kinds in scripts are served by test engines; the engines
  // made are kept in `made`, their count in `builds`.
  std::shared_ptr<Assistant> root(std::map<std::string, testengine::Script> scripts = {}, Options o = {}) {
    auto* self = this;
    o.NewEngine = [self, scripts](const std::string& kind) -> std::unique_ptr<hoxel::acp::Agent> {
      auto it = scripts.find(kind);
      if (it == scripts.end()) return nullptr;
      auto e = std::make_unique<testengine::Engine>(it->second);
      std::lock_guard<std::mutex> lock(self->madeMu);
      self->made[kind] = e->record();
      ++self->builds;
      return e;
    };
    return std::static_pointer_cast<Assistant>(New(cfg, std::move(o)));
  }

  // Opens a chat of id on the engine: a session, its record, the binding.
  std::shared_ptr<hoxel::chatlog::Session> openChat(Assistant& a, const std::shared_ptr<acpEngine>& e,
                                                    const std::string& id) {
    hoxel::acp::NewSessionRequest req;
    req.cwd = dir.str();
    auto s = e->conn->NewSession(ctx, req);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) return nullptr;
    auto rec = hoxel::chatlog::Session::New(e.get(), s->sessionId, {});
    EXPECT_TRUE(rec.ok());
    e->bind(s->sessionId, *rec);
    acpChat c;
    c.rec = *rec;
    c.eng = e;
    a.putChat(id, std::move(c));
    return *rec;
  }

  testkit::TempDir dir{"assistant"};
  std::shared_ptr<config::Config> cfg;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // What the engine last made for the kind saw; null before.
  std::shared_ptr<testengine::Record> madeOf(const std::string& kind) {
    std::lock_guard<std::mutex> lock(madeMu);
    auto it = made.find(kind);
    return it == made.end() ? nullptr : it->second;
  }

  std::mutex madeMu;
  std::map<std::string, std::shared_ptr<testengine::Record>> made;  // guarded by madeMu
  std::atomic<int> builds{0};
};

// A script whose turn streams a chunk and then waits for its cancel.
inline testengine::Script waitingTurn() {
  return {false, {{testengine::Step::kText, "working", {}}, {testengine::Step::kWaitCancel, "", {}}}};
}

}  // namespace pelmar::assistant
