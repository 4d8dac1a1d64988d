#include "relay/null.h"

#include "i18n/unavailable.h"

namespace pelmar::relay {
namespace {

class NullHub : public Hub {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    http::Error(w, i18n::Unavailable().Message(), 503);
  }
  std::vector<Node> Nodes() const override { return {}; }
  void Disconnect(const std::string&) override {}
  base::Result<boost::json::value> CallWith(const base::Context&, const std::string&, const std::string&,
                                            const std::string&, const boost::json::value&, const CallOpts&) override {
    return ErrNoNode();
  }
};

class NullClient : public Client {
 public:
  void Start(const base::Context&) override {}
  void Reconnect() override {}
  ClientStatus Status() const override { return {}; }
};

}  // namespace

std::shared_ptr<Hub> NewNullHub(AuthFn) { return std::make_shared<NullHub>(); }

std::shared_ptr<Client> NewNullClient(Host) { return std::make_shared<NullClient>(); }

}  // namespace pelmar::relay
