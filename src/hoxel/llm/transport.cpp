// The POST with retries, the event-stream reader, error texts and the JSON
// helpers shared by the three dialects.
#include <random>

#include <boost/json/parse.hpp>

#include "base/codec.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/llm/internal.h"

namespace hoxel::llm {

namespace {

// WithRetryNotice and WithTransportOptions store under these two keys. A reader must ask with the
// same key and the same type, as postURL and transportOptions do.
const char kRetryNoticeKey[] = "hoxel.llm.retry_notice";
const char kTransportKey[] = "hoxel.llm.transport";

// Caps the body kept from a failed answer in postURL and the start of a 200 body kept in
// runStream, so a huge error page costs at most 64 KiB in either place.
constexpr size_t kErrorBodyLimit = 65536;
// Bytes read and dropped after "[DONE]" before the answer is given up (so a
// finished answer's connection can still go back to the pool).
constexpr size_t kAfterDoneLimit = 65536;

// HTTPStatusOf and streamErr compare the addresses of these tags, not any text, so a second copy
// of a tag would not match.
const base::SentinelTag kHTTPTag{"llm.HTTPError"};
const base::SentinelTag kAPITag{"llm.APIError"};
const base::SentinelTag kStopBodyTag{"llm.stopBody"};

// A data callback returns this to end a body early on purpose. postURL and runStream recognise it
// with base::Is and drop it, so the caller sees a normal end and no failure.
const base::Error& errStopBody() {
  static const base::Error e = base::Error::Sentinel(&kStopBodyTag, base::Kind::kOther, base::Text::Plain("stop"));
  return e;
}

}  // namespace

// --- Errors and options ---------------------------------------------------------

const base::Error& ErrHTTP() {
  static const base::Error e = base::Error::Sentinel(&kHTTPTag, base::Kind::kOther, base::Text::Plain("model API"));
  return e;
}

const base::Error& ErrAPI() {
  static const base::Error e =
      base::Error::Sentinel(&kAPITag, base::Kind::kOther, base::Text::Plain("model API error"));
  return e;
}

// HTTPStatusOf reads the status back out of this text, so "model API " and the number must stay at
// its start. Status 503 with the body {"error":{"message":"busy"}} gives "model API 503: busy".
base::Error HTTPError::ToError() const {
  return ErrHTTP().WithText(
      base::Text::Plain("model API " + itoa(Status) + ": " + base::OneLine(bodyMessage(Body), 600)));
}

base::Error APIError::ToError() const {
  return ErrAPI().WithText(base::Text::Plain("model API error: " + base::OneLine(Msg, 600)));
}

// Gives 0 when no error in the cause chain came from HTTPError::ToError.
int HTTPStatusOf(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    // The wanted error is the one directly above the sentinel. Outer wrappers put their own words
    // before the number, and an unrelated error with the same wording has no such cause.
    if (!e->cause() || e->cause()->sentinel() != &kHTTPTag) continue;
    std::string m = e->Message();
    if (m.rfind("model API ", 0) != 0) return 0;
    // "model API " is 10 characters long, and atoi stops at the colon after the number.
    return std::atoi(m.c_str() + 10);
  }
  return 0;
}

base::Context WithRetryNotice(const base::Context& ctx, RetryNotice notice) {
  return base::Context::WithValue(ctx, kRetryNoticeKey, std::move(notice));
}

// Options set here replace the defaults as a whole: transportOptions then skips the environment,
// so allowPrivate and idleTimeout are whatever the caller put in.
base::Context WithTransportOptions(const base::Context& ctx, TransportOptions opts) {
  return base::Context::WithValue(ctx, kTransportKey, std::move(opts));
}

// The first of the two variables that is not empty decides, and "1" is the one value that allows.
// With "0" in the first and "1" in the second the answer is false.
bool PrivateFetchAllowedByEnv() {
  for (const char* name : {"PELMAR_FETCH_ALLOW_PRIVATE", "VELMONT_FETCH_ALLOW_PRIVATE"})
    if (std::string v = pelmar::base::Getenv(name); !v.empty()) return v == "1";
  return false;
}

