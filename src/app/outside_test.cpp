// The service under test stays on this computer: the answers that make it
// look for the makers' template catalog reach the loopback fake, never a
// public host.
#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

class StaysInside : public ServiceTest {
 protected:
  StaysInside() : ServiceTest("stays-inside") {}
};

TEST_F(StaysInside, TheRegionListAsksTheCatalogsFakeOnly) {
  // The fake listens on this computer, which the outbound-address policy
  // refuses unless allowed.
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  Start();
  auto regions = call("GET", "settings/lumbra");
  ASSERT_EQ(regions.status, 200) << regions.text;
  EXPECT_TRUE(testkit::Eventually([&] { return outside.CatalogRequests() > 0; }));
  EXPECT_EQ(outside.Outside(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmar::app
