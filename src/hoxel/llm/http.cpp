// One POST over the program's pooled HTTP client (httpc), with the two limits
// of the provider transport: the answer's head within the header limit, and
// no stretch without a byte longer than the idle limit once the body flows.
// Kept connections: 8 per host, 90 s. A redirect is followed only within the
// provider's origin, after the outbound-address policy, without credentials.
#include <atomic>

#include <boost/url/parse.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "hoxel/llm/internal.h"
#include "httpc/client.h"
#include "httpc/policy.h"

namespace hoxel::llm {

namespace {

constexpr size_t kReadPiece = 64 * 1024;
// The pool of the provider connections.
constexpr size_t kIdlePerHost = 8;
constexpr std::chrono::seconds kIdleConnection{90};

struct URLOrigin {
  std::string scheme, host, port;
  bool operator==(const URLOrigin&) const = default;
};

URLOrigin originOf(const boost::urls::url_view& u) {
  std::string scheme = pelmar::base::ToLower(std::string(u.scheme()));
  std::string port(u.port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return {scheme, pelmar::base::ToLower(u.host()), port};
}

// Fields of a provider request that carry no credential.
bool plainField(std::string_view name) {
  for (std::string_view plain : {"Content-Type", "Accept", "Anthropic-Version", "Anthropic-Beta", "X-Session-Id"})
    if (pelmar::base::EqualFold(name, plain)) return true;
  return false;
}

std::string spanText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  auto s = ms / 1000;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

// Ends the attempt's context when no byte came for the idle limit. Arm()
// starts the span again after each byte.
class IdleWatch {
 public:
  IdleWatch(base::Context attempt, std::chrono::milliseconds limit)
      : attempt_(std::move(attempt)), limit_(limit), fired_(std::make_shared<std::atomic<bool>>(false)) {}
  ~IdleWatch() { timer_.Stop(); }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  void Arm() {
    if (limit_.count() <= 0) return;
    timer_.Stop();
    auto fired = fired_;
    base::Context attempt = attempt_;
    timer_ = base::SystemClock().AfterFunc(attempt_, limit_, [fired, attempt] {
      fired->store(true);
      attempt.Cancel();
    });
  }
  bool Fired() const { return fired_->load(); }

 private:
  base::Context attempt_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<std::atomic<bool>> fired_;
  base::Timer timer_;
};

}  // namespace

HTTPOutcome httpPost(const base::Context& ctx, const std::string& url, const HeaderList& headers,
                     const std::string& body, const TransportOptions& opts,
                     const std::function<base::Status(const HTTPHead&)>& onHead,
                     const std::function<base::Status(std::string_view)>& onData) {
  HTTPOutcome out;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
    out.err = base::Invalid("invalid request address \"" + url + "\"");
    return out;
  }
  pelmar::httpc::ClientOptions co;
  co.headerTimeout = opts.headerTimeout;
  co.idlePerHost = kIdlePerHost;
  co.idleTimeout = kIdleConnection;
  // A redirect stays with the provider's origin, passes the outbound policy
  // and carries none of the credentials: every field but the plain ones of
  // the request goes.
  const URLOrigin origin = originOf(*parsed);
  co.checkRedirect = [origin, allowPrivate = opts.allowPrivate](const std::string& next) -> base::Status {
    auto u = boost::urls::parse_absolute_uri(next);
    if (!u || !(originOf(*u) == origin)) return base::Refused("refused a redirect to another address: " + next);
    return pelmar::httpc::checkTarget(u->host(), allowPrivate);
  };
  for (const auto& [k, v] : headers)
    if (!plainField(k)) co.redirectDrop.push_back(k);
  pelmar::httpc::Client client(co);
  pelmar::httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  for (const auto& [k, v] : headers) req.header.Add(k, v);

  base::Context attempt = base::Context::WithCancel(ctx);
  auto opened = client.Open(attempt, req);
  if (!opened.ok()) {
    out.err = ctx.Done() ? ctx.Err().error() : opened.error();
    return out;
  }
  out.gotHead = true;
  HTTPHead head;
  head.status = opened->response.status;
  head.headers = opened->response.header.Fields();
  if (base::Status st = onHead(head); !st.ok()) {
    out.err = st.error();
    return out;
  }
  IdleWatch idle(attempt, opts.idleTimeout);
  std::string buf(kReadPiece, '\0');
  for (;;) {
    idle.Arm();
    auto n = opened->body->Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (ctx.Done())
        out.err = ctx.Err().error();
      else if (idle.Fired())
        out.err = base::Timeout("no data received for " + spanText(opts.idleTimeout));
      else
        out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    if (base::Status st = onData(std::string_view(buf.data(), *n)); !st.ok()) {
      out.err = st.error();
      return out;
    }
  }
}

}  // namespace hoxel::llm
