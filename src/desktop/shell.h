// The desktop program: it finds the service program beside itself, decides
// the edition and the data folder, writes its own log, and hands one window
// to the web-view library, which shows a splash page while the service
// launcher (desktop/launcher.h) reuses or starts the local service and then
// the service's web application. When the library's run ends, the shell
// removes its endpoint file and stops the service it started.
//
// Main runs on the program's main thread, which the library then owns; the
// start function and the link hook run on the library's tasks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webview/webview.h"

namespace pelmar::desktop {

// The profile folder of the web view, under the data folder.
inline constexpr char kProfileFolder[] = "webview";

// The splash page: the product's name as its title, the icon (PNG bytes), a
// spinning ring and "正在启动…" (zh) or "Starting…", in the system's light or
// dark colours.
std::string SplashPage(std::string_view name, std::string_view icon, bool zh);

// The program, with its arguments after its name; returns its exit status.
int Main(const std::vector<std::string>& args, webview::Library& lib);

}  // namespace pelmar::desktop
