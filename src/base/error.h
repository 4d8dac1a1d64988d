// The one error type of the program, and Result<T>.
//
// An Error is a value: a kind (for broad identity checks such as not-exist or
// precondition failed), an optional sentinel identity (for errors that callers
// recognise exactly, like workfs's ErrPrecondition or lumbra's ErrNotConnected),
// a message and an optional cause. The message is either a plain text or a pair
// of Chinese and English texts picked by the current language when shown.
// Is(err, kind) and Is(err, sentinel) walk the cause chain, so a wrapped error
// (the "%w" of a format) is still recognised.
//
// Errors are immutable after construction and safe to share between threads.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelmar::base {

enum class Kind {
  kOther = 0,
  kNotExist,      // no such file, record, project, ...
  kExist,         // already exists
  kPrecondition,  // a write condition failed
  kInvalid,       // invalid input
  kRefused,       // refused by a guard or a role
  kNotConnected,  // a peer or platform not connected / signed in
  kUnsupported,   // not supported by this backend or build
  kCanceled,      // the context was cancelled
  kTimeout,       // a deadline passed
  kTooLarge,      // too big
  kIO,            // an operating-system or peer failure
};

// Text that may hold two languages. A bilingual text is picked by the current
// language every time it is shown; a plain text is shown as it stands.
struct Text {
  std::string zh;
  std::string en;
  bool bilingual = false;

  static Text Plain(std::string s) { return Text{std::move(s), {}, false}; }
  static Text Pair(std::string zh, std::string en) { return Text{std::move(zh), std::move(en), true}; }
  // The text in the current language (see lang.h), passed through the
  // edition's renaming of the product name.
  std::string Show() const;
};

class Error;

// A sentinel names one error that callers recognise by identity. Declare one
// as a function-local or namespace-scope constant:
//   const Error& ErrPrecondition();   // returns a static Error made with Sentinel
struct SentinelTag {
  const char* name;
};

class Error {
 public:
  Error(Kind kind, Text text, std::optional<Error> cause = std::nullopt);
  Error(Kind kind, std::string plain) : Error(kind, Text::Plain(std::move(plain))) {}

  // A sentinel error: identity is the tag's address.
  static Error Sentinel(const SentinelTag* tag, Kind kind, Text text);

  Kind kind() const { return rep_->kind; }
  // The message in the current language, with the cause's message appended
  // only when the text says so (see Wrap); plain messages are as given.
  std::string Message() const { return rep_->text.Show(); }
  const Text& text() const { return rep_->text; }
  const Error* cause() const { return rep_->cause.get(); }
  const SentinelTag* sentinel() const { return rep_->tag; }

  // A new error with message "<prefix><cause message>" that keeps `cause`
  // (and so its kind and identity) recognisable. The kind is the cause's.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Same kind and identity, a different message (as "%w" in a format does).
  Error WithText(Text text) const;
  // The same error carrying a value for callers that know its type (a
  // protocol error's code and data, say); see DetailOf.
  Error WithDetail(std::any detail) const;
  const std::any* detail() const { return rep_->detail.get(); }

 private:
  struct Rep {
    Kind kind;
    Text text;
    std::shared_ptr<const Error> cause;
    const SentinelTag* tag = nullptr;
    std::shared_ptr<const std::any> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err or any error in its cause chain has that kind.
bool Is(const Error& err, Kind kind);
// True when err or any error in its cause chain is that sentinel.
bool Is(const Error& err, const Error& sentinel);

// The first detail of type T in err's cause chain; nullptr when none.
template <typename T>
const T* DetailOf(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (const std::any* d = e->detail())
      if (const T* t = std::any_cast<T>(d)) return t;
  return nullptr;
}

// Makers, one per kind, for plain texts.
inline Error NotExist(std::string msg) { return Error(Kind::kNotExist, std::move(msg)); }
inline Error Exist(std::string msg) { return Error(Kind::kExist, std::move(msg)); }
inline Error Invalid(std::string msg) { return Error(Kind::kInvalid, std::move(msg)); }
inline Error Refused(std::string msg) { return Error(Kind::kRefused, std::move(msg)); }
inline Error Unsupported(std::string msg) { return Error(Kind::kUnsupported, std::move(msg)); }
inline Error Canceled(std::string msg = "context canceled") { return Error(Kind::kCanceled, std::move(msg)); }
inline Error Timeout(std::string msg = "context deadline exceeded") { return Error(Kind::kTimeout, std::move(msg)); }
inline Error IOError(std::string msg) { return Error(Kind::kIO, std::move(msg)); }
inline Error Other(std::string msg) { return Error(Kind::kOther, std::move(msg)); }
// An error from errno, as "<what>: <strerror>", with kNotExist for ENOENT,
// kExist for EEXIST, kRefused for EACCES/EPERM and kIO otherwise.
Error FromErrno(int errnum, std::string_view what);

// Result<T>: a value or an Error. Result<void> carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace pelmar::base

// Returns the error of a Result from the enclosing function.
#define PELMAR_TRY(expr)                                   \
  do {                                                     \
    auto&& pelmar_try_r_ = (expr);                         \
    if (!pelmar_try_r_.ok()) return pelmar_try_r_.error(); \
  } while (0)

// Declares `var` from a Result's value, or returns its error.
#define PELMAR_ASSIGN_CAT2(a, b) a##b
#define PELMAR_ASSIGN_CAT(a, b) PELMAR_ASSIGN_CAT2(a, b)
#define PELMAR_ASSIGN(var, expr)                                                                           \
  auto PELMAR_ASSIGN_CAT(pelmar_r_, __LINE__) = (expr);                                                    \
  if (!PELMAR_ASSIGN_CAT(pelmar_r_, __LINE__).ok()) return PELMAR_ASSIGN_CAT(pelmar_r_, __LINE__).error(); \
  var = std::move(PELMAR_ASSIGN_CAT(pelmar_r_, __LINE__)).value()
