// Go-compatible formatting: the printf verbs the system's messages use, Go's
// %q quoting, duration text and RFC 3339 times.
//
// Format("%s has %d rows: %v", name, n, err) understands %s %d %v %q %w %x %%
// and the width/precision forms %5d, %05d, %.2f, %f, %g. %w prints an error's
// message; Errorf keeps that error as the cause. Too few or too many arguments
// print Go's markers (%!d(MISSING), %!(EXTRA ...)). All functions are pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pelmar::base {

// One formatting argument.
class Arg {
 public:
  Arg(std::string_view s) : v_(std::string(s)) {}              // NOLINT
  Arg(const std::string& s) : v_(s) {}                         // NOLINT
  Arg(const char* s) : v_(std::string(s ? s : "")) {}          // NOLINT
  Arg(bool b) : v_(b) {}                                       // NOLINT
  Arg(int i) : v_(static_cast<int64_t>(i)) {}                  // NOLINT
  Arg(long i) : v_(static_cast<int64_t>(i)) {}                 // NOLINT
  Arg(long long i) : v_(static_cast<int64_t>(i)) {}            // NOLINT
  Arg(unsigned i) : v_(static_cast<uint64_t>(i)) {}            // NOLINT
  Arg(unsigned long i) : v_(static_cast<uint64_t>(i)) {}       // NOLINT
  Arg(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT
  Arg(double d) : v_(d) {}                                     // NOLINT
  Arg(const Error& e) : v_(e) {}                               // NOLINT
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  using Value = std::variant<std::string, bool, int64_t, uint64_t, double, Error, std::chrono::nanoseconds>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string FormatArgs(std::string_view fmt, const std::vector<Arg>& args);

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<Arg>{Arg(args)...});
}

// The first %w argument of a format, if any (the cause Errorf keeps).
const Error* WrappedArg(std::string_view fmt, const std::vector<Arg>& args);

// An error whose message is the formatted text. With a %w argument the new
// error keeps that error as its cause and takes its kind; otherwise it has
// `kind` (kOther by default).
Error ErrorfArgs(Kind kind, std::string_view fmt, const std::vector<Arg>& args);
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(Kind::kOther, fmt, std::vector<Arg>{Arg(args)...});
}
template <typename... A>
Error KindErrorf(Kind kind, std::string_view fmt, const A&... args) {
  return ErrorfArgs(kind, fmt, std::vector<Arg>{Arg(args)...});
}

// Go's strconv.Quote: double quotes, \" \\ \n \t \r \a \b \f \v escaped,
// other control bytes and invalid UTF-8 as \x.., non-printing runes as \u....
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "250ms", "1.5s", "2m0s", "1h2m3.004s",
// "1µs", "-3s".
std::string DurationText(std::chrono::nanoseconds d);
// The duration rounded to the millisecond, as DurationText.
std::string DurationMillis(std::chrono::nanoseconds d);

// RFC 3339 with trailing zeros of the fraction trimmed (Go's RFC3339Nano):
// "2026-11-26T08:00:00.5Z" in UTC, or with the local offset "+08:00".
std::string RFC3339Nano(std::chrono::system_clock::time_point t, bool utc = true);
// RFC 3339 with whole seconds (Go's RFC3339).
std::string RFC3339(std::chrono::system_clock::time_point t, bool utc = true);
// Parses RFC 3339 with optional fraction and Z or a numeric offset.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Text helpers used across the program.
std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The words of s: split at runs of white space, none empty (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Appends the UTF-8 form of c; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void AppendUTF8(std::string& out, char32_t c);

}  // namespace pelmar::base
