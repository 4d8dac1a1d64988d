/*
 * Checks the PKCE helpers against a published vector and their own output, and runs token answers
 * in both accepted formats through the decoder.
 */
#include "httpc/oauth.h"

#include <gtest/gtest.h>

namespace pelmar::httpc {
namespace {

TEST(OAuth, PKCE) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = NewPKCE(), b = NewPKCE();
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, which take three
  // more without fill.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << a->verifier;
  EXPECT_EQ(a->challenge, PKCEChallenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  auto state = RandomToken(16);
  ASSERT_TRUE(state.ok());
  // 15 of the 16 bytes give 20 characters and the last one gives two.
  EXPECT_EQ(state->size(), 22u);
}

TEST(OAuth, TokenAnswers) {
  struct Case {
    const char* body;
    const char* token;
    int64_t expiresIn;
    const char* refresh;
    const char* error;
  } cases[] = {
      {R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expires_in":3600,"scope":"s"})", "at", 3600,
       "rt", ""},
      {R"({"access_token":"at","expires_in":"3600"})", "at", 3600, "", ""},
      {R"({"access_token":"at","expires_in":59.9})", "at", 59, "", ""},
      {R"({"access_token":"at","refresh_token":null})", "at", 0, "", ""},
      // Form fields, as some servers answer.
      {"access_token=at&token_type=bearer&expires_in=60&refresh_token=r%2Bt", "at", 60, "r+t", ""},
      {R"({"error":"invalid_grant","error_description":"expired"})", "", 0, "", "invalid_grant"},
      {"<html>busy</html>", "", 0, "", ""},
  };
  // Each row must decode without error, even the HTML page: read as form text it has no known
  // field, so the token stays empty. A null refresh_token counts as absent.
  for (const Case& c : cases) {
    auto a = DecodeTokenAnswer(c.body);
    ASSERT_TRUE(a.ok()) << c.body << ": " << a.error().Message();
    EXPECT_EQ(a->access_token, c.token) << c.body;
    EXPECT_EQ(a->expires_in, c.expiresIn) << c.body;
    EXPECT_EQ(a->refresh_token, c.refresh) << c.body;
    EXPECT_EQ(a->error, c.error) << c.body;
  }
  EXPECT_EQ(DecodeTokenAnswer(R"({"error":"x","error_description":"told"})")->error_description, "told");
  // A number is not turned into text for a string member; only expires_in is lenient about its
  // type.
  EXPECT_FALSE(DecodeTokenAnswer(R"({"access_token":5})").ok());
}

}  // namespace
}  // namespace pelmar::httpc
