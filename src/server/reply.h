// JSON answers, error answers, JSON request bodies and the API error log that
// every handler of the service uses.
//
// writeJSON and fail set `Content-Type: application/json; charset=utf-8` and
// `Cache-Control: no-store`; fail answers the platform's not-connected error
// (or one wrapping it) with 401 whatever status the caller chose. readJSON
// reads at most 16384 bytes of a body. All are used on the request's own
// thread; write failures are ignored (the client has gone).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"
#include "http/http.h"

namespace pelmar::server {

inline constexpr size_t kMaxJSONBody = 16384;

// Writes value as JSON and a line feed; sets no status.
void writeJSON(http::ResponseWriter& w, const boost::json::value& value);
template <typename T>
requires base::json::detail::Declared<T>
void writeJSON(http::ResponseWriter& w, const T& record) { writeJSON(w, base::json::ToValue(record)); }

// Writes text that is JSON already (with its line feed), with writeJSON's
// headers; sets no status.
void writeJSONText(http::ResponseWriter& w, std::string_view text);

// Sets writeJSON's headers, for JSON answers written in pieces.
void jsonHeaders(http::ResponseWriter& w);

// Writes {"error": <message of err>} and a line feed with the status.
void fail(http::ResponseWriter& w, int status, const base::Error& err);

// The error of an unreadable request body: "The request body isn't valid JSON".
base::Error errBadJSON();

// The 404 errors of a path or an action no handler answers: "No such
// endpoint: <what>" ("No such endpoint" when what is empty) and "No such
// action: <action>", each naming the API reference a person reads.
base::Error errNoSuchEndpoint(std::string_view what);
base::Error errNoSuchAction(std::string_view action);

// The error of a body holding a number too large for a double (1e999):
// "A number in the request body is too large".
base::Error errNumberRange();

// Reads the body (up to kMaxJSONBody bytes) and decodes its first JSON value;
// fails with errBadJSON() or errNumberRange().
base::Result<boost::json::value> readJSONValue(http::Request& r);

// Decodes the body into target, member names matched without regard to
// letter case, unknown members ignored. Any failure is errBadJSON().
template <typename T>
base::Status readJSON(http::Request& r, T& target) {
  auto v = readJSONValue(r);
  if (!v.ok()) return v.error();
  if (!base::json::Bind(*v, target).ok()) return errBadJSON();
  return base::Ok();
}

// readJSON for bodies that must be a JSON object (null is a bad body too).
template <typename T>
base::Status readJSONObject(http::Request& r, T& target) {
  auto v = readJSONValue(r);
  if (!v.ok()) return v.error();
  if (!v->is_object() || !base::json::Bind(*v, target).ok()) return errBadJSON();
  return base::Ok();
}

// Wraps the writer of one API request: keeps the status and the first 1000
// bytes of an answer whose status is 400 or above.
class recorder : public http::ResponseWriter {
 public:
  explicit recorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;
  bool Flush() override { return w_.Flush(); }
  int status() const override { return status_; }
  bool wroteHeader() const override { return w_.wroteHeader(); }

  const std::string& head() const { return head_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 200;
  std::string head_;
};

// Serves through h with a recorder and logs "api %s %s -> %d (%s) %s" for
// answers with status 400 or above.
http::Handler logAPI(http::Handler h);

}  // namespace pelmar::server
