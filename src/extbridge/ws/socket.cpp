// The extension's sockets over ws::Socket: one text message per Send, at most
// kMaxExtensionMessage read, and the one bounded queue with a time limit per
// message, so that a peer that stops reading ends its connection.
#include "extbridge/ws/socket.h"

#include "ws/ws.h"

namespace pelmar::extbridge {
namespace {

class WsSocket : public Socket {
 public:
  explicit WsSocket(std::unique_ptr<ws::Socket> s) : s_(std::move(s)) {}
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;
  // Closes and waits for the socket's threads (not from within its callbacks).
  ~WsSocket() override { Close(1001, "going away"); }

  void Start(std::function<void(std::string)> onMessage, std::function<void()> onClose) override {
    s_->Start([onMessage = std::move(onMessage)](std::string m, ws::Type) { onMessage(std::move(m)); },
              [onClose = std::move(onClose)](const base::Error&) {
                if (onClose) onClose();
              });
  }
  base::Status Send(std::string msg) override { return s_->Send(std::move(msg)); }
  void Close(int status, std::string reason) override { s_->Close(status, std::move(reason)); }

 private:
  std::unique_ptr<ws::Socket> s_;
};

}  // namespace

base::Result<std::shared_ptr<Socket>> AcceptWebSocket(http::ResponseWriter& w, http::Request& r) {
  ws::Options o;
  o.readLimit = kMaxExtensionMessage;
  PELMAR_ASSIGN(auto s, ws::Accept(w, r, o));
  return std::shared_ptr<Socket>(std::make_shared<WsSocket>(std::move(s)));
}

}  // namespace pelmar::extbridge
