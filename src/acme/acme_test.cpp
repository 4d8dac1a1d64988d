/*
 * Runs the ACME client end to end against a local Pebble authority, and against small scripted
 * servers that misbehave. In a Pebble run the authority is told the solver's two loopback ports;
 * the client hands key authorizations to the solver, and the authority connects back to those
 * ports to check them. Present fills the solver's maps on the client's thread while two listeners
 * read them, so one mutex covers both sides. The other tests need no Pebble: they check address
 * rules, the text and kind of errors, and the bytes of the challenge certificate.
 */
#include "acme/acme.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "httpc/client.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/pebble.h"

namespace pelmar::acme {
namespace {

// The TLS peer below writes to sockets the authority may have closed.
const bool kNoSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// Answers HTTP-01 on a plain loopback server and TLS-ALPN-01 on a TLS one,
// from what Present was given.
class LoopbackSolver : public Solver {
 public:
  // The handler uses mu_ and tokens_, which are declared before http_: they exist before the
  // server starts and are destroyed after it.
  LoopbackSolver()
      : http_([this](const testkit::TestRequest& r, testkit::TestConn& c) {
          std::lock_guard<std::mutex> lock(mu_);
          const std::string prefix = "/.well-known/acme-challenge/";
          // A target outside the challenge path is treated like an unknown token, so both get the
          // 404.
          auto it = r.target.rfind(prefix, 0) == 0 ? tokens_.find(r.target.substr(prefix.size())) : tokens_.end();
          if (it == tokens_.end()) return c.Respond(404, {}, "no");
          c.Respond(200, {{"Content-Type", "text/plain"}}, it->second);
        }) {
    startTLS();
  }
  // The order matters. stop_ is set first so that the loop ends once shutdown wakes the blocked
  // accept; the descriptor and ctx_ are released only after the join, because the thread uses both
  // until then.
  ~LoopbackSolver() override {
    stop_ = true;
    ::shutdown(tlsFd_, SHUT_RDWR);
    tls_.join();
    ::close(tlsFd_);
    SSL_CTX_free(ctx_);
  }

  base::Status Present(Challenge type, const std::string& domain, const std::string& token,
                       const std::string& keyAuth) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the certificate is made, so used() lists attempts, including one that then
    // fails.
    used_.push_back(type);
    if (type == Challenge::kHTTP01) {
      tokens_[token] = keyAuth;
      return base::Ok();
    }
    auto kp = ChallengeCertificate(domain, keyAuth);
    if (!kp.ok()) return kp.error();
    // Keyed by domain and not by token, since a TLS peer is known only by the server name in its
    // hello.
    certs_[domain] = *kp;
    return base::Ok();
  }
  void CleanUp(Challenge type, const std::string& domain, const std::string& token) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (type == Challenge::kHTTP01)
      tokens_.erase(token);
    else
      certs_.erase(domain);
  }

  int httpPort() const { return http_.port(); }
  int tlsPort() const { return tlsPort_; }
  std::vector<Challenge> used() {
    std::lock_guard<std::mutex> lock(mu_);
    return used_;
  }

