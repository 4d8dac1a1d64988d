#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar::base {
namespace {

TEST(Codec, Base64AndUTF8) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE="), "fooba");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=v", "Zh==", "Zm9vYmE=Zm9v"}) EXPECT_FALSE(Base64Decode(bad)) << bad;

  struct Case {
    std::string in;
    bool valid;
  } cases[] = {{"plain", true},          {"页面", true},         {"\xc3\x28", false},      {"\xe0\x80\xaf", false},
               {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\xf0\x9f\x98\x80", true}, {"\xe4\xb8", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
}

TEST(Codec, SHA256) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pelmar::base
