// Addressing and AWS Signature Version 4 for the object-store backend.
//
// What every request to the store shares: the address of an object (path-style
// or virtual-hosted), the URI encoding S3 expects, the header form of the
// signature (Authorization) and presigned URLs (the query form) handed to
// browsers. The payload is never hashed ("UNSIGNED-PAYLOAD"), the service is
// always "s3", and no session tokens are used.
//
// Used by the S3 backend (s3.cpp) and its tests. Every function is pure and
// thread-safe; the secret key only ever enters the HMAC chain.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/s3_config.h"
#include "workfs/fs.h"

namespace pelmar::workfs {

// The backend takes the stored settings record as it stands in config.json.
using config::S3Config;

// Query parameters: a name with one or more values.
using s3Query = std::map<std::string, std::vector<std::string>>;
// Request headers in the order they were added; names as written.
using s3Headers = std::vector<std::pair<std::string, std::string>>;

// The address of one object (or of the bucket when the key is empty).
struct s3URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // as sent in the Host header, with the port when given
  std::string path;    // escaped: what goes on the wire and into the signature
  std::string query;   // canonical query text, without "?"

  std::string String() const;
};

// One prepared request: address, query and headers final before signing.
struct s3Request {
  std::string method;
  s3URL url;
  s3Query query;
  s3Headers headers;

  // The first value of a header, matched without regard to letter case.
  const std::string* Header(std::string_view name) const;
  // Replaces every value of the header by one.
  void SetHeader(std::string_view name, std::string value);
};

// Byte-wise URI encoding: unreserved bytes stay, "/" stays unless encodeSlash,
// everything else (space, each byte of UTF-8) becomes "%XX" upper-case.
std::string uriEncode(std::string_view text, bool encodeSlash);
// Names and each name's values in byte order, encoded with "/" as "%2F",
// joined with "&". The backend sends this very text as its query string.
std::string canonicalQuery(const s3Query& values);
// "host" plus the lower-cased names of the x-amz-*, if-match, if-none-match
// and content-type headers, sorted.
std::vector<std::string> signedHeaderNames(const s3Headers& headers);
// HMAC-SHA256 of text under key, as raw bytes.
std::string hmacSHA(std::string_view key, std::string_view text);
// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);
// The amz date of a time point: YYYYMMDD'T'HHMMSS'Z' in UTC.
std::string amzDate(Time t);

// The longest presigned lifetime, and what a lifetime of 0 or less becomes.
inline constexpr std::chrono::seconds kMaxPresign{7 * 24 * 3600};

// The configuration as the backend uses it: Endpoint without trailing "/",
// an empty Region as "us-east-1". The functions below expect this form.
S3Config normalizeS3Config(S3Config cfg);

// The address of key (empty: the bucket itself); the error of parsing the
// endpoint otherwise.
base::Result<s3URL> s3ObjectURL(const S3Config& cfg, std::string_view key);
// The derived signing key for a date (YYYYMMDD).
std::string s3SigningKey(const S3Config& cfg, std::string_view date);
// Sets x-amz-date, x-amz-content-sha256 and Authorization on a request whose
// address, query and other headers are final. Also sets req.url.query to the
// canonical query, so what is sent is what was signed.
void s3Sign(const S3Config& cfg, s3Request& req, Time now);
// A presigned URL for method on key valid for ttl (0 or less, or over 7 days:
// 7 days), signed over host and the given headers, which the later request
// must carry unchanged.
base::Result<std::string> s3Presign(const S3Config& cfg, std::string_view method, std::string_view key,
                                    std::chrono::nanoseconds ttl, const std::map<std::string, std::string>& headers,
                                    Time now);

}  // namespace pelmar::workfs
