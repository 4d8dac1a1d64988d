// The TLS front of the HTTPS listener (tls.h): accepting, handshakes with the
// certificate chosen from the ClientHello, the decrypted end of a socket pair
// handed to the server through a ConnListener, and one pump thread per
// connection between the TLS socket and the pair's other end. One thread, not
// the two of pump.h's streams: an SSL object serves one thread at a time.
#include "http/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stream.h"
#include "http/server_impl.h"

namespace pelmar::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPumpBuffer = 64 * 1024;
// The send buffers of the socket pair between the server and the pump.
constexpr int kPairBuffer = 1 << 20;
const unsigned char kAcmeTLS[] = "acme-tls/1";
const unsigned char kHTTP11[] = "http/1.1";

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// A certificate as OpenSSL holds it.
struct Parsed {
  std::weak_ptr<const TLSCertificate> from;
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

std::shared_ptr<Parsed> parse(const std::shared_ptr<const TLSCertificate>& c) {
  auto p = std::make_shared<Parsed>();
  p->from = c;
  BIO* b = BIO_new_mem_buf(c->chainPEM.data(), static_cast<int>(c->chainPEM.size()));
  p->leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  p->chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(p->chain, x);
  BIO_free(b);
  BIO* k = BIO_new_mem_buf(c->keyPEM.data(), static_cast<int>(c->keyPEM.size()));
  p->key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
  BIO_free(k);
  ERR_clear_error();  // the end of the chain reads as an error
  if (!p->leaf || !p->key) return nullptr;
  return p;
}

// What one handshake learned from its ClientHello.
struct Hello {
  struct Front* front = nullptr;
  bool acme = false;    // offers acme-tls/1
  bool http11 = false;  // offers http/1.1
  std::shared_ptr<Parsed> cert;
};

// The shared state of one HTTPS listener; its threads keep it alive.
struct Front : std::enable_shared_from_this<Front> {
  TLSConfig cfg;
  std::unique_ptr<Listener> tcp;
  int lfd = -1;
  SSL_CTX* ctx = nullptr;
  ConnListener handOver;  // shares the state of the listener ListenTLS gives
  int stop = -1;          // eventfd: the listener is closing
  std::atomic<bool> closing{false};

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  size_t handshakes = 0;
  size_t connections = 0;
  std::vector<std::shared_ptr<Parsed>> parsed;  // the last certificates seen
  std::thread acceptor;

  explicit Front(ConnListener l) : handOver(std::move(l)) {}
  ~Front() {
    if (ctx) SSL_CTX_free(ctx);
    if (stop >= 0) ::close(stop);
  }

