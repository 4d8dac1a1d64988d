/*
 * Sends one HTTP request to a service and folds the outcome into an APIReply, so callers look at
 * fields instead of handling errors. SetUpFirstAdmin goes through CallAPI too, posting the code it
 * reads from the data folder. Nothing is kept between calls: to stay signed in, a caller passes
 * the cookie of one reply as the session of the next.
 */
#include "testkit/api_call.h"

#include <chrono>
#include <regex>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "httpc/client.h"
#include "testkit/file.h"

namespace pelmar::testkit {

APIReply CallAPI(const Service& svc, const std::string& method, const std::string& path, const std::string& body,
                 const std::string& session) {
  httpc::Request req;
  req.method = method;
  req.url = svc.url() + "/_velmont/api/" + path;
  req.header.Set("X-Pelmar", "1");
  req.header.Set("Content-Type", "application/json");
  if (!session.empty()) req.header.Set("Cookie", "pelmar_session=" + session);
  req.body = body;
  auto resp = httpc::NewClient(std::chrono::seconds(30)).Do(base::Context::Background(), req);
  APIReply r;
  if (!resp.ok()) {
    r.text = resp.error().Message();
    return r;
  }
  r.status = resp->status;
  r.text = resp->body;
  // A body that is not JSON leaves r.body null and stays readable in r.text.
  if (auto v = base::json::Parse(resp->body); v.ok()) r.body = *v;
  std::smatch m;
  const std::string setCookie = resp->header.Get("Set-Cookie");
  // The group stops at the first character that is not lower-case hex, so "pelmar_session=ab12;
  // Path=/" gives "ab12".
  if (std::regex_search(setCookie, m, std::regex("pelmar_session=([0-9a-f]+)"))) r.cookie = m[1].str();
  return r;
}

APIReply SetUpFirstAdmin(const Service& svc, const std::filesystem::path& dataDir, const std::string& name,
                         const std::string& password) {
  const std::string code(base::TrimSpace(ReadFile(dataDir / "setup-code")));
  boost::json::object body{{"name", name}, {"password", password}, {"setup_code", code}};
  return CallAPI(svc, "POST", "auth/setup", base::json::Write(body));
}

}  // namespace pelmar::testkit
