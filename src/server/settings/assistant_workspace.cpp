// The assistant's own project of editions that want one.
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "brand/brand.h"
#include "config/config.h"
#include "lumbra/workspace.h"
#include "server/settings/settings.h"

namespace pelmar::server::settings {

base::Status EnsureAssistantWorkspace(config::Config& cfg) {
  if (cfg.Server || !brand::WorkspaceMode()) return base::Ok();
  constexpr const char* kID = "workspace";
  const std::filesystem::path dir = cfg.DirFor(kID);
  // The project folder with its metadata and a README, made once; later
  // they are the user's.
  if (!pelmar::lumbra::ReadProject(dir.string()).ok()) {
    PELMAR_TRY(base::MkdirAll(dir, 0755));
    PELMAR_TRY(pelmar::lumbra::WriteProject(dir.string(), kID, brand::Product(), "",
                                            base::RFC3339(std::chrono::system_clock::now())));
    // Only a greeting (a README already there stays): a failed write is left alone.
    std::error_code ec;
    if (!std::filesystem::exists(dir / "README.md", ec))
      (void)base::WriteFileAtomic(dir / "README.md",
                                  "这是助手自己的工作空间：脚本、下载的文件、做到一半的东西放在这里。\n", 0644);
  }
  // The default project.
  if (cfg.Current()->Backend == kID) return base::Ok();
  return cfg.Update([](config::Settings& set) -> base::Status {
    set.Backend = kID;
    return {};
  });
}

}  // namespace pelmar::server::settings
