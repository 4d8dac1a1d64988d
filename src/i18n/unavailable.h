// The error of an operation whose subsystem this build does not carry yet.
//
// The null implementations of service seams answer with it instead of
// pretending that work was done. Kind kUnsupported.
#pragma once

#include "i18n/i18n.h"

namespace pelmar::i18n {

inline base::Error Unavailable() {
  return New("这个版本还没有这项功能", "Not available in this build", base::Kind::kUnsupported);
}

}  // namespace pelmar::i18n
