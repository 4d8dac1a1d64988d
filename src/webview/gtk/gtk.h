// The web-view library over WebKitGTK 4.1 (GTK 3): windows of WebKitWebView,
// the profile folder as the views' data and cache folders (cookies kept in
// SQLite), page scripts as user scripts in every frame, links through the
// single-instance socket and freedesktop URL-scheme registration, and
// GtkMessageDialog message boxes.
//
// Run and MessageBox are called on the program's main thread (GTK's thread).
// WebKitGTK and GTK stay inside this package's .cpp files.
#pragma once

#include <memory>

#include "webview/webview.h"

namespace pelmar::webview::gtk {

std::unique_ptr<Library> NewLibrary();

}  // namespace pelmar::webview::gtk
