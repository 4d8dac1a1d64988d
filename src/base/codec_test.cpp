/*
 * Pins the codecs to literal expected outputs as well as round trips, since a round trip alone
 * would pass if encoder and decoder shared the same mistake. Refusals are tested beside successes,
 * and input lengths matter because the Base64 code takes different loops for long, short and
 * leftover input. The tests share no state.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar::base {
namespace {

TEST(Codec, Base64AndUTF8) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // Ten characters fail the strict pass, so this takes the second pass, which strips the line
  // break and decodes the remaining eight.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE="), "fooba");
  // In order: length not a multiple of four, a foreign character, "=" before the fill, "=" inside
  // a group, nonzero spare bits ("h" is 33, binary 100001, whose low four bits must be zero), and
  // fill before the last group.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zm=v", "Zh==", "Zm9vYmE=Zm9v"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  // Every byte value; a character outside the alphabet at each place of a
  // group that is not the last.
  std::string all;
  // 256 bytes reach each encoder path: 42 rounds of six, one of three, then one byte left over.
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
  const std::string text = Base64Encode("eighteen bytes, ok");
  EXPECT_EQ(text, "ZWlnaHRlZW4gYnl0ZXMsIG9r");
  EXPECT_EQ(Base64Decode(text), "eighteen bytes, ok");
  // Places 0 to 15 fall in the decoder's two-group loop, 16 to 19 in its single-group loop.
  for (size_t at = 0; at + 4 < text.size(); at++)
    for (char c : {'*', '=', '\0', '\xc3'}) {
      std::string t = text;
      t[at] = c;
      EXPECT_FALSE(Base64Decode(t)) << t;
    }
  // URL-safe: the two other letters, fill only when asked for.
  const std::string odd("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(odd), "+/+/");
  EXPECT_EQ(Base64URL(odd), "-_-_");
  EXPECT_EQ(Base64URL("\x16"), "Fg");
  EXPECT_EQ(Base64URL("\x16", true), "Fg==");

  struct Case {
    std::string in;
    bool valid;
  } cases[] = {{"plain", true},
               {"页面", true},
               {"\xc3\x28", false},
               {"\xe0\x80\xaf", false},
               {"\xed\xa0\x80", false},
               {"\xf4\x90\x80\x80", false},
               {"\xf0\x9f\x98\x80", true},
               {"\xe4\xb8", false}};
  // The refused ones are a bad continuation byte, an overlong 0x2F, surrogate U+D800, 0x110000 and
  // a sequence cut short.
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
}

TEST(Codec, SHA256) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(SHA256("abc")), SHA256Hex("abc"));
  const SHA256Sum raw = SHA256Of("abc");
  EXPECT_EQ(std::string(raw.begin(), raw.end()), SHA256("abc"));
  // The explicit length keeps the leading zero byte from ending the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  // In pieces: the same digest, and a fresh start after each.
  SHA256Stream s;
  s.Add("a");
  s.Add("");
  s.Add("bc");
  EXPECT_EQ(s.Hex(), SHA256Hex("abc"));
  EXPECT_EQ(s.Hex(), SHA256Hex(""));
}

// RFC 4648's vectors, without the fill.
TEST(Codec, Base32) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  // For "f", 01100110 splits into 01100 (M) and 110, padded to 11000 (Y).
  for (const auto& c : cases) EXPECT_EQ(Base32Encode(c.in), c.out) << c.in;
  EXPECT_EQ(Base32Encode(std::string(20, '\xff')).size(), 32u);
}

// RFC 2202 and RFC 4231 (case 2: key "Jefe").
TEST(Codec, HMAC) {
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(HexEncode(HMAC(Digest::kSHA1, "Jefe", data)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HMAC(Digest::kSHA256, "Jefe", data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HMAC(Digest::kSHA512, "Jefe", data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace pelmar::base
