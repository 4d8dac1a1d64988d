#include "lumbra/lumbra.h"

namespace pelmar::lumbra {
namespace {
const base::SentinelTag kNotConnectedTag{"lumbra.not_connected"};
}  // namespace

const base::Error& ErrNotConnected() {
  static const base::Error err = base::Error::Sentinel(
      &kNotConnectedTag, base::Kind::kNotConnected,
      base::Text::Pair("还没连接 lumbra：在 设置 → 连接 里连接 lumbra",
                       "lumbra isn't connected: connect it in Settings → Connections"));
  return err;
}

}  // namespace pelmar::lumbra
