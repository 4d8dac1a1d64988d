/*
 * Turns JSON text into Boost.JSON values and values back into text, and supplies the error and
 * integer helpers that the record templates in json.h call. The writing functions lead to
 * WriteValue, which recurses through arrays and objects, hands strings and keys to WriteString and
 * doubles to NumberText, and appends to one output string. The parsing functions run a Boost
 * parser, turn its error code into an Invalid error, then walk the finished value for numbers that
 * overflowed. When a record member does not fit, the chain of Path links built by the templates
 * becomes the place named in the message. Nothing but constants is kept between calls.
 */
#include "base/json.h"
#include "base/json_same.h"
#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/format.h"

namespace pelmar::base::json {

namespace {

// Whether none of the 8 bytes of w needs a look of its own: each is printable
// ASCII other than '"' and '\\' (and, with html, other than '<', '>' and '&').
// The tests for a byte below 0x20 and for a zero byte are exact.
inline bool plainWord(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // A zero byte borrows and gets its high bit set: 0x00 - 0x01 gives 0xff, while 0x01 gives 0x00
  // and 0x81 is masked out by ~v. A borrow can mark the byte above wrongly, but it only starts at
  // a real zero, so zero or nonzero for the whole word is still right.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // XOR with a repeated character turns that character into a zero byte, so one zero test serves
  // every character looked for.
  uint64_t bad =
      (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
  if (html) bad |= hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
  return bad == 0;
}
// The same for 32 bytes at once (a file's Base64 goes this way): bytes
// below 0x20 and from 0x80 are the signed bytes below 0x20.
inline bool plainRun(const char* p, bool html) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  __m128i bad = _mm_setzero_si128();
  for (int k = 0; k < 2; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // The comparison is signed: 0x80 to 0xff count as -128 to -1, so this one test catches both
    // control bytes and UTF-8 bytes.
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmplt_epi8(x, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    if (html)
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
  }
  // Each flagged byte is 0xff and gives one mask bit, so a zero mask means that all 32 bytes may
  // be copied as they are.
  return _mm_movemask_epi8(bad) == 0;
#else
  uint64_t w[4];
  // Copying into words avoids an unaligned read, since p may point anywhere in the text.
  std::memcpy(w, p, sizeof w);
  for (uint64_t x : w)
    if (!plainWord(x, html)) return false;
  return true;
#endif
}

}  // namespace

// Appends s to out as a quoted JSON string. i is the read position and plain the start of the run
// not yet copied, so the bytes in [plain, i) are always pending and need no escape. Each escape
// first flushes that run, then moves plain past the bytes it replaced.
void WriteString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  // A long text (a file's Base64) grows the output once, not by doubling.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Runs of bytes that need no escape are copied whole; they are found
  // thirty-two, then eight bytes at a time.
  size_t i = 0, plain = 0;
  auto flush = [&] { out.append(s.data() + plain, i - plain); };
  while (i < s.size()) {
    while (i + 32 <= s.size() && plainRun(s.data() + i, html)) i += 32;
    // The 32-byte steps can end exactly at the end of s; without this stop s[i] below would read
    // past it.
    if (i == s.size()) break;
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A word that fails is not searched for the offending byte; the code below advances one
      // character and the wide tests are tried again from there.
      if (plainWord(w, html)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    // An ASCII byte that gets here is a control character, a quote, a backslash or, with html, one
    // of the three markup characters.
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      plain = ++i;
      continue;
    }
    // Multi-byte: validate, pass through; invalid bytes become U+FFFD.
    int n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // n is 0 for a stray continuation byte or an impossible lead byte. The length test must come
    // before the loop below, which reads s[i + 1] to s[i + n - 1].
    bool ok = n > 0 && i + n <= s.size();
    uint32_t r = 0;
    if (ok) {
      // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
      // For E2 80 A8, r goes 0x2, 0x80, 0x2028.
      r = c & (0x7f >> n);
      for (int k = 1; k < n && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 2) ok = false;
        r = (r << 6) | (cc & 0x3f);
      }
      // Well-formed bits are not enough: overlong forms (C0 AF would be a second spelling of '/'),
      // surrogates and values above 0x10ffff are invalid UTF-8 too.
      if (ok && ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10ffff ||
                 (r >= 0xd800 && r <= 0xdfff)))
        ok = false;
    }
    // U+2028 and U+2029 are legal in JSON but were line terminators inside JavaScript string
    // literals, so they are escaped whatever html says.
    if (!ok || r == 0x2028 || r == 0x2029) {
      flush();
      out += !ok ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
      // Only one byte is skipped after an error, so a valid character right behind it survives. A
      // text cut off after E2 80 yields two replacement characters.
      i += ok ? static_cast<size_t>(n) : 1;
      plain = i;
      continue;
    }
    i += static_cast<size_t>(n);
  }
  flush();
  out.push_back('"');
}

