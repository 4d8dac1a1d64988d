// A renderer for tests: ServePage answers `page` (writing `html` when it is
// ok); the options it was made with, resets and every notice (as written
// JSON, waited for with a deadline) are kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "localsite/renderer.h"

namespace pelmar::localsite {

class FakeRenderer : public Renderer {
 public:
  explicit FakeRenderer(Options o = {}) : opts(std::move(o)) {}

  void Notify(const boost::json::value& msg) override {
    std::lock_guard<std::mutex> lock(mu);
    notices_.push_back(base::json::Write(msg));
    cv_.notify_all();
  }
  // The notices once there are at least n, or what came before the deadline.
  std::vector<std::string> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    cv_.wait_for(lock, limit, [&] { return notices_.size() >= n; });
    return notices_;
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mu);
    return notices_;
  }
  void Reset(const base::Context&) override { ++resets; }
  void ServeEvents(http::ResponseWriter& w, http::Request&) override { w.WriteHeader(204); }
  bool ServeModule(http::ResponseWriter&, http::Request&) override { return false; }
  base::Status ServePage(http::ResponseWriter& w, http::Request&) override {
    if (page.ok()) {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(html);
    }
    return page;
  }
  bool ServePublic(http::ResponseWriter&, http::Request&) override { return false; }
  // Replaces each key of `symbols` found in the text by its value.
  std::string Symbolicate(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    std::string out = text;
    for (const auto& [from, to] : symbols)
      for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
        out.replace(at, from.size(), to);
    return out;
  }
  void SetUILocale(std::function<std::string()> fn) override {
    std::lock_guard<std::mutex> lock(mu);
    uiLocale = std::move(fn);
  }
  void Watch(const base::Context&) override { ++watched; }

  const Options opts;
  base::Status page = base::Ok();  // ServePage's answer; set before serving
  std::string html = "<html></html>";
  std::mutex mu;
  std::function<std::string()> uiLocale;                     // guarded by mu
  std::vector<std::pair<std::string, std::string>> symbols;  // guarded by mu
  std::atomic<int> resets{0}, watched{0};

 private:
  std::condition_variable cv_;
  std::vector<std::string> notices_;  // guarded by mu
};

}  // namespace pelmar::localsite
