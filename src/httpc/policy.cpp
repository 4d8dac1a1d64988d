/*
 * Decides which addresses a fetch may reach and builds clients that enforce it. Host names go
 * through resolve, and each resulting address is judged by privateIP on its raw bytes.
 * newFetchClient hooks the same judgement into two moments: dialCheck sees the concrete address of
 * a connection, and checkTarget sees the host of a redirect. Proxy addresses are collected before
 * the client exists, because a proxy often sits on a local address that the dial check would
 * refuse.
 */
#include "httpc/policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/env.h"
#include "base/format.h"
#include "httpc/internal.h"

namespace pelmar::httpc {

using base::Status;

namespace {

const base::SentinelTag kPrivateAddressTag{"httpc.private_address"};

// Expects four bytes in network order, so a[0] is the first number of the dotted form. The mask
// covers 172.16 to 172.31: 31 is 0x1f and leaves 16, while 32 is 0x20 and leaves 32.
bool privateIPv4(const uint8_t* a) {
  return a[0] == 127                              // loopback
         || a[0] == 10                            // private
         || (a[0] == 172 && (a[1] & 0xf0) == 16)  //
         || (a[0] == 192 && a[1] == 168)          //
         || (a[0] == 169 && a[1] == 254)          // link-local
         || a[0] == 0                             // unspecified ("this network")
         || (a[0] >= 224 && a[0] <= 239);         // multicast
}

bool allZero(const uint8_t* b, size_t n) {
  return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// The IPv4 address an IPv6 form carries: IPv4-mapped ::ffff:0:0/96,
// IPv4-compatible ::/96, NAT64 64:ff9b::/96 and 6to4 2002::/16.
const uint8_t* embeddedIPv4(const std::array<uint8_t, 16>& b) {
  if (allZero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return b.data() + 12;
  // This also matches :: and ::1, which privateIP has already refused through privateIPv6 by then.
  if (allZero(b.data(), 12)) return b.data() + 12;
  static const uint8_t kNAT64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kNAT64, 12) == 0) return b.data() + 12;
  if (b[0] == 0x20 && b[1] == 0x02) return b.data() + 2;
  return nullptr;
}

bool privateIPv6(const std::array<uint8_t, 16>& b) {
  bool loopback = allZero(b.data(), 15) && b[15] == 1;
  bool unspecified = allZero(b.data(), 16);
  return loopback || unspecified                     //
         || (b[0] & 0xfe) == 0xfc                    // private fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local fe80::/10
         || b[0] == 0xff;                            // multicast, link-local scope included
}

// "ip:port" or "[ip]:port" into the address text and the port text.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address without brackets
  }
  return true;
}

std::string hostPort(const IP& ip, int port) {
  std::string a = ip.String();
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return a + ":" + std::to_string(port);
}

// The dial check of a fetch client with the given proxy exemptions.
Status dialCheck(const std::set<std::string>& exempt, const std::string& addr) {
  if (exempt.count(addr)) return {};
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return base::Invalid("address " + addr + ": missing port in address");
  auto ip = IP::Parse(host);
  if (ip && privateIP(*ip)) return ErrPrivateAddress();
  return {};
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    // inet_pton writes network order, as the range checks need. The other twelve bytes stay zero,
    // so the defaulted comparison works for IPv4 too.
    std::memcpy(ip.bytes.data(), &a, 4);
    return ip;
  }
  // inet_pton takes no zone, so it is cut off first; the address ranges do not depend on it.
  if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

const base::Error& ErrPrivateAddress() {
  static const base::Error err = base::Error::Sentinel(
      &kPrivateAddressTag, base::Kind::kRefused,
      base::Text::Pair("不允许访问本机或内网地址（启动时设 VELMONT_FETCH_ALLOW_PRIVATE=1 可以放开，"
                       "PELMAR_FETCH_ALLOW_PRIVATE=1 也一样）",
                       "Access to localhost or private network addresses isn't allowed "
                       "(set VELMONT_FETCH_ALLOW_PRIVATE=1 at startup to allow it, or PELMAR_FETCH_ALLOW_PRIVATE=1)"));
  return err;
}

bool privateIP(const IP& address) {
  if (!address.v6) return privateIPv4(address.bytes.data());
  if (privateIPv6(address.bytes)) return true;
  const uint8_t* v4 = embeddedIPv4(address.bytes);
  return v4 && privateIPv4(v4);
}

std::vector<IP> resolve(std::string_view host) {
  if (auto ip = IP::Parse(host)) return {*ip};
  std::vector<IP> out;
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return out;
  // Frees the list on every way out, also when growing the vector throws.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

Status checkTarget(std::string_view host, bool allowPrivate) {
  if (allowPrivate) return {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // One refused address is enough, even if the name also has public ones, because the connection
  // could use any of them.
  for (const IP& ip : resolve(host))
    if (privateIP(ip)) return ErrPrivateAddress();
  return {};
}

std::set<std::string> proxyAddrs() {
  std::set<std::string> out;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    std::string text = base::Getenv(name);
    if (text.empty()) continue;
    // A proxy given without scheme is an http one, as the client uses it.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto u = parseURL(text);
    if (!u || u->host.empty()) continue;
    int port = u->port;
    if (port == 0) port = u->scheme == "https" ? 443 : u->scheme == "socks5" ? 1080 : 80;
    // A proxy name may have several addresses, and each is exempted because the client may dial
    // any of them.
    for (const IP& ip : resolve(u->host)) out.insert(hostPort(ip, port));
  }
  return out;
}

Client newFetchClient(std::chrono::milliseconds limit, bool allowPrivate) {
  return newFetchClient(limit, allowPrivate, ClientOptions{});
}

Client newFetchClient(std::chrono::milliseconds limit, bool allowPrivate, ClientOptions o) {
  // Set before the early return, so the limit holds with private addresses allowed as well.
  o.timeout = limit;
  if (allowPrivate) return Client(std::move(o));
  // Looked up once here; later changes to the environment or to the proxy's DNS entry do not reach
  // this client. The callback owns the set through the shared pointer, so it outlives this
  // function and copies of the callback share it.
  auto exempt = std::make_shared<const std::set<std::string>>(proxyAddrs());
  o.dialCheck = [exempt](const std::string& addr) { return dialCheck(*exempt, addr); };
  // A redirect can lead from a public host to a private one, so its host is checked anew. The
  // false is fixed because this point is reached only when private addresses are not allowed.
  o.checkRedirect = [](const std::string& url) -> Status {
    auto u = parseURL(url);
    return checkTarget(u ? u->host : "", false);
  };
  return Client(std::move(o));
}

}  // namespace pelmar::httpc
