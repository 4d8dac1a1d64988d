// Requests, the recorder, and Go's Error, Redirect and status texts.
#include <cstring>
#include <string>

#include "base/format.h"
#include "http/http.h"
#include "http/internal.h"
#include "http/views.h"

namespace pelmar::http {

namespace internal {

// Fills r's host, path, rawPath and rawQuery from a request target. The host is set only where the
// target carries one, so for "/x" or "*" the caller's r.host stays. When the path fails to
// unescape, r.host may already be changed while path, rawPath and rawQuery are not.
base::Status ParseTarget(std::string_view method, std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target == "*") {
    r.path = "*";
    r.rawPath = "*";
    r.rawQuery.clear();
    return base::Ok();
  }
  if (rest.empty()) return base::Invalid("invalid URI for request");
  if (rest[0] != '/') {
    // Authority form (CONNECT) or absolute form ("http://host/path").
    size_t schemeEnd = rest.find("://");
    // A CONNECT target without a scheme, such as "a.test:443", is all host. One that holds "://"
    // is taken apart like any absolute URL below.
    if (method == "CONNECT" && schemeEnd == std::string_view::npos) {
      r.host = std::string(rest);
      r.path.clear();
      r.rawPath.clear();
      r.rawQuery.clear();
      return base::Ok();
    }
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
      return base::Invalid("invalid URI for request");
    }
    rest = rest.substr(schemeEnd + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    // Go drops user information from the host.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    r.host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string_view rawPath = rest;
  std::string_view rawQuery;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
  }
  // Unescaping comes after the split at '?', so an escaped "%3F" stays part of the path and does
  // not begin a query. rawPath keeps the escaped spelling.
  auto p = PathUnescape(rawPath);
  if (!p.ok()) return p.error();
  r.path = std::move(*p);
  r.rawPath = std::string(rawPath);
  r.rawQuery = std::string(rawQuery);
  return base::Ok();
}

}  // namespace internal

// ---- Request ----

base::Result<std::string> Request::ReadBody(size_t limit, bool* truncated) {
  if (truncated) *truncated = false;
  // A body already held as text is answered from it without touching the stream, so this may be
  // called again with the same result. Reading from the stream below uses it up.
  if (bodyText) {
    if (bodyText->size() > limit) {
      if (truncated) *truncated = true;
      return bodyText->substr(0, limit);
    }
    return *bodyText;
  }
  std::string out;
  if (!body) return out;
  char buf[16384];
  while (out.size() < limit) {
    // With a limit of 20000, the first read asks for at most 16384 bytes, and later ones for no
    // more than what is left, so out never grows past the limit.
    size_t want = std::min(sizeof buf, limit - out.size());
    PELMAR_ASSIGN(size_t n, body->Read(buf, want));
    // A read of 0 bytes is the end of the body: it came to less than the limit, and truncated
    // stays false.
    if (n == 0) return out;
    out.append(buf, n);
  }
  // The limit is reached: one more byte tells whether the body went on.
  char one;
  // A body of exactly limit bytes is thus not reported as truncated. The extra byte is taken from
  // the stream and not returned. A limit of 0 comes straight here.
  PELMAR_ASSIGN(size_t more, body->Read(&one, 1));
  if (more > 0 && truncated) *truncated = true;
  return out;
}

