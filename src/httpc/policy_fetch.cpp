/*
 * Runs outbound web requests in three shapes: a plain fetch collected in memory, a streamed fetch
 * whose body goes back open, and a download written to a file. Each takes the host out of the URL
 * and puts it through checkTarget before any request is sent. The plain fetch and the download
 * give Client::Stream two callbacks that fill local variables, and the download's onData relies on
 * onHead having opened the file. The streamed fetch uses Client::Open and wraps the body in a
 * reader with an idle timer. Its timers work by cancelling a child context, and a flag tells that
 * cancel from the caller's own.
 */
#include "httpc/policy_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/reader.h"
#include "http/http.h"
#include "httpc/client.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"

namespace pelmar::httpc {

namespace {

// This limit and kDownloadDeadline run beside FetchOptions::whole, and the shorter one ends the
// exchange: with the default of 30 s, that comes before the 90 s here.
constexpr auto kDeadline = std::chrono::seconds(90);
constexpr auto kHead = std::chrono::seconds(120);
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kDownloadDeadline = std::chrono::minutes(30);

std::map<std::string, std::string> lowerHeaders(const Header& h) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h.Fields()) out.emplace(base::ToLower(k), v);  // the first value stays
  return out;
}

// The steady clock keeps the figure right when the wall clock is set meanwhile. Fractions are cut
// off, so 1.9 ms counts as 1.
int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Returned by onData to stop a transfer once the body is full. PolicyFetch turns it into
// Truncated, so its caller gets an answer instead of this error. The tag is static because the
// error is built on its address.
const base::Error& errFull() {
  static const base::SentinelTag tag{"body full"};
  static const base::Error e = base::Error::Sentinel(&tag, base::Kind::kTooLarge, base::Text::Plain("full"));
  return e;
}

Client client(std::chrono::milliseconds limit, const FetchOptions& o) {
  ClientOptions co;
  co.redirectDrop = o.redirectDrop;
  return newFetchClient(limit, o.allowPrivate, std::move(co));
}

