// The fake hosting platform of tests/interop/fake-lumbra.mjs, started on a
// loopback address of its own (127.0.0.2 and up: the regions get distinct
// addresses, not one address with several ports; or ::1), with its control API:
// state to set, counters and recorded requests to read, faults to inject.
//
// One FakeLumbra belongs to one test (or fixture); its calls block until the
// fake answers (at most 10 s each).
#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

namespace pelmar::testkit {

class Listener;

class FakeLumbra {
 public:
  // Starts the fake with --listen <ip>:0 --role <role>.
  explicit FakeLumbra(const std::string& ip = "127.0.0.2", const std::string& role = "platform");
  ~FakeLumbra();
  FakeLumbra(const FakeLumbra&) = delete;
  FakeLumbra& operator=(const FakeLumbra&) = delete;

  // "http://<ip>:<port>"; empty when it did not start (see error()).
  const std::string& url() const;
  const std::string& error() const;

  // Merges members into the fake's state (capabilities, expires_in,
  // rotate_refresh, deny, system_info, self, models, projects, tables, ...).
  void State(const boost::json::object& patch);
  // Injects a fault: {path, times, status, body, headers, delay_ms, close, location}.
  void Fault(const boost::json::object& fault);
  // Requests to path so far (control calls aside).
  int Count(const std::string& path);
  // Token requests of a grant type so far.
  int Grants(const std::string& grantType);
  // The last request to path ({method, path, query, has_query_mark, headers,
  // body}); null when none.
  boost::json::value Last(const std::string& path);
  // Every request to path, in order.
  boost::json::array Requests(const std::string& path);
  // A sync site of state.sites ("<p>/<s>") as it stands: its files with
  // their hashes, versions, last_action; null when there is no such site.
  boost::json::value Site(const std::string& key);
  // Forgets counters, recorded requests and faults.
  void Reset();

  // One call of the control API; the answer's JSON (null when not JSON).
  boost::json::value Control(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  std::unique_ptr<Listener> peer_;
};

}  // namespace pelmar::testkit
