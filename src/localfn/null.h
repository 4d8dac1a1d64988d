// The null function runtime: this build's, since no JavaScript engine is
// built in.
#pragma once

#include <memory>

#include "localfn/localfn.h"

namespace pelmar::localfn {

// A runtime that lists, bundles and runs nothing: every call fails as not
// available in this build.
std::shared_ptr<Runtime> NewNullRuntime();

}  // namespace pelmar::localfn
