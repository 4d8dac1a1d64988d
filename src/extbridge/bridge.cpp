#include "extbridge/bridge.h"

namespace pelmar::extbridge {
namespace {
class NullBridge : public Bridge {
 public:
  int Connected() override { return 0; }
};
}  // namespace

std::shared_ptr<Bridge> NewBridge() { return std::make_shared<NullBridge>(); }

}  // namespace pelmar::extbridge
