#include "extbridge/null.h"

namespace pelmar::extbridge {
namespace {
class NullBridge : public Bridge {
 public:
  int Connected() override { return 0; }
};
}  // namespace

std::shared_ptr<Bridge> NewNullBridge() { return std::make_shared<NullBridge>(); }

}  // namespace pelmar::extbridge
