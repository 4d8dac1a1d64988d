// What the OAuth clients share (the MCP hub's sign-ins to MCP servers, the
// connections' and the platform's): random tokens for states and code
// verifiers, the PKCE pair of a sign-in, and the token endpoint's answer.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::httpc {

// URL-safe Base64 (no fill) of n bytes from the system's cryptographic random
// source; fails (kIO) when that source fails.
base::Result<std::string> RandomToken(size_t n);

// A PKCE code verifier (RandomToken(32): 43 characters) and its S256
// challenge.
struct PKCE {
  std::string verifier;
  std::string challenge;
};
base::Result<PKCE> NewPKCE();
// The S256 challenge of a verifier: URL-safe Base64 of its SHA-256, no fill.
std::string PKCEChallenge(std::string_view verifier);

// A token endpoint's answer: the token, or an error answer's code and text.
struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds; 0 when not given
  std::string scope;
  std::string error;
  std::string error_description;
};
constexpr auto JSONMembers(const TokenAnswer*) {
  using namespace base::json;
  return Members(Member("access_token", &TokenAnswer::access_token), Member("token_type", &TokenAnswer::token_type),
                 Member("refresh_token", &TokenAnswer::refresh_token), Member("expires_in", &TokenAnswer::expires_in),
                 Member("scope", &TokenAnswer::scope), Member("error", &TokenAnswer::error),
                 Member("error_description", &TokenAnswer::error_description));
}

// Reads a token endpoint's body: a JSON object, or else form fields (as some
// servers answer); expires_in may also be a number with a fraction or digits
// in a string. Fails (kInvalid) when a member has another type; a body that
// holds no token gives an empty access_token, for the caller's own message.
base::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body);

}  // namespace pelmar::httpc
