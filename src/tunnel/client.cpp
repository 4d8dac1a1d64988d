/*
 * NewClient ignores its options and hands back a null pointer.
 */
#include "tunnel/client.h"

namespace pelmar::tunnel {

std::shared_ptr<Client> NewClient(Options) { return nullptr; }

}  // namespace pelmar::tunnel