TransportOptions DefaultTransportOptions() {
  TransportOptions o;
  o.allowPrivate = PrivateFetchAllowedByEnv();
  std::string v(pelmar::base::TrimSpace(pelmar::base::Getenv(kIdleSetting)));
  // Up to nine digits always fit, so std::stoll cannot throw. "90" sets 90 seconds, while "", "-5"
  // and "30s" leave the default.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return o;
  o.idleTimeout = std::chrono::seconds(std::stoll(v));
  return o;
}

TransportOptions transportOptions(const base::Context& ctx) {
  const auto* o = ctx.Get<TransportOptions>(kTransportKey);
  return o ? *o : DefaultTransportOptions();
}

// --- JSON helpers -----------------------------------------------------------

bj::value BodyWriter::Raw(std::string json) {
  // The random nonce is made once per writer, on first use. It keeps ordinary text that happens to
  // look like a placeholder from being replaced in Write.
  if (nonce_.empty()) {
    std::random_device rd;
    nonce_ = itoa(rd()) + "x" + itoa(rd());
  }
  raws_.push_back(std::move(json));
  // The placeholder ends in the index of the stored text: the third call yields one ending in
  // ":2". It has to reach Write of this same writer to be resolved.
  return bj::value("\x01raw:" + nonce_ + ":" + itoa(static_cast<int64_t>(raws_.size() - 1)));
}

// Serialises with sorted keys, then swaps each placeholder string for its stored text byte for
// byte. The stored text is not checked, so it must be valid JSON itself.
std::string BodyWriter::Write(const bj::value& v) const {
  std::string s = pelmar::base::json::Write(v, {.sort_keys = true});
  if (raws_.empty()) return s;
  const std::string mark = "\"\\u0001raw:" + nonce_ + ":";
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(mark, pos);
    if (at == std::string::npos) break;
    size_t num = at + mark.size();
    size_t end = s.find('"', num);
    size_t k = static_cast<size_t>(std::strtoull(s.c_str() + num, nullptr, 10));
    out.append(s, pos, at - pos);
    out += k < raws_.size() ? raws_[k] : "null";
    // Skips the closing quote too, so the raw text stands as a bare JSON value and not inside a
    // string.
    pos = end + 1;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string mustJSON(const bj::value& v) { return pelmar::base::json::Write(v, {.sort_keys = true}); }

std::string itoa(int64_t n) { return std::to_string(n); }

// The data is appended unchanged, so it must already be base64.
std::string dataURL(std::string_view mime, std::string_view data) {
  std::string s = "data:";
  s += mime.empty() ? std::string_view("image/png") : mime;
  s += ";base64,";
  s += data;
  return s;
}

bool validJSON(std::string_view text) {
  boost::system::error_code ec;
  bj::parse(bj::string_view(text.data(), text.size()), ec);
  return !ec;
}

// Valid JSON that is no object passes through as it is: "[1]" stays "[1]" here, while
// parseOrEmptyObject turns it into an empty object.
std::string jsonOrEmpty(std::string_view text) {
  if (text.empty() || !validJSON(text)) return "{}";
  return std::string(text);
}

bj::value parseOrEmptyObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return bj::object();
  return v;
}

bool blank(std::string_view s) { return base::TrimSpaceView(s).empty(); }

// Names match without regard to case. The pointer leads into v and is good only while v lives
// unchanged; null means no object or no such member.
const bj::value* member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const bj::value* m = pelmar::base::json::FindFold(v.get_object(), key);
  return m;
}

const bj::object* objectAt(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m && m->is_object() ? &m->get_object() : nullptr;
}

const bj::array* arrayAt(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m && m->is_array() ? &m->get_array() : nullptr;
}

std::string textAt(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Tells a member holding "" from one that is missing, which textAt reports alike.
bool hasText(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m && m->is_string();
}

int64_t intAt(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (!m) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->get_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->get_double());
  return 0;
}

// A shallow union: a later value replaces the earlier one whole, so {"b":{"x":1}} followed by
// {"b":2} leaves "b" as 2.
void rawUsage::add(const bj::value& v) {
  if (!v.is_object()) return;
  for (const auto& kv : v.get_object()) m_[kv.key()] = kv.value();
}

