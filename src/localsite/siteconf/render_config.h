// Import maps: which address a page's bare package specifiers ("react",
// "gsap") load from. A build's map is the render configuration (the package
// addresses the hosting platform recommends, or the built-in ones), two
// built-in entries the entry module and the runtime script need, and the
// project's own importMap, whose outside addresses are normalised so that
// every package shares one copy of React.
//
// Pure functions over their arguments; the configured-CDN host set is shared
// by the process and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::localsite::siteconf {

using ImportMap = std::map<std::string, std::string>;

// The hosting platform's ES-module mirror (the address space of the built-in
// configuration) and the public ES-module CDN used when no platform host is set.
inline constexpr const char* kModuleMirror = "https://esm.lumbra.cn";
inline constexpr const char* kPublicCDN = "https://esm.sh";
// The in-browser Tailwind build, on the module mirror.
inline constexpr const char* kTailwindBrowser = "https://esm.lumbra.cn/@tailwindcss/browser@4.2.2";

struct RenderConfig {
  ImportMap import_map;
  ImportMap dev_import_map;
  std::vector<std::string> ignore_import_map;  // specifiers the project may not replace
  std::string CDN;                             // the base the entries were rewritten for; not stored

  // dev_import_map when it is not empty, else import_map.
  const ImportMap& imports() const { return dev_import_map.empty() ? import_map : dev_import_map; }
};
constexpr auto JSONMembers(const RenderConfig*) {
  using namespace pelmar::base::json;
  return Members(Member("import_map", &RenderConfig::import_map),
                 Member("dev_import_map", &RenderConfig::dev_import_map),
                 Member("ignore_import_map", &RenderConfig::ignore_import_map, kNullEmpty));
}

// The built-in render configuration with every address moved by cdnURL to
// `cdn`, and CDN set to it.
RenderConfig builtinRenderConfig(const std::string& cdn);

// The address moved from the module mirror to `cdn`; unchanged when cdn is
// empty or the mirror itself, or the address is not on the mirror.
std::string cdnURL(const std::string& address, const std::string& cdn);
// cdn, or the public CDN when it is empty.
std::string cdnOrDefault(const std::string& cdn);

// Adds the host of a configured CDN (port removed, lower-cased) to the
// process-wide set; addresses without a host are passed over.
void addConfiguredCDN(const std::string& cdn);
bool isConfiguredCDN(const std::string& host);

// The build's import map: the configuration's imports, the built-in entries
// not yet present, the normalised site entries over them, then the
// configuration's ignored specifiers put back. rc may be null.
ImportMap mergeImportMap(const RenderConfig* rc, const ImportMap& site);

ImportMap normalizeImportMapExternalDeps(const ImportMap& site);
std::string normalizeImportMapExternal(const std::string& specifier, const std::string& address,
                                       const std::vector<std::string>& deps);
std::vector<std::string> importMapExternalDeps(const std::string& specifier, const ImportMap& site);
std::string mergeExternalParamValue(const std::string& value, const std::vector<std::string>& deps);
std::string packageName(const std::string& specifier);
bool isExternalImportURL(const std::string& address);

}  // namespace pelmar::localsite::siteconf
