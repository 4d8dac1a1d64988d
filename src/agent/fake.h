// A recording assistant for tests: chats that run until they are aborted, and
// what the core last gave it (tools, hooks, hosts, tool-server address).
// Forks are fakes too, kept in `forks`. Safe for use from any thread.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/null.h"
#include "i18n/unavailable.h"

namespace pelmar::agent {

class FakeAgent : public BasicAgent {
 public:
  // Chats reported as running until Abort stops them.
  void SetRunning(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lock(mu);
    running = std::move(ids);
  }

  void Abort(const std::string& chatID) override {
    std::lock_guard<std::mutex> lock(mu);
    aborted.push_back(chatID);
    if (chatID.empty()) running.clear();
    std::erase(running, chatID);
  }
  std::vector<std::string> RunningChats() override {
    std::lock_guard<std::mutex> lock(mu);
    return running;
  }
  std::vector<std::string> AllRunningChats() override {
    std::vector<std::string> all = RunningChats();
    for (auto& f : Forks())
      for (auto& id : f->RunningChats()) all.push_back(id);
    return all;
  }
  std::map<std::string, std::string> ChatStatuses() override {
    std::map<std::string, std::string> out;
    for (auto& id : RunningChats()) out[id] = "running";
    return out;
  }
  base::Result<std::vector<ChatSummary>> ListChats() override { return std::vector<ChatSummary>{}; }
  base::Result<boost::json::value> LoadChat(const std::string&) override { return i18n::Unavailable(); }
  base::Status DeleteChat(const std::string&) override { return i18n::Unavailable(); }
  base::Status SetTitle(const std::string&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  void Reset() override { SetRunning({}); }

  std::shared_ptr<Agent> Fork(const std::string& projectID, const std::string&) override {
    auto f = std::make_shared<FakeAgent>();
    f->projectID = projectID;
    std::lock_guard<std::mutex> lock(mu);
    f->mcpURL = mcpURL;
    f->tools = tools;
    forks.push_back(f);
    return f;
  }
  void SetTools(ToolList t) override {
    std::lock_guard<std::mutex> lock(mu);
    tools = std::move(t);
  }
  void SetHooks(Hooks h) override {
    std::lock_guard<std::mutex> lock(mu);
    hooks = std::move(h);
  }
  void SetProjectHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    projectHost = host;
  }
  void SetLumbraHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    lumbraHost = host;
  }
  void SetMCPURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    mcpURL = url;
  }
  std::string MCPURL() override {
    std::lock_guard<std::mutex> lock(mu);
    return mcpURL;
  }

  std::string Locale() override { return "en"; }
  std::string LanguagePref() override { return "auto"; }
  base::Status SetLanguage(const std::string&) override { return base::Ok(); }
  std::string ThinkingLevel() override { return "medium"; }
  config::Resolved LLM() override { return {}; }
  void RefreshLumbraModels(const base::Context&, bool) override {}
  base::Status InstallSkills() override { return base::Ok(); }
  base::Result<boost::json::value> Usage(int) override { return i18n::Unavailable(); }

  std::vector<std::shared_ptr<FakeAgent>> Forks() {
    std::lock_guard<std::mutex> lock(mu);
    return forks;
  }
  ToolList Tools() {
    std::lock_guard<std::mutex> lock(mu);
    return tools;
  }

  std::mutex mu;
  std::string projectID;                          // set for a fork
  std::vector<std::string> running;               // guarded by mu
  std::vector<std::string> aborted;               // guarded by mu; every Abort's argument
  ToolList tools;                                 // guarded by mu
  Hooks hooks;                                    // guarded by mu
  std::string projectHost, lumbraHost, mcpURL;    // guarded by mu
  std::vector<std::shared_ptr<FakeAgent>> forks;  // guarded by mu
};

}  // namespace pelmar::agent
