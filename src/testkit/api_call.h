// One request to the API of a built service on loopback, as its web
// application sends it: shared by the tests that run two services side by
// side.
#pragma once

#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "testkit/service.h"

namespace pelmar::testkit {

struct APIReply {
  int status = 0;  // 0: the request itself failed (text says why)
  boost::json::value body;
  std::string text;
  std::string cookie;  // the session of a Set-Cookie
};

// method path (under /_velmont/api/) with a JSON body, with "X-Pelmar: 1"
// and, when session is given, the session cookie; 30 s at most.
APIReply CallAPI(const Service& svc, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& session = "");

// Makes the first admin of a fresh server deployment started on dataDir,
// with the one-time code it wrote there: the answer carries the admin's
// session in cookie.
APIReply SetUpFirstAdmin(const Service& svc, const std::filesystem::path& dataDir, const std::string& name,
                         const std::string& password);

}  // namespace pelmar::testkit
