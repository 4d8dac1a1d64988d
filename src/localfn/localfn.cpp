/*
 * Builds the errors that cross the seam, either as shared sentinels or with a typed detail that a
 * paired reader finds again.
 */
#include "localfn/localfn.h"

namespace pelmar::localfn {
namespace {

const base::SentinelTag kNoAgentSession{"no agent session"};
const base::SentinelTag kNoToolCalls{"no tool calls"};

// What a SessionEnded error carries.
struct ended {
  std::string text;
};

}  // namespace

base::Error ScriptError(Error e) {
  // Copied, not moved, because the record moved into the detail below must still hold its Message.
  std::string msg = e.Message;
  return base::Other(std::move(msg)).WithDetail(std::move(e));
}

const Error* AsScriptError(const base::Error& e) { return base::DetailOf<Error>(e); }

const base::Error& ErrNoAgentSession() {
  static const base::Error e =
      base::Error::Sentinel(&kNoAgentSession, base::Kind::kUnsupported, base::Text::Plain("no agent session"));
  return e;
}

const base::Error& ErrNoToolCalls() {
  static const base::Error e =
      base::Error::Sentinel(&kNoToolCalls, base::Kind::kUnsupported, base::Text::Plain("no tool calls"));
  return e;
}

base::Error SessionEnded(const std::string& text, std::optional<base::Error> err) {
  // Text "bye" without err reads "the local agent ended: bye"; with err, "bye" is kept only in the
  // detail.
  base::Error e = err ? *err : base::Other("the local agent ended: " + text);
  return e.WithDetail(ended{text});
}

std::optional<std::string> SessionEndedText(const base::Error& e) {
  // Matches on the detail's type, so an error with merely similar wording gives none.
  if (const ended* d = base::DetailOf<ended>(e)) return d->text;
  return std::nullopt;
}

}  // namespace pelmar::localfn