  std::shared_ptr<Parsed> parsedOf(const std::shared_ptr<const TLSCertificate>& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& p : parsed)
        if (p->from.lock() == c) return p;
    }
    auto p = parse(c);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(parsed, [](const std::shared_ptr<Parsed>& q) { return q->from.expired(); });
    if (parsed.size() >= 16) parsed.erase(parsed.begin());
    parsed.push_back(p);
    return p;
  }

  void acceptLoop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return closing || handshakes < cfg.maxHandshakes; });
        if (closing) return;
      }
      pollfd p[2] = {{lfd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents || closing) return;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          pollfd w{stop, POLLIN, 0};
          ::poll(&w, 1, 100);
        }
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        handshakes++;
      }
      std::thread([self = shared_from_this(), fd] { self->connection(fd); }).detach();
    }
  }

  // Waits for the socket as the TLS call wants, up to the deadline.
  static bool waitFor(int fd, int err, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  void connection(int fd) {
    // A client gone mid-write raises SIGPIPE on this thread: keep it pending
    // (the write fails with EPIPE) and let it go with the thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::string remote = peerText(fd);
    SSL* ssl = SSL_new(ctx);
    Hello hello;
    hello.front = this;
    SSL_set_app_data(ssl, &hello);
    SSL_set_fd(ssl, fd);
    bool ok = false;
    auto deadline = Clock::now() + cfg.handshakeTimeout;
    for (;;) {
      int r = SSL_accept(ssl);
      if (r == 1) {
        ok = true;
        break;
      }
      int err = SSL_get_error(ssl, r);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || closing || !waitFor(fd, err, deadline)) break;
    }
    ERR_clear_error();
    {
      std::lock_guard<std::mutex> lock(mu);
      handshakes--;
      if (ok && hello.acme) ok = false;  // a validation handshake carries no data
      if (ok && connections >= cfg.maxConnections) ok = false;
      if (ok) connections++;
    }
    cv.notify_all();
    if (!ok) {
      if (hello.acme) SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    // The server's end goes over; a failure (the listener closed meanwhile)
    // closes it, and this connection ends unserved.
    auto pair = base::NewSocketPair();
    if (pair.ok()) {
      // Room for a large answer at once: fewer wake-ups of either side.
      int size = kPairBuffer;
      ::setsockopt(pair->a.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(pair->b.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (pair.ok() && handOver.Push(base::Context::Background(), std::move(pair->a), remote).ok()) {
      pump(ssl, fd, pair->b.get());
    }
    SSL_free(ssl);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    connections--;
  }

  // Moves bytes both ways until both sides have ended. A side whose last
  // read took all it had is read again only once poll says it has more, so
  // a request costs no read that is bound to find nothing.
  void pump(SSL* ssl, int tls, int plain) {
    setNonBlocking(plain);
    std::string toPlain, toTLS;
    bool tlsEnded = false, plainEnded = false, plainShut = false, tlsShut = false;
    bool tlsDry = false, plainDry = false;
    char buf[kPumpBuffer];
    for (;;) {
      bool wantTLSRead = false, wantTLSWrite = false, wantPlainRead = false, wantPlainWrite = false;
      for (bool progress = true; progress;) {
        progress = false;
        while (!tlsEnded && !tlsDry && toPlain.size() < kPumpBuffer) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) {
            toPlain.append(buf, static_cast<size_t>(n));
            progress = true;
            // Nothing left in OpenSSL's buffers: the socket is drained.
            if (!SSL_has_pending(ssl)) tlsDry = true;
            continue;
          }
          int err = SSL_get_error(ssl, n);
          if (err == SSL_ERROR_WANT_READ) {
            wantTLSRead = true;
            tlsDry = true;
          } else if (err == SSL_ERROR_WANT_WRITE) {
            wantTLSWrite = true;
          } else {
            tlsEnded = true;
          }
          break;
        }
        while (!toPlain.empty()) {
          ssize_t n = ::send(plain, toPlain.data(), toPlain.size(), MSG_NOSIGNAL);
          if (n > 0) {
            toPlain.erase(0, static_cast<size_t>(n));
            progress = true;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            wantPlainWrite = true;
          else if (n < 0 && errno != EINTR) {
            toPlain.clear();
            tlsEnded = plainEnded = true;
          }
          break;
        }
        while (!plainEnded && !plainDry && toTLS.size() < kPumpBuffer) {
          const size_t room = kPumpBuffer - toTLS.size();
          ssize_t n = ::recv(plain, buf, room, 0);
          if (n > 0) {
            toTLS.append(buf, static_cast<size_t>(n));
            progress = true;
            // A short read took all there was.
            if (static_cast<size_t>(n) < room) plainDry = true;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wantPlainRead = true;
            plainDry = true;
          } else if (n == 0 || errno != EINTR) {
            plainEnded = true;
          }
          break;
        }
        while (!toTLS.empty() && !tlsShut) {
          int n = SSL_write(ssl, toTLS.data(), static_cast<int>(std::min<size_t>(toTLS.size(), 1 << 20)));
          if (n > 0) {
            toTLS.erase(0, static_cast<size_t>(n));
            progress = true;
            continue;
          }
          int err = SSL_get_error(ssl, n);
          if (err == SSL_ERROR_WANT_WRITE)
            wantTLSWrite = true;
          else if (err == SSL_ERROR_WANT_READ)
            wantTLSRead = true;
          else {
            toTLS.clear();
            tlsShut = tlsEnded = plainEnded = true;
          }
          break;
        }
      }
      // The client is done: the server reads its end.
      if (tlsEnded && toPlain.empty() && !plainShut) {
        ::shutdown(plain, SHUT_WR);
        plainShut = true;
      }
      // The server is done: close the TLS side.
      if (plainEnded && toTLS.empty() && !tlsShut) {
        SSL_shutdown(ssl);
        tlsShut = true;
      }
      if (plainEnded && tlsShut && (tlsEnded || plainShut)) return;
      if (tlsShut && tlsEnded) return;
      // Bytes OpenSSL took in while writing are read without waiting.
      if (!tlsEnded && tlsDry && toPlain.size() < kPumpBuffer && SSL_has_pending(ssl)) {
        tlsDry = false;
        continue;
      }
      pollfd p[2] = {{tls, 0, 0}, {plain, 0, 0}};
      if (wantTLSRead || (!tlsEnded && toPlain.size() < kPumpBuffer)) p[0].events |= POLLIN;
      if (wantTLSWrite) p[0].events |= POLLOUT;
      if (wantPlainRead || (!plainEnded && toTLS.size() < kPumpBuffer)) p[1].events |= POLLIN;
      if (wantPlainWrite) p[1].events |= POLLOUT;
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if ((p[0].revents & (POLLERR | POLLNVAL)) || (p[1].revents & (POLLERR | POLLNVAL))) return;
      if ((p[0].revents & POLLHUP) && !(p[0].revents & POLLIN)) tlsEnded = true;
      if ((p[1].revents & POLLHUP) && !(p[1].revents & POLLIN)) plainEnded = true;
      if (p[0].revents & (POLLIN | POLLHUP)) tlsDry = false;
      if (p[1].revents & (POLLIN | POLLHUP)) plainDry = false;
    }
  }
};

// The protocols a ClientHello offers.
void offered(SSL* ssl, Hello& h) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) != 1 || len < 2)
    return;
  size_t total = (static_cast<size_t>(p[0]) << 8) | p[1];
  if (total + 2 > len) return;
  for (size_t i = 2; i < 2 + total;) {
    size_t n = p[i];
    if (i + 1 + n > 2 + total) return;
    std::string_view proto(reinterpret_cast<const char*>(p + i + 1), n);
    if (proto == "acme-tls/1") h.acme = true;
    if (proto == "http/1.1") h.http11 = true;
    i += 1 + n;
  }
}

