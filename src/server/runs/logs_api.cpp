// GET local/logs: the recent runs of the open project, from their log files,
// or one run's whole log.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "http/content.h"
#include "localfn/localfn.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/runs/runs.h"

namespace pelmar::server::runs {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Answers a log request in one of two ways, from the JSON-lines files that runs leave in a folder
// per project. With an id, the run's file goes out whole. Without one, the folder is scanned and
// each list item is built from just the first and last line of a file. The run logs are synced
// before either path reads the disk, so the files are up to date when opened.
constexpr int kDefaultLogs = 20;
constexpr int kMaxLogs = 100;

// The id becomes a file name under logDir, so the whole text must be "r" and digits; a slash or a
// dot in it would lead the path elsewhere.
bool runIDName(const std::string& s) {
  static const std::regex re("^r[0-9]+$");
  return std::regex_match(s, re);
}

// Both uses come after projectReady, since the path ends in the open project's id.
std::string logDir(const Server& s) {
  return (fs::path(configOf(s)->Dir) / "logs" / "local" / projectWS(s).ProjectID).string();
}

// Turns the query text into 1 to kMaxLogs: "250" gives 100, while "", "0", "-3" and "12x" give 20.
// A number too big for int makes stoi throw and so gives 20 as well, not 100.
int limitOf(const std::string& text) {
  int n = 0;
  try {
    size_t used = 0;
    n = std::stoi(text, &used);
    // stoi stops at the first character it can't use: "12x" yields 12 with used 2 of 3, which is
    // refused here.
    if (used != text.size()) n = 0;
  } catch (...) {
    n = 0;
  }
  if (n <= 0) return kDefaultLogs;
  return std::min(n, kMaxLogs);
}

// A log line: an object with a text "at", a text "type" and an object "data".
const bj::object* logLine(const bj::value& v) {
  // The result points into v, so it lives no longer than v. Callers use at() and as_object() on
  // the three keys without checking again.
  const bj::object* o = v.if_object();
  if (!o) return nullptr;
  const bj::value* at = o->if_contains("at");
  const bj::value* type = o->if_contains("type");
  const bj::value* data = o->if_contains("data");
  if (!at || !at->is_string() || !type || !type->is_string() || !data || !data->is_object()) return nullptr;
  return o;
}

void apiRunLogs(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Runs whose answer has gone out have their logs whole.
  if (functionsOf(s)) functionsOf(s)->SyncLogs();
  http::Values q = http::Values::Parse(r.rawQuery);
  const std::string id = q.Get("id");
  if (!id.empty()) {
    // A malformed id is a 400 even when no project is open; a well-formed one without a readable
    // file is a 404.
    if (!runIDName(id)) return http::Error(w, "invalid run id", 400);
    if (!projectReady(s)) return http::NotFound(w, r);
    auto text = base::ReadFile(fs::path(logDir(s)) / (id + ".jsonl"));
    if (!text.ok()) return http::NotFound(w, r);
    w.header().Set("Content-Type", "application/x-ndjson");
    return http::serveContent(w, r, id + ".jsonl", std::nullopt, *text);
  }

  const int limit = limitOf(q.Get("limit"));
  const std::string fn = q.Get("fn");
  bj::array list;
  // With no project ready the answer is an empty list, not an error.
  if (projectReady(s)) {
    const std::string dir = logDir(s);
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec, so the loop is skipped and the list stays empty.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified, and the loop below stops at the limit, so this order decides
    // which runs are listed.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
      // Counts accepted items, so skipped files don't use up the limit.
      if (static_cast<int>(list.size()) >= limit) break;
      // "r12.jsonl" is cut by 6 to "r12"; the suffix test comes first so that the subtraction
      // can't wrap.
      if (!base::HasSuffix(name, ".jsonl") || !runIDName(name.substr(0, name.size() - 6))) continue;
      const fs::path path = fs::path(dir) / name;
      auto text = base::ReadFile(path);
      if (!text.ok()) continue;
      // Trimming drops the final newline; otherwise lines.back() would be an empty string instead
      // of the last record.
      std::vector<std::string> lines = base::Split(base::TrimSpace(*text), "\n");
      if (lines.empty()) continue;
      auto first = base::json::Parse(lines.front());
      const bj::object* head = first.ok() ? logLine(*first) : nullptr;
      if (!head) continue;
      const bj::object& data = head->at("data").as_object();
      if (!fn.empty()) {
        const bj::value* f = data.if_contains("fn");
        if (!f || !f->is_string() || f->get_string() != fn) continue;
      }
      bj::object item;
      const bj::value* rid = data.if_contains("run_id");
      const bj::value* rfn = data.if_contains("fn");
      item["id"] = rid ? *rid : bj::value();
      item["fn"] = rfn ? *rfn : bj::value();
      item["started_at"] = head->at("at");
      // These stay when the last line isn't a full log line. In a file of one line, first and last
      // are the same, so the status is that line's type.
      item["status"] = "";
      item["ms"] = nullptr;
      auto last = base::json::Parse(lines.back());
      if (const bj::object* tail = last.ok() ? logLine(*last) : nullptr) {
        item["status"] = tail->at("type");
        if (const bj::value* ms = tail->at("data").as_object().if_contains("ms")) item["ms"] = *ms;
      }
      item["log_file"] = path.string();
      list.push_back(std::move(item));
    }
  }
  bj::object out;
  out["list"] = std::move(list);
  writeJSON(w, out);
}

}  // namespace

void registerRunLogs(Registry& r) {
  r.api[kApiRunLogs] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiRunLogs(s, w, req);
  };
}

}  // namespace pelmar::server::runs