std::string rawUsage::json() const {
  if (m_.empty()) return "";
  return mustJSON(m_);
}

// --- Error texts -----------------------------------------------------------------

std::string bodyMessage(std::string_view body) {
  // Tries error.message, then error as a string, then the top-level message, and otherwise returns
  // the body untrimmed. A blank text counts as missing, so the search goes on.
  std::string_view t = base::TrimSpaceView(body);
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(t.data(), t.size()), ec);
  if (ec || !v.is_object()) return std::string(body);
  if (const bj::value* e = member(v, "error")) {
    if (e->is_object()) {
      std::string m = textAt(*e, "message");
      if (!blank(m)) return m;
    } else if (e->is_string() && !blank(e->get_string())) {
      return std::string(e->get_string());
    }
  }
  std::string m = textAt(v, "message");
  if (!blank(m)) return m;
  return std::string(body);
}

std::optional<base::Error> streamErr(const base::Context& ctx, const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  // Comes first because a cancelled call usually also breaks the read, and the caller should see
  // the cancellation, not the broken read.
  if (ctx.Done()) return ctx.Err().error();
  // An API error is returned from below its wrappers, without the "stream disconnected" prefix
  // that other errors get.
  for (const base::Error* e = &*err; e; e = e->cause())
    if (e->cause() && e->cause()->sentinel() == &kAPITag) return *e;
  return base::Error::Wrap("stream disconnected: ", *err);
}

base::Error disconnected(std::string_view text) {
  return base::Error(base::Kind::kIO, "stream disconnected: " + std::string(text));
}

// --- The POST ----------------------------------------------------------------------

std::string canonicalHeader(std::string_view name) {
  std::string s(name);
  bool upper = true;
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // The next letter is a capital only after a hyphen: "anthropic-BETA" becomes "Anthropic-Beta".
    upper = c == '-';
  }
  return s;
}

namespace {

// Replaces an entry whose name differs only in case, taking over the new spelling too, so a header
// is not sent twice.
void setHeader(HeaderList& h, std::string name, std::string value) {
  for (auto& [k, v] : h)
    if (pelmar::base::EqualFold(k, name)) {
      k = std::move(name);
      v = std::move(value);
      return;
    }
  h.emplace_back(std::move(name), std::move(value));
}

// Other statuses, such as 400 or 401, end the call at once, since a retry would send the very same
// request.
bool retryable(int status) { return status == 408 || status == 429 || status >= 500; }

// A "Retry-After" of a whole number of seconds from 1 to 60, else nothing.
std::optional<std::chrono::milliseconds> retryAfter(std::string_view v) {
  v = base::TrimSpaceView(v);
  // Three digits at most keep n far from overflow. "007" gives 7 seconds; "0", "120" and an HTTP
  // date give nothing, and postURL falls back to its own wait.
  if (v.empty() || v.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 60) return std::nullopt;
  return std::chrono::seconds(n);
}

}  // namespace

std::string HTTPHead::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (pelmar::base::EqualFold(k, name)) return v;
  return "";
}

