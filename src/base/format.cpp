/*
 * Formats text, durations and times in the spelling Go uses, and reads RFC 3339 times back.
 * FormatArgs scans the format, gathers flags, width and precision in a Spec and hands each verb
 * with its argument to FormatOne, which converts the value and pads it. A verb that does not suit
 * its argument shows up as a marker inside the text and not as a failure. ErrorfArgs builds on
 * this and also keeps an error passed for %w as the cause. The rest are small string helpers that
 * work on bytes and ASCII rules.
 */
#include "base/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/json.h"
#include "base/text.h"

namespace pelmar::base {
namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  // In width and prec, -1 means not given. Zero is a real precision: "%.0s" cuts a text to
  // nothing.
  int width = -1;
  int prec = -1;
};

// Width counts bytes. Left alignment wins over zeros, and zeros are used only for numbers, where
// they go after the sign: "-5" at width 4 becomes "-005".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, std::string(n, '0'));
    return s;
  }
  return std::string(n, ' ') + s;
}

// The case numbers follow the order of the alternatives in Arg::Value, as do the index() tests in
// DefaultText, FormatOne and WrappedArg. Reordering the alternatives means changing all of them.
std::string TypeName(const Arg::Value& v) {
  switch (v.index()) {
    case 0:
      return "string";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
      return "*errors.errorString";
    default:
      return "time.Duration";
  }
}

std::string DefaultText(const Arg::Value& v) {
  switch (v.index()) {
    case 0:
      return std::get<0>(v);
    case 1:
      return std::get<1>(v) ? "true" : "false";
    case 2:
      return std::to_string(std::get<2>(v));
    case 3:
      return std::to_string(std::get<3>(v));
    case 4: {
      // %v of a float is Go's %g with the shortest digits: the exponent form
      // when the decimal exponent is below -4 or at least 6 (1.5e+06, 1e-05),
      // written with two digits at least; else the plain form (0.0001, 100000).
      double d = std::get<4>(v);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // Without a precision, to_chars writes the fewest digits that read back as the same double.
      // The scientific form comes first because it shows the decimal exponent on which the choice
      // below depends.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string sci(buf, r.ptr);
      const size_t e = sci.find('e');
      const int exp = std::atoi(sci.c_str() + e + 1);
      if (exp >= -4 && exp < 6) {
        // Only exponents from -4 to 5 get here, so the plain form stays short enough for buf.
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        return std::string(buf, r.ptr);
      }
      std::string mant = sci.substr(0, e), ex = std::to_string(exp < 0 ? -exp : exp);
      if (ex.size() < 2) ex = "0" + ex;
      return mant + "e" + (exp < 0 ? "-" : "+") + ex;
    }
    case 5:
      return std::get<5>(v).Message();
    default:
      return DurationText(std::get<6>(v));
  }
}

// Marks a verb that does not fit its argument: %d with the text hi gives "%!d(string=hi)".
std::string Bad(char verb, const Arg::Value& v) {
  return std::string("%!") + verb + "(" + TypeName(v) + "=" + DefaultText(v) + ")";
}

