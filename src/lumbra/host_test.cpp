#include "lumbra/host.h"

#include <gtest/gtest.h>

#include "lumbra/lumbra.h"

namespace pelmar::lumbra {
namespace {

TEST(NormHost, AddressesAndPlainTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  HTTPS://Lumbra.CN/  ", "https://lumbra.cn"},
      {"https://lumbra.cn/api/x?y=1", "https://lumbra.cn"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"Lumbra.CN//", "lumbra.cn"},
      {"  Lumbra.CN/", "  lumbra.cn"},  // a bare host keeps its spaces
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normHost(c.in), c.want) << c.in;
}

TEST(Host, NoSignInInThisBuild) {
  auto tok = ReadToken(DefaultHost());
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(base::Is(tok.error(), ErrNotConnected()));
  EXPECT_FALSE(systemInfo(DefaultHost()).has_value());
  EXPECT_TRUE(Has(DefaultHost(), "pat"));  // a host that cannot be read declares nothing
}

}  // namespace
}  // namespace pelmar::lumbra
