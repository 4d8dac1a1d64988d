#include "wsgit/git.h"

#include <mutex>
#include <optional>

#include "i18n/i18n.h"
#include "platform/platform.h"

namespace pelmar::wsgit {
namespace {
std::mutex gitMu;
std::optional<base::Result<std::string>> gitCached;  // guarded by gitMu
}  // namespace

base::Result<std::string> gitBin() {
  std::lock_guard<std::mutex> lock(gitMu);
  if (!gitCached) {
    auto p = platform::LookPath("git");
    if (p.ok()) {
      gitCached = *p;
    } else {
      gitCached = base::Result<std::string>(
          i18n::New("没有找到 git：先安装 git（https://git-scm.com），装好后再试",
                    "git wasn't found: install git (https://git-scm.com), then try again",
                    base::Kind::kNotExist));
    }
  }
  return *gitCached;
}

void Recheck() {
  std::lock_guard<std::mutex> lock(gitMu);
  gitCached.reset();
}

}  // namespace pelmar::wsgit
