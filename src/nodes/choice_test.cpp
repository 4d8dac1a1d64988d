/*
 * Runs Mine and Browser over snapshots built by hand, so neither a hub nor a registry takes part.
 * Each test walks a table of cases: fixture turns a default node and a list of connected ids into
 * a Snapshot, whose token records and account names come from lambdas. The result, a node id or an
 * error's text, is compared with the case's last column. Error texts depend on the locale, so the
 * browser test sets it before comparing them.
 */
#include "nodes/choice.h"

#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.h"

namespace pelmar::nodes {
namespace {

// Nodes a (mia's, oldest), b (mia's), c (ben's), d (mia's, no run), g (token
// gone) and an administrators' node e; which one is the default varies.
Snapshot fixture(std::string def, std::vector<std::string> connected) {
  // Static, because the get lambda below reads it after fixture has returned. Node g is left out,
  // so its lookup gives none, while e has a record with an empty owner.
  static const std::map<std::string, std::string> owners = {
      {"a", "mia"}, {"b", "mia"}, {"c", "ben"}, {"d", "mia"}, {"e", ""}};
  Snapshot s;
  // The order of connected is the age of the connections: with {"c", "a", "b"}, c is the oldest
  // and a is older than b.
  for (const std::string& id : connected)
    s.nodes.push_back(
        {id, id == "d" ? std::vector<std::string>{"browser"} : std::vector<std::string>{"browser", "run"}});
  s.get = [](std::string_view id) -> std::optional<Token> {
    auto it = owners.find(std::string(id));
    if (it == owners.end()) return std::nullopt;
    Token t;
    t.id = it->first;
    t.owner = it->second;
    t.name = "Node " + it->first;
    return t;
  };
  // Only mia has a display name. Ben gets an empty one, just as an unknown account would.
  s.name = [](std::string_view user) { return user == "mia" ? std::string("Mia") : std::string(); };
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
  // In the case where the default lacks the capability, d is mia's, connected and the default, but
  // offers only "browser". Asked for "run", Mine has to pass over it and answer b.
  for (const Case& c : cases) EXPECT_EQ(Mine(fixture(c.def, c.connected), "run", c.user), c.want) << c.what;
}

TEST(NodeChoice, WithoutTokenLookupNoNodeIsAnyones) {
  // get stays an empty std::function, and calling one throws std::bad_function_call. The expected
  // answer is an empty id, not an exception.
  Snapshot s;
  s.nodes.push_back({"a", {"run"}});
  EXPECT_EQ(Mine(s, "run", "mia"), "");
}

TEST(NodeChoice, BrowserStepsAVisibleWindowOnlyOnTheUsersOwnComputer) {
  // The expected texts below are English, so the locale is set before ErrNoBrowser is asked for
  // its message.
  i18n::SetLocale([] { return std::string("en"); });
  const std::string noBrowser = ErrNoBrowser().Message();
  const std::string notConnected =
      "Your computer isn't connected to this server: browser windows open on the computer of whoever clicked. In "
      "Pelmar on your computer, open Settings → Nodes → Connect to server";
  auto livesOn = [](const std::string& name) {
    return "This browser's login lives on \"" + name +
           "\", which isn't connected: open Pelmar on it, or log in again on your own computer";
  };
  struct Case {
    const char* what;
    std::string def;
    std::vector<std::string> connected;
    std::string user, bound;
    bool show;
    std::string want;  // a node id, or the error's text
  } cases[] = {
      {"visible: the bound node is the user's", "", {"a", "b"}, "mia", "b", true, "b"},
      {"visible: bound to another's computer, own one connected", "", {"c", "a"}, "mia", "c", true, "a"},
      {"visible: bound to another's computer, no own one", "c", {"c", "e"}, "mia", "c", true, notConnected},
      {"visible: only a node whose token is gone", "", {"g"}, "mia", "", true, notConnected},
      {"visible: unbound, the default is the user's", "b", {"a", "b"}, "mia", "", true, "b"},
      {"visible without a user: the default", "e", {"a", "e"}, "", "", true, "e"},
      {"hidden: bound to another's computer", "", {"a", "c"}, "mia", "c", false, "c"},
      {"hidden: the bound node is offline, named with its owner",
       "",
       {"c"},
       "ben",
       "a",
       false,
       livesOn("Node a (Mia's computer)")},
      {"hidden: an administrators' node is offline", "", {"a"}, "mia", "e", false, livesOn("Node e")},
      {"hidden: bound node lacks browser", "", {"a", "x"}, "", "x", false, livesOn("Node x")},
      {"hidden: the token is gone, treated as unbound", "", {"c", "a"}, "mia", "g", false, "c"},
      {"hidden, unbound: the default whoever owns it", "c", {"a", "c"}, "mia", "", false, "c"},
      {"hidden, unbound: the default lacks browser", "x", {"x", "c"}, "", "", false, "c"},
      {"hidden, unbound: nothing offers browser", "x", {"x"}, "", "", false, noBrowser},
      {"nothing connected", "", {}, "", "", false, noBrowser},
  };
  for (const Case& c : cases) {
    // A fresh snapshot for each case, so the changes made to x do not reach the next one. fixture
    // gives x both capabilities, as it does every id but d, and the loop takes "browser" away.
    Snapshot s = fixture(c.def, c.connected);
    // x: an administrators' node that offers no browser.
    for (Connected& n : s.nodes)
      if (n.id == "x") n.capabilities = {"run"};
    // The first lookup is copied before s.get is replaced. A wrapper that called s.get itself
    // would recurse without end. The record made for x has no owner, which makes it an
    // administrators' node and not one whose token is gone.
    auto get = s.get;
    s.get = [get](std::string_view id) -> std::optional<Token> {
      if (id != "x") return get(id);
      Token t;
      t.id = "x";
      t.name = "Node x";
      return t;
    };
    auto got = Browser(s, c.user, c.bound, c.show);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.what;
  }

  // The owner's name in the other language.
  i18n::SetLocale([] { return std::string("zh"); });
  // Node a is offline and belongs to mia, so the error has to name both. The owner's part is a
  // phrase of its own inside the message, and this checks that it changes language along with the
  // rest.
  auto zh = Browser(fixture("", {"c"}), "ben", "a", false);
  ASSERT_FALSE(zh.ok());
  EXPECT_NE(zh.error().Message().find("「Node a（Mia 的电脑）」"), std::string::npos) << zh.error().Message();
  // Back to English, so that tests running later in the same process do not get Chinese texts.
  i18n::SetLocale([] { return std::string("en"); });
}

}  // namespace
}  // namespace pelmar::nodes
