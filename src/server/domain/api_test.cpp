#include <gtest/gtest.h>

#include "server/domain/domain.h"
#include "server/test_util.h"

namespace pelmar::server::domain {
namespace {

using testing::apiRequest;

// On a single computer every settings/domain request is refused the same way.
TEST(DomainAPI, SingleComputerRefusesEveryRequest) {
  testing::TestServer ts([](Registry& r) { registerDomain(r); });
  ASSERT_TRUE(ts.s.CorePtr());
  EXPECT_FALSE(ts.s.TLSConfig());
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/_velmont/api/settings/domain"},       {"PUT", "/_velmont/api/settings/domain"},
      {"DELETE", "/_velmont/api/settings/domain"},    {"POST", "/_velmont/api/settings/domain/renew"},
      {"GET", "/_velmont/api/settings/domain/other"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto w = ts.serve(apiRequest(method, target, R"({"domain":"pelmar.test","force":true})"));
    EXPECT_EQ(w.code(), 404);
    EXPECT_NE(w.body().find("Domains and certificates are only managed by Pelmar in server deployments"),
              std::string::npos)
        << w.body();
  }
}

}  // namespace
}  // namespace pelmar::server::domain
