/*
 * Builds the errors that platform calls return: three fixed ones, each created on first use and
 * handed out by reference from then on, and a per-answer error that carries a StatusError as its
 * detail. AsStatusError gets that detail back, or null for an error without one.
 */
#include "lumbra/lumbra.h"

#include "base/format.h"

namespace pelmar::lumbra {
namespace {
const base::SentinelTag kNotConnectedTag{"lumbra.not_connected"};
const base::SentinelTag kReconnectTag{"lumbra.reconnect_required"};
const base::SentinelTag kPreviewTag{"lumbra.private_preview"};
}  // namespace

const base::Error& ErrNotConnected() {
  static const base::Error err =
      base::Error::Sentinel(&kNotConnectedTag, base::Kind::kNotConnected,
                            base::Text::Pair("还没连接 lumbra：在 设置 → 连接 里连接 lumbra",
                                             "lumbra isn't connected: connect it in Settings → Connections"));
  return err;
}

// Shares its kind with ErrNotConnected, so the kind alone can't tell the two apart; the tags
// differ.
const base::Error& ErrReconnectRequired() {
  static const base::Error err =
      base::Error::Sentinel(&kReconnectTag, base::Kind::kNotConnected, base::Text::Plain("lumbra: reconnect required"));
  return err;
}

const base::Error& ErrPrivatePreview() {
  static const base::Error err =
      base::Error::Sentinel(&kPreviewTag, base::Kind::kUnsupported,
                            base::Text::Pair("这项云服务还在内测", "This cloud service is in private preview"));
  return err;
}

base::Error MakeStatusError(StatusError s) {
  // The text is built before s is moved into the detail. With a message the status number is left
  // out of it.
  std::string text = s.Message.empty() ? base::Format("lumbra %s: HTTP %d", s.Path, s.Status)
                                       : base::Format("lumbra %s: %s", s.Path, s.Message);
  return base::Error(base::Kind::kIO, std::move(text)).WithDetail(std::move(s));
}

const StatusError* AsStatusError(const base::Error& err) { return base::DetailOf<StatusError>(err); }

}  // namespace pelmar::lumbra
