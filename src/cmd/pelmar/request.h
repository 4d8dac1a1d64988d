// Requests of the command line to the service on this computer: its address
// from the configuration, the anti-forgery header, the current project and
// the local command-line token. Main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace pelmar::cmd {

inline constexpr auto kLocalRequestLimit = std::chrono::seconds(30);

// The configured local address ("127.0.0.1:0" when the configuration cannot
// be read); reading it makes texts follow the configured language.
std::string localAddr();
// The project of the folder the command runs in (or one around it), or empty.
std::string currentProject();
// The local command-line token, when the data folder has one.
std::string cliToken();
// "Can't reach Pelmar on this machine (<addr>): ...".
base::Error localUnreachable(const std::string& addr);
// One request: the body of a 200 answer, else the answer's error text or its
// status line, or the unreachable text.
base::Result<std::string> velmontReq(const std::string& method, const std::string& url,
                                     const std::optional<boost::json::value>& body);
// pelmar lumbra token: prints the current platform token of this computer's
// service (GET login/token).
base::Status lumbraToken();

}  // namespace pelmar::cmd
