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
  // The project folder with its metadata.
  PELMAR_TRY(base::MkdirAll(dir, 0755));
  if (!pelmar::lumbra::ReadProject(dir.string()).ok()) {
    PELMAR_TRY(pelmar::lumbra::WriteProject(dir.string(), kID, brand::Product(), "",
                                            base::RFC3339(std::chrono::system_clock::now())));
  }
  // Its README, written once and then the user's.
  const std::filesystem::path readme = dir / "README.md";
  std::error_code ec;
  if (!std::filesystem::exists(readme, ec)) {
    PELMAR_TRY(base::WriteFileAtomic(
        readme, base::Format("# %s\n\n助手的工作空间。\n\nThe assistant's workspace.\n", brand::Product()), 0644));
  }
  // The default project.
  if (cfg.Current()->Backend == kID) return base::Ok();
  return cfg.Update([](config::Settings& set) -> base::Status {
    set.Backend = kID;
    return {};
  });
}

}  // namespace pelmar::server::settings
