// The hosting platform (Lumbra) client's errors: the error of platform calls
// made without a sign-in, the answer of a status other than 200, a refused
// refresh, and the relay's private-preview answer.
//
// Errors are immutable values, safe to share between threads.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmar::lumbra {

// "lumbra isn't connected: connect it in Settings → Connections". Recognise it
// with base::Is(err, ErrNotConnected()); HTTP answers it with 401.
const base::Error& ErrNotConnected();

// "lumbra: reconnect required": the platform refused the refresh token; the
// tokens of the host are gone from its token file.
const base::Error& ErrReconnectRequired();

// "This cloud service is in private preview": the inbox relay answered 403 or
// 404. Recognise it with base::Is(err, ErrPrivatePreview()).
const base::Error& ErrPrivatePreview();

// A call the platform answered with a status other than 200 and 401. Carried
// as the detail of the error; read it with AsStatusError.
struct StatusError {
  int Status = 0;
  std::string Path;     // the API path as passed, without host and query
  std::string Message;  // the answer's "message" member; empty when none
};
// The error for a StatusError: "lumbra <path>: <message>", or
// "lumbra <path>: HTTP <status>" when there is no message.
base::Error MakeStatusError(StatusError s);
// The StatusError in err's cause chain; nullptr when none.
const StatusError* AsStatusError(const base::Error& err);

}  // namespace pelmar::lumbra
