// The null web-view library: no windows, no display.
#pragma once

#include <memory>

#include "webview/webview.h"

namespace pelmar::webview {

// A library whose Run fails with kUnsupported at once and whose message box
// writes to standard error.
std::unique_ptr<Library> NewNullLibrary();

}  // namespace pelmar::webview