namespace {

// Starts a new line at the given nesting depth; with an indent of 0 or less it writes nothing,
// which gives the compact form.
void Newline(std::string& out, const WriteOptions& o, int depth) {
  if (o.indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(o.indent * depth), ' ');
}

// depth is the level of v itself: children are indented at depth + 1 and the closing bracket
// returns to depth. The recursion goes as deep as the value is nested.
void WriteValue(std::string& out, const bj::value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case bj::kind::double_:
      out += NumberText(v.get_double());
      break;
    case bj::kind::string:
      WriteString(out, v.get_string(), o.escape_html);
      break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      // Without this case an indented empty array would be spread over two lines.
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        Newline(out, o, depth + 1);
        WriteValue(out, a[i], o, depth + 1);
      }
      Newline(out, o, depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      // Pointers are ordered rather than members, so v stays untouched and no value is copied.
      // Without sort_keys the members keep the order the object stores them in.
      std::vector<const bj::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      if (o.sort_keys) std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        Newline(out, o, depth + 1);
        WriteString(out, items[i]->key(), o.escape_html);
        out.push_back(':');
        if (o.indent > 0) out.push_back(' ');
        WriteValue(out, items[i]->value(), o, depth + 1);
      }
      Newline(out, o, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// Compares strictly by stored form: an int64 1 and a double 1.0 differ because their kinds do, and
// objects must hold their members in the same order.
bool SameJSON(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::int64:
      return a.get_int64() == b.get_int64();
    case bj::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case bj::kind::double_:
      return a.get_double() == b.get_double();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const bj::array &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!SameJSON(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const bj::object &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      // j needs no end test of its own because the sizes were found equal.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->key() != j->key() || !SameJSON(i->value(), j->value())) return false;
      return true;
    }
  }
  return false;
}

// Builds the text from the shortest digits that read back as the same double, placing the decimal
// point by hand. Plain notation is used from 1e-6 up to but not including 1e21, exponents outside
// that, as JavaScript does.
std::string NumberText(double d) {
  // JSON has no form for infinity or NaN, so they are written as null.
  if (!std::isfinite(d)) return "null";
  // Also drops the sign of negative zero.
  if (d == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  int k = static_cast<int>(digits.size());
  // n is where the point falls, counted from the first digit. 123.45 arrives as 1.2345e+02, giving
  // digits 12345, k = 5 and n = 3.
  int n = exp + 1;
  std::string out;
  // A whole number is padded with zeros: 1e20 has k = 1 and n = 21, so 20 zeros follow the 1.
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00012 has digits 12 and n = -3, so three zeros go between the point and the digits.
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // 1e21 has n = 22 and is written 1e+21; 1e-7 has n = -6 and is written 1e-7.
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e";
    out += (n - 1 >= 0) ? "+" : "-";
    out += std::to_string(std::abs(n - 1));
  }
  return neg ? "-" + out : out;
}

std::string Write(const bj::value& v, const WriteOptions& opts) {
  std::string out;
  WriteValue(out, v, opts, 0);
  return out;
}

void AppendWrite(std::string& out, const bj::value& v, const WriteOptions& opts) { WriteValue(out, v, opts, 0); }

// Indents by two spaces and ends the text with a newline; the other options keep their defaults.
std::string WriteFile(const bj::value& v) {
  WriteOptions o;
  o.indent = 2;
  return Write(v, o) + "\n";
}

namespace {

// The first number in v that is not finite (a text such as 1e999 overflows a
// double), or null.
const bj::value* nonFinite(const bj::value& v) {
  // Searches depth first and returns a pointer into v, valid only as long as v is.
  switch (v.kind()) {
    case bj::kind::double_:
      return std::isfinite(v.get_double()) ? nullptr : &v;
    case bj::kind::array:
      for (const auto& x : v.get_array())
        if (const bj::value* bad = nonFinite(x)) return bad;
      return nullptr;
    case bj::kind::object:
      for (const auto& kv : v.get_object())
        if (const bj::value* bad = nonFinite(kv.value())) return bad;
      return nullptr;
    default:
      return nullptr;
  }
}

// The three numeric kinds share the name "number", since JSON itself does not tell them apart.
std::string kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "number";
  }
}

