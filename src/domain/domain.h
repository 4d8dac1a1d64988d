// The custom domain of a server deployment: the bound name and its contact
// address in domain.json, the self-check that the name reaches this server on
// port 80, the certificate obtained from an ACME authority and kept under
// certs/, automatic renewal when a third of its validity is left, and the
// status map the settings answer and the admins' warning are built from.
//
// The server core makes one Manager at start in every server deployment and
// none on a single computer. All methods are safe to call from any thread;
// `mu` guards the data, the issuing flag, the self-check tokens, the pending
// challenges and the certificate in memory, and is never held while names
// are resolved, the self-check runs or the authority is asked. cert() and
// the challenge look-ups answer from memory: they run on every request of
// the listeners' fronts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acme/acme.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "http/tls.h"

namespace boost::json {
class object;
}

namespace pelmar::domain {

using SysTime = std::chrono::system_clock::time_point;

// A time that may be unset: written as the zero time "0001-01-01T00:00:00Z".
struct Time {
  std::optional<SysTime> at;
};

// domain.json.
struct Data {
  std::string Domain;     // "domain": lower case, no trailing dot; empty when none
  std::string Email;      // "email"
  Time BoundAt;           // "bound_at"
  std::string LastError;  // "last_error": the last certificate failure
  Time ErrorAt;           // "error_at"
};

// A certificate in memory: the PEM chain (leaf first), its key, what the leaf
// says. Immutable once made.
struct Certificate {
  std::string chainPEM;
  std::string keyPEM;
  acme::Leaf leaf;
  std::shared_ptr<const http::TLSCertificate> tls;  // the same, for the HTTPS listener
};

struct Config {
  std::string dir;  // the data folder
  // The authority: directory, trusted roots (empty: the system's), contact
  // address that overrides the saved one.
  std::string acmeDirectory;
  std::string acmeRoots;
  std::string acmeEmail;
  std::vector<acme::Challenge> challenges = {acme::Challenge::kHTTP01, acme::Challenge::kTLSALPN01};
  base::Clock* clock = &base::SystemClock();
  // The self-check's resolver and the port its request goes to.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&)> resolve;
  int port80 = 80;
};

// Whole days from now until notAfter, as status() counts them.
long DaysLeft(SysTime notAfter, SysTime now);

// Let's Encrypt's production directory.
inline constexpr const char* kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";

// The configuration of a data folder from the environment
// (PELMAR_ACME_CA, PELMAR_ACME_EMAIL, PELMAR_ACME_CA_ROOT, under every prefix
// the service answers to).
Config ConfigFromEnvironment(const std::string& dir);

class Manager : public acme::Solver {
 public:
  // Reads domain.json (one that does not parse is logged and moved aside)
  // and, when it names a domain, loads or obtains its certificate in the
  // background. Never fails.
  explicit Manager(Config cfg);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::string domain() const;
  // The certificate held for domain, or none.
  std::shared_ptr<const Certificate> cert(const std::string& domain) const;

  // Binds the domain: normalised and checked, self-checked unless force,
  // its certificate loaded or obtained within 180 s, then saved.
  base::Status bind(const base::Context& ctx, const std::string& domain, const std::string& email, bool force);
  void unbind();
  // Renews the bound domain's certificate now.
  base::Status renew(const base::Context& ctx);
  // Records err as the last certificate failure, with the current time.
  void fail(const base::Error& err);
  boost::json::object status() const;
  // Moves at every change of what domain(), cert() and status() answer
  // (the data, the issuing flag, the certificate held), and no two managers
  // of the process ever show the same; read without the lock, so that a
  // caller may keep what it made of them while it stands still. status()'s
  // days_left also counts down with the time.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The time on the manager's clock.
  SysTime now() const { return cfg_.clock->Now(); }

  // The self-check: none, or why the domain does not reach this server.
  base::Status selfCheck(const base::Context& ctx, const std::string& domain);
  // True while a self-check with this token runs.
  bool checkPending(const std::string& token) const;
  // The key authorization for an HTTP-01 token being validated, or none.
  std::optional<std::string> httpChallenge(const std::string& token) const;
  // The TLS-ALPN-01 certificate for a name being validated, or none.
  std::optional<acme::KeyPair> alpnChallenge(const std::string& domain) const;

  // The HTTPS listener's certificate choice: the bound certificate by name,
  // and TLS-ALPN-01 answers while they are validated.
  http::TLSConfig TLSConfig() const;
  // The plain listener's front, before next: HTTP-01 answers, the
  // self-check's path, and a 308 to https for the bound name once it has
  // a certificate.
  http::Handler HTTPHandler(http::Handler next) const;

  // acme::Solver.
  base::Status Present(acme::Challenge type, const std::string& domain, const std::string& token,
                       const std::string& keyAuth) override;
  void CleanUp(acme::Challenge type, const std::string& domain, const std::string& token) override;

  // The domain as bind stores it, or none when it is not a full domain name.
  static std::optional<std::string> Normalize(const std::string& domain);

 private:
  // Loads the stored certificate of domain, or obtains one when there is
  // none, it is for other names, or it is due (or force).
  base::Status manage(const base::Context& ctx, const std::string& domain, bool force);
  base::Result<std::shared_ptr<acme::Client>> client();
  void save(const Data& d);
  // Arms the renewal timer for the certificate held.
  void scheduleRenewal();
  void renewDue();
  void startTask(std::function<void()> fn);
  // Under mu_, after a change of data_, issuing_ or cert_.
  void changedLocked();

  const Config cfg_;
  const base::Context life_;  // cancelled when the manager goes

  mutable std::mutex mu_;
  Data data_;
  bool issuing_ = false;
  std::set<std::string> checks_;
  std::map<std::string, std::string> httpTokens_;
  std::map<std::string, acme::KeyPair> alpnCerts_;
  std::shared_ptr<const Certificate> cert_;
  std::atomic<uint64_t> generation_;  // written under mu_
  std::shared_ptr<acme::Client> client_;
  std::string clientEmail_;
  base::Timer renewTimer_;

  std::mutex tasksMu_;  // guards tasks_; taken after mu_ never
  std::vector<std::thread> tasks_;
};

}  // namespace pelmar::domain
