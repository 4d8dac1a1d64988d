#include "lumbra/host.h"

#include <gtest/gtest.h>

#include "lumbra/platform_fixture_test.h"
#include "platform/platform.h"

namespace pelmar::lumbra {
namespace {

using namespace testing;  // the fixture, deadline, bj and the time literals

TEST(NormHost, AddressesAndPlainTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" HTTPS://Api.Example.COM:8443/x?q#f ", "https://api.example.com:8443"},
      {"https://user:pw@Lumbra.CN/api", "https://lumbra.cn"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"Host.Name//", "host.name"},
      {"  Lumbra.CN/", "  lumbra.cn"},             // a bare host keeps its spaces
      {"https://", "https:"},                      // no host part
      {"https://lumbra.cn", "https://lumbra.cn"},  // already normal
      {"h+t.p://127.0.0.1:80", "h+t.p://127.0.0.1:80"},
      {"https://lumbra.cN", "https://lumbra.cn"},
      {"https://lumbra.cn/", "https://lumbra.cn"},
      {"https://lumbra.cn\t", "https://lumbra.cn"},
      {"https://u@lumbra.cn", "https://lumbra.cn"},
      {"https://lumbra.cn#", "https://lumbra.cn"},
      {"ht_p://lumbra.cn", "ht_p://lumbra.cn"},  // not a scheme: lower case only
      {"https://lumbra.c\xc3\xa9", "https://lumbra.c\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normHost(c.in), c.want) << c.in;
}

class Regions : public PlatformTest {
 protected:
  void edition(const std::string& lumbraHost) {
    data.Write("edition/edition.json", R"({"lumbra_host": ")" + lumbraHost + R"("})");
    editionEnv.Set("PELMAR_EDITION", data.str("edition"));
    brand::ResetForTest();
  }
  static std::vector<std::string> hosts() {
    std::vector<std::string> out;
    for (const Cluster& c : AllClusters()) out.push_back(c.Host);
    return out;
  }
  void TearDown() override {
    SetCustom({});
    PlatformTest::TearDown();
  }
  testkit::ScopedEnv editionEnv;
};

TEST_F(Regions, BuiltInRowsEditionHostAndCustomHosts) {
  SetCustom({{"https://Zed.Example", ""}, {"HTTPS://B.example:9/x", "Bee"}, {"http://a.example", ""}});
  const std::vector<std::string> custom{"http://a.example", "https://b.example:9", "https://zed.example"};
  std::vector<std::string> builtin{"https://lumbra.cn", "https://lumbra.com", "https://quendor.com"};

  // No edition: the main region is the default host; three rows and the customs.
  EXPECT_EQ(DefaultHost(), "https://lumbra.cn");
  std::vector<std::string> want = builtin;
  want.insert(want.end(), custom.begin(), custom.end());
  EXPECT_EQ(hosts(), want);

  // An edition host on a built-in row adds nothing.
  edition("HTTPS://Lumbra.COM/");
  EXPECT_EQ(DefaultHost(), "https://lumbra.com");
  EXPECT_EQ(hosts(), want);

  // Another edition host is a fourth row, named by its address without scheme.
  edition("http://127.0.0.5:4100");
  auto rows = AllClusters();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[3].Host, "http://127.0.0.5:4100");
  EXPECT_EQ(rows[3].NameEn, "127.0.0.5:4100");
  EXPECT_EQ(rows[3].NameZh, "127.0.0.5:4100");
  EXPECT_FALSE(rows[3].Custom);

  // Names of the rows.
  EXPECT_EQ(rows[0].Name(), "lumbra.cn (China)");
  EXPECT_EQ(rows[1].Name(), "lumbra.com (International)");
  EXPECT_EQ(rows[2].Name(), "quendor.com");
  EXPECT_EQ(rows[4].Name(), "a.example");  // empty label: the address without scheme
  EXPECT_EQ(rows[5].Name(), "Bee");
  EXPECT_TRUE(rows[4].Custom);
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(rows[0].Name(), "lumbra.cn（中国）");
  EXPECT_EQ(rows[1].Name(), "lumbra.com（国际）");

  // ClusterOf compares normalised hosts.
  auto c = ClusterOf("HTTPS://B.EXAMPLE:9/");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->NameEn, "Bee");
  EXPECT_FALSE(ClusterOf("https://nowhere.example"));
}

TEST_F(PlatformTest, CLIEnvNamesTheHostAndTheTokenCommandNeverTheToken) {
  ASSERT_TRUE(StoreStaticToken("https://h.example", "pat-secret").ok());
  ASSERT_TRUE(ReadToken("https://h.example").ok());
  auto env = CLIEnv("HTTPS://H.Example/x");
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(env, (std::vector<std::string>{"LUMBRA_API_HOST=https://h.example", "LUMBRA_NO_AUTO_UPDATE=1",
                                           "LUMBRA_TOKEN_COMMAND='" + *exe + "' lumbra token"}));
  for (const std::string& e : env) EXPECT_EQ(e.find("pat-secret"), std::string::npos) << e;
}

}  // namespace
}  // namespace pelmar::lumbra
