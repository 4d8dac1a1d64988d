// Regions and capabilities: the platform's built-in regions, the edition's own
// default host and the self-hosted hosts the user added (Cluster rows); each
// host's self-description (system_info), read once and cached, from which the
// service learns a host's capabilities and credit ratio.
//
// The custom list sits under one package lock (`regionMu`), held only while
// the list is copied or replaced. The capability cache has its own lock
// (`capMu`), held for the map read and the map write, never during a fetch.
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::lumbra {

// One region or host.
struct Cluster {
  std::string Host;    // normalised address
  std::string NameZh;  // display names
  std::string NameEn;
  bool Hidden = false;  // left out of region lists unless it is the current one
  bool Custom = false;  // added by the user
  // The name in the current language.
  std::string Name() const;
};

// The built-in rows; then DefaultHost() as a fourth row when it is none of
// them (named by its address without the scheme); then the custom hosts in
// byte order of their addresses. A fresh copy each time.
std::vector<Cluster> AllClusters();
// The first row of AllClusters() whose host is normHost(host).
std::optional<Cluster> ClusterOf(const std::string& host);
// Replaces the custom hosts (address to display name; an empty name shows
// the address without its scheme).
void SetCustom(const std::map<std::string, std::string>& hosts);

struct Capability {
  int64_t version = 0;
};
constexpr auto JSONMembers(const Capability*) {
  using namespace base::json;
  return Members(Member("version", &Capability::version));
}

// A host's self-description.
struct SystemInfo {
  std::string deployment;
  std::string edition;
  int64_t api_version = 0;
  std::map<std::string, Capability> capabilities;  // names matched without regard to case
};
constexpr auto JSONMembers(const SystemInfo*) {
  using namespace base::json;
  return Members(Member("deployment", &SystemInfo::deployment), Member("edition", &SystemInfo::edition),
                 Member("api_version", &SystemInfo::api_version), Member("capabilities", &SystemInfo::capabilities));
}

// One uncached reading of GET <host>/api/tr/system_info (no token); ctx
// bounds it. A status other than 200 is "system_info: HTTP <status>".
base::Result<SystemInfo> FetchSystemInfo(const base::Context& ctx, const std::string& host);
// The cached reading: a known host is read again after 10 minutes (and keeps
// its info when that fails), a host never read successfully after 60 s.
std::optional<SystemInfo> systemInfo(const std::string& host);
// Starts the host's first reading in the background (the service's start
// does, for its platform host), unless the host was read already or is being
// read. Until that reading ends, systemInfo answers the host as one that
// cannot be read, at once, instead of waiting for the platform. `first`, when
// given, runs on the reading's thread before it begins.
void WarmSystemInfo(const std::string& host, std::function<void()> first = nullptr);
// True only when the host's info is known and names the capability.
bool Declares(const std::string& host, std::string_view capability);
// False only when the host's info is known, declares capabilities, and not
// this one: a host that cannot be read or declares none has them all.
bool Has(const std::string& host, std::string_view capability);
// 1.0 for a host whose edition is "quendor", else 10.0.
double CreditRatio(const std::string& host);

}  // namespace pelmar::lumbra
