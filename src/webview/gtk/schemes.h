// URL-scheme registration for the current user, the freedesktop way: a
// desktop entry in $XDG_DATA_HOME/applications (default ~/.local/share)
// whose MimeType names x-scheme-handler/<scheme> for each scheme and whose
// Exec starts the program with the link as its only argument, and that entry
// as the default handler of each scheme in $XDG_CONFIG_HOME/mimeapps.list
// (default ~/.config). Files are rewritten only when they change, each
// through a temporary file and a rename. Any thread; one caller at a time.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::webview::gtk {

struct Registration {
  std::string appID;    // the entry is <appID>.desktop, the window class <appID>
  std::string name;     // the entry's Name
  std::string program;  // the program's absolute path
  std::string icon;     // PNG bytes, kept beside the entry's icons
  std::vector<std::string> schemes;
};

// The name of the desktop entry, "<appID>.desktop".
std::string EntryName(const std::string& appID);

// Registers the schemes (nothing when there are none).
base::Status RegisterSchemes(const Registration& r);

}  // namespace pelmar::webview::gtk
