#include "lumbra/client.h"

#include "base/json.h"
#include "base/reader.h"
#include "brand/brand.h"
#include "http/http.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"
#include "lumbra/token.h"

namespace pelmar::lumbra {

namespace bj = boost::json;

namespace {

constexpr auto kCallLimit = std::chrono::seconds(30);
// Answers longer than this are cut (the platform's answers are far smaller).
constexpr size_t kAnswerLimit = 64u << 20;

// The whole answer body; a failure while reading keeps what was read.
std::string readAnswer(base::Reader& r) {
  std::string out;
  char buf[16384];
  while (out.size() < kAnswerLimit) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

std::string EncodeQuery(const Query& query) {
  http::Values v;
  for (const auto& [k, val] : query) v.Add(k, val);
  return v.Encode();
}

Client NewClient(const std::string& host) { return Client(normHost(host), httpc::NewClient(kCallLimit)); }

base::Status Client::Get(const base::Context& ctx, const std::string& path, const Query& query, bj::value* out) const {
  return Do(ctx, "GET", path, query, nullptr, out);
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, const std::string& path, const Query& query,
                        const bj::value* body, bj::value* out) const {
  PELMAR_ASSIGN(std::string tok, ReadToken(APIHost));
  return send(ctx, method, path, query, body, out, tok);
}

std::string Client::token() const {
  auto tok = ReadToken(APIHost);
  return tok.ok() ? *tok : std::string();  // signed out: the anonymous form of the call
}

base::Status Client::send(const base::Context& ctx, std::string_view method, const std::string& path,
                          const Query& query, const bj::value* body, bj::value* out, const std::string& token) const {
  // The address.
  httpc::Request req;
  req.method = std::string(method);
  req.url = APIHost + path;
  if (!query.empty()) req.url += "?" + EncodeQuery(query);
  // The body.
  if (body) req.body = base::json::Write(*body);
  // Headers.
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", brand::UserAgent());
  if (body) req.header.Set("Content-Type", "application/json");
  // The exchange; transport failures stand as they are.
  PELMAR_ASSIGN(httpc::Opened opened, http_.Open(ctx, req));
  // The whole answer.
  std::string answer = readAnswer(*opened.body);
  const int status = opened.response.status;
  // Not accepted, whatever the body says.
  if (status == 401) return ErrNotConnected();
  // Only 200 is success.
  if (status == 200) {
    if (!out) return base::Ok();
    PELMAR_ASSIGN(*out, base::json::Parse(answer));
    return base::Ok();
  }
  // Any other status, with the answer's message when it has one.
  StatusError se{status, path, ""};
  if (auto v = base::json::Parse(answer); v.ok() && v->is_object())
    if (const bj::value* m = v->as_object().if_contains("message"); m && m->is_string())
      se.Message = std::string(m->as_string());
  return MakeStatusError(std::move(se));
}

}  // namespace pelmar::lumbra