// A streamed body that gives up after kIdle without data.
class idleReader : public base::Reader {
 public:
  // The child is the context the transfer was opened with, the parent the caller's. The clock is
  // held by reference and must outlive the reader.
  idleReader(std::unique_ptr<base::Reader> in, base::Context child, base::Context parent, base::Clock& clock)
      : in_(std::move(in)), child_(std::move(child)), parent_(std::move(parent)), clock_(clock) {}
  // Dropping a half-read body cancels its transfer too.
  ~idleReader() override { child_.Cancel(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // A fresh flag for each read. The callback owns copies of the flag and the context, so it
    // never touches the reader itself.
    auto idle = std::make_shared<std::atomic<bool>>(false);
    base::Context child = child_;
    // The timer is armed only while a read waits. Time the caller spends between two reads does
    // not count as silence.
    base::Timer t = clock_.AfterFunc(child_, kIdle, [child, idle] {
      idle->store(true);
      child.Cancel();
    });
    auto r = in_->Read(buf, n);
    t.Stop();
    // Only a failed read is reworded, and only when our timer fired and the caller had not
    // cancelled. Data that arrives just as the timer fires is still handed over.
    if (!r.ok() && idle->load() && !parent_.Done())
      return i18n::KindErrorf(base::Kind::kTimeout, "连续 %d 秒没收到数据，断开了", "No data for %d seconds, gave up",
                              static_cast<int64_t>(kIdle.count()));
    return r;
  }

 private:
  std::unique_ptr<base::Reader> in_;
  base::Context child_, parent_;
  base::Clock& clock_;
};

// The outgoing request: method, headers under their given names (the client
// compares names without case), the default user agent, the body.
base::Result<Request> outgoing(const FetchRequest& req) {
  Request hr;
  hr.method = req.Method.empty() ? "GET" : req.Method;
  hr.url = req.URL;
  // Names are compared in lower case, so a caller's "user-agent" counts and the default does not
  // overwrite it.
  bool agent = false;
  for (const auto& [k, v] : req.Headers) {
    hr.header.Set(k, v);
    if (base::ToLower(k) == "user-agent") agent = true;
  }
  if (!agent) hr.header.Set("User-Agent", kUserAgent);
  // A body file takes precedence over Body. It is opened here, so a missing file fails before
  // anything is sent; the size is the one the caller gave.
  if (!req.BodyFile.empty()) {
    int fd = ::open(req.BodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::FromErrno(errno, "open " + req.BodyFile);
    hr.bodyReader = std::make_shared<base::FdReader>(base::Fd(fd));
    hr.bodySize = req.BodySize;
  } else {
    hr.body = req.Body;
  }
  return hr;
}

}  // namespace

std::optional<std::string> HTTPHost(const std::string& url) {
  std::string lower = base::ToLower(url);
  size_t start;
  if (base::HasPrefix(lower, "http://"))
    start = 7;
  else if (base::HasPrefix(lower, "https://"))
    start = 8;
  else
    return std::nullopt;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  // Brackets come before the port because an IPv6 address has colons of its own: "[::1]:9" gives
  // "::1".
  if (base::HasPrefix(auth, "[")) {
    size_t close = auth.find(']');
    return close == std::string::npos ? auth : auth.substr(1, close - 1);
  }
  if (size_t colon = auth.find(':'); colon != std::string::npos) auth = auth.substr(0, colon);
  return auth;
}

base::Result<FetchResponse> PolicyFetch(const base::Context& ctx, const FetchRequest& req, const FetchOptions& o) {
  std::optional<std::string> host = HTTPHost(req.URL);
  if (!host || host->empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "只能请求 http / https 地址：%q",
                            "Only http / https URLs can be requested: %q", req.URL);
  // Checked before outgoing, so a refused address opens no body file.
  PELMAR_TRY(checkTarget(*host, o.allowPrivate));
  PELMAR_ASSIGN(Request hr, outgoing(req));

  FetchResponse res;
  const auto start = std::chrono::steady_clock::now();
  if (req.Stream) {
    // The head must come within its limit; the body then takes as long as
    // the caller reads it, as long as data keeps coming.
    base::Context child = base::Context::WithCancel(ctx);
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
    base::Timer timer = clock.AfterFunc(child, kHead, [child, timedOut] {
      timedOut->store(true);
      child.Cancel();
    });
    auto opened = client(std::chrono::milliseconds(0), o).Open(child, hr);
    // Stopped as soon as Open returns; left running, it would cancel a healthy body 120 s after
    // the start.
    timer.Stop();
    if (!opened.ok()) {
      child.Cancel();
      if (timedOut->load() && !ctx.Done())
        return i18n::KindErrorf(base::Kind::kTimeout, "等了 %d 秒没有响应", "No response after %d seconds",
                                static_cast<int64_t>(kHead.count()));
      return opened.error();
    }
    res.Status = opened->response.status;
    res.StatusText = http::StatusText(res.Status);
    res.URL = opened->response.url.empty() ? req.URL : opened->response.url;
    res.Headers = lowerHeaders(opened->response.header);
    res.TTFBMs = msSince(start);
    // The reader needs both contexts: child to end the transfer, ctx to recognise the caller's
    // cancel. TotalMs stays 0, since the body is still open.
    res.Stream = std::make_shared<idleReader>(std::move(opened->body), child, ctx, clock);
    return res;
  }
  base::Context bounded = base::Context::WithTimeout(ctx, kDeadline);
  std::string body;
  bool truncated = false;
  bool head = false;
  BodySink sink;
  sink.onHead = [&](const Response& r) {
    head = true;
    res.TTFBMs = msSince(start);
    res.Status = r.status;
    res.StatusText = http::StatusText(r.status);
    res.URL = r.url.empty() ? req.URL : r.url;
    res.Headers = lowerHeaders(r.header);
    return base::Ok();
  };
  sink.onData = [&](std::string_view b) -> base::Status {
    // A body of exactly the limit passes. With 10485750 bytes held and 16 arriving, 10 are kept
    // and the transfer stops. The held size never exceeds the limit, so the subtraction cannot
    // wrap.
    if (body.size() + b.size() > kMaxFetchBody) {
      body.append(b.substr(0, kMaxFetchBody - body.size()));
      truncated = true;
      return errFull();
    }
    body.append(b);
    return base::Ok();
  };
  auto r = client(o.whole, o).Stream(bounded, hr, sink);
  bounded.Cancel();
  // Once the head is in, every failure is an answer with what arrived.
  if (!r.ok() && !head) return r.error();
  if (!r.ok()) truncated = true;
  res.TotalMs = msSince(start);
  if (r.ok() && !r->url.empty()) res.URL = r->url;
  res.Body = std::move(body);
  res.Truncated = truncated;
  return res;
}

base::Result<std::string> PolicyDownload(const base::Context& ctx, const std::string& url, const std::string& dest,
                                         const FetchOptions& o) {
  std::optional<std::string> host = HTTPHost(url);
  if (!host)
    return i18n::KindErrorf(base::Kind::kInvalid, "只能下载 http / https 地址：%q",
                            "Only http / https URLs can be downloaded: %q", url);
  PELMAR_TRY(checkTarget(*host, o.allowPrivate));
  Request hr;
  hr.url = url;
  hr.header.Set("User-Agent", kUserAgent);

  base::Context bounded = base::Context::WithTimeout(ctx, kDownloadDeadline);
  base::Fd out;
  bool created = false;  // dest is ours to remove on failure
  int64_t written = 0;
  std::string type;
  // Kept aside so that the caller gets this very error, whatever Stream returns after a callback
  // fails.
  std::optional<base::Error> failed;  // our own refusal, as opposed to the transfer's
  BodySink sink;
  sink.onHead = [&](const Response& r) -> base::Status {
    // Refused before the unlink below, so a file already at dest survives a 404.
    if (r.status < 200 || r.status > 299) {
      failed = i18n::Errorf("返回 %d", "Got %d", static_cast<int64_t>(r.status));
      return *failed;
    }
    type = r.header.Get("Content-Type");
    ::unlink(dest.c_str());  // replaced, never written through a link left there
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the name since the unlink.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failed = base::FromErrno(errno, "open " + dest);
      return *failed;
    }
    out = base::Fd(fd);
    created = true;
    return base::Ok();
  };
  sink.onData = [&](std::string_view b) -> base::Status {
    // Tested before writing, so the file never outgrows the limit: with a limit of 1000 and 900
    // written, a piece of 200 is refused whole.
    if (written + static_cast<int64_t>(b.size()) > o.maxDownload) {
      failed = i18n::New("文件超过 2GB", "The file is larger than 2GB", base::Kind::kTooLarge);
      return *failed;
    }
    // write may take only part of the piece or be interrupted by a signal; the loop goes on with
    // what is left.
    while (!b.empty()) {
      ssize_t n = ::write(out.get(), b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = base::FromErrno(errno, "write " + dest);
        return *failed;
      }
      b.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return base::Ok();
  };
  auto r = client(o.whole, o).Stream(bounded, hr, sink);
  bounded.Cancel();
  // A write error may show up only at close, so a failed close fails the download too.
  base::Status closed = out.ok() ? out.Close() : base::Ok();
  if (!r.ok() || !closed.ok()) {
    // Not created means dest was never opened here, and whatever is there is not ours to remove.
    if (created) ::unlink(dest.c_str());
    if (failed) return *failed;
    return r.ok() ? closed.error() : r.error();
  }
  return type;
}

}  // namespace pelmar::httpc
