// The browser extension's native-messaging host. The extension bridge is not
// in this build yet, so the host refuses to run; the entry prints the error
// as its bare text and the browser sees the host end.
#include "cmd/pelmar/entry.h"
#include "i18n/i18n.h"

namespace pelmar::cmd {

base::Status runBrowserHost(const std::string&) {
  return i18n::New("浏览器插件的本机通道在这个版本里还不能用",
                   "The browser extension's native host isn't available in this build yet",
                   base::Kind::kUnsupported);
}

}  // namespace pelmar::cmd