 private:
  // Called from the constructor's body, when every member is already initialised; the thread
  // started at the end reads several of them.
  void startTLS() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
          // ALPN's wire form puts a length byte before each protocol: 10 is the length of
          // "acme-tls/1".
          static const unsigned char want[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
          unsigned char* sel = nullptr;
          // Without a common protocol the call still sets an output, so the return value decides.
          // The fatal alert ends the handshake instead of going on without ALPN.
          if (SSL_select_next_proto(&sel, outlen, want, sizeof want, in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    tlsFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tlsFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tlsFd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(tlsFd_, reinterpret_cast<sockaddr*>(&a), &len);
    tlsPort_ = ntohs(a.sin_port);
    tls_ = std::thread([this] {
      while (!stop_) {
        int fd = ::accept4(tlsFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Also the way out: after shutdown accept4 fails, and the loop condition then sees stop_.
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        SSL_set_accept_state(ssl);
        // The certificate of the name asked for, once the hello is in.
        SSL_set_cert_cb(
            ssl,
            [](SSL* s, void* self) -> int {
              // Runs inside SSL_accept on the TLS thread, hence the lock around certs_. Returning
              // 0 makes the handshake fail, which is the answer for a missing server name or a
              // domain that was not presented.
              auto* me = static_cast<LoopbackSolver*>(self);
              const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
              std::lock_guard<std::mutex> lock(me->mu_);
              auto it = name ? me->certs_.find(name) : me->certs_.end();
              if (it == me->certs_.end()) return 0;
              // Length -1 means up to the terminating NUL, which std::string guarantees after
              // data().
              BIO* cb = BIO_new_mem_buf(it->second.certPEM.data(), -1);
              BIO* kb = BIO_new_mem_buf(it->second.keyPEM.data(), -1);
              X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
              EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
              int ok = SSL_use_certificate(s, c) == 1 && SSL_use_PrivateKey(s, k) == 1;
              // SSL_use_certificate and SSL_use_PrivateKey take their own references, so these can
              // be dropped at once.
              X509_free(c);
              EVP_PKEY_free(k);
              BIO_free(cb);
              BIO_free(kb);
              return ok;
            },
            this);
        // Connections are served one after another. The handshake alone is the proof, so no data
        // is read; fd is closed separately because SSL_set_fd does not pass ownership of it.
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }

  // Guards tokens_, certs_ and used_.
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, KeyPair> certs_;
  std::vector<Challenge> used_;
  testkit::TestServer http_;
  SSL_CTX* ctx_ = nullptr;
  int tlsFd_ = -1, tlsPort_ = 0;
  std::atomic<bool> stop_{false};
  std::thread tls_;
};

// One authority with its solver. The solver is declared first because its ports are needed to
// start pebble, and so that it is still listening while pebble is torn down.
struct PebbleRun {
  LoopbackSolver solver;
  std::unique_ptr<testkit::Pebble> pebble;
  explicit PebbleRun(std::vector<std::string> env = {}) {
    // The certificate pebble itself listens with, made for the loopback address.
    auto listen = SelfSigned({"127.0.0.1"}, std::chrono::hours(24));
    EXPECT_TRUE(listen.ok());
    testkit::PebbleOptions o{solver.httpPort(), solver.tlsPort(), listen->certPEM, listen->keyPEM, 0, std::move(env)};
    pebble = std::make_unique<testkit::Pebble>(o);
  }
  Options options(std::vector<Challenge> challenges) const {
    Options o;
    o.directory = pebble->directory();
    o.caFile = pebble->caFile();
    o.email = "a@b.c";
    o.challenges = std::move(challenges);
    // Below the default firstPoll of 100 ms, so it caps the first wait as well: min(50, 100) gives
    // 50 ms at every poll unless the authority sends Retry-After.
    o.pollInterval = std::chrono::milliseconds(50);
    return o;
  }
};

// The issued chain is for the name, hangs from pebble's issuing root, and
// the key given back is the leaf's.
void expectIssued(const Issued& got, const std::string& domain, const testkit::Pebble& pebble) {
  auto leaf = ParseLeaf(got.chainPEM);
  // ASSERT_ leaves only this helper. The test is marked failed, but the caller carries on with its
  // next line.
  ASSERT_TRUE(leaf.ok()) << leaf.error().Message();
  EXPECT_EQ(leaf->names, std::vector<std::string>{domain});
  EXPECT_GT(leaf->notAfter, std::chrono::system_clock::now());
  EXPECT_FALSE(leaf->serial.empty());

  httpc::ClientOptions ho;
  ho.caFile = pebble.caFile();
  // The root comes from pebble's management address and not from the issued chain, so the chain
  // cannot vouch for itself.
  auto root = httpc::Client(ho).Get(base::Context::Background(), pebble.management() + "/roots/0");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  X509_STORE* store = X509_STORE_new();
  BIO* rb = BIO_new_mem_buf(root->body.data(), static_cast<int>(root->body.size()));
  X509* r = PEM_read_bio_X509(rb, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store, r);
  BIO* cb = BIO_new_mem_buf(got.chainPEM.data(), static_cast<int>(got.chainPEM.size()));
  // The first certificate must be the leaf; whatever follows goes to the verifier as untrusted
  // intermediates, and only the fetched root is trusted.
  X509* leafCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  STACK_OF(X509)* rest = sk_X509_new_null();
  while (X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(rest, c);
  // The loop above ends with a failed read at the end of the data, which leaves an error in
  // OpenSSL's queue for this thread.
  ERR_clear_error();
  X509_STORE_CTX* vc = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vc, store, leafCert, rest);
  EXPECT_EQ(X509_verify_cert(vc), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vc));
  BIO* kb = BIO_new_mem_buf(got.keyPEM.data(), static_cast<int>(got.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // Compares the public key in the leaf with the returned private key.
  EXPECT_EQ(X509_check_private_key(leafCert, key), 1);
  EVP_PKEY_free(key);
  BIO_free(kb);
  // The context goes before the store and the certificates it points to. The store took its own
  // reference to the root, so r is freed here too.
  X509_STORE_CTX_free(vc);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leafCert);
  BIO_free(cb);
  X509_free(r);
  BIO_free(rb);
  X509_STORE_free(store);
}

TEST(AcmeTest, ObtainsFromPebbleByEachChallenge) {
  PELMAR_NEED_PART(testkit::PebbleMissing());
  struct Case {
    const char* name;
    Challenge challenge;
    std::vector<std::string> env;
  };
  // With half the nonces refused and the default 20 retries, one request fails only if 21 tries in
  // a row are refused: 1 in 2^21, about two million.
  const Case cases[] = {
      {"http-01", Challenge::kHTTP01, {}},
      {"tls-alpn-01", Challenge::kTLSALPN01, {}},
      // Half of all nonces refused: every request still goes through.
      {"http-01, nonces refused", Challenge::kHTTP01, {"PEBBLE_WFE_NONCEREJECT=50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own authority and solver, so used() starts empty.
    PebbleRun run(c.env);
    ASSERT_EQ(run.pebble->error(), "");
    auto client = Client::New(run.options({c.challenge}));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto got = (*client)->Obtain(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)),
                                 "pelmar.test", run.solver);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    expectIssued(*got, "pelmar.test", *run.pebble);
    // One name gives one authorization, so exactly one Present is expected.
    EXPECT_EQ(run.solver.used(), std::vector<Challenge>{c.challenge});

    // The same account key, given back, orders again without a new account.
    auto again = Client::New(run.options({c.challenge}), (*client)->AccountKeyPEM());
    ASSERT_TRUE(again.ok());
    // This client does not know the account's address yet, so it posts newAccount again; the
    // authority recognises the key and returns the existing account.
    auto second = (*again)->Obtain(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)),
                                   "www.pelmar.test", run.solver);
    ASSERT_TRUE(second.ok()) << second.error().Message();
    expectIssued(*second, "www.pelmar.test", *run.pebble);
  }
}

// A solver that cannot answer: the authority's refusal is the error.
class SilentSolver : public Solver {
 public:
  // Reports success although nothing is served, so the client goes on to ask for validation and
  // the failure comes from the authority.
  base::Status Present(Challenge, const std::string&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  void CleanUp(Challenge, const std::string&, const std::string&) override {}
};

TEST(AcmeTest, AnUnansweredChallengeFails) {
  PELMAR_NEED_PART(testkit::PebbleMissing());
  PebbleRun run;
  ASSERT_EQ(run.pebble->error(), "");
  auto client = Client::New(run.options({Challenge::kHTTP01}));
  ASSERT_TRUE(client.ok());
  SilentSolver silent;
  auto got = (*client)->Obtain(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)),
                               "pelmar.test", silent);
  ASSERT_FALSE(got.ok());
  // The text is built from the authorization's final status, "invalid", so this also shows that
  // polling stopped there and not at the time limit.
  EXPECT_NE(got.error().Message().find("authorization invalid"), std::string::npos) << got.error().Message();
}

// Hostile or broken authorities end in an error, quickly and bounded.
TEST(AcmeTest, HostileAuthoritiesGiveErrors) {
  struct Case {
    const char* name;
    // The server's own address is passed in, because a script needs it for its links and the port
    // is known only once the server runs.
    std::function<void(const testkit::TestRequest&, testkit::TestConn&, const std::string& base)> serve;
    const char* want;
    // Errors the client words itself are kIO; a failed transfer keeps the kind of its cause, as
    // the oversized directory shows.
    base::Kind kind = base::Kind::kIO;
  };
  // Ten times the default maxAnswer: 10485760 bytes against 1048576.
  const std::string big(10u << 20, 'x');
  const Case cases[] = {
      {"a 10 MiB directory",
       [&](const testkit::TestRequest&, testkit::TestConn& c, const std::string&) { c.Respond(200, {}, big); }, "/dir",
       base::Kind::kTooLarge},
      {"a redirect",
       [](const testkit::TestRequest&, testkit::TestConn& c, const std::string& base) {
         c.Respond(301, {{"Location", base + "/elsewhere"}}, "");
       },
       "redirect refused"},
      {"not JSON",
       [](const testkit::TestRequest&, testkit::TestConn& c, const std::string&) { c.Respond(200, {}, "<html>"); },
       "not a JSON object"},
      {"a directory sending elsewhere",
       [](const testkit::TestRequest&, testkit::TestConn& c, const std::string&) {
         // The nonce address is plain http to another host; the other two are no addresses at all.
         c.Respond(200, {}, R"({"newNonce":"http://example.com/n","newAccount":"x","newOrder":"y"})");
       },
       "directory: malformed"},
      {"no nonce",
       [](const testkit::TestRequest& r, testkit::TestConn& c, const std::string& base) {
         // The directory is valid here, so the client gets as far as asking for a nonce; the 200
         // that follows carries no Replay-Nonce.
         if (r.target == "/dir")
           return c.Respond(200, {},
                            R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/acct","newOrder":")" +
                                base + R"(/order"})");
         c.Respond(200, {}, "");
       },
       "no Replay-Nonce"},
      {"nonces always refused",
       [](const testkit::TestRequest& r, testkit::TestConn& c, const std::string& base) {
         if (r.target == "/dir")
           return c.Respond(200, {},
                            R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/acct","newOrder":")" +
                                base + R"(/order"})");
         // HEAD supplies only the first nonce. Each refusal brings "n2" for the next try, so
         // newAccount is posted 21 times before the refusal becomes the error.
         if (r.method == "HEAD") return c.Respond(200, {{"Replay-Nonce", "n1"}}, "");
         c.Respond(400, {{"Replay-Nonce", "n2"}}, R"({"type":"urn:ietf:params:acme:error:badNonce"})");
       },
       "badNonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured by reference and filled in once the port is known. That is early enough, since the
    // first request comes from Obtain below.
    std::string base;
    testkit::TestServer srv([&](const testkit::TestRequest& r, testkit::TestConn& conn) { c.serve(r, conn, base); });
    base = "http://127.0.0.1:" + std::to_string(srv.port());
    Options o;
    o.directory = base + "/dir";
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok());
    // Never asked to present anything: each script fails before an order exists.
    SilentSolver silent;
    auto got = (*client)->Obtain(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)),
                                 "pelmar.test", silent);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_TRUE(base::Is(got.error(), c.kind)) << got.error().Message();
  }
}

