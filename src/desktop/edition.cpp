/*
 * Reads edition.json over an Edition's defaults, then derives the deep-link schemes and window
 * icon from the result, falling back on built-in values.
 */
#include "desktop/edition.h"

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

namespace pelmar::desktop {

base::Result<Edition> LoadEdition(const std::string& folder) {
  Edition ed;
  if (folder.empty()) {
    // Set on this path alone: with a folder, the feed stays empty unless the file names one.
    ed.UpdateFeed = kProductFeed;
    return ed;
  }
  PELMAR_ASSIGN(std::string text, base::ReadFile(std::filesystem::path(folder) / "edition.json"));
  if (auto st = base::json::Decode(text, ed); !st.ok()) return base::Errorf("edition.json: %w", st.error());
  ed.Dir = folder;
  // Checked after decoding, which may have overwritten the default.
  if (ed.Port < 1 || ed.Port > 65535) ed.Port = 7799;
  return ed;
}

std::vector<std::string> Schemes(const Edition& ed) {
  if (ed.MainView) return {};
  if (ed.Protocols.empty()) return {"pelmar", "velmont"};
  return ed.Protocols;
}

std::string AppIcon(const Edition& ed) {
  if (!ed.Dir.empty()) {
    auto png = base::ReadFile(std::filesystem::path(ed.Dir) / "icons" / "app.png");
    if (png.ok()) return std::move(*png);
  }
  return std::string(BuiltInIcon());
}

}  // namespace pelmar::desktop
