/*
 * Starts fake-lumbra.mjs as a peer process and steers and questions it with HTTP requests to paths
 * under /_fake/. They all pass through Control, which makes one blocking exchange over a plain
 * socket and parses the body as JSON. State, Fault and Reset ignore the answer, while the others
 * return it or pick a value from it. When an exchange fails, Control gives null and the running
 * test gets a failure.
 */
#include "testkit/fake_lumbra.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testkit/listener.h"

namespace pelmar::testkit {

namespace bj = boost::json;

namespace {

// The percent-encoded form of a query value.
std::string escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 are valid for isalnum and index the table correctly: 0xC3
  // gives 12 and 3, hence "%C3". A space becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One HTTP/1.1 exchange with Connection: close; the answer's body, or empty.
std::string exchange(const std::string& url, const std::string& method, const std::string& target,
                     const std::string& body) {
  // url is "http://<ip>:<port>" or "http://[<ip>]:<port>".
  std::string hostPort = url.substr(7);
  // The last colon is the one before the port, as an IPv6 address has colons itself: "[::1]:8080"
  // splits into "[::1]" and 8080, and the brackets are then removed for inet_pton.
  std::string ip = hostPort.substr(0, hostPort.rfind(':'));
  const bool v6 = !ip.empty() && ip.front() == '[';
  if (v6) ip = ip.substr(1, ip.size() - 2);
  const auto port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both addresses are filled in, but connect uses the one that fits the family; inet_pton leaves
  // the other at zero.
  sockaddr_in a{};
  sockaddr_in6 a6{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a6.sin6_family = AF_INET6;
  a6.sin6_port = port;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr);
  const int connected = v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (connected != 0) {
    ::close(fd);
    ADD_FAILURE() << "fake-lumbra at " << url << " does not answer";
    return "";
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + hostPort +
      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  // Reads until the peer closes, which the Connection: close header asks for, so no length has to
  // be parsed. The 10 s apply to each wait for data, not to the whole answer.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "fake-lumbra at " << url << " did not answer " << target << " within 10 s";
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = out.find("\r\n\r\n");
  return at == std::string::npos ? "" : out.substr(at + 4);
}

}  // namespace

// Port 0 lets the system choose a free port, so several peers can run side by side.
FakeLumbra::FakeLumbra(const std::string& ip, const std::string& role)
    : peer_(std::make_unique<Listener>(NodePeer("fake-lumbra.mjs", {"--listen", ip + ":0", "--role", role}))) {}

FakeLumbra::~FakeLumbra() = default;

const std::string& FakeLumbra::url() const { return peer_->url(); }
const std::string& FakeLumbra::error() const { return peer_->error(); }

bj::value FakeLumbra::Control(const std::string& method, const std::string& target, const std::string& body) {
  if (url().empty()) return nullptr;
  std::string answer = exchange(url(), method, target, body);
  // With an error code, text that is not JSON, including the empty result of a failed exchange,
  // becomes null instead of throwing.
  boost::system::error_code ec;
  bj::value v = bj::parse(answer, ec);
  return ec ? bj::value(nullptr) : v;
}

void FakeLumbra::State(const bj::object& patch) { Control("POST", "/_fake/state", bj::serialize(patch)); }
void FakeLumbra::Fault(const bj::object& fault) { Control("POST", "/_fake/fault", bj::serialize(fault)); }
void FakeLumbra::Reset() { Control("POST", "/_fake/reset"); }

int FakeLumbra::Count(const std::string& path) {
  bj::value v = Control("GET", "/_fake/counters");
  // -1 means no usable answer, as opposed to 0 for a path that has not been counted.
  if (!v.is_object()) return -1;
  const bj::value* n = v.at("paths").as_object().if_contains(path);
  return n ? static_cast<int>(n->to_number<int64_t>()) : 0;
}

int FakeLumbra::Grants(const std::string& grantType) {
  bj::value v = Control("GET", "/_fake/counters");
  if (!v.is_object()) return -1;
  const bj::value* n = v.at("grants").as_object().if_contains(grantType);
  return n ? static_cast<int>(n->to_number<int64_t>()) : 0;
}

// Escaping keeps a character such as "&" in the path from ending the parameter early.
bj::value FakeLumbra::Last(const std::string& path) { return Control("GET", "/_fake/last?path=" + escape(path)); }

bj::value FakeLumbra::Site(const std::string& key) { return Control("GET", "/_fake/site?key=" + escape(key)); }

bj::array FakeLumbra::Requests(const std::string& path) {
  bj::value v = Control("GET", "/_fake/requests?path=" + escape(path));
  // An empty array stands for a failed exchange as well as for no requests.
  return v.is_array() ? v.as_array() : bj::array{};
}

}  // namespace pelmar::testkit
