/*
 * Drives ListenTLS from the outside, with real OpenSSL clients connecting over loopback to a
 * Server that serves the TLS listener. Certificates are made in memory, and the choose() callback
 * picks among them by server name and by whether acme-tls/1 was offered. Handlers echo the path
 * and the TLS flag, so a single answer shows both that the bytes crossed the pump and that the
 * request was marked as TLS. The server runs on a thread of its own, so closing or shutting down
 * has to come before the join.
 */
#include "http/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/http.h"
#include "testkit/wait.h"

namespace pelmar::http {
namespace {

// A self-signed certificate for one name (P-256).
std::shared_ptr<const TLSCertificate> selfSigned(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* c = X509_new();
  X509_set_version(c, 2);
  // The mask keeps the hash within 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::hash<std::string>{}(name)&0x7fffffff));
  // Valid from a minute ago, so a clock read a moment earlier still falls inside the period.
  X509_gmtime_adj(X509_getm_notBefore(c), -60);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, key);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(c, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, c);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  auto out = std::make_shared<TLSCertificate>();
  // p points into the BIO's own memory, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(cb, &p);
  out->chainPEM.assign(p, static_cast<size_t>(n));
  n = BIO_get_mem_data(kb, &p);
  out->keyPEM.assign(p, static_cast<size_t>(n));
  BIO_free(cb);
  BIO_free(kb);
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

// Returns a connected blocking socket that the caller closes, or -1. connect() can succeed before
// the server accepts, as the kernel completes it from the listen queue.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a broken server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One client connection: handshake with a name and protocols, then a request.
struct Client {
  // A client context does not verify the peer by default, which is why self-signed certificates
  // pass here.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  bool ok = false;
  std::string alpn, subject;
  Client(int port, const std::string& sni, const std::vector<std::string>& protos) {
    fd = dial(port);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
    std::string wire;
    // ALPN wants each name behind a length byte: {"h2", "http/1.1"} becomes 2 h2 8 http/1.1, 12
    // bytes in all.
    for (const auto& p : protos) wire += static_cast<char>(p.size()) + p;
    if (!wire.empty())
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    // A dial that gave -1 also ends here with ok false, since the handshake has no socket to use.
    ok = SSL_connect(ssl) == 1;
    ERR_clear_error();
    if (!ok) return;
    const unsigned char* sel = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &sel, &len);
    alpn.assign(reinterpret_cast<const char*>(sel), len);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
      subject = buf;
      X509_free(peer);
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it. No
  // close_notify is sent; the server just sees the stream end.
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  // Sends bytes, then reads until the answer holds `until`.
  std::string Exchange(const std::string& out, const std::string& until) {
    // Writes at most 1 MiB per call: a 4 MiB body with its header takes five.
    for (size_t sent = 0; sent < out.size();) {
      int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 20)));
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    std::string in;
    char buf[16384];
    // Searches all that has come so far, since the marker may be split across two reads. A close
    // or a receive timeout returns the partial answer.
    while (in.find(until) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
  // Sends a request and reads the answer until the server closes.
  std::string Get(const std::string& path) {
    // Connection: close is what ends the read loop below; on a kept-alive connection it would sit
    // until the receive timeout.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: pelmar.test\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::string out;
    char buf[16384];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// A running server for one test. The handshake threads call choose() while the test changes
// challenges, hence mu.
struct Front {
  std::shared_ptr<const TLSCertificate> site = selfSigned("pelmar.test");
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const TLSCertificate>> challenges;  // guarded by mu
  std::unique_ptr<Server> server;
  std::thread serving;
  int port = 0;

  explicit Front(TLSConfig cfg = {}) {
    // Replaces any choose in cfg. An acme hello sees only the challenges, so even "pelmar.test" is
    // refused until one is registered under that name.
    cfg.choose = [this](const std::string& name, bool acme) -> std::shared_ptr<const TLSCertificate> {
      std::lock_guard<std::mutex> lock(mu);
      if (acme) {
        auto it = challenges.find(name);
        return it == challenges.end() ? nullptr : it->second;
      }
      return name == "pelmar.test" ? site : nullptr;
    };
    auto l = ListenTLS("127.0.0.1", 0, cfg);
    EXPECT_TRUE(l.ok());
    port = (*l)->Port();
    server = std::make_unique<Server>([](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Type", "text/plain");
      if (r.path == "/size") {
        auto body = r.ReadBody(64u << 20);
        // The length of the digits, not of the upload: 4194304 bytes are answered with "4194304"
        // and a Content-Length of 7. With a fixed length the number directly follows the blank
        // line, where the test looks for it.
        w.header().Set("Content-Length", std::to_string(std::to_string(body.ok() ? body->size() : 0).size()));
        w.Write(std::to_string(body.ok() ? body->size() : 0));
        return;
      }
      w.Write(std::string(r.tls ? "tls " : "plain ") + r.path);
      if (r.path == "/big") w.Write(std::string(1 << 20, 'x'));
    });
    // The listener moves into Serve, so port had to be read before this.
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
  }
  ~Front() {
    // Ends Serve first; join alone would wait on a thread still serving.
    server->Shutdown(std::chrono::seconds(5));
    serving.join();
  }
};

TEST(TLSTest, ServesHTTPOverTLS) {
  Front f;
  // choose() knows only the lower-case name, so this handshake succeeds only if the server name is
  // lower-cased on the way.
  Client c(f.port, "Pelmar.Test", {"h2", "http/1.1"});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.alpn, "http/1.1");  // h2 is never chosen
  EXPECT_EQ(c.subject, "/CN=pelmar.test");
  std::string got = c.Get("/a?b=1");
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("tls /a"), std::string::npos) << got;

  // A large answer arrives whole.
  Client big(f.port, "pelmar.test", {"http/1.1"});
  ASSERT_TRUE(big.ok);
  std::string body = big.Get("/big");
  // At least, not exactly: the text holds the headers too, and "text/plain" has an x of its own.
  EXPECT_GE(std::count(body.begin(), body.end(), 'x'), 1 << 20);
  EXPECT_EQ(body.substr(body.size() - 5), "0\r\n\r\n");  // the chunked answer's end

  // Large bodies arrive whole, one request after another on one connection.
  Client up(f.port, "pelmar.test", {"http/1.1"});
  ASSERT_TRUE(up.ok);
  // 4 MiB is 64 times the pump's 64 KiB buffer, so it must stop and resume many times; the 1-byte
  // body then shows that nothing was left over.
  for (size_t size : {size_t{4} << 20, size_t{1}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string req = "POST /size HTTP/1.1\r\nHost: pelmar.test\r\nContent-Length: " + std::to_string(size) +
                      "\r\n\r\n" + std::string(size, 'y');
    std::string answer = up.Exchange(req, "\r\n\r\n" + std::to_string(size));
    EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(size)), std::string::npos) << answer;
  }
}

TEST(TLSTest, HandshakesByNameAndProtocol) {
  Front f;
  auto challenge = selfSigned("challenge");
  {
    std::lock_guard<std::mutex> lock(f.mu);
    f.challenges["pending.test"] = challenge;
  }
  struct Case {
    const char* name;
    std::string sni;
    std::vector<std::string> protos;
    bool ok;
    const char* alpn;
    const char* subject;
  };
  // Refused cases are those where choose() gives nullptr; their last two fields are not looked at.
  const Case cases[] = {
      {"no server name", "", {"http/1.1"}, false, "", ""},
      {"an unknown name", "other.test", {"http/1.1"}, false, "", ""},
      {"h2 alone", "pelmar.test", {"h2"}, true, "", "/CN=pelmar.test"},
      {"no protocols", "pelmar.test", {}, true, "", "/CN=pelmar.test"},
      {"acme-tls/1 without a challenge", "pelmar.test", {"acme-tls/1"}, false, "", ""},
      {"acme-tls/1 with a challenge", "pending.test", {"acme-tls/1"}, true, "acme-tls/1", "/CN=challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(f.port, c.sni, c.protos);
    EXPECT_EQ(cl.ok, c.ok);
    if (!cl.ok) continue;
    EXPECT_EQ(cl.alpn, c.alpn);
    EXPECT_EQ(cl.subject, c.subject);
    if (cl.alpn == "acme-tls/1") {
      // A validation connection carries no request.
      EXPECT_EQ(cl.Get("/"), "");
    } else {
      EXPECT_NE(cl.Get("/x").find("tls /x"), std::string::npos);
    }
  }
}

TEST(TLSTest, SlowHandshakesTimeOutAndDoNotLockOthersOut) {
  TLSConfig cfg;
  // Eight at a time for 200 ms each, a hundred silent clients need 13 rounds, about 2.6 seconds.
  cfg.maxHandshakes = 8;
  cfg.handshakeTimeout = std::chrono::milliseconds(200);
  Front f(cfg);
  // A hundred clients that never send their hello.
  std::vector<int> slow;
  for (int i = 0; i < 100; i++) slow.push_back(dial(f.port));
  // A real client still gets through once the slow ones have timed out.
  bool served = testkit::Eventually(
      [&] {
        // Every try is a new connection queued behind the slow ones, and its reads give up after
        // dial's 10 seconds.
        Client c(f.port, "pelmar.test", {"http/1.1"});
        return c.ok && c.Get("/").find("tls /") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(served);
  // Each slow one was closed by the server.
  int closed = 0;
  for (int fd : slow) {
    char b;
    // 0 is an orderly close by the server; a receive timeout gives -1 and is not counted.
    if (::recv(fd, &b, 1, 0) == 0) closed++;
    ::close(fd);
  }
  EXPECT_EQ(closed, 100);
}

TEST(TLSTest, ClosingTheListenerEndsServing) {
  auto site = selfSigned("pelmar.test");
  TLSConfig cfg;
  cfg.choose = [&](const std::string&, bool acme) { return acme ? nullptr : site; };
  auto l = ListenTLS("127.0.0.1", 0, cfg);
  ASSERT_TRUE(l.ok());
  // Kept because ownership moves to Serve below; it must not be used after the join, when the
  // listener may be gone.
  Listener* raw = l->get();
  const int port = raw->Port();
  Server server([](ResponseWriter& w, Request& r) { w.Write(std::string(r.tls ? "tls " : "plain ") + r.path); });
  // Written by the serving thread and read only after the join, so it needs no lock.
  base::Status served;
  std::thread serving([&, l = std::move(*l)]() mutable { served = server.Serve(std::move(l)); });
  {
    Client c(port, "pelmar.test", {"http/1.1"});
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.Get("/before").find("tls /before"), std::string::npos);
  }
  raw->Close();  // Serve owns the listener and ends on its close
  serving.join();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(base::Is(served.error(), base::Kind::kNotConnected)) << served.error().Message();
  // The listening socket is closed by now, so no handshake can complete.
  Client after(port, "pelmar.test", {"http/1.1"});
  EXPECT_FALSE(after.ok);
  server.Shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace pelmar::http
