/*
 * Checks the outbound-address policy from the bottom up: parsing address literals, judging one
 * address, resolving a name, then checkTarget on a host, which combines them. The remaining cases
 * cover the refusal error, which must be recognisable through wrapping and readable in both
 * languages, and the set of proxy addresses taken from the environment. Cases that depend on
 * environment variables set them through ScopedEnv, and the language is process-wide, so it is put
 * back after each use.
 */
#include "httpc/policy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "i18n/i18n.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"

namespace pelmar::httpc {
namespace {

using ScopedEnv = testkit::NetEnv;

// Shows an error in one language and puts the language back.
std::string messageIn(const char* lang, const base::Error& err) {
  std::string l = lang;
  // The source is kept after this line and asked later, so it holds its own copy of the name.
  i18n::SetLocale([l] { return l; });
  // The error carries both texts and picks one when shown, so Message must run between the two
  // SetLocale calls.
  std::string m = err.Message();
  i18n::SetLocale(nullptr);
  return m;
}

TEST(PrivateIP, Table) {
  struct Case {
    const char* addr;
    bool refused;
  } cases[] = {
      // loopback
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.255", true},
      {"::1", true},
      // private
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.0.1", true},
      {"192.168.1.1", true},
      {"fc00::1", true},
      {"fd00::1", true},
      // link-local
      {"169.254.169.254", true},
      {"fe80::1", true},
      {"febf::1", true},
      // multicast, link-local scope included
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      // unspecified, and the whole of 0.0.0.0/8
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::", true},
      // IPv6 forms carrying an IPv4 address are judged by it
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::192.168.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false},
      // allowed
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"100.64.0.1", false},
      {"255.255.255.255", false},
      {"8.8.8.8", false},
      {"169.253.0.1", false},
      {"2001:4860:4860::8888", false},
      {"fec0::1", false},
      {"64:ff9a::7f00:1", false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.addr);
    // Stops at a row that does not parse, since the next line dereferences the result.
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(privateIP(*ip), c.refused) << c.addr;
  }
}

// Names, shortened IPv4 forms and URL brackets are not literals. A zone such as %eth0 is accepted
// but left out of the text form.
TEST(IP, ParseOnlyLiterals) {
  EXPECT_FALSE(IP::Parse("localhost"));
  EXPECT_FALSE(IP::Parse("1.2.3"));
  EXPECT_FALSE(IP::Parse("[::1]"));
  EXPECT_FALSE(IP::Parse(""));
  auto zoned = IP::Parse("fe80::1%eth0");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->String(), "fe80::1");
  EXPECT_EQ(IP::Parse("::ffff:127.0.0.1")->String(), "::ffff:127.0.0.1");
}

TEST(Resolve, LiteralsNamesAndFailures) {
  // A literal comes back as itself, as the only entry.
  auto lit = resolve("10.1.2.3");
  ASSERT_EQ(lit.size(), 1u);
  EXPECT_EQ(lit[0].String(), "10.1.2.3");

  auto local = resolve("localhost");
  EXPECT_TRUE(std::any_of(local.begin(), local.end(), [](const IP& ip) { return ip.String() == "127.0.0.1"; }));
  // Compares each pair once. A system resolver can list an address several times, once per socket
  // type, and the result must not.
  for (size_t i = 0; i < local.size(); i++)
    for (size_t j = i + 1; j < local.size(); j++) EXPECT_FALSE(local[i] == local[j]) << "repeated address";

  // The .invalid domain is reserved and never resolves. Failure shows as an empty list, not as an
  // error.
  EXPECT_TRUE(resolve("no-such-host.invalid").empty());
  EXPECT_TRUE(resolve("").empty());
}

TEST(CheckTarget, Hosts) {
  // Keeps proxy settings of the machine running the test out of the result.
  ScopedEnv env;
  // Bracketed and zoned forms count as hosts here too, although IP::Parse alone rejects the
  // brackets.
  struct Case {
    const char* host;
    bool refused;
  } cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"[::1]", true},
      {"169.254.169.254", true},
      {"fe80::1%eth0", true},
      {"100.64.0.1", false},
      {"172.32.0.1", false},
      // A host that does not resolve passes; the dial check guards the connection.
      {"no-such-host.invalid", false},
  };
  for (const auto& c : cases) {
    base::Status s = checkTarget(c.host, false);
    EXPECT_EQ(!s.ok(), c.refused) << c.host;
    if (!s.ok()) {
      // Callers tell this refusal apart by the identity of the error, so its text is not enough.
      EXPECT_TRUE(base::Is(s.error(), ErrPrivateAddress())) << c.host;
    }
  }
}

