// A hub for the family's tests that records the built-in servers it is
// given: the ones registered now, by name (a removal drops the name), and how
// often SetManaged was called, in all and per name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcphub/fake.h"

namespace pelmar::server::lumbra {

class RecordingHub : public mcphub::FakeHub {
 public:
  base::Status SetManaged(const std::string& name, std::shared_ptr<const mcphub::Managed> record) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    ++callsByName[name];
    if (record) {
      managed[name] = record;
    } else {
      managed.erase(name);
    }
    return base::Ok();
  }
  // The server registered under name now, or null.
  std::shared_ptr<const mcphub::Managed> find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = managed.find(name);
    return it == managed.end() ? nullptr : it->second;
  }
  int callsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = callsByName.find(name);
    return it == callsByName.end() ? 0 : it->second;
  }

  std::map<std::string, std::shared_ptr<const mcphub::Managed>> managed;  // guarded by mu
  int calls = 0;                                                          // guarded by mu
  std::map<std::string, int> callsByName;                                 // guarded by mu
};

}  // namespace pelmar::server::lumbra