PostOutcome postURL(const base::Context& ctx, const std::string& url, const HeaderList& fixed,
                    const std::map<std::string, std::string>& extra, const std::string& body,
                    const std::function<base::Status(std::string_view)>& onData) {
  const TransportOptions& opts = transportOptions(ctx);
  HeaderList headers;
  // Later calls win: the caller's extra headers can replace the fixed ones, and those can replace
  // these two.
  setHeader(headers, "Content-Type", "application/json");
  setHeader(headers, "Accept", "text/event-stream");
  for (const auto& [k, v] : fixed) setHeader(headers, k, v);
  for (const auto& [k, v] : extra) setHeader(headers, canonicalHeader(k), v);

  const RetryNotice* notice = ctx.Get<RetryNotice>(kRetryNoticeKey);
  // Makes at most retryWaits.size() + 1 attempts. The state below is fresh in each round, so an
  // error body or wait from one attempt does not leak into the next.
  for (size_t retry = 0;; ++retry) {
    if (ctx.Done()) return {false, ctx.Err().error()};
    int status = 0;
    std::optional<std::chrono::milliseconds> after;
    std::string errBody;
    bool opened = false;
    HTTPOutcome o = httpPost(
        ctx, url, headers, body, opts,
        [&](const HTTPHead& h) -> base::Status {
          status = h.status;
          // Only a 200 passes its body to onData. The body of another status, other 2xx ones
          // included, is gathered as error text.
          opened = status == 200;
          if (!opened) after = retryAfter(h.get("Retry-After"));
          return {};
        },
        [&](std::string_view piece) -> base::Status {
          if (opened) return onData(piece);
          // Cannot wrap below zero: errBody never grows past the limit, and reaching it ends the
          // body.
          size_t room = kErrorBodyLimit - errBody.size();
          errBody.append(piece.substr(0, room));
          if (errBody.size() >= kErrorBodyLimit) return errStopBody();
          return {};
        });
    // Once a 200 has begun there is no retry, even when it breaks off, because onData may have
    // passed on events that a second attempt would repeat.
    if (opened) {
      if (o.err && base::Is(*o.err, errStopBody())) o.err.reset();
      return {true, o.err};
    }
    // Checked before the outcome is judged, so a cancelled request is neither reported as a
    // network error nor retried.
    if (ctx.Done()) return {false, ctx.Err().error()};
    base::Error failure = base::Other("");
    if (o.gotHead) {
      failure = HTTPError{status, errBody}.ToError();
      if (!retryable(status)) return {false, failure};
    } else {
      // A request that cannot be built, or a redirect refused: no retry.
      if (base::Is(*o.err, base::Kind::kInvalid) || base::Is(*o.err, base::Kind::kRefused)) return {false, *o.err};
      failure = base::Error::Wrap("network error: ", *o.err);
      after.reset();
    }
    // With two waits configured, the failure of the third attempt (retry == 2) is final.
    if (retry >= opts.retryWaits.size()) return {false, failure};
    // A usable Retry-After takes the place of this round's configured wait but still uses up one
    // retry.
    std::chrono::milliseconds wait = after ? *after : opts.retryWaits[retry];
    if (notice && *notice) (*notice)(failure, static_cast<int>(retry + 1), wait);
    bool waited = opts.sleep ? opts.sleep(ctx, wait) : ctx.Wait(wait);
    // A sleep hook may return false while the context holds no error; the result is then a plain
    // cancellation and never an empty error.
    if (!waited || ctx.Done()) return {false, ctx.Err().ok() ? base::Canceled() : ctx.Err().error()};
  }
}

PostOutcome post(const base::Context& ctx, const std::string& baseURL, const std::string& key,
                 const std::map<std::string, std::string>& extra, const std::string& path, const std::string& sessionID,
                 const std::string& body, const std::function<base::Status(std::string_view)>& onData) {
  HeaderList fixed;
  if (!key.empty()) fixed.emplace_back("Authorization", "Bearer " + key);
  if (!sessionID.empty()) fixed.emplace_back("X-Session-Id", sessionID);
  // Trailing slashes go because path brings its own: "/v1//" and "/responses" join to
  // "/v1/responses".
  std::string url = baseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return postURL(ctx, url + path, fixed, extra, body, onData);
}

