/*
 * Builds object addresses and signs requests for them in two forms that share one core. Both put a
 * method, an escaped path, a canonical query and a header block into canonicalRequest, and
 * signatureOf turns that text into a hex signature. s3Sign writes the result into the headers of a
 * prepared request, while s3Presign builds the address itself and returns a URL with the signature
 * in its query. The text that is signed must equal the text that is sent, so path and query are
 * encoded once and then used unchanged for both. There is no shared state; the time is passed in
 * by the caller.
 */
#include "workfs/s3_sign.h"

#include <algorithm>
#include <ctime>

#include <boost/url/parse.hpp>

#include "base/codec.h"
#include "base/format.h"

namespace pelmar::workfs {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Stands as the last line of the canonical request and as the x-amz-content-sha256 value in
// s3Sign; the two must stay the same text.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Goes into both the string to sign and the credential, which have to agree, so both take it from
// here.
std::string scopeOf(const S3Config& cfg, std::string_view date) {
  return std::string(date) + "/" + cfg.Region + "/s3/aws4_request";
}

// The string to sign and its signature, shared by both forms.
std::string signatureOf(const S3Config& cfg, std::string_view amz, const std::string& canonical) {
  // Cutting the day out of the timestamp keeps scope, signing key and timestamp on the same UTC
  // day, even for a call around midnight.
  std::string date(amz.substr(0, 8));
  std::string toSign =
      std::string(kAlgorithm) + "\n" + std::string(amz) + "\n" + scopeOf(cfg, date) + "\n" + sha256Hex(canonical);
  std::string sig = hmacSHA(s3SigningKey(cfg, date), toSign);
  return base::HexEncode(sig);
}

std::string canonicalRequest(std::string_view method, const s3URL& url, const std::string& query,
                             const std::string& headers, const std::string& names) {
  std::string c;
  c.reserve(256);
  c.append(method).append("\n");
  c.append(url.path).append("\n");
  c.append(query).append("\n");
  // The header block already ends each header with a newline, so the one added here makes the
  // empty line the format requires before the signed names.
  c.append(headers).append("\n");
  c.append(names).append("\n");
  c.append(kUnsignedPayload);
  return c;
}

}  // namespace

std::string s3URL::String() const {
  std::string out = scheme + "://" + host + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

// The pointer refers into the header list, so a later SetHeader can leave it dangling.
const std::string* s3Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return &v;
  return nullptr;
}

