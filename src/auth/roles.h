// Who may use what in a server deployment: the paths open to anonymous
// requests, the API paths barred to members, the few open to viewers, and
// the personal access token a request carries. Pure functions of their
// arguments; any thread.
//
// Paths are canonical (the old prefix rewritten, dot segments resolved); an
// API path is the part after "/_velmont/api/". "GET" below means the method
// is exactly GET.
#pragma once

#include <string>
#include <string_view>

#include "auth/user.h"
#include "http/http.h"

namespace pelmar::auth {

// True when anonymous requests may use the canonical URL path: the web
// application's entry and files, the sign-in and sign-out API paths, the OAuth return,
// the project MCP server and webhooks.
bool PublicPath(std::string_view path);

// True when members may not use the API path with this method.
bool AdminOnly(std::string_view method, std::string_view apiPath);

// True when viewers may use the API path with this method.
bool ViewerAllowed(std::string_view method, std::string_view apiPath);

// Whether the request's account (null: none) may use the API path: admins
// everything, members all but AdminOnly, viewers only ViewerAllowed, other
// roles nothing; without an account only public API paths.
bool RoleAllows(const User* user, std::string_view method, std::string_view apiPath);

// The personal access token the request carries ("pelmar_pat_…"), from
// Authorization (after "Bearer ", trimmed; a bare token too) or else from
// X-Pelmar-Token; empty when neither holds one.
std::string BearerToken(const http::Request& r);
// The same as a view into the request's header, valid while the request lives.
std::string_view BearerTokenView(const http::Request& r);

}  // namespace pelmar::auth
