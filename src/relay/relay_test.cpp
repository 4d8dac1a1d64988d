#include <gtest/gtest.h>

#include "relay/hub.h"

namespace pelmar::relay {
namespace {

TEST(PickNodeTest, PrefersTheNamedNodeThenTheLongestConnected) {
  // In Nodes() order: A connected first.
  const std::vector<Node> nodes = {
      {"A", "", "", {"browser"}, {}}, {"B", "", "", {"run", "browser"}, {}}, {"C", "", "", {"run"}, {}}};
  struct Case {
    const char* cap;
    const char* prefer;
    const char* want;  // empty: ErrNoNode
  } cases[] = {
      {"run", "C", "C"},     // preferred and offering it
      {"run", "A", "B"},     // preferred lacks it: the first that has it
      {"run", "Z", "B"},     // preferred not connected
      {"run", "", "B"},      // no preference
      {"browser", "", "A"},  // the longest connected
      {"files", "B", ""},    // nobody offers it
      {"Run", "B", ""},      // capabilities match exactly
      {"agent:codex", "", ""},
  };
  for (const Case& c : cases) {
    auto got = PickNode(nodes, c.cap, c.prefer);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << c.cap << " " << c.prefer;
      EXPECT_EQ(*got, c.want) << c.cap << " " << c.prefer;
    } else {
      ASSERT_FALSE(got.ok()) << c.cap << " " << c.prefer;
      EXPECT_TRUE(base::Is(got.error(), ErrNoNode()));
      EXPECT_EQ(got.error().Message(), "没有连着的节点");
    }
  }
}

}  // namespace
}  // namespace pelmar::relay