// The server name of a ClientHello, lower-cased; empty without one.
std::string serverName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 5) return "";
  size_t total = (static_cast<size_t>(p[0]) << 8) | p[1];
  if (total + 2 > len || p[2] != TLSEXT_NAMETYPE_host_name) return "";
  size_t n = (static_cast<size_t>(p[3]) << 8) | p[4];
  if (n + 5 > len || n > 253) return "";
  std::string name(reinterpret_cast<const char*>(p + 5), n);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find('\0') != std::string::npos) return "";
  return name;
}

int onClientHello(SSL* ssl, int* alert, void*) {
  auto* h = static_cast<Hello*>(SSL_get_app_data(ssl));
  offered(ssl, *h);
  std::string name = serverName(ssl);
  std::shared_ptr<const TLSCertificate> c = h->front->cfg.choose ? h->front->cfg.choose(name, h->acme) : nullptr;
  if (c) h->cert = h->front->parsedOf(c);
  if (!h->cert) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (SSL_use_cert_and_key(ssl, h->cert->leaf, h->cert->key, h->cert->chain, 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned, void*) {
  auto* h = static_cast<Hello*>(SSL_get_app_data(ssl));
  if (h->acme) {
    *out = kAcmeTLS;
    *outlen = sizeof kAcmeTLS - 1;
    return SSL_TLSEXT_ERR_OK;
  }
  if (h->http11) {
    *out = kHTTP11;
    *outlen = sizeof kHTTP11 - 1;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // only h2, say: no protocol, and HTTP/1.1 is spoken
}

// The listener the server serves: the front's ConnListener, whose close
// stops the front too.
class TLSListener : public ConnListener {
 public:
  TLSListener(ConnListener shared, std::shared_ptr<Front> f) : ConnListener(std::move(shared)), f_(std::move(f)) {}
  TLSListener(const TLSListener&) = delete;
  TLSListener& operator=(const TLSListener&) = delete;
  ~TLSListener() override { Close(); }
  std::string Addr() const override { return f_->tcp->Addr(); }
  uint16_t Port() const override { return f_->tcp->Port(); }
  void Close() override {
    if (!f_->closing.exchange(true)) {
      { std::lock_guard<std::mutex> lock(f_->mu); }  // the acceptor is waiting or sees closing
      uint64_t one = 1;
      (void)!::write(f_->stop, &one, sizeof one);
      f_->cv.notify_all();
      if (f_->acceptor.joinable()) f_->acceptor.join();
      f_->tcp->Close();
    }
    ConnListener::Close();  // handshakes still under way hand nothing over
  }

 private:
  std::shared_ptr<Front> f_;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view host, uint16_t port, TLSConfig cfg) {
  PELMAR_ASSIGN(std::unique_ptr<Listener> tcp, Listen(host, port));
  ConnListener shared(tcp->Addr());
  shared.state()->tls = true;
  auto f = std::make_shared<Front>(shared);
  f->cfg = std::move(cfg);
  f->tcp = std::move(tcp);
  f->lfd = dynamic_cast<internal::TcpListener&>(*f->tcp).acceptor().native_handle();
  setNonBlocking(f->lfd);
  f->ctx = SSL_CTX_new(TLS_server_method());
  if (!f->ctx) return base::IOError("tls: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(f->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(f->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read as many at a time as have come, not header and body apart.
  SSL_CTX_set_read_ahead(f->ctx, 1);
  SSL_CTX_set_options(f->ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_client_hello_cb(f->ctx, onClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(f->ctx, onALPN, nullptr);
  f->stop = ::eventfd(0, EFD_CLOEXEC);
  f->acceptor = std::thread([raw = f.get()] { raw->acceptLoop(); });
  return std::unique_ptr<Listener>(new TLSListener(std::move(shared), std::move(f)));
}

}  // namespace pelmar::http
