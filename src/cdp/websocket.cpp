// The WebSocket transport over a ws::Socket: messages are handed over on the
// socket's reading thread and written from its one queue.
#include <atomic>
#include <mutex>

#include "base/format.h"
#include "cdp/cdp.h"
#include "ws/ws.h"

namespace pelmar::cdp {

namespace {

class wsTransport : public Transport {
 public:
  explicit wsTransport(std::unique_ptr<ws::Socket> s) : s_(std::move(s)) {}
  ~wsTransport() override { Close(); }

  void Start(std::function<void(std::string)> onMessage, std::function<void(base::Error)> onClose) override {
    onClose_ = std::move(onClose);
    std::unique_lock<std::mutex> l(mu_);
    if (!s_) {
      l.unlock();
      return finish(closed());
    }
    s_->Start([onMessage = std::move(onMessage)](std::string m, ws::Type) { onMessage(std::move(m)); },
              [this](const base::Error& why) { finish(why); });
  }

  base::Status Send(std::string msg) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!s_) return closed();
    return s_->Send(std::move(msg));
  }

  void Close() override {
    std::unique_ptr<ws::Socket> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      s = std::move(s_);
    }
    // Ends the connection at once and waits for the socket's threads.
    s.reset();
    finish(closed());
  }

 private:
  static base::Error closed() { return base::Error(base::Kind::kNotConnected, "the WebSocket is closed"); }

  void finish(const base::Error& why) {
    if (!told_.exchange(true) && onClose_) onClose_(why);
  }

  std::mutex mu_;  // guards s_ (Close takes it while Send writes)
  std::unique_ptr<ws::Socket> s_;
  std::function<void(base::Error)> onClose_;
  std::atomic<bool> told_{false};
};

}  // namespace

base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Context& ctx, const std::string& url) {
  if (!base::HasPrefix(url, "ws://")) return base::Invalid("not a ws:// address: " + url);
  ws::DialOptions o;
  o.readLimit = kMaxWebSocketMessage;
  o.limit = std::chrono::seconds(10);
  PELMAR_ASSIGN(auto s, ws::Dial(ctx, url, o));
  return std::unique_ptr<Transport>(std::make_unique<wsTransport>(std::move(s)));
}

}  // namespace pelmar::cdp
