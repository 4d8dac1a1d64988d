/*
 * Prepares the native host at start: the task reads the configuration when it runs, then has the
 * token written and the program registered, two steps where a failed first does not stop the
 * second.
 */
#include "server/browser/register.h"

#include "base/log.h"
#include "extbridge/host_token.h"
#include "extbridge/register.h"
#include "platform/platform.h"
#include "server/handler_names.h"

namespace pelmar::server::browser {

namespace fs = std::filesystem;

bool inBuildTree(const fs::path& executable) {
  std::error_code ec;
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // The error_code overload does not throw, so a folder that cannot be examined counts as having
    // no marker.
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    // The root is its own parent, so an absolute path would loop forever without this; a relative
    // one ends at empty.
    if (dir == dir.root_path()) break;
  }
  return false;
}

void registerBrowserHost(const std::string& dataDir, const std::string& executable) {
  // The token first: a development build's host needs it as much.
  if (auto token = extbridge::WriteHostToken(dataDir); !token)
    base::Logf("写浏览器插件 native host 的口令失败：%v", token.error());
  if (executable.empty() || inBuildTree(executable)) return;
  if (auto st = extbridge::Register(executable, dataDir); !st)
    base::Logf("登记浏览器插件的 native host 失败：%v", st.error());
}

void registerBrowserHostTask(Registry& r) {
  r.tasks[kRegisterBrowserHost] = [](const Server& s, const base::Context&) {
    if (configOf(s)->Server) return;
    // Without the program's own path there is nothing to register.
    auto exe = platform::ExecutablePath();
    registerBrowserHost(configOf(s)->Dir, exe ? *exe : std::string());
  };
}

}  // namespace pelmar::server::browser
