// The outbound-address policy: the one rule that keeps fetches made for project
// code (the fetch and image proxies, function fetches and downloads, the
// automated browser's host check) away from the user's own computer and
// private network.
//
// Three checks share it: checkTarget on a host before a request is sent, a
// dial check on every exact address a fetch client connects to (so a name that
// resolves to a refused address at connection time is refused even after it
// passed checkTarget), and checkTarget on the host of every redirect. The
// caller says whether private addresses are allowed (the service's setting
// FETCH_ALLOW_PRIVATE, brand::AllowPrivateFetch), which turns the checks off.
//
// The functions hold no shared state and may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpc/client.h"

namespace pelmar::httpc {

// An IPv4 or IPv6 address.
struct IP {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // "10.1.2.3", "::1", "fe80::1%eth0" (the zone is dropped); nullopt for
  // anything that is not an address literal.
  static std::optional<IP> Parse(std::string_view text);
  // The usual text form ("10.1.2.3", "::ffff:127.0.0.1").
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// The refusal shared by every check: "Access to localhost or private network
// addresses isn't allowed (...)", in both languages. Recognise it with
// base::Is(err, ErrPrivateAddress()), also when a client wrapped it.
const base::Error& ErrPrivateAddress();

// Whether the address is refused: loopback (127.0.0.0/8, ::1), private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10),
// multicast (224/4, ff00::/8), unspecified (0.0.0.0/8, ::). IPv6 forms that
// carry an IPv4 address (::ffff:a.b.c.d, ::a.b.c.d, 64:ff9b::/96, 2002::/16)
// are also judged by that IPv4 address.
bool privateIP(const IP& address);

// The address itself for an IP literal, else every address the system resolver
// gives (IPv4 and IPv6, resolver order, no repeats); empty when the lookup fails.
std::vector<IP> resolve(std::string_view host);

// The refusal when allowPrivate is false and any address of resolve(host) is
// refused; otherwise ok. host is a bare name or IP literal without port (an
// IPv6 literal in brackets is accepted too). A host that does not resolve is
// allowed here; the dial check still applies when it is dialled.
base::Status checkTarget(std::string_view host, bool allowPrivate);

// The "ip:port" texts ("[ip]:port" for IPv6) of the proxies named by
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy: the
// connections the dial check lets through. Without a port the scheme's
// default is used: https 443, socks5 1080, anything else 80.
std::set<std::string> proxyAddrs();

// The client for every policy-bound fetch: the proxies' addresses are
// exempted once, at creation; every other connection passes the dial check;
// every redirect passes checkTarget; the 10-request chain limit always holds.
// limit covers a whole request including its body, 0 meaning none. With
// allowPrivate the checks let everything through.
Client newFetchClient(std::chrono::milliseconds limit, bool allowPrivate);
// The same, starting from other client options (their timeout, dial check
// and redirect check are replaced).
Client newFetchClient(std::chrono::milliseconds limit, bool allowPrivate, ClientOptions o);

}  // namespace pelmar::httpc
