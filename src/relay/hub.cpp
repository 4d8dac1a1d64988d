#include "relay/hub.h"

namespace pelmar::relay {

std::shared_ptr<Hub> NewHub(AuthFn) { return nullptr; }

}  // namespace pelmar::relay
