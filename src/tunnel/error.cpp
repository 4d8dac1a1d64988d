/*
 * Gives a platform refusal as text or as a base::Error, with a sentence built from status and code
 * when it has no message.
 */
#include "base/format.h"
#include "tunnel/client.h"

namespace pelmar::tunnel {

namespace {
base::Text refusedText(int status, const std::string& code) {
  return base::Text::Pair(base::Format("平台拒绝了连接（%d %s）", status, code),
                          base::Format("The platform refused the connection (%d %s)", status, code));
}
}  // namespace

std::string Error::Text() const {
  std::string m = Message.Show();
  return m.empty() ? refusedText(Status, Code).Show() : m;
}

base::Error Error::AsError() const {
  // A message in just one language still counts as one.
  const bool none = Message.zh.empty() && Message.en.empty();
  return base::Error(base::Kind::kRefused, none ? refusedText(Status, Code) : Message).WithDetail(*this);
}

}  // namespace pelmar::tunnel