std::string FormatOne(char verb, const Spec& sp, const Arg::Value& v) {
  switch (verb) {
    case 'v':
    case 's':
    case 'w': {
      // %s takes texts, errors and durations but refuses bools and numbers, so 5 gives
      // "%!s(int=5)". %v and %w take every type.
      if (verb == 's' && (v.index() == 2 || v.index() == 3 || v.index() == 4 || v.index() == 1)) return Bad(verb, v);
      std::string s = DefaultText(v);
      if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(static_cast<size_t>(sp.prec));
      return Pad(s, sp, false);
    }
    case 'q': {
      if (v.index() != 0 && v.index() != 5) return Bad(verb, v);
      return Pad(Quote(DefaultText(v)), sp, false);
    }
    case 'd': {
      std::string s;
      if (v.index() == 2)
        s = std::to_string(std::get<2>(v));
      else if (v.index() == 3)
        s = std::to_string(std::get<3>(v));
      else if (v.index() == 6)
        s = std::to_string(std::get<6>(v).count());
      else
        return Bad(verb, v);
      if (sp.plus && s[0] != '-') s = "+" + s;
      return Pad(s, sp, true);
    }
    case 'x':
    case 'X': {
      std::string s;
      char buf[32];
      if (v.index() == 2 || v.index() == 3) {
        uint64_t u = v.index() == 2 ? static_cast<uint64_t>(std::get<2>(v)) : std::get<3>(v);
        bool neg = v.index() == 2 && std::get<2>(v) < 0;
        // Negative numbers print as a sign and a magnitude, not as two's complement: -255 gives
        // "-ff".
        if (neg) u = static_cast<uint64_t>(-std::get<2>(v));
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(u));
        s = std::string(neg ? "-" : "") + buf;
        return Pad(s, sp, true);
      }
      if (v.index() == 0) {
        const std::string& in = std::get<0>(v);
        const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        // A text prints two figures for each byte, so "hi" gives "6869".
        for (unsigned char c : in) {
          s.push_back(hex[c >> 4]);
          s.push_back(hex[c & 15]);
        }
        return Pad(s, sp, false);
      }
      return Bad(verb, v);
    }
    case 'f':
    case 'F':
    case 'g':
    case 'e': {
      double d;
      if (v.index() == 4)
        d = std::get<4>(v);
      else if (v.index() == 2)
        return Bad(verb, v);
      else
        return Bad(verb, v);
      char buf[512];
      int prec = sp.prec;
      // Plain %g shares the shortest form of %v; with a precision it goes through snprintf like
      // the others.
      if (verb == 'g' && prec < 0) return Pad(DefaultText(v), sp, true);
      if (prec < 0) prec = 6;
      char f[8] = "%.*f";
      // Puts the verb in place of the last letter of "%.*f", so 'e' makes "%.*e". The precision
      // fills the star.
      f[3] = verb == 'F' ? 'f' : verb;
      std::snprintf(buf, sizeof buf, f, prec, d);
      std::string s(buf);
      if (sp.plus && s[0] != '-') s = "+" + s;
      return Pad(s, sp, true);
    }
    case 't':
      if (v.index() != 1) return Bad(verb, v);
      return Pad(DefaultText(v), sp, false);
    default:
      return Bad(verb, v);
  }
}

}  // namespace

// ai moves on only when a verb takes an argument, so "%%" uses none. Too few arguments leave a
// marker for each verb left over: "%d %d" with 1 gives "1 %!d(MISSING)". Too many are listed at
// the end, as in "%!(EXTRA int=2)".
std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags are read before the width, so in "%05d" the 0 asks for zero padding and 5 is the
    // width.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '#')
        sp.sharp = true;
      else
        break;
    }
    if (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
      sp.width = 0;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
        sp.width = sp.width * 10 + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits after it means precision 0.
      sp.prec = 0;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
        sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (ai >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += FormatOne(verb, sp, args[ai++].value());
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += TypeName(args[k].value()) + "=" + DefaultText(args[k].value());
    }
    out += ")";
  }
  return out;
}

// Finds the first %w whose argument is an error, counting arguments along the verbs as FormatArgs
// does. The pointer leads into args and is good only while args lives.
const Error* WrappedArg(std::string_view fmt, const std::vector<Arg>& args) {
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    while (i < fmt.size() && std::strchr("-+0 #.0123456789", fmt[i])) ++i;
    if (i >= fmt.size()) break;
    if (fmt[i] == '%') continue;
    if (ai >= args.size()) break;
    if (fmt[i] == 'w' && args[ai].value().index() == 5) return &std::get<5>(args[ai].value());
    ++ai;
  }
  return nullptr;
}

