#include "relay/null.h"

#include "i18n/unavailable.h"

namespace pelmar::relay {
namespace {
class NullHub : public Hub {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    http::Error(w, i18n::Unavailable().Message(), 503);
  }
};
}  // namespace

std::shared_ptr<Hub> NewNullHub(AuthFn) { return std::make_shared<NullHub>(); }

}  // namespace pelmar::relay