TEST(CheckTarget, AllowPrivateSwitch) {
  // The caller's flag decides; the environment no longer does.
  ScopedEnv env(ScopedEnv::Vars{{"PELMAR_FETCH_ALLOW_PRIVATE", "1"}});
  // The variable is set to 1 throughout, yet with the flag false both the literal and the name
  // must be refused.
  for (bool allow : {false, true}) {
    EXPECT_EQ(!checkTarget("127.0.0.1", allow).ok(), !allow) << allow;
    EXPECT_EQ(!checkTarget("localhost", allow).ok(), !allow) << allow;
  }
}

TEST(ErrPrivateAddress, TextInBothLanguagesAndWrapped) {
  const base::Error& err = ErrPrivateAddress();
  EXPECT_EQ(messageIn("en", err),
            "Access to localhost or private network addresses isn't allowed "
            "(set VELMONT_FETCH_ALLOW_PRIVATE=1 at startup to allow it, or PELMAR_FETCH_ALLOW_PRIVATE=1)");
  EXPECT_EQ(messageIn("zh", err),
            "不允许访问本机或内网地址（启动时设 VELMONT_FETCH_ALLOW_PRIVATE=1 可以放开，PELMAR_FETCH_ALLOW_PRIVATE=1 "
            "也一样）");
  EXPECT_EQ(err.kind(), base::Kind::kRefused);

  // %w keeps err as the cause, and Is has to find it through the new message.
  base::Error wrapped = base::Errorf("fetch: %w", err);
  EXPECT_TRUE(base::Is(wrapped, ErrPrivateAddress()));
  EXPECT_FALSE(base::Is(base::Refused("other"), ErrPrivateAddress()));
}

TEST(ProxyAddrs, Exemptions) {
  // Entries are address:port, with IPv6 in brackets. in must be among the results and out must
  // not. Without a port the scheme decides: https gives 443, socks5 gives 1080 and the others here
  // 80, socks5h included.
  struct Case {
    const char* name;
    ScopedEnv::Vars vars;
    std::vector<std::string> in, out;
  } cases[] = {
      {"http proxy with port", {{"HTTP_PROXY", "http://127.0.0.1:8080"}}, {"127.0.0.1:8080"}, {"127.0.0.1:9000"}},
      {"lower-case name", {{"http_proxy", "http://10.0.0.5:3128"}}, {"10.0.0.5:3128"}, {}},
      {"https default port", {{"HTTPS_PROXY", "https://10.0.0.1"}}, {"10.0.0.1:443"}, {"10.0.0.1:80"}},
      {"socks5 default port", {{"ALL_PROXY", "socks5://10.0.0.2"}}, {"10.0.0.2:1080"}, {"10.0.0.2:80"}},
      {"other scheme default port", {{"all_proxy", "socks5h://10.0.0.3"}}, {"10.0.0.3:80"}, {"10.0.0.3:1080"}},
      {"http default port", {{"https_proxy", "http://10.0.0.4"}}, {"10.0.0.4:80"}, {}},
      {"IPv6 in brackets", {{"HTTP_PROXY", "http://[::1]:8080"}}, {"[::1]:8080"}, {"::1:8080"}},
      {"credentials are not part of the host", {{"HTTP_PROXY", "http://u:p@127.0.0.1:8888"}}, {"127.0.0.1:8888"}, {}},
      {"without scheme, as the client uses it", {{"HTTP_PROXY", "127.0.0.1:8081"}}, {"127.0.0.1:8081"}, {}},
      {"a name is resolved", {{"HTTP_PROXY", "http://localhost:8082"}}, {"127.0.0.1:8082"}, {}},
      {"no host", {{"HTTP_PROXY", "http://"}}, {}, {"127.0.0.1:80"}},
      {"several at once",
       {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"ALL_PROXY", "http://127.0.0.1:2"}},
       {"127.0.0.1:1", "127.0.0.1:2"},
       {}},
      {"NO_PROXY names no proxy", {{"NO_PROXY", "127.0.0.1:7"}}, {}, {"127.0.0.1:7"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the variables of one row do not reach the next.
    ScopedEnv env(c.vars);
    std::set<std::string> got = proxyAddrs();
    for (const auto& a : c.in) EXPECT_TRUE(got.count(a)) << c.name << ": " << a;
    for (const auto& a : c.out) EXPECT_FALSE(got.count(a)) << c.name << ": " << a;
  }
  // With no proxy variable set, there is nothing to list.
  ScopedEnv none;
  EXPECT_TRUE(proxyAddrs().empty());
}

}  // namespace
}  // namespace pelmar::httpc
