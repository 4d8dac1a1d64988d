// Helpers of the adapter's tests: a scenario and a log for fake_child, and
// reading that log with a deadline.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace hoxel::claude::test {

namespace bj = boost::json;

struct FakeRun {
  pelmar::testkit::TempDir dir{"claude-fake"};
  std::string log = dir.str("fake.jsonl");
  std::string scenario = dir.str("scenario.json");

  explicit FakeRun(const bj::value& sc = bj::object{}) { dir.Write("scenario.json", bj::serialize(sc)); }
  // Claude Code's configuration folder of this run (the fake keeps its transcripts there).
  std::string config = dir.str("config");

  // FAKE_LOG, FAKE_SCENARIO and CLAUDE_CONFIG_DIR entries for the child's environment.
  std::vector<std::string> Env() const {
    return {"FAKE_LOG=" + log, "FAKE_SCENARIO=" + scenario, "CLAUDE_CONFIG_DIR=" + config};
  }

  std::vector<bj::object> Records() const {
    std::vector<bj::object> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      boost::system::error_code ec;
      auto v = bj::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  // The first record for which pred holds, waiting up to limit for it.
  std::optional<bj::object> WaitFor(const std::function<bool(const bj::object&)>& pred,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (auto step = std::chrono::milliseconds(1);; step = std::min(step * 2, std::chrono::milliseconds(50))) {
      for (auto& r : Records())
        if (pred(r)) return r;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(step);
    }
  }
  std::optional<bj::object> Start(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitFor([](const bj::object& r) { return r.contains("argv"); }, limit);
  }
  // The first line the fake read, decoded.
  std::optional<bj::object> FirstIn() const {
    auto r = WaitFor([](const bj::object& r) { return r.contains("in"); });
    if (!r) return std::nullopt;
    return bj::parse(r->at("in").as_string()).as_object();
  }
};

inline std::vector<std::string> Strings(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

}  // namespace hoxel::claude::test