Error ErrorfArgs(Kind kind, std::string_view fmt, const std::vector<Arg>& args) {
  std::string msg = FormatArgs(fmt, args);
  // The wrapped error's kind replaces the one the caller gave, so checks by kind on the new error
  // agree with its cause.
  if (const Error* w = WrappedArg(fmt, args)) return Error(w->kind(), Text::Plain(std::move(msg)), *w);
  return Error(kind, Text::Plain(std::move(msg)));
}

namespace {
// Decodes one UTF-8 rune; returns its length or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // The high bits of the first byte give the length: 110 starts two bytes, 1110 three and 11110
  // four. A continuation byte in first place gives 0 and is invalid.
  int n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the payload bits of the first byte, 0x1f for two bytes. For C3 A9 this leaves
  // 3, and the loop makes 3 * 64 + 0x29 = 0xE9.
  r = c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  // Refuses values written in more bytes than they need (C0 80 for zero), surrogates, and values
  // past the end of Unicode.
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10ffff ||
      (r >= 0xd800 && r <= 0xdfff))
    return 0;
  return static_cast<size_t>(n);
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    // An invalid byte is escaped alone and decoding resumes at the next one, so one bad byte does
    // not swallow the valid text after it.
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          out.push_back(hex[r >> 4]);
          out.push_back(hex[r & 15]);
        } else if ((r >= 0x80 && r < 0xa0) || r == 0xad || r == 0xfeff || (r >= 0x2028 && r <= 0x2029)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          // Other valid characters are copied unchanged, so Chinese text stays readable inside the
          // quotes.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string FracText(uint64_t v, int prec) {
  // Zeros are added in front until a digit stands before the point: 5 with prec 3 becomes "0005"
  // and then "0.005". 1500 gives "1.5" and 2000 gives "2", without a point.
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  while (static_cast<int>(digits.size()) <= prec) digits = "0" + digits;
  std::string ip = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string fp = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}
}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before the negation keeps the lowest int64 value from overflowing; the 1 is put back
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1000000000ULL) {
    // Below one second a single smaller unit is used: 1500 ns gives "1.5µs".
    if (u < 1000ULL)
      s = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      s = FracText(u, 3) + "µs";
    else
      s = FracText(u, 6) + "ms";
  } else {
    // For 3661.5 s, secsNs holds 1.5 s and mins is 61, which gives "1h1m1.5s". Smaller units stay
    // even when zero, so one hour is "1h0m0s".
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    s = FracText(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (h > 0) s = std::to_string(h) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

// Rounds to whole milliseconds with halves away from zero. For 1.5 ms, r is 500000 and q 1000000;
// twice r reaches ms, so q moves on to 2 ms. -1.5 ms gives "-2ms", and 0.4 ms gives "0s".
std::string DurationMillis(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t ms = 1000000;
  int64_t r = ns % ms;
  int64_t q = ns - r;
  if (r < 0) r = -r;
  if (r + r >= ms) q += ns < 0 ? -ms : ms;
  return DurationText(std::chrono::nanoseconds(q));
}

namespace {
std::string OffsetText(long off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, since dividing a negative offset would put a minus into the
  // minutes too: -12600 gives "-03:30".
  if (off < 0) off = -off;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

// The date of a day counted from 1970-01-01, in the Gregorian calendar
// extended backwards.
void civilDate(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;  // from 0000-03-01
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // shifted first to round down.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. Day 0 has era 4,
  // yoe 369 and doy 306, so mp is 10 and d is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: day 0 gives 369 + 1600 + 1 = 1970.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string TimeText(std::chrono::system_clock::time_point t, bool utc, bool nanos) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. One
  // nanosecond before it becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  if (utc) {
    // Worked out here rather than with gmtime_r, which takes the C library's
    // time zone lock: record writes on many threads take the time at once.
    int64_t days = sec / 86400, inDay = sec % 86400;
    // The same borrowing for days: second -1 is 86399 of day -1, or 23:59:59.
    if (inDay < 0) {
      inDay += 86400;
      days -= 1;
    }
    int64_t y;
    unsigned m, d;
    civilDate(days, y, m, d);
    // (Nanoseconds in 64 bits reach from 1677 to 2262: years of four digits.)
    char buf[48];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), m, d,
                      static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
    if (nanos && frac != 0) {
      // Nine figures are written and trailing zeros dropped, ".500000000" to ".5". As frac is not
      // zero, the loop stops at a figure before it reaches the point.
      n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%09lld", static_cast<long long>(frac));
      while (buf[n - 1] == '0') --n;
    }
    buf[n++] = 'Z';
    return std::string(buf, static_cast<size_t>(n));
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf);
  if (nanos && frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  // localtime_r has set the offset in force at that moment, so daylight saving is accounted for. A
  // local zone at offset zero ends in "Z".
  s += OffsetText(tm.tm_gmtoff);
  return s;
}
}  // namespace

std::string RFC3339Nano(std::chrono::system_clock::time_point t, bool utc) { return TimeText(t, utc, true); }
std::string RFC3339(std::chrono::system_clock::time_point t, bool utc) { return TimeText(t, utc, false); }

// Reads 19 characters of date and time, then an optional fraction, then a zone that must end the
// text.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Invalid("invalid RFC 3339 time " + Quote(s)); };
  int Y, M, D, h, m, sec;
  // The 19 characters and a one-letter zone make 20. This check also lets the code below index the
  // head without further tests.
  if (s.size() < 20) return bad();
  // The common spelling, every figure in place ("2026-11-26T08:00:00"), is
  // read straight off the text; any other goes through sscanf, which also
  // takes the looser ones its conversions allow.
  auto figs = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return -1;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  if (!(s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':' && (Y = figs(0, 4)) >= 0 &&
        (M = figs(5, 2)) >= 0 && (D = figs(8, 2)) >= 0 && (h = figs(11, 2)) >= 0 && (m = figs(14, 2)) >= 0 &&
        (sec = figs(17, 2)) >= 0)) {
    // sscanf needs a terminated string, which a view need not be.
    std::string head(s.substr(0, 19));
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6 ||
        (head[10] != 'T' && head[10] != 't'))
      return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Figures past the ninth are read but dropped, so finer fractions are cut and not rounded.
      // Shorter ones are scaled up afterwards: ".5" gives 5, then 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) frac *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = std::atoi(std::string(s.substr(i + 1, 2)).c_str());
    int om = std::atoi(std::string(s.substr(i + 4, 2)).c_str());
    // "+05:30" gives 19800 seconds. The offset is subtracted below because local time runs ahead
    // of UTC by that much.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Second 60 is let through for leap seconds; the sum below turns it into the first second of the
  // next minute.
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
  int y = Y - (M <= 2);
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The reverse of civilDate, with the same years from March. For 2000-03-01 doy and doe are 0 and
  // era is 5, so days is 730485 - 719468 = 11017.
  unsigned doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - off;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac)));
}

std::string ToLower(std::string_view s) {
  // ASCII letters only, as tolower in the C locale.
  std::string out(s);
  // Bytes outside A to Z stay as they are, so UTF-8 text keeps its other characters whole.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

void AppendUTF8(std::string& out, char32_t c) {
  // Surrogates and values past the end of Unicode have no UTF-8 form and become U+FFFD, so what is
  // appended is valid UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Four bits go into the first byte and six into each of the others: U+4E2D gives E4 B8 AD.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  // ASCII letters only, as tolower in the C locale; inline, since header
  // names are compared this way many times in every request.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // White space at the end leaves an empty stretch, which is no field: " a  b " gives "a" and
    // "b".
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, and an empty text then gives no parts.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // The rest is added even when empty, so with a separator there is at least one part: "a,,b"
    // gives "a", "" and "b", and "" gives one empty part.
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// substr stops at the end of s, so a shorter s compares unequal without a size check.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size check must come first: for a longer p the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace pelmar::base
