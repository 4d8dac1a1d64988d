// Platform hosts as the service core uses them: normalising a host address,
// the default host, the custom hosts of the settings, sign-in tokens and a
// host's self-description.
//
// Every function is safe to call from any thread; SetCustom replaces its list
// under a lock.
//
// This build has no platform sign-in: ReadToken fails with ErrNotConnected for
// every host and systemInfo gives none (a host that cannot be read).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::lumbra {

// When the trimmed text parses as an address with a host: the lower-case
// scheme, "://" and the lower-case host (with its port); otherwise the text in
// lower case without trailing "/".
std::string normHost(std::string_view host);

// The platform's built-in main address.
std::string BuiltinHost();
// The edition's lumbra_host normalised when it names one, else BuiltinHost().
std::string DefaultHost();

// Replaces the list of self-hosted platform addresses (address to name).
void SetCustom(const std::map<std::string, std::string>& hosts);
std::map<std::string, std::string> Custom();

// A usable access token for the host, or an error (no sign-in, expired).
base::Result<std::string> ReadToken(const std::string& host);

// A host's self-description.
struct SystemInfo {
  std::string deployment;
  std::string edition;
  int api_version = 0;
  std::vector<std::string> capabilities;
};
// The host's system info, or none when it cannot be had.
std::optional<SystemInfo> systemInfo(const std::string& host);
// True when the host declares the capability, declares none, or cannot be read.
bool Has(const std::string& host, std::string_view capability);

}  // namespace pelmar::lumbra
