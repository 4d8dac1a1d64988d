// The token usage log: one line per model call the service makes through a
// provider's API (`usage.jsonl` in the data folder), the report the web
// application shows, and the mix of token kinds the automatic model choice
// weighs prices by.
//
// The log stays small: once the lines not yet summarised pass a size, they are
// folded into a summary kept beside it (`usage-summary.jsonl`: sums per model
// and quarter hour of UTC time, plus the sums of every line ever written) and
// the log starts again empty. Quarter hours fall whole into one local hour and
// date in every time zone in use, so the report and the mix read from the
// summary and the short log give the answers a read of every line would.
//
// One lock for the whole process (the usage lock) serialises the writing of
// lines, the folding and the reading of the short log; every function here may
// be called from any thread. Nothing else in the process takes a lock while
// holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.h"
#include "base/json_members.h"
#include "config/config.h"

namespace pelmar::assistant::usage {

// One line of the log.
struct UsageRecord {
  int64_t TS = 0;  // milliseconds since the Unix epoch
  std::string Chat;
  std::string Workspace;
  std::string Model;
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  double Cost = 0;
};
constexpr auto JSONMembers(const UsageRecord*) {
  using namespace base::json;
  return Members(Member("ts", &UsageRecord::TS), Member("chat", &UsageRecord::Chat, kOmitEmpty),
                 Member("workspace", &UsageRecord::Workspace, kOmitEmpty), Member("model", &UsageRecord::Model),
                 Member("input", &UsageRecord::Input), Member("output", &UsageRecord::Output),
                 Member("cache_read", &UsageRecord::CacheRead), Member("cache_write", &UsageRecord::CacheWrite),
                 Member("cost", &UsageRecord::Cost, kOmitEmpty));
}

// The sums over a set of lines.
struct UsageBucket {
  int64_t Requests = 0;
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Total = 0;
  double Cost = 0;
};
constexpr auto JSONMembers(const UsageBucket*) {
  using namespace base::json;
  return Members(Member("requests", &UsageBucket::Requests), Member("input", &UsageBucket::Input),
                 Member("output", &UsageBucket::Output), Member("cache_read", &UsageBucket::CacheRead),
                 Member("cache_write", &UsageBucket::CacheWrite), Member("total", &UsageBucket::Total),
                 Member("cost", &UsageBucket::Cost));
}

// One local calendar day ("2026-03-09") and its sums, written at one level.
struct UsageDay : UsageBucket {
  std::string Day;
};
constexpr auto JSONMembers(const UsageDay*) {
  using namespace base::json;
  return Members(Member("day", &UsageDay::Day), Member("requests", &UsageDay::Requests),
                 Member("input", &UsageDay::Input), Member("output", &UsageDay::Output),
                 Member("cache_read", &UsageDay::CacheRead), Member("cache_write", &UsageDay::CacheWrite),
                 Member("total", &UsageDay::Total), Member("cost", &UsageDay::Cost));
}

// One model's name and its sums, written at one level.
struct UsageModel : UsageBucket {
  std::string Model;
};
constexpr auto JSONMembers(const UsageModel*) {
  using namespace base::json;
  return Members(Member("model", &UsageModel::Model), Member("requests", &UsageModel::Requests),
                 Member("input", &UsageModel::Input), Member("output", &UsageModel::Output),
                 Member("cache_read", &UsageModel::CacheRead), Member("cache_write", &UsageModel::CacheWrite),
                 Member("total", &UsageModel::Total), Member("cost", &UsageModel::Cost));
}

// The report over the last Days local days (today included). Heatmap runs
// from the Monday 52 weeks before this week's Monday through today; Models is
// ordered by total, largest first (equal totals by name), and written as null
// when the window holds no line; Hours holds 24 sums of totals by local hour.
struct UsageReport {
  int Days = 0;
  UsageBucket Totals;
  UsageBucket Today;
  std::vector<UsageDay> Daily;
  std::vector<UsageDay> Heatmap;
  std::vector<UsageModel> Models;
  std::vector<int64_t> Hours;
};
constexpr auto JSONMembers(const UsageReport*) {
  using namespace base::json;
  return Members(Member("days", &UsageReport::Days), Member("totals", &UsageReport::Totals),
                 Member("today", &UsageReport::Today), Member("daily", &UsageReport::Daily),
                 Member("heatmap", &UsageReport::Heatmap), Member("models", &UsageReport::Models, kNullEmpty),
                 Member("hours", &UsageReport::Hours));
}

// The number of days of a `usage?days=` query: missing, not a whole number or
// below 1 gives 30; above 365 gives 365.
int DaysParam(std::string_view query);

// The file names inside the data folder.
inline constexpr const char* kLogName = "usage.jsonl";
inline constexpr const char* kSummaryName = "usage-summary.jsonl";

// Appends one line to <data>/usage.jsonl (created with mode 0600) unless its
// four counts are all 0, and folds the log into the summary once it has grown
// past the fold size. Never reports anything: a file that cannot be opened or
// written leaves no trace.
void Record(const std::filesystem::path& data, const UsageRecord& rec);

// The report over the last `days` local days as of `now`. Fails only when a
// file exists and cannot be opened or read.
base::Result<UsageReport> Report(const std::filesystem::path& data, int days,
                                 std::chrono::system_clock::time_point now);

// The mix of token kinds over every line ever written: cache reads, other
// input (cache writes included) and output as shares of their sum. Fewer than
// 20 readable lines, a zero sum or an unreadable log give 0.96, 0.035, 0.005.
// Keeps nothing: the caller caches it.
config::TokenMix TokenMix(const std::filesystem::path& data);

// The same answers from a read of every line of one log file alone, without
// any summary: what the log would give if it were never folded. For checks
// and benchmarks.
base::Result<UsageReport> ReportFromLog(const std::filesystem::path& log, int days,
                                        std::chrono::system_clock::time_point now);
config::TokenMix TokenMixFromLog(const std::filesystem::path& log);

// The default mix.
inline constexpr config::TokenMix kDefaultMix{0.96, 0.035, 0.005};

// The size of the not yet summarised part of the log above which it is folded
// (512 KiB unless changed; tests lower it). Process-wide.
inline constexpr int64_t kFoldSize = 512 * 1024;
void SetFoldSize(int64_t bytes);

boost::json::value ToJSON(const UsageReport& r);

}  // namespace pelmar::assistant::usage
