#include "nodes/choice.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmar::nodes {
namespace {

// Nodes a (mia's, oldest), b (mia's), c (ben's), d (mia's, no run), g (token
// gone) and an administrators' node e; which one is the default varies.
Snapshot fixture(std::string def, std::vector<std::string> connected) {
  static const std::map<std::string, std::string> owners = {
      {"a", "mia"}, {"b", "mia"}, {"c", "ben"}, {"d", "mia"}, {"e", ""}};
  Snapshot s;
  for (const std::string& id : connected)
    s.nodes.push_back(
        {id, id == "d" ? std::vector<std::string>{"browser"} : std::vector<std::string>{"browser", "run"}});
  s.get = [](std::string_view id) -> std::optional<Token> {
    auto it = owners.find(std::string(id));
    if (it == owners.end()) return std::nullopt;
    Token t;
    t.id = it->first;
    t.owner = it->second;
    return t;
  };
  s.defaultNode = std::move(def);
  return s;
}

TEST(NodeChoice, TheUsersOwnNodeOldestFirstTheDefaultWhenItIsTheirs) {
  struct Case {
    const char* what;
    std::string def;
    std::vector<std::string> connected;
    std::string user;
    std::string want;
  } cases[] = {
      {"oldest own connection", "", {"c", "a", "b"}, "mia", "a"},
      {"the default is the user's", "b", {"c", "a", "b"}, "mia", "b"},
      {"the default is someone else's", "c", {"c", "a", "b"}, "mia", "a"},
      {"the default is not connected", "b", {"c", "a"}, "mia", "a"},
      {"the default lacks the capability", "d", {"d", "b"}, "mia", "b"},
      {"an own node without the capability", "", {"d", "c"}, "mia", ""},
      {"no own node", "", {"c", "e"}, "mia", ""},
      {"a node whose token is gone", "", {"g"}, "mia", ""},
      {"no user", "a", {"a", "b"}, "", ""},
      {"administrators' node, user ben", "e", {"e", "c"}, "ben", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(Mine(fixture(c.def, c.connected), "run", c.user), c.want) << c.what;
}

TEST(NodeChoice, WithoutTokenLookupNoNodeIsAnyones) {
  Snapshot s;
  s.nodes.push_back({"a", {"run"}});
  EXPECT_EQ(Mine(s, "run", "mia"), "");
}

}  // namespace
}  // namespace pelmar::nodes
