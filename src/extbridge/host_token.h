// The native host's proof that it runs for the signed-in user of this
// computer: a random token the service writes (0600) beside the host's
// manifest at start-up, which the host reads before each dial and sends in
// one header; the extension's WebSocket route refuses sockets without it.
// The extension's own messages are not touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::extbridge {

// The request header that carries the token.
inline constexpr std::string_view kHostTokenHeader = "X-Pelmar-Host-Token";

// <dataDir>/browser-extension/host-token
std::filesystem::path HostTokenFile(const std::filesystem::path& dataDir);
// Writes a fresh token (64 hex digits) through a temporary file and a
// rename, creating the folder (0755) when missing; gives the token.
base::Result<std::string> WriteHostToken(const std::filesystem::path& dataDir);
// The token the file holds; an error when it is missing or not a token.
base::Result<std::string> ReadHostToken(const std::filesystem::path& dataDir);
// Whether given equals the file's token (compared in constant time); false
// when there is no token.
bool HostTokenMatches(const std::filesystem::path& dataDir, std::string_view given);

}  // namespace pelmar::extbridge