namespace {

bool isCookieNameByte(unsigned char c) {
  // RFC 7230 token characters.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

}  // namespace

// The prefix is matched with its exact case and one space. A value without it comes back whole.
std::string BearerToken(const Request& r) {
  std::string h = r.header.Get("Authorization");
  if (h.rfind("Bearer ", 0) == 0) h.erase(0, 7);
  return h;
}

// Names are compared without regard to case and the first match wins. An empty view means a
// missing field or an empty value alike. The view refers to the header's text, so it must not be
// used after the header changes or goes away.
std::string_view FieldView(const base::Header& h, std::string_view name) {
  for (const auto& [k, v] : h.Fields())
    if (base::EqualFold(k, name)) return v;
  return {};
}

// Copies the value, so that unlike the view it stays usable when the request is gone.
std::string Request::Cookie(std::string_view name) const { return std::string(CookieView(*this, name)); }

// Searches the Cookie fields in order and returns the first match as a view into the request's
// header. For `a=1; b="x y"` and the name b it gives x y. A missing cookie and one with an empty
// value look the same to the caller.
std::string_view CookieView(const Request& r, std::string_view name) {
  if (name.empty()) return {};
  // Read in place: this runs for every request of a server deployment.
  for (const auto& [key, line] : r.header.Fields()) {
    if (!base::EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part = rest;
      size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      // Stray semicolons, as in "a=1;; b=2", leave empty parts, which are passed over.
      if (part.empty()) continue;
      std::string_view n = part, v;
      // The first '=' divides name and value, so "t=a=b" has the value "a=b". A part without '='
      // is a name with an empty value.
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      // The comparison is exact: case counts, and a space before the '=' belongs to the name.
      if (n != name) continue;
      bool validName = true;
      for (unsigned char c : n) validName = validName && isCookieNameByte(c);
      if (!validName) continue;
      // One pair of quotes is removed. The size check keeps a lone quote, which is both front and
      // back, from being taken for a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// Changes the context of a copy; the request it is called on keeps its own.
Request Request::WithContext(base::Context c) const {
  Request r = *this;
  r.ctx = std::move(c);
  return r;
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = method.empty() ? "GET" : std::move(method);
  r.target = target;
  r.host = "example.com";
  if (!internal::ParseTarget(r.method, target, r).ok()) {
    // Tests may build odd targets on purpose: keep them as given.
    size_t q = target.find('?');
    // Here path and rawPath are the same text, with nothing unescaped. Without a '?', q is npos
    // and substr takes the whole target.
    r.rawPath = target.substr(0, q);
    r.path = r.rawPath;
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  }
  if (r.host.empty()) r.host = "example.com";
  r.remoteAddr = "192.0.2.1:1234";
  r.contentLength = static_cast<int64_t>(body.size());
  // The length and the reader are taken before the text is moved out of body. As bodyText is set
  // even for an empty body, ReadBody answers from it and leaves this reader where it is.
  r.body = base::NewStringReader(body);
  r.bodyText = std::move(body);
  return r;
}

// ---- Recorder ----

void Recorder::WriteHeader(int status) {
  // The first status stands; later calls change nothing.
  if (wrote_) return;
  status_ = status;
  wrote_ = true;
}

bool Recorder::Write(std::string_view data) {
  // A body without a status counts as a 200, so a WriteHeader after the first Write comes too
  // late.
  if (!wrote_) WriteHeader(200);
  body_.append(data);
  return true;
}

bool Recorder::Flush() {
  // Flushing also settles the status, even with no body written yet.
  if (!wrote_) WriteHeader(200);
  ++flushes_;
  return true;
}

// ---- Error, Redirect, status texts ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set for another answer would not fit this one.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The fields are set before this call because the head of an answer goes out ahead of its body.
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {

// Whether a URL names a scheme or a host (is not a path relative to this server).
bool hasSchemeOrHost(std::string_view url) {
  // Control bytes are looked for in the whole text first, so one late in the URL also keeps
  // Redirect from rewriting it.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return true;  // not parsable: leave it as given
  }
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter: "1a:b" stops here, while "h2:b" goes on to its colon. In
      // "a/b:c" the slash ends the scan before the colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') return true;  // a scheme, or (at 0) a parse error
    break;
  }
  // "//host/x" names a host, but "///x" does not and is handled as a path.
  return url.substr(0, 2) == "//" && url.substr(0, 3) != "///";
}

// Works byte by byte: "é" in UTF-8 becomes "%C3%A9". ASCII passes unchanged, '%' included, so
// existing escapes are not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// One pass over the input, so the '&' of an entity just written is not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view urlIn, int status) {
  std::string url(urlIn);
  if (!hasSchemeOrHost(url)) {
    // A relative target is made absolute against the request's path.
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // With the path "/a/b", the target "c?x=1" becomes "/a/c?x=1". For a path without a slash,
      // such as "*", rfind gives npos, the sum wraps to 0 and nothing is put in front.
      url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside while the path is cleaned, so that dots and slashes in it stay as
    // they were given.
    size_t q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = internal::GoClean(url);
    // Puts back a final slash that cleaning removed; the test keeps a bare "/" from becoming "//".
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  Header& h = w.header();
  // Noted before the type is set below. A handler that chose its own Content-Type is left to write
  // its own body.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the same Content-Type as GET but no body. The link holds the URL escaped for HTML,
  // not percent-escaped as in Location.
  if (!hadCT && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + StatusText(status) + "</a>.\n\n");
  }
}

std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
  }
  // A code not listed gives an empty text, not an error.
  return "";
}

}  // namespace pelmar::http
