/*
 * Builds errors as Rep objects that do not change once shared, so copies of an Error point at one
 * Rep. Wrap and WithText put a new Rep in front and keep the old error as its cause, which is
 * where Is then finds its identity. WithDetail copies the Rep instead, tag included, and adds no
 * link to the chain.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/lang.h"

namespace pelmar::base {

std::string Text::Show() const {
  if (!bilingual) return zh;
  return Pick(zh, en);
}

Error::Error(Kind kind, Text text, std::optional<Error> cause) {
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  rep->text = std::move(text);
  if (cause) rep->cause = std::make_shared<const Error>(std::move(*cause));
  rep_ = std::move(rep);
}

Error Error::Sentinel(const SentinelTag* tag, Kind kind, Text text) {
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  rep->text = std::move(text);
  rep->tag = tag;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // Message() renders the cause in the language current now, so a bilingual cause becomes fixed
  // plain text in the wrapper.
  return Error(cause.kind(), Text::Plain(std::string(prefix) + cause.Message()), cause);
}

Error Error::WithText(Text text) const { return Error(kind(), std::move(text), *this); }

Error Error::WithDetail(std::any detail) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->detail = std::make_shared<const std::any>(std::move(detail));
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

bool Is(const Error& err, Kind kind) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->kind() == kind) return true;
  return false;
}

bool Is(const Error& err, const Error& sentinel) {
  const SentinelTag* tag = sentinel.sentinel();
  // Without this return a null tag would match the first ordinary error in the chain.
  if (!tag) return false;
  for (const Error* e = &err; e; e = e->cause())
    if (e->sentinel() == tag) return true;
  return false;
}

Error FromErrno(int errnum, std::string_view what) {
  Kind k = Kind::kIO;
  if (errnum == ENOENT || errnum == ENOTDIR)
    k = Kind::kNotExist;
  else if (errnum == EEXIST || errnum == ENOTEMPTY)
    k = Kind::kExist;
  else if (errnum == EACCES || errnum == EPERM)
    k = Kind::kRefused;
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(k, std::move(msg));
}

}  // namespace pelmar::base
