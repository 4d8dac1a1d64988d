#include "tunnel/null.h"

namespace pelmar::tunnel {
namespace {
class NullClient : public Client {
 public:
  void Start(const base::Context&) override {}
  State Status() const override { return {}; }
  void Reconnect() override {}
  http::ConnListener Listener() override { return listener_; }

 private:
  http::ConnListener listener_;
};
}  // namespace

std::shared_ptr<Client> NewNullClient(Host) { return std::make_shared<NullClient>(); }

}  // namespace pelmar::tunnel
