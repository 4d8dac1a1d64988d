#include "tunnel/null.h"

namespace pelmar::tunnel {
namespace {
class NullClient : public Client {
 public:
  void Start(const base::Context&) override {}
  void Reconnect() override {}
};
}  // namespace

std::shared_ptr<Client> NewNullClient(Options) { return std::make_shared<NullClient>(); }

}  // namespace pelmar::tunnel
