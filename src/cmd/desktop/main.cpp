// pelmar-desktop: the desktop program (see desktop/shell.h).
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/shell.h"
#include "version/version.h"
#include "webview/gtk/gtk.h"

// Sets up logging and version, then passes the arguments after the program name and a GTK library
// to Main, returning its status.
int main(int argc, char** argv) {
  pelmar::base::InitLog();
  pelmar::version::FromBuildInfo();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto lib = pelmar::webview::gtk::NewLibrary();
  return pelmar::desktop::Main(args, *lib);
}
