// The hosting platform (Lumbra) client's shared pieces: the error of platform
// calls made without a sign-in.
#pragma once

#include "base/error.h"

namespace pelmar::lumbra {

// "lumbra isn't connected: connect it in Settings → Connections". Recognise it
// with base::Is(err, ErrNotConnected()); HTTP answers it with 401.
const base::Error& ErrNotConnected();

}  // namespace pelmar::lumbra
