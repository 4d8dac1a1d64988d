// Test equipment of the node hub and client: an HTTP server on 127.0.0.1
// whose handler each test sets, and a Peer, one raw WebSocket end that plays
// a node (dialled) or a hub (accepted) message by message, so that a test
// can send what a well-behaved side never would.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/json.h"
#include "http/http.h"
#include "ws/ws.h"

namespace pelmar::relay::testing {

using namespace std::chrono_literals;
namespace bj = boost::json;

// One raw end of a connection: every text message it receives, in order,
// and how the connection ended.
class Peer {
 public:
  // Takes the socket; reads from it at once unless told to wait for Read().
  explicit Peer(std::unique_ptr<ws::Socket> s, bool read = true) : sock_(std::move(s)), in_(std::make_shared<inbox>()) {
    if (read) Read();
  }

  static std::unique_ptr<Peer> Dial(const std::string& url, const std::string& authorization) {
    ws::DialOptions o;
    o.writeLimit = 120s;  // a message of 64 MiB under a sanitizer
    if (!authorization.empty()) o.headers = {{"Authorization", authorization}, {"X-Pelmar", "1"}};
    auto s = ws::Dial(base::Context::Background(), url, o);
    if (!s.ok()) {
      ADD_FAILURE() << "dial " << url << ": " << s.error().Message();
      return nullptr;
    }
    return std::make_unique<Peer>(std::move(*s));
  }

  void Read() {
    sock_->Start(
        [in = in_](std::string data, ws::Type) {
          std::lock_guard<std::mutex> l(in->mu);
          in->got.push_back(std::move(data));
          in->cv.notify_all();
        },
        [in = in_](const base::Error& why) {
          std::lock_guard<std::mutex> l(in->mu);
          in->end = why;
          in->cv.notify_all();
        });
  }

  void Send(const std::string& text) { ASSERT_TRUE(sock_->Send(text).ok()) << text; }
  void Send(const bj::object& msg) { Send(base::json::Write(msg)); }
  ws::Socket& socket() { return *sock_; }

  // The n-th message (from 0) whose "type" is type, waiting up to 30 s.
  std::optional<bj::object> Next(const std::string& type, size_t n = 0) {
    std::unique_lock<std::mutex> l(in_->mu);
    std::optional<bj::object> found;
    in_->cv.wait_for(l, 30s, [&] {
      size_t seen = 0;
      for (const std::string& m : in_->got) {
        auto v = base::json::Parse(m);
        if (!v.ok() || !v->is_object()) continue;
        const bj::object& o = v->as_object();
        if (base::json::StringAt(o, "type") == type && seen++ == n) {
          found = o;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // How many messages of type arrived so far.
  size_t Count(const std::string& type) {
    std::lock_guard<std::mutex> l(in_->mu);
    size_t n = 0;
    for (const std::string& m : in_->got)
      if (auto v = base::json::Parse(m);
          v.ok() && v->is_object() && base::json::StringAt(v->as_object(), "type") == type)
        ++n;
    return n;
  }
  // The end of the connection, waiting up to 30 s.
  std::optional<base::Error> End() {
    std::unique_lock<std::mutex> l(in_->mu);
    in_->cv.wait_for(l, 30s, [&] { return in_->end.has_value(); });
    return in_->end;
  }
  bool Ended() {
    std::lock_guard<std::mutex> l(in_->mu);
    return in_->end.has_value();
  }
  // The close frame the other side ended with; none when it sent none.
  std::optional<ws::CloseFrame> CloseOf() {
    auto e = End();
    if (!e) return std::nullopt;
    if (const ws::CloseFrame* f = base::DetailOf<ws::CloseFrame>(*e)) return *f;
    return std::nullopt;
  }

 private:
  struct inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    std::optional<base::Error> end;
  };
  std::unique_ptr<ws::Socket> sock_;
  std::shared_ptr<inbox> in_;
};

// An http::Server on 127.0.0.1 whose handler each test gives.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  void TearDown() override {
    srv_.Shutdown(5000ms);
    thread_.join();
  }
  std::string url(const std::string& path = "/_velmont/api/nodes/connect") const {
    return base::Format("ws://127.0.0.1:%d%s", port_, path);
  }
  void serve(http::Handler f) {
    std::lock_guard<std::mutex> l(mu_);
    serve_ = std::move(f);
  }

  // Serves upgrades as a hub of the test's own: every accepted connection is
  // kept, in order, for the test to take with Accepted.
  void serveRawHub(bool read = true) {
    serve([this, read](http::ResponseWriter& w, http::Request& r) {
      {
        std::lock_guard<std::mutex> l(mu_);
        auth_.push_back(r.header.Get("Authorization"));
      }
      auto s = ws::Accept(w, r);
      if (!s.ok()) return;
      auto p = std::make_shared<Peer>(std::move(*s), read);
      std::lock_guard<std::mutex> l(mu_);
      accepted_.push_back(std::move(p));
      cv_.notify_all();
    });
  }
  // The n-th connection the raw hub accepted (from 0), waiting up to 30 s.
  std::shared_ptr<Peer> Accepted(size_t n = 0) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 30s, [&] { return accepted_.size() > n; });
    return accepted_.size() > n ? accepted_[n] : nullptr;
  }
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_.size();
  }
  // Drops the n-th accepted connection (the test's own copies must be gone).
  void Drop(size_t n) {
    std::shared_ptr<Peer> p;
    {
      std::lock_guard<std::mutex> l(mu_);
      p = std::move(accepted_[n]);
    }
  }
  std::vector<std::string> AuthSeen() {
    std::lock_guard<std::mutex> l(mu_);
    return auth_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  http::Handler serve_;                          // guarded by mu_
  std::vector<std::shared_ptr<Peer>> accepted_;  // guarded by mu_
  std::vector<std::string> auth_;                // guarded by mu_
  http::Server srv_{[this](http::ResponseWriter& w, http::Request& r) {
    http::Handler f;
    {
      std::lock_guard<std::mutex> l(mu_);
      f = serve_;
    }
    if (f) f(w, r);
  }};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace pelmar::relay::testing