std::string numberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return NumberText(v.get_double());
  return kindName(v);
}

// The text ends in " of " so that the caller can add "type ..." directly: "into field a.b of type
// int32", or just "into type int32" without a path.
std::string into(const detail::Path* at) { return at ? "field " + detail::PathText(at) + " of " : std::string(); }

}  // namespace

const Error& ErrNumberRange() {
  // tag comes before err because err is built from its address; both are static, so every caller
  // gets a reference to the same object.
  static const SentinelTag tag{"json.number_range"};
  static const Error err =
      Error::Sentinel(&tag, Kind::kInvalid, Text::Plain("json: a number is out of range (too large for a double)"));
  return err;
}

Result<bj::value> Parse(std::string_view text) { return Parse(text, {}); }

// The whole text must be one value; anything but whitespace after it is an error.
Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp) {
  boost::system::error_code ec;
  bj::parse_options po;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, std::move(sp), po);
  if (ec) return Invalid(ec.message());
  // An overflowing number is no syntax error to the parser, so it has to be looked for in the
  // result.
  if (nonFinite(v)) return ErrNumberRange();
  return v;
}

Result<bj::value> ParseFile(std::string_view text) {
  bj::stream_parser p;
  boost::system::error_code ec;
  // write returns how many bytes it consumed, which on an error marks the place to report.
  size_t used = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);  // an early end: the place is the end of the text
  if (ec) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < used && i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {  // a UTF-8 continuation byte is no character of its own
        ++column;
      }
    }
    return Invalid(Format("%s (line %d, column %d)", ec.message(), line, column));
  }
  bj::value v = p.release();
  if (nonFinite(v)) return ErrNumberRange();
  return v;
}

Result<bj::value> ParseFirst(std::string_view text) {
  bj::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of failing on what follows, so "{} x"
  // yields the empty object.
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 might still go on, so the parser is not done until finish tells it
  // that the input has ended.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Invalid(ec.message());
  if (!p.done()) return Invalid("unexpected end");
  bj::value v = p.release();
  if (nonFinite(v)) return ErrNumberRange();
  return v;
}

// The result points into obj and must not outlive it. If several keys match only without regard to
// case, the first in stored order wins.
const bj::value* FindFold(const bj::object& obj, std::string_view key) {
  if (auto it = obj.find(bj::string_view(key.data(), key.size())); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (EqualFold(std::string_view(kv.key().data(), kv.key().size()), key)) return &kv.value();
  return nullptr;
}

std::string StringAt(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(bj::string_view(key.data(), key.size()));
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

const bj::object* ObjectAt(const bj::object& obj, std::string_view key) {
  const bj::value* v = obj.if_contains(bj::string_view(key.data(), key.size()));
  return v ? v->if_object() : nullptr;
}

// Renders a value the way Go's %v prints decoded JSON: <nil>, [1 2], map[a:1 b:2]. Strings are not
// quoted, so the result is for display and cannot be parsed back.
std::string GoText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "<nil>";
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      // Integers go through a double as well, since Go decodes untyped JSON numbers to float64.
      return base::Format("%v", v.to_number<double>());
    case bj::kind::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.get_array().size(); ++i) out += (i ? " " : "") + GoText(v.get_array()[i]);
      return out + "]";
    }
    case bj::kind::object: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), GoText(kv.value()));
      // Go prints maps in key order; keys are unique within an object, so the value texts never
      // decide.
      std::sort(members.begin(), members.end());
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) out += (i ? " " : "") + members[i].first + ":" + members[i].second;
      return out + "]";
    }
  }
  return "";
}