std::string repairUTF8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto hex4 = [&](size_t at) -> int {  // the value of four hex digits at text[at], -1 when none
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      int d = pelmar::base::HexValue(text[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' && i + 1 < text.size()) {
      // Escapes pass whole; a \u escape of half a surrogate pair without its
      // other half becomes that of U+FFFD.
      int u = text[i + 1] == 'u' ? hex4(i + 2) : -1;
      if (u >= 0xD800 && u <= 0xDBFF) {
        int low = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' ? hex4(i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          // Only the lone half is consumed, so an escape that follows it is judged by itself in
          // the next round.
          out += "\\uFFFD";
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out += "\\uFFFD";
        i += 6;
      } else {
        out.append(text.substr(i, 2));
        i += 2;
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence passes when it is well formed (no overlong form,
    // no surrogate, nothing past U+10FFFF); each byte of anything else, up to
    // where a sequence could start again, becomes U+FFFD.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(text[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Some first bytes narrow the range of the second. E0 80 80 would be an overlong form, so E0
      // fails here, the two 80 bytes fail as starts, and three U+FFFD come out.
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      ok = t >= lo && t <= hi;
    }
    if (ok) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

base::Status Decoder::Payload(std::string_view payload) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(payload.data(), payload.size()), ec);
  if (ec) {
    // Invalid UTF-8 or a lone surrogate would lose the whole event: repaired,
    // the text arrives with replacement characters, as files are read.
    std::string repaired = repairUTF8(payload);
    // Nothing was repaired, so the JSON itself is malformed and a second parse would fail too.
    // Such an event is skipped and the stream goes on.
    if (repaired == payload) return {};
    ec.clear();
    v = bj::parse(bj::string_view(repaired.data(), repaired.size()), ec);
    if (ec || !v.is_object()) return {};
    // Handle gets the text that v was parsed from, so the two agree. The repaired text is a local
    // and ends with this call.
    return Handle(v, repaired);
  }
  if (!v.is_object()) return {};
  return Handle(v, payload);
}

namespace {

class BearerClient : public Client {
 public:
  BearerClient(const BearerDialect& d, Endpoint ep) : d_(d), ep_(std::move(ep)) {}
  StreamReply Stream(const base::Context& ctx, const Request& req, const EventFn& onEvent) const override {
    // Built once before sending, so every retry inside postURL posts the same bytes.
    std::string body = d_.body(req);
    auto dec = d_.decoder(onEvent);
    return runStream(ctx, *dec, [&](const auto& sink) {
      // The request's cache key travels as the X-Session-Id header; post leaves out that header,
      // and Authorization, when its value is empty.
      return post(ctx, ep_.BaseURL, ep_.APIKey, ep_.Headers, d_.path, req.CacheKey, body, sink);
    });
  }

 private:
  BearerDialect d_;
  Endpoint ep_;
};

}  // namespace

std::unique_ptr<Client> newBearerClient(const BearerDialect& d, Endpoint ep) {
  return std::make_unique<BearerClient>(d, std::move(ep));
}

StreamReply runStream(const base::Context& ctx, Decoder& dec,
                      const std::function<PostOutcome(const std::function<base::Status(std::string_view)>&)>& send) {
  // Until the first event, the body's start is kept: a 200 answer that is no
  // event stream at all (a JSON error, a proxy's HTML page) is reported with
  // what it said.
  bool anyEvent = false;
  std::string head;
  SSEReader sse([&](std::string_view p) {
    // Set before the payload is decoded, so even an event the decoder skips marks the answer as an
    // event stream.
    anyEvent = true;
    return dec.Payload(p);
  });
  size_t afterDone = 0;
  PostOutcome out = send([&](std::string_view piece) -> base::Status {
    // Pieces after the one that held "[DONE]" are counted but not parsed. Within the limit the
    // body is read to its end; beyond it the stop error ends it.
    if (sse.Done()) {
      afterDone += piece.size();
      return afterDone > kAfterDoneLimit ? base::Status(errStopBody()) : base::Status();
    }
    if (!anyEvent && head.size() < kErrorBodyLimit) head.append(piece.substr(0, kErrorBodyLimit - head.size()));
    return sse.Feed(piece);
  });
  // No 200 arrived, so the decoder has nothing to finish. The result is empty but for its stop,
  // and the error tells what happened.
  if (!out.opened) {
    Result r;
    r.Stop = "cancelled";
    return {std::move(r), out.err};
  }
  std::optional<base::Error> end = out.err;
  if (end && base::Is(*end, errStopBody())) end.reset();
  // End hands on a last line that lacks its newline. After a read error it is not called, since
  // that line may be cut in half.
  if (!end) {
    base::Status st = sse.End();
    if (!st.ok()) end = st.error();
  }
  // The text gathered from a 200 without events is reported as "model API 200: ...", and not as a
  // disconnected stream.
  if (!end && !anyEvent && !sse.Done() && !blank(head)) return dec.Finish(HTTPError{200, head}.ToError());
  return dec.Finish(streamErr(ctx, end));
}

}  // namespace hoxel::llm
