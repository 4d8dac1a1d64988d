// The null page renderer: this build's, since the page builder is not built in.
#pragma once

#include <memory>

#include "localsite/renderer.h"

namespace pelmar::localsite {

// A renderer that builds nothing: it serves no module or public file, finds
// no page (ServePage fails with kind kNotExist), answers the event stream as
// not available, drops what Notify gets, and its Watch returns at once.
std::shared_ptr<Renderer> NewNullRenderer(Options opts);

}  // namespace pelmar::localsite
