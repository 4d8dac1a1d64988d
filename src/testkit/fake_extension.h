// A fake of the browser extension for tests and benchmarks: a WebSocket
// client of the extension protocol ({"id","op","args"} calls answered by
// {"id","ok","result"|"error","code"}, and {"event",...} events) that dials
// the service like the native host does. Its tabs are pages of a real
// browser given to it (a headless chromium over its pipe): "open" makes a
// page there and "cdp" relays to that page's session, whose events come back
// as "cdp" events. "grant" is answered by the test's function (and a yes adds
// the site to the profile's patterns), "revoke" removes a pattern and reports
// the new list after a delay. Every call is recorded.
//
// All members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "cdp/cdp.h"

namespace pelmar::testkit {

class FakeExtension {
 public:
  struct Hello {
    std::string id;  // "pelmar-<36>" for a well-behaved extension
    std::string version = "1.2";
    std::vector<std::string> sites;
    int64_t lastActive = 0;
  };
  // The answer to "grant" for its args: allowed, refused, or none at all.
  using GrantAnswer = std::function<std::optional<bool>(const boost::json::object& args)>;

  explicit FakeExtension(Hello hello);
  ~FakeExtension();
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  // The browser whose pages the tabs are (its browser-level connection).
  void UseBrowser(std::shared_ptr<cdp::Conn> browser);
  void OnGrant(GrantAnswer answer);
  // How long after a revoke the new site list is reported.
  void SetRevokeDelay(std::chrono::milliseconds d);

  // Dials ws://host:port/path with the request headers and starts answering.
  base::Status Dial(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers);
  // Sends one event (or any message) to the service.
  void Emit(const boost::json::object& msg);
  // Closes this side with status 1000.
  void Close();

  // The calls received, of one op or all.
  std::vector<boost::json::object> Calls(const std::string& op = "");
  std::vector<std::string> Sites();
  // The tab ids of the pages opened so far.
  std::vector<int64_t> Tabs();
  // The status and reason the service closed with; (0, "") while open.
  std::pair<int, std::string> Closed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmar::testkit
