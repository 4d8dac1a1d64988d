// The program's service started as a user starts it, over a temporary data
// folder on a free loopback port, for tests that talk to it over HTTP; and a
// fixture of such a service with one project.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "httpc/client.h"
#include "testkit/env.h"
#include "testkit/outside.h"
#include "testkit/sse.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {

// The JSON of text, or null when it is none.
inline boost::json::value parseOr(const std::string& text) {
  auto v = base::json::Parse(text);
  return v.ok() ? *v : boost::json::value();
}

// One answer of the service's API.
struct Reply {
  int status = 0;
  boost::json::value body;
  std::string text;
};

class LiveService {
 public:
  // Points the service's environment at dir: its data folder, a home folder
  // of its own and a free port; the deployment settings are cleared.
  void prepare(const testkit::TempDir& dir, testkit::ScopedEnv& env) {
    {
      hoxel::fakellm::Server probe;  // binds port 0 to learn a free port
      if (probe.Start().ok()) port = probe.Port();
      probe.Stop();
    }
    const std::string home = dir.str("home");
    std::filesystem::create_directories(home);
    env.Set("PELMAR_DIR", dir.str());
    env.Set("PELMAR_PORT", std::to_string(port));
    env.Set("HOME", home);
    for (const char* name :
         {"PELMAR_MODE", "VELMONT_MODE", "PELMAR_HOST", "VELMONT_HOST", "DATABASE_URL", "PELMAR_DATABASE_URL"})
      env.Set(name, std::nullopt);
  }

  // Starts the service and waits until it answers its status.
  base::Status start(std::chrono::milliseconds wait) {
    auto inst = Start("", clock);
    if (!inst.ok()) return inst.error();
    service_ = std::move(*inst);
    serving_ = std::thread([this] { (void)service_->Serve(); });
    if (!testkit::Eventually([&] { return call("GET", "status", "", "", wait).status == 200; }, wait))
      return base::Other("the service did not answer its status in time");
    return base::Ok();
  }
  // Shuts the service down as the program does before it exits, keeping
  // what is left of it until stop.
  void shutdown() {
    if (!service_ || !serving_.joinable()) return;
    service_->Shutdown();
    serving_.join();
  }
  void stop() {
    if (!service_) return;
    shutdown();
    service_.reset();
  }

  // One call of the API as the web application makes it.
  Reply call(const std::string& method, const std::string& path, const std::string& body, const std::string& project,
             std::chrono::milliseconds wait) {
    httpc::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/" + path;
    req.header.Set("X-Pelmar", "1");
    if (!project.empty()) req.header.Set("X-Pelmar-Project", project);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto r = client.Do(base::Context::WithTimeout(base::Context::Background(), wait), req);
    Reply out;
    if (!r.ok()) return out;
    out.status = r->status;
    out.text = r->body;
    out.body = parseOr(r->body);
    return out;
  }

  // The MCP hub's status of one server (GET settings/mcp); empty when it is
  // not listed.
  boost::json::object mcpServer(const std::string& name, std::chrono::milliseconds wait) {
    Reply r = call("GET", "settings/mcp", "", "", wait);
    if (r.status != 200 || !r.body.is_object()) return {};
    for (const boost::json::value& s : r.body.at("servers").as_array())
      if (s.at("name").is_string() && s.at("name").get_string() == name) return s.as_object();
    return {};
  }
  // Whether that server is in the state within wait.
  bool mcpReaches(const std::string& name, const std::string& status, std::chrono::milliseconds wait) {
    return testkit::Eventually([&] { return mcpServer(name, wait)["status"] == boost::json::value(status); }, wait);
  }

  // POST local/run, its stream read to the end: the answer's status, head
  // and the events in order (the body's text when it was not a stream);
  // onEvent (when given) sees each event as it arrives.
  struct RunStream {
    int status = 0;
    std::string runHeader, velmontHeader, contentType;
    std::vector<boost::json::value> events;
    std::string body;
    bool ok = false;  // the request ended by the server ending the stream
    std::vector<std::string> Types() const {
      std::vector<std::string> out;
      for (const auto& e : events)
        out.push_back(e.is_object() && e.at("type").is_string() ? std::string(e.at("type").get_string())
                                                                : std::string("?"));
      return out;
    }
    // The data of the first event of this type; null when there is none.
    boost::json::value Data(std::string_view type) const {
      for (const auto& e : events)
        if (e.is_object() && e.at("type").is_string() && e.at("type").get_string() == type) return e.at("data");
      return nullptr;
    }
    // The data of the last event.
    const boost::json::object& Last() const { return events.back().at("data").as_object(); }
  };
  RunStream runStream(const std::string& body, const std::string& project, std::chrono::milliseconds wait,
                      const std::function<void(const boost::json::value&)>& onEvent = {}) {
    httpc::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/local/run";
    req.header.Set("X-Pelmar", "1");
    req.header.Set("Content-Type", "application/json");
    if (!project.empty()) req.header.Set("X-Pelmar-Project", project);
    req.body = body;
    RunStream out;
    testkit::SSEParser parser;
    httpc::BodySink sink;
    sink.onHead = [&](const httpc::Response& r) {
      out.status = r.status;
      out.runHeader = r.header.Get("X-Pelmar-Run");
      out.velmontHeader = r.header.Get("x-velmont-run");
      out.contentType = r.header.Get("content-type");
      return base::Ok();
    };
    sink.onData = [&](std::string_view piece) {
      out.body += piece;
      parser.Feed(piece);
      while (auto e = parser.Pop()) {
        if (e->comment) continue;
        out.events.push_back(parseOr(e->data));
        if (onEvent) onEvent(out.events.back());
      }
      return base::Ok();
    };
    out.ok = client.Stream(base::Context::WithTimeout(base::Context::Background(), wait), req, sink).ok();
    return out;
  }

  int port = 0;
  httpc::Client client;
  // The clock of the HTTP server's time limits (the system's when null); set
  // before start.
  base::Clock* clock = nullptr;

 private:
  std::unique_ptr<Instance> service_;
  std::thread serving_;
};

// A test of the service running over a fresh data folder that holds
// config.json (English, the platform unreachable, "demo" the current project)
// and the record of project "demo". A test's SetUp writes its own files and
// then calls Start; TearDown stops the service.
class ServiceTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kServiceWait{30};

  explicit ServiceTest(const std::string& prefix) : dir(prefix) {
    dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
  }
  void Start() {
    live.prepare(dir, env);
    auto st = live.start(kServiceWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& project = "") {
    return live.call(method, path, body, project, kServiceWait);
  }

  testkit::TempDir dir;
  // Before the service starts: the service reaches nothing outside.
  testkit::OutsideGuard outside;
  testkit::ScopedEnv env;
  LiveService live;
};

}  // namespace pelmar::app