void s3Request::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string uriEncode(std::string_view text, bool encodeSlash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  // The byte must be unsigned: as a signed char, a UTF-8 byte would give a negative index into the
  // digits. Byte 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : text) {
    if (unreserved(c) || (c == '/' && !encodeSlash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string canonicalQuery(const s3Query& values) {
  std::string out;
  // An empty value still yields "name=", while a name with no values at all yields nothing.
  for (const auto& [name, vals] : values) {  // std::map: byte order of names
    std::vector<std::string> sorted = vals;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) {
      if (!out.empty()) out.push_back('&');
      out += uriEncode(name, true) + "=" + uriEncode(v, true);
    }
  }
  return out;
}

std::vector<std::string> signedHeaderNames(const s3Headers& headers) {
  std::vector<std::string> names{"host"};
  for (const auto& h : headers) {
    std::string n = base::ToLower(h.first);
    if (base::HasPrefix(n, "x-amz-") || n == "if-match" || n == "if-none-match" || n == "content-type")
      names.push_back(std::move(n));
  }
  // Sorting comes first because unique drops only adjacent repeats, such as a "Host" header next
  // to the built-in "host".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string hmacSHA(std::string_view key, std::string_view text) {
  return base::HMAC(base::Digest::kSHA256, key, text);
}

std::string sha256Hex(std::string_view text) { return base::SHA256Hex(text); }

std::string amzDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

S3Config normalizeS3Config(S3Config cfg) {
  while (!cfg.Endpoint.empty() && cfg.Endpoint.back() == '/') cfg.Endpoint.pop_back();
  if (cfg.Region.empty()) cfg.Region = "us-east-1";
  return cfg;
}

base::Result<s3URL> s3ObjectURL(const S3Config& cfg, std::string_view key) {
  auto parsed = boost::urls::parse_uri(cfg.Endpoint);
  if (!parsed) return base::Invalid(base::Format("parse %q: %s", cfg.Endpoint, parsed.error().message()));
  const auto& u = *parsed;
  s3URL out;
  out.scheme = base::ToLower(std::string(u.scheme()));
  std::string host(u.encoded_host());
  // A scheme's own port is left out: browsers and clients leave it out of the
  // Host header they send, and the signature must cover what they send.
  std::string port(u.port());
  // Only the scheme's own pair counts: https with 443 loses the port, http with 443 keeps it.
  bool defaultPort = (out.scheme == "https" && port == "443") || (out.scheme == "http" && port == "80");
  if (u.has_port() && !port.empty() && !defaultPort) host += ":" + port;
  // With bucket "b" and key "a b.txt", path style gives "/b/a%20b.txt"; otherwise the path is
  // "/a%20b.txt" and the bucket leads the host name.
  std::string path = "/" + std::string(key);
  if (cfg.PathStyle) {
    path = "/" + cfg.Bucket + path;
    out.host = host;
  } else {
    out.host = cfg.Bucket + "." + host;
  }
  out.path = uriEncode(path, false);
  return out;
}

std::string s3SigningKey(const S3Config& cfg, std::string_view date) {
  // Each step's raw digest is the key of the next, so the order is fixed and hex text must not be
  // passed along.
  std::string k = hmacSHA("AWS4" + cfg.SecretKey, date);
  k = hmacSHA(k, cfg.Region);
  k = hmacSHA(k, "s3");
  return hmacSHA(k, "aws4_request");
}

void s3Sign(const S3Config& cfg, s3Request& req, Time now) {
  std::string amz = amzDate(now);
  // Both x-amz headers must be in place before the names are collected, or the signature would not
  // cover them.
  req.SetHeader("x-amz-date", amz);
  req.SetHeader("x-amz-content-sha256", std::string(kUnsignedPayload));
  std::vector<std::string> names = signedHeaderNames(req.headers);
  std::string headers;
  for (const auto& n : names) {
    // The host comes from the address, as the header list need not hold one. Every other name was
    // taken from that list, so the lookup cannot return null.
    std::string value = n == "host" ? req.url.host : base::TrimSpace(*req.Header(n));
    headers += n + ":" + value + "\n";
  }
  std::string joined = base::Join(names, ";");
  req.url.query = canonicalQuery(req.query);
  std::string sig = signatureOf(cfg, amz, canonicalRequest(req.method, req.url, req.url.query, headers, joined));
  req.SetHeader("Authorization", std::string(kAlgorithm) + " Credential=" + cfg.AccessKey + "/" +
                                     scopeOf(cfg, amz.substr(0, 8)) + ", SignedHeaders=" + joined +
                                     ", Signature=" + sig);
}

base::Result<std::string> s3Presign(const S3Config& cfg, std::string_view method, std::string_view key,
                                    std::chrono::nanoseconds ttl, const std::map<std::string, std::string>& headers,
                                    Time now) {
  PELMAR_ASSIGN(s3URL url, s3ObjectURL(cfg, key));
  std::string amz = amzDate(now);
  std::string date = amz.substr(0, 8);
  // Eight days, zero and negative lifetimes all become seven days, sent as 604800 seconds.
  if (ttl <= std::chrono::nanoseconds::zero() || ttl > kMaxPresign) ttl = kMaxPresign;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();

  // Every given header is signed, whatever its name.
  std::map<std::string, std::string> lower{{"host", url.host}};
  for (const auto& [k, v] : headers) lower[base::ToLower(k)] = base::TrimSpace(v);
  std::vector<std::string> names;
  std::string canonHeaders;
  for (const auto& [k, v] : lower) {
    names.push_back(k);
    canonHeaders += k + ":" + v + "\n";
  }
  std::string joined = base::Join(names, ";");

  s3Query q{{"X-Amz-Algorithm", {std::string(kAlgorithm)}},
            {"X-Amz-Credential", {cfg.AccessKey + "/" + scopeOf(cfg, date)}},
            {"X-Amz-Date", {amz}},
            {"X-Amz-Expires", {std::to_string(secs)}},
            {"X-Amz-SignedHeaders", {joined}}};
  std::string sig = signatureOf(cfg, amz, canonicalRequest(method, url, canonicalQuery(q), canonHeaders, joined));
  // Added only after signing, since a signature cannot cover itself; the query is then built again
  // to include it.
  q["X-Amz-Signature"] = {sig};
  url.query = canonicalQuery(q);
  return url.String();
}

}  // namespace pelmar::workfs
