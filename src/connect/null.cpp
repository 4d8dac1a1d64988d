/*
 * Supplies a connection store without providers: plain reads give empty values, renewal does
 * nothing, and operations that can report failure answer that they are unavailable. The store has
 * no state of its own, so its methods need no lock.
 */
#include "connect/null.h"

#include "i18n/unavailable.h"

namespace pelmar::connect {
namespace {
// Overrides just the pure virtual methods of Store. The rest keep their default bodies, so
// RemoveProject still succeeds while Token is unavailable.
class NullStore : public Store {
 public:
  // The default value has exists false, so every provider is reported as unknown.
  ClientInfo Client(const std::string&) override { return {}; }
  base::Status DisconnectContext(const base::Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return i18n::Unavailable();
  }
  std::vector<boost::json::value> List(const std::string&) override { return {}; }
  base::Result<std::vector<boost::json::value>> ManagedConnections(const base::Context&, const std::string&,
                                                                   const std::string&) override {
    return i18n::Unavailable();
  }
  base::Status RegisterManaged(const std::string&, const std::string&, const std::string&, const std::string&,
                               const std::vector<std::string>&, std::shared_ptr<ManagedBroker>) override {
    return i18n::Unavailable();
  }
  void RenewDue(const base::Context&) override {}
  base::Status SetClient(const std::string&, const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
  base::Result<std::string> StartContextReturn(const base::Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&) override {
    return i18n::Unavailable();
  }
};
}  // namespace

std::shared_ptr<Store> NewNullStore(const std::string&, const std::vector<std::string>&) {
  return std::make_shared<NullStore>();
}

// Null is the normal answer here, so callers must test it before registering a broker.
std::shared_ptr<ManagedBroker> NewManagedInstagram(const std::string&) { return nullptr; }

}  // namespace pelmar::connect
