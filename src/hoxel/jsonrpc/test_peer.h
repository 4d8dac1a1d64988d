// Helpers for tests of protocol peers: waiting on a condition with a
// deadline, and the far end of a stream spoken to in raw lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::jsonrpc::testing {

inline constexpr auto kDeadline = std::chrono::seconds(10);

// Waits until pred holds; false when it did not within the deadline.
template <typename F>
bool Eventually(F pred) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The other end of a peer's stream.
class RawEnd {
 public:
  explicit RawEnd(Stream s) : s_(std::move(s)), lines_(*s_.in, 64, 1 << 20) {}

  void Send(std::string_view line) { ASSERT_TRUE(s_.out->Write(std::string(line) + "\n").ok()); }

  // The next line as sent; empty at the end of input or, failing the test,
  // after the deadline.
  std::string NextLine() {
    auto f = std::async(std::launch::async, [&]() -> std::string {
      auto l = lines_.Next();
      return l.ok() && *l ? std::string(**l) : std::string();
    });
    if (f.wait_for(kDeadline) != std::future_status::ready) {
      s_.in->Close();
      ADD_FAILURE() << "no line within the deadline";
    }
    return f.get();
  }

  // The next line as JSON; null at the end of input or, failing the test, after the deadline.
  boost::json::value Next() {
    auto f = std::async(std::launch::async, [&]() -> boost::json::value {
      auto l = lines_.Next();
      if (!l.ok() || !*l) return nullptr;
      auto v = pelmar::base::json::Parse(**l);
      return v.ok() ? *v : boost::json::value(nullptr);
    });
    if (f.wait_for(kDeadline) != std::future_status::ready) {
      s_.in->Close();
      ADD_FAILURE() << "no line within the deadline";
    }
    return f.get();
  }

 private:
  Stream s_;
  LineReader lines_;
};

}  // namespace hoxel::jsonrpc::testing
