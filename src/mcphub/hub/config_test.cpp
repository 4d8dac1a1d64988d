/*
 * Pins down the text rules of the hub: which mcp.json entries are accepted, how built-in entries
 * are forced in, how references expand and are written back, how tool names are formed and how a
 * saved sign-in is encoded. Most tests run a table of inputs through one function and compare
 * whole strings, so wording, key order and spacing are part of what is checked. The fixture sets
 * the English locale first, because the expected errors are the English texts.
 */
#include "mcphub/hub/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "i18n/i18n.h"
#include "mcphub/hub/hub.h"
#include "mcphub/hub/oauth.h"

namespace pelmar::mcphub::hub {
namespace {

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override { i18n::SetLocale(nullptr); }
};

TEST_F(Rules, DefaultTextIs23Bytes) {
  // The count is 2 bytes for the opening line, 19 for the indented mcpServers line and 2 for the
  // closing one.
  EXPECT_EQ(std::string(kDefaultConfig).size(), 23u);
  auto cfg = ParseConfig(kDefaultConfig);
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->MCPServers.empty());
}

// The two long names sit on either side of the limit: 26 letters and 7 digits make 33 and are
// refused, 26 and 6 make 32 and pass. An entry with neither type nor command counts as http, hence
// the complaint about a url. Type values are case-sensitive, so HTTP is refused, while the key
// COMMAND is accepted. The command ${X} passes because it is not expanded before the check.
TEST_F(Rules, Entries) {
  struct Case {
    const char* servers;  // the value of mcpServers
    const char* err;      // empty: accepted
  } cases[] = {
      {R"({"a.b":{"command":"x"}})", "Server name \"a.b\" may only use letters, digits, _ and -"},
      {R"({"a b":{"command":"x"}})", "Server name \"a b\" may only use letters, digits, _ and -"},
      {R"({"abcdefghijklmnopqrstuvwxyz0123456":{"command":"x"}})",
       "Server name \"abcdefghijklmnopqrstuvwxyz0123456\" may only use letters, digits, _ and -"},
      {R"({"abcdefghijklmnopqrstuvwxyz012345":{"command":"x"}})", ""},
      {R"({"x":{}})", "x: the http type needs a url"},
      {R"({"x":{"type":"sse"}})", "x: the sse type needs a url"},
      {R"({"x":{"type":"stdio"}})", "x: the stdio type needs a command"},
      {R"({"x":{"type":"HTTP","url":"http://a"}})", "x: type must be stdio / http / sse"},
      {R"({"x":{"command":"${X}"}})", ""},
      {R"({"x":{"url":"http://a"}})", ""},
      {R"({"x":{"COMMAND":"run"}})", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(std::string(R"({"mcpServers":)") + c.servers + "}");
    if (*c.err) {
      ASSERT_FALSE(got.ok()) << c.servers;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got.ok()) << c.servers << ": " << got.error().Message();
    }
  }
  auto bad = ParseConfig("{nope");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().Message().rfind("mcp.json isn't valid JSON: ", 0), 0u) << bad.error().Message();
  auto wrong = ParseConfig(R"({"mcpServers":[]})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message().rfind("mcp.json isn't valid JSON: ", 0), 0u);
}

// The keys COMMAND and Args must land in the same fields as their lower-case forms; if they did
// not, entry a would have no command and would be taken for http.
TEST_F(Rules, TransportAndCase) {
  auto cfg = ParseConfig(
      R"({"mcpServers":{"a":{"COMMAND":"run","Args":["1"]},"b":{"url":"u"},"c":{"type":"sse","url":"u"}}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->MCPServers["a"].transport(), "stdio");
  EXPECT_EQ(cfg->MCPServers["a"].Args, std::vector<std::string>{"1"});
  EXPECT_EQ(cfg->MCPServers["b"].transport(), "http");
  EXPECT_EQ(cfg->MCPServers["c"].transport(), "sse");
}

// Rows with a want text show that one difference is enough to rewrite the whole file with sorted
// keys. The agreeing row has its keys in another order and an extra disabled, neither of which
// counts as a difference.
TEST_F(Rules, KeepManaged) {
  const std::map<std::string, std::string> builtin{{"lumbra", "https://api.example/mcp"}};
  struct Case {
    const char* in;
    const char* want;  // nullptr: the bytes as given
  } cases[] = {
      // Dropped: it comes back, in the rewrite form, with <, > and & escaped.
      {"{\"mcpServers\":{\"z\":{\"command\":\"a<b\"}}}",
       "{\n  \"mcpServers\": {\n    \"lumbra\": {\n      \"managed\": true,\n      \"type\": \"http\",\n      \"url\": "
       "\"https://api.example/mcp\"\n    },\n    \"z\": {\n      \"command\": \"a\\u003cb\"\n    }\n  }\n}\n"},
      // Agreeing, in the user's own form: kept byte for byte.
      {"{ \"mcpServers\": { \"lumbra\": { \"url\": \"https://api.example/mcp\", \"type\": \"http\", \"managed\": true, "
       "\"disabled\": true } } }",
       nullptr},
      // A command, a wrong url and an unknown key: the first two go, the last stays.
      {R"({"mcpServers":{"lumbra":{"command":"x","url":"http://old","x-note":1,"disabled":true}}})",
       "{\n  \"mcpServers\": {\n    \"lumbra\": {\n      \"disabled\": true,\n      \"managed\": true,\n      "
       "\"type\": \"http\",\n      \"url\": \"https://api.example/mcp\",\n      \"x-note\": 1\n    }\n  }\n}\n"},
      // managed as a string differs in type.
      {R"({"mcpServers":{"lumbra":{"type":"http","url":"https://api.example/mcp","managed":"true"}}})",
       "{\n  \"mcpServers\": {\n    \"lumbra\": {\n      \"managed\": true,\n      \"type\": \"http\",\n      \"url\": "
       "\"https://api.example/mcp\"\n    }\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    auto got = KeepManaged(c.in, builtin);
    ASSERT_TRUE(got.ok()) << c.in;
    // A null want compares the result with the input itself, so any reformatting of an agreeing
    // text fails here.
    EXPECT_EQ(*got, c.want ? c.want : c.in) << c.in;
  }
  EXPECT_EQ(*KeepManaged("{oops", {}), "{oops");  // nothing registered: nothing read
  // With a built-in server registered the text has to be parsed, so the same malformed input is
  // now an error.
  EXPECT_FALSE(KeepManaged("{oops", builtin).ok());
}

TEST_F(Rules, Expansion) {
  auto look = [](std::string_view n) -> std::string {
    if (n == "TOKEN") return "s3cret";
    if (n == "HOME") return "/home/u";
    return "";
  };
  // Unknown names expand to nothing, which is why $5 disappears and leaves two spaces. A dollar at
  // the end or before a space stays. An unclosed brace loses only its ${, so HOME remains as plain
  // text and is not looked up.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Bearer ${TOKEN}", "Bearer s3cret"},
      {"Bearer ${NOPE}", "Bearer "},
      {"a$$b", "ab"},
      {"$HOME/x", "/home/u/x"},
      {"a${}b", "ab"},
      {"a${HOME", "aHOME"},
      {"cost $5 and $", "cost  and $"},
      {"a$ b", "a$ b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in, look), c.want) << c.in;

  ServerConfig s;
  s.Command = "${BIN}";
  s.Args = {"--key=$API_KEY", "plain"};
  s.Env = {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}, {"X", "y"}};
  s.URL = "https://h/?k=${URL_KEY}";
  // URL_KEY is missing because only the command, args and env values are read, and the env key X
  // adds nothing since its value has no reference.
  EXPECT_EQ(ReferencedNames(s), (std::set<std::string>{"API_KEY", "BIN", "GITHUB_TOKEN"}));

  ServerConfig r;
  r.URL = "https://h/mcp?k=${KEY}";
  r.Headers = {{"X-Api", "${HDR}"}};
  auto secrets = [](std::string_view n) -> std::string {
    if (n == "KEY") return "abcd1234";
    if (n == "HDR") return "hdrvalue";
    return "";
  };
  // One name comes from the url and one from a header value. Both values are eight bytes long,
  // above the four-byte minimum for being written back.
  EXPECT_EQ(Redact("GET https://h/mcp?k=abcd1234: hdrvalue refused", r, secrets),
            "GET https://h/mcp?k=${KEY}: ${HDR} refused");
}

// Replacement goes by character, not by byte: the two-byte é gives one underscore, and two Chinese
// characters of three bytes each give two, which follow the two of the separator.
TEST_F(Rules, ToolNames) {
  struct Case {
    const char* server;
    const char* tool;
    const char* want;
  } cases[] = {
      {"github", "create issue", "mcp__github__create_issue"},
      {"s", "caf\xc3\xa9", "mcp__s__caf_"},
      {"s", "\xe4\xbd\xa0\xe5\xa5\xbd-x", "mcp__s____-x"},
      {"s", "a.b/c", "mcp__s__a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolName(c.server, c.tool), c.want) << c.tool;
  std::string long70(70 - 8, 'x');  // "mcp__s__" and 62 letters
  // The prefix takes 8 bytes, so the full name would be 70 long; it is cut to 64.
  EXPECT_EQ(ToolName("s", long70).size(), 64u);
  // The scheme and host become lower case and both trailing slashes go.
  EXPECT_EQ(NormRegion("HTTPS://A.Example//"), "https://a.example");
}

TEST_F(Rules, SavedAuthForm) {
  SavedAuth a;
  a.client_id = "c1";
  a.auth_url = "http://127.0.0.1:1/authorize";
  a.token_url = "http://127.0.0.1:1/token";
  Token t;
  t.access_token = "at";
  t.token_type = "bearer";
  t.refresh_token = "rt";
  t.expires_in = 5;
  // Midnight UTC of 2 January 2030 plus three hours, which must be written as
  // 2030-01-02T03:00:00Z.
  t.expiry = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + std::chrono::hours(3);
  a.token = t;
  const std::string text = EncodeAuth(a);
  EXPECT_EQ(
      text,
      R"({"client_id":"c1","auth_url":"http://127.0.0.1:1/authorize","token_url":"http://127.0.0.1:1/token",)"
      R"("token":{"access_token":"at","token_type":"bearer","refresh_token":"rt","expiry":"2030-01-02T03:00:00Z",)"
      R"("expires_in":5}})");
  auto back = DecodeAuth(text);
  // Both the record and its inner token are optional, so both are checked before the token is
  // dereferenced.
  ASSERT_TRUE(back && back->token);
  EXPECT_EQ(back->token->refresh_token, "rt");
  EXPECT_EQ(back->token->expiry, t.expiry);
  EXPECT_FALSE(DecodeAuth(R"({"client_id":"c1"})"));  // no token: no sign-in
  EXPECT_FALSE(DecodeAuth("{torn"));
  // The state is found behind another parameter and is percent-decoded: %2B becomes a plus sign.
  EXPECT_EQ(StateOf("https://a/authorize?x=1&state=abc%2Bd"), "abc+d");
  EXPECT_EQ(StateOf("not a url"), "");
}

}  // namespace
}  // namespace pelmar::mcphub::hub