// Nothing is contacted here, because New checks the address and the key without sending a request.
TEST(AcmeTest, DirectoryMustBeHTTPSOffThisMachine) {
  Options o;
  o.directory = "http://acme.example.com/dir";
  EXPECT_FALSE(Client::New(o).ok());
  o.directory = "https://acme.example.com/dir";
  EXPECT_TRUE(Client::New(o).ok());
  EXPECT_FALSE(Client::New(o, "not a key").ok());
}

// The TLS-ALPN-01 certificate carries the critical acmeIdentifier with the
// DER OCTET STRING of SHA-256 of the key authorization.
TEST(AcmeTest, ChallengeCertificateCarriesTheDigest) {
  auto kp = ChallengeCertificate("pelmar.test", "tok.thumb");
  ASSERT_TRUE(kp.ok());
  BIO* b = BIO_new_mem_buf(kp->certPEM.data(), -1);
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  // The 1 accepts only the dotted form, so the lookup does not depend on OpenSSL knowing a name
  // for it.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // Searches from the start; a negative result means the extension is absent.
  int at = X509_get_ext_by_OBJ(c, oid, -1);
  ASSERT_GE(at, 0);
  // ext and its data belong to the certificate, so they are not freed and must not be used after
  // X509_free(c).
  X509_EXTENSION* ext = X509_get_ext(c, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
  // 0x04 is the OCTET STRING tag and 0x20 its length, 32 bytes, followed by the raw digest: 34
  // bytes in all.
  EXPECT_EQ(got, std::string("\x04\x20", 2) + base::SHA256("tok.thumb"));
  auto leaf = ParseLeaf(kp->certPEM);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->names, std::vector<std::string>{"pelmar.test"});
  ASN1_OBJECT_free(oid);
  X509_free(c);
  BIO_free(b);
}

}  // namespace
}  // namespace pelmar::acme
