// A scripted engine of the Agent Client Protocol for tests: every prompt
// plays the script's steps in order (message and thought chunks, tool calls,
// a question to the user through `_hoxel/ask`, a raw request to the client,
// a wait for the turn's cancel, a hang that a cancel does not end: only the
// engine's close or the record's release does),
// then ends the turn, with the script's usage in its answer. It resumes the
// sessions listed as resumable (and those it made itself), takes a message
// steered into a running turn, and answers a rewind with the same session.
// Initialize can be made to hang until its request ends, like an engine that
// never answers.
//
// Requests run on the connection's tasks; the engine's lock `mu_` guards its
// records and is not held while it sends. Tests read the records with the
// accessors, from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "hoxel/acp/conn.h"

namespace pelmar::assistant::testengine {

struct Step {
  enum Kind { kText, kThought, kToolCall, kAsk, kRequest, kWaitCancel, kHang };
  Step(Kind k = kText, std::string t = {}, boost::json::value p = nullptr)
      : kind(k), text(std::move(t)), params(std::move(p)) {}
  Kind kind = kText;
  std::string text;           // chunk text, tool title, or the request's method
  boost::json::value params;  // kAsk: the questions; kRequest: the parameters
};

struct Script {
  Script(bool hang = false, std::vector<Step> s = {}, boost::json::value u = nullptr, std::vector<std::string> r = {})
      : hangInitialize(hang), steps(std::move(s)), usage(std::move(u)), resumable(std::move(r)) {}
  bool hangInitialize = false;
  std::vector<Step> steps;
  boost::json::value usage;            // the prompt answer's usage; null: none
  std::vector<std::string> resumable;  // sessions made by an earlier engine that resume
};

// What an engine saw and got back; outlives the engine, so that a test reads
// it also after the assistant dropped the engine.
class Record {
 public:
  int initializes() const { return initializes_.load(); }
  // Sessions that received a cancel notification.
  int cancels() const;
  // Ends every kHang step, now and later.
  void release() { released_ = true; }
  bool closed() const { return closed_.load(); }
  std::vector<boost::json::value> answers() const;  // answers to kAsk and kRequest steps, in order
  boost::json::value lastInitialize() const;
  // The text of every prompt (steered messages included), in order.
  std::vector<std::string> prompts() const;
  // session/new and session/resume requests as sent, in order; resumes carry "resume": true.
  std::vector<boost::json::value> sessions() const;
  // "configId=value" of every setting, in order.
  std::vector<std::string> settings() const;

 private:
  friend class Engine;
  std::atomic<int> initializes_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::vector<boost::json::value> answers_;   // guarded by mu_
  boost::json::value init_;                   // guarded by mu_
  std::vector<std::string> prompts_;          // guarded by mu_
  std::vector<boost::json::value> sessions_;  // guarded by mu_
  std::vector<std::string> settings_;         // guarded by mu_
  std::set<std::string> cancelled_;           // guarded by mu_
};

class Engine : public hoxel::acp::Agent {
 public:
  explicit Engine(Script script, std::shared_ptr<Record> rec = std::make_shared<Record>())
      : script_(std::move(script)), rec_(std::move(rec)) {}

  void SetConn(hoxel::acp::AgentSideConnection* conn) override { conn_ = conn; }
  base::Result<hoxel::acp::InitializeResponse> Initialize(const base::Context& ctx,
                                                          const hoxel::acp::InitializeRequest& req) override;
  base::Result<hoxel::acp::NewSessionResponse> NewSession(const base::Context& ctx,
                                                          const hoxel::acp::NewSessionRequest& req) override;
  base::Result<hoxel::acp::ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                                const hoxel::acp::ResumeSessionRequest& req) override;
  base::Result<hoxel::acp::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const hoxel::acp::SetSessionConfigOptionRequest& req) override;
  base::Result<hoxel::acp::PromptResponse> Prompt(const base::Context& ctx,
                                                  const hoxel::acp::PromptRequest& req) override;
  base::Result<boost::json::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                         const boost::json::value& params) override;
  void Cancel(const hoxel::acp::CancelNotification& n) override;
  void Close() override;

  const std::shared_ptr<Record>& record() const { return rec_; }

 private:
  const Script script_;
  const std::shared_ptr<Record> rec_;
  hoxel::acp::AgentSideConnection* conn_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int sessions_ = 0;                 // guarded by mu_
  std::set<std::string> cancelled_;  // guarded by mu_
  std::set<std::string> made_;       // guarded by mu_: sessions made or resumed
  std::set<std::string> turns_;      // guarded by mu_: sessions whose turn runs
};

}  // namespace pelmar::assistant::testengine
