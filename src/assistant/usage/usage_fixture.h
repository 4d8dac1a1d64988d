// A generated usage log for the tests and the benchmark: lines spread evenly
// over the last 400 days and three days ahead, in the order of their times,
// with a handful of models, prices on most lines and cache traffic.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assistant/usage/usage.h"
#include "base/json.h"
#include "base/json_write.h"

namespace pelmar::assistant::usage {

inline std::string LineOf(const UsageRecord& r) { return base::json::Write(base::json::ToValue(r)) + "\n"; }

// Appends n generated lines to every file of `to`.
inline void GenerateLog(const std::vector<std::filesystem::path>& to, int n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  const char* models[] = {"claude-sonnet", "gpt-5", "deepseek-chat", "qwen-max", "glm-4.6"};
  int64_t end =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3LL * 86400 * 1000;
  int64_t begin = end - 403LL * 86400 * 1000;
  int64_t step = (end - begin) / n;
  std::vector<std::ofstream> outs;
  for (const auto& p : to) outs.emplace_back(p, std::ios::app | std::ios::binary);
  std::string buf;
  auto flush = [&] {
    for (auto& o : outs) o << buf;
    buf.clear();
  };
  for (int i = 0; i < n; ++i) {
    UsageRecord r;
    r.TS = begin + i * step + static_cast<int64_t>(rng() % static_cast<uint64_t>(step));
    r.Chat = "chat-" + std::to_string(rng() % 1000);
    r.Workspace = "project-" + std::to_string(rng() % 20);
    r.Model = models[rng() % 5];
    r.Input = static_cast<int64_t>(rng() % 5000);
    r.Output = static_cast<int64_t>(rng() % 2000);
    r.CacheRead = static_cast<int64_t>(rng() % 50000);
    r.CacheWrite = static_cast<int64_t>(rng() % 3 == 0 ? rng() % 4000 : 0);
    r.Cost = (rng() % 4 == 0) ? 0 : static_cast<double>(rng() % 100000) / 7e6;
    buf += LineOf(r);
    if (buf.size() > (1 << 20)) flush();
  }
  flush();
}

}  // namespace pelmar::assistant::usage
