/*
 * Checks trimming, endpoint building and clear-text detection on fixed addresses; the table loops
 * print the failing address and carry on with the next.
 */
#include "nodes/address.h"

#include <gtest/gtest.h>

namespace pelmar::nodes {
namespace {

TEST(ServerAddress, NormalFormDropsSpacesAndTrailingSlashes) {
  EXPECT_EQ(normServerURL(" http://127.0.0.1:8080/ "), "http://127.0.0.1:8080");
  EXPECT_EQ(normServerURL("https://h/team///"), "https://h/team");
  EXPECT_EQ(normServerURL("\t\n"), "");
}

// The upper-case scheme must still select "wss" while the host keeps its spelling, and a query
// must end up behind the added path. The empty results cover a missing host, a missing scheme and
// a space inside the host.
TEST(ServerAddress, NodeEndpoint) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"https://h/team/", "wss://h/team/_pelmar/api/nodes/connect"},
      {"http://h:8080", "ws://h:8080/_pelmar/api/nodes/connect"},
      {"  http://h:8080//  ", "ws://h:8080/_pelmar/api/nodes/connect"},
      {"HTTPS://Team.Example", "wss://Team.Example/_pelmar/api/nodes/connect"},
      {"https://h/x?a=1", "wss://h/x/_pelmar/api/nodes/connect?a=1"},
      {"http://[::1]:9/", "ws://[::1]:9/_pelmar/api/nodes/connect"},
      {"http://", ""},
      {"office", ""},
      {"", ""},
      {"http://exa mple/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nodeConnectURL(c.address), c.want) << c.address;
}

TEST(ServerAddress, ClearTextOnlyForPlainHTTPBeyondThisComputer) {
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"http://team.example", true},       {"http://10.0.0.5:8080/", true}, {"http://127.0.0.1.example", true},
      {"https://team.example", false},     {"http://127.0.0.1:7799", false}, {"http://localhost:1", false},
      {"http://[::1]:7799", false},        {"http://127.9.8.7", false},     {"http://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(clearTextLink(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace pelmar::nodes
