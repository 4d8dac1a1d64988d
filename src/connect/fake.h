// A recording connection store for tests: given connection lists per project,
// the managed providers registered, and how often renewal ran.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/store.h"
#include "i18n/unavailable.h"

namespace pelmar::connect {

class FakeStore : public Store {
 public:
  ClientInfo Client(const std::string&) override { return {}; }
  base::Status DisconnectContext(const base::Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return i18n::Unavailable();
  }
  std::vector<boost::json::value> List(const std::string& projectID) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = lists.find(projectID);
    return it == lists.end() ? std::vector<boost::json::value>{} : it->second;
  }
  base::Result<std::vector<boost::json::value>> ManagedConnections(const base::Context&, const std::string&,
                                                                   const std::string&) override {
    return i18n::Unavailable();
  }
  base::Status RegisterManaged(const std::string& key, const std::string&, const std::string&, const std::string&,
                               const std::vector<std::string>&, std::shared_ptr<ManagedBroker>) override {
    std::lock_guard<std::mutex> lock(mu);
    managed.push_back(key);
    return base::Ok();
  }
  void RenewDue(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++renewals;
  }
  base::Status SetClient(const std::string&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  base::Result<std::string> StartContextReturn(const base::Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }

  std::pair<CallbackResult, base::Status> CallbackReturn(const base::Context&, const std::string& state,
                                                         const std::string& code,
                                                         const std::string& errorParam) override {
    std::lock_guard<std::mutex> lock(mu);
    callbacks.push_back({state, code, errorParam});
    return {callbackResult, callbackError};
  }

  std::mutex mu;
  // What CallbackReturn answers, and the (state, code, error) it was given.
  CallbackResult callbackResult;                                 // guarded by mu
  base::Status callbackError = base::Ok();                       // guarded by mu
  std::vector<std::vector<std::string>> callbacks;               // guarded by mu
  std::map<std::string, std::vector<boost::json::value>> lists;  // guarded by mu; by project id
  std::vector<std::string> managed;                              // guarded by mu; registered keys
  int renewals = 0;                                              // guarded by mu
};

}  // namespace pelmar::connect