namespace detail {

// The links run from the innermost place outwards, so they are collected first and printed in
// reverse, giving for example users[2].name. The links live on the reader's stack, so this must
// run before those frames return.
std::string PathText(const Path* p) {
  std::vector<const Path*> chain;
  for (; p; p = p->up) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* q = *it;
    if (q->key.empty()) {
      out += "[" + std::to_string(q->index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += q->key;
    }
  }
  return out;
}

Error TypeError(const Path* at, std::string_view want, const bj::value& got) {
  return Invalid("json: cannot unmarshal " + kindName(got) + " into " + into(at) + "type " + std::string(want));
}

Error TypeError(std::string_view field, std::string_view want, const bj::value& got) {
  // The cast selects the Path overload; a bare nullptr could also convert to string_view.
  if (field.empty()) return TypeError(static_cast<const Path*>(nullptr), want, got);
  Path root{nullptr, field, 0};
  return TypeError(&root, want, got);
}

Error RangeError(const Path* at, std::string_view want, const bj::value& got) {
  return Invalid("json: cannot unmarshal number " + numberText(got) + " into " + into(at) + "type " +
                 std::string(want));
}

Error NameError(const Path* at, std::string_view got, const std::string& names) {
  return Invalid("json: cannot unmarshal string \"" + std::string(got) + "\" into " + into(at) + "type (one of " +
                 names + ")");
}

bool FoldEqual(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// Writes out only on success. A fraction is a type error, a whole number outside the limits a
// range error.
Status ReadSigned(const bj::value& v, int64_t lo, int64_t hi, int64_t& out, const Path* at, std::string_view want) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < lo || n > hi) return RangeError(at, want, v);
    out = n;
    return {};
  }
  if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    // The cast needs hi to be non-negative, as the maximum of an integer type is. An unsigned
    // value cannot fall below a lo of zero or less.
    if (n > static_cast<uint64_t>(hi)) return RangeError(at, want, v);
    out = static_cast<int64_t>(n);
    return {};
  }
  if (v.is_double()) {
    // An integral double (5.0, 1e3) counts; 2^63 and beyond does not fit any int64.
    double d = v.get_double();
    if (d != std::trunc(d)) return TypeError(at, want, v);
    // This must come before the cast, which is undefined for a double outside int64. The upper
    // bound is exclusive because 2^63 - 1 has no exact double.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return RangeError(at, want, v);
    int64_t n = static_cast<int64_t>(d);
    if (n < lo || n > hi) return RangeError(at, want, v);
    out = n;
    return {};
  }
  return TypeError(at, want, v);
}

Status ReadUnsigned(const bj::value& v, uint64_t hi, uint64_t& out, const Path* at, std::string_view want) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1.
    if (n < 0 || static_cast<uint64_t>(n) > hi) return RangeError(at, want, v);
    out = static_cast<uint64_t>(n);
    return {};
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > hi) return RangeError(at, want, v);
    out = v.get_uint64();
    return {};
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d != std::trunc(d)) return TypeError(at, want, v);
    // Infinity equals its own trunc and is stopped here, as is -1.0; the bound is 2^64, exclusive.
    if (!(d >= 0 && d < 18446744073709551616.0)) return RangeError(at, want, v);
    uint64_t n = static_cast<uint64_t>(d);
    if (n > hi) return RangeError(at, want, v);
    out = n;
    return {};
  }
  return TypeError(at, want, v);
}

// The text is produced anew from the value, so the source's spacing and number spelling are not
// kept: 1e3 comes back as 1000.
std::string RawText(const bj::value& v) { return Write(v); }

bj::value RawValue(const std::string& text) {
  if (text.empty()) return nullptr;
  // Parse also refuses numbers too large for a double, so a text holding 1e999 ends up as null
  // too.
  auto parsed = Parse(text);
  // A text that is not JSON cannot be embedded; it is written as null.
  return parsed.ok() ? std::move(parsed).value() : bj::value(nullptr);
}

}  // namespace detail
}  // namespace pelmar::base::json
