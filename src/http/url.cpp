// Query values, escaping and path cleaning as Go's net/url,
// net/http and path packages do them.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/format.h"
#include "http/http.h"
#include "http/internal.h"
#include "http/views.h"

namespace pelmar::http {

// ---- Escaping (net/url) ----

namespace {

// Escapes and unescapes URL text, reads and writes query strings, puts header names in canonical
// case and cleans paths. The public escaping functions are thin wrappers over escape and unescape,
// where Mode decides which characters are reserved and whether a plus stands for a space. Queries
// are cut at "&" and "=" while still raw and decoded afterwards, so an escaped separator stays
// part of its key or value. QueryValue scans for one key without building a map, while Values
// keeps a list of values per key. CleanPath and CleanPathView test with IsCleanPath first and
// rewrite through GoClean only when needed.
enum class Mode { kPath, kPathSegment, kQueryComponent };

bool shouldEscape(unsigned char c, Mode mode) {
  if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // For "a/b?c", kPath gives "a/b%3Fc" and kPathSegment "a%2Fb%3Fc": a slash separates
      // segments in a whole path but is data inside one.
      switch (mode) {
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kPath:
          return c == '?';
        case Mode::kQueryComponent:
          return true;
      }
  }
  // Bytes above 127 end up here, so UTF-8 text is escaped byte by byte. So does "%", without which
  // escaped text could not be decoded back unambiguously.
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for the table lookup. A slash, 0x2F, gives
  // indexes 2 and 15, hence "%2F".
  for (unsigned char c : s) {
    // Must come before the shouldEscape test, which would turn the space into "%20".
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isHex(char c) { return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F'); }

// Checks every escape before decoding any, so the second loop can read two digits after each "%"
// without bounds checks. One bad escape fails the whole string.
base::Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return base::Invalid("invalid URL escape " + base::Quote(bad));
    }
  }
  // The text between escapes is copied a run at a time: most paths hold none.
  std::string out;
  out.reserve(s.size());
  const bool query = mode == Mode::kQueryComponent;
  for (size_t i = 0; i < s.size();) {
    size_t next = query ? s.find_first_of("%+", i) : s.find('%', i);
    if (next == std::string_view::npos) next = s.size();
    out.append(s.data() + i, next - i);
    if (next == s.size()) break;
    if (s[next] == '%') {
      // "%41" gives 4 << 4 | 1 = 65, the letter "A". The result is not scanned again, so "%2541"
      // decodes to "%41".
      out += static_cast<char>(base::HexValue(s[next + 1]) << 4 | base::HexValue(s[next + 2]));
      i = next + 3;
    } else {
      out += ' ';
      i = next + 1;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }

base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s, bool keepSlash) {
  return escape(s, keepSlash ? Mode::kPath : Mode::kPathSegment);
}

base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPath); }

// ---- Values (url.Values) ----

namespace {

// The query's first "&"-separated pair, which it removes from the query.
std::string_view takePair(std::string_view& query) {
  // Without "&" the whole query is the pair and the query becomes empty, which ends the callers'
  // loops. "a=1&&b=2" yields an empty pair in the middle, which they skip.
  const size_t amp = query.find('&');
  std::string_view pair = query.substr(0, amp);
  query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  return pair;
}

// Cuts a pair at its first "=": pair keeps the key, the value is returned
// (empty without "=").
std::string_view splitValue(std::string_view& pair) {
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return {};
  // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c".
  std::string_view value = pair.substr(eq + 1);
  pair = pair.substr(0, eq);
  return value;
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view want) {
  while (!query.empty()) {
    std::string_view key = takePair(query);
    // The pairs Parse skips are skipped here too.
    if (key.empty() || key.find(';') != std::string_view::npos) continue;
    std::string_view value = splitValue(key);
    // A key without escapes is compared as it stands.
    if (key.find_first_of("%+") == std::string_view::npos) {
      if (key != want) continue;
    } else {
      auto k = QueryUnescape(key);
      if (!k.ok() || *k != want) continue;
    }
    if (value.find_first_of("%+") == std::string_view::npos) return std::string(value);
    // A value that fails to decode does not end the search: for "a=%zz&a=1" the result is "1", the
    // same as Parse followed by Get.
    if (auto v = QueryUnescape(value); v.ok()) return std::move(*v);
  }
  return "";
}

Values Values::Parse(std::string_view query, bool* clean) {
  Values v;
  if (clean) *clean = true;
  while (!query.empty()) {
    std::string_view key = takePair(query);
    // A semicolon separator is refused (and the pair skipped), as Go does.
    if (key.empty()) continue;
    // Tested on the raw pair before it is split, so a semicolon in the value also drops the pair,
    // while "%3B" is accepted.
    if (key.find(';') != std::string_view::npos) {
      if (clean) *clean = false;
      continue;
    }
    std::string_view value = splitValue(key);
    auto k = QueryUnescape(key);
    auto val = QueryUnescape(value);
    if (!k.ok() || !val.ok()) {
      if (clean) *clean = false;
      continue;
    }
    // Repeated keys keep their values in query order, which is why Get returns the first.
    v.m_[std::move(*k)].push_back(std::move(*val));
  }
  return v;
}

std::string CanonicalHeaderKey(std::string_view s) {
  // Token characters of RFC 7230.
  auto token = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // A single character outside the token set, such as a space, returns the name unchanged rather
  // than partly converted.
  for (unsigned char c : s)
    if (!token(c)) return std::string(s);
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new capital: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.count(std::string(key)) > 0; }

void Values::Set(std::string key, std::string value) {
  m_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) { m_.erase(std::string(key)); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      // Each pair writes at least "=", so out is empty only before the first one. A key with no
      // values writes nothing.
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// ---- Paths ----

namespace internal {

std::string GoClean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer back up
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backs up over the last element and its slash: "a/b" shrinks to "a". For "/a", dotdot is 1,
      // so the root slash survives.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its "..", and dotdot moves past it so
        // that a later ".." cannot erase it: "../.." stays whole. In a rooted path the ".." is
        // dropped.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator is written before an element, not after it, so the result never gains a
      // trailing or doubled slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace internal

namespace internal {

// Accepts one trailing slash, since CleanPath keeps it: "/" and "/a/" pass, "/a//b" does not.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i < p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;  // past a trailing slash: the end
  }
  return true;
}

}  // namespace internal

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  if (internal::IsCleanPath(p)) return std::string(p);
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/" + std::string(p);
    // p now views rooted, which is declared outside this block because p is still read below.
    p = rooted;
  }
  std::string np = internal::GoClean(p);
  // path.Clean drops a trailing slash; net/http keeps it.
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

// Storage is written only when p needs cleaning, so the result may point into either one and both
// must outlive it.
std::string_view CleanPathView(std::string_view p, std::string& storage) {
  if (!p.empty() && internal::IsCleanPath(p)) return p;
  storage = CleanPath(p);
  return storage;
}

}  // namespace pelmar::http
