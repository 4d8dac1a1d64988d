#include "server/reply.h"

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "lumbra/lumbra.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {
constexpr size_t kHeadLimit = 1000;
}  // namespace

void jsonHeaders(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
}

void writeJSON(http::ResponseWriter& w, const bj::value& value) {
  jsonHeaders(w);
  w.Write(base::json::Write(value) + "\n");  // a failed write means the client is gone
}

void writeJSONText(http::ResponseWriter& w, std::string_view text) {
  jsonHeaders(w);
  w.Write(text);  // a failed write means the client is gone
}

void fail(http::ResponseWriter& w, int status, const base::Error& err) {
  if (base::Is(err, lumbra::ErrNotConnected())) status = 401;
  jsonHeaders(w);
  w.WriteHeader(status);
  bj::object body;
  body["error"] = err.Message();
  w.Write(base::json::Write(body) + "\n");  // a failed write means the client is gone
}

base::Error errBadJSON() {
  return i18n::New("请求体不是合法 JSON", "The request body isn't valid JSON", base::Kind::kInvalid);
}

base::Error errNoSuchEndpoint(std::string_view what) {
  if (what.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口（接口说明在 docs/api.md）",
                            "No such endpoint (the API is described in docs/api.md)");
  return i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：%s（接口说明在 docs/api.md）",
                          "No such endpoint: %s (the API is described in docs/api.md)", what);
}

base::Error errNoSuchAction(std::string_view action) {
  return i18n::KindErrorf(base::Kind::kNotExist, "没有这个操作：%s（接口说明在 docs/api.md）",
                          "No such action: %s (the API is described in docs/api.md)", action);
}

base::Result<bj::value> readJSONValue(http::Request& r) {
  auto body = r.ReadBody(kMaxJSONBody);
  if (!body.ok()) return errBadJSON();
  auto v = base::json::ParseFirst(*body);
  if (!v.ok()) return base::Is(v.error(), base::json::ErrNumberRange()) ? errNumberRange() : errBadJSON();
  return v;
}

base::Error errNumberRange() {
  return i18n::New("请求体里有个数字太大了", "A number in the request body is too large", base::Kind::kInvalid);
}

void recorder::WriteHeader(int code) {
  status_ = code;
  w_.WriteHeader(code);
}

bool recorder::Write(std::string_view data) {
  if (status_ >= 400 && head_.size() < kHeadLimit)
    head_.append(data.substr(0, std::min(data.size(), kHeadLimit - head_.size())));
  return w_.Write(data);
}

http::Handler logAPI(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    recorder rec(w);
    auto start = std::chrono::steady_clock::now();
    h(rec, r);
    if (rec.status() < 400) return;
    auto elapsed = std::chrono::steady_clock::now() - start;
    base::Logf("api %s %s -> %d (%s) %s", r.method, r.path, rec.status(),
               base::DurationMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
               base::TrimSpace(rec.head()));
  };
}

}  // namespace pelmar::server
