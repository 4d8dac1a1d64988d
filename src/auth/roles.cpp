/*
 * Decides by role, method and path whether a request may go ahead, and finds the access token it
 * carries. RoleAllows is the entry for API paths: it sends anonymous requests to PublicPath,
 * members to AdminOnly and viewers to ViewerAllowed. The tables differ in their default: a path
 * that AdminOnly does not name is open to members, while one that ViewerAllowed does not name is
 * closed to viewers.
 */
#include "auth/roles.h"

#include <array>

#include "http/views.h"

namespace pelmar::auth {
namespace {

constexpr std::string_view kWeb = "/_velmont/";
constexpr std::string_view kAPI = "/_velmont/api/";
constexpr std::string_view kTokenPrefix = "pelmar_pat_";

// substr stops at the end of a shorter text, which then compares unequal, so no length check is
// needed.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  for (std::string_view x : list)
    if (s == x) return true;
  return false;
}

template <size_t N>
bool startsOneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  for (std::string_view x : list)
    if (starts(s, x)) return true;
  return false;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const User& CLIUser() {
  static const User kCLI{"cli", "pelmar", "admin", "", false};
  return kCLI;
}

// Compares the id and not the address, so a copy of the account counts too.
bool IsCLI(const User* u) { return u && u->id == CLIUser().id; }

bool PublicPath(std::string_view path) {
  if (path == "/_velmont" || path == kWeb) return true;
  // Must come before the general rule for web paths, which opens whatever is not listed as closed.
  // Here the match is exact: "auth/me" is open, "auth/me/" is not.
  if (starts(path, kAPI)) {
    // Sign-out needs no user: it also clears the cookie of an ended session.
    static constexpr std::array<std::string_view, 8> kOpen = {"auth/me",     "auth/login",   "auth/setup",
                                                              "auth/token",  "auth/invite",  "auth/invite/accept",
                                                              "auth/logout", "nodes/connect"};
    return oneOf(path.substr(kAPI.size()), kOpen);
  }
  if (path == "/_velmont/oauth/callback" || path == "/_velmont/mcp") return true;
  if (starts(path, "/_inbox/")) return true;
  if (!starts(path, kWeb)) return false;
  // A new route under "/_velmont/" outside the API is public until it is added here.
  // "/_velmont/img" has no final slash, so it also closes "/_velmont/img?u=x" and
  // "/_velmont/imgx".
  static constexpr std::array<std::string_view, 10> kClosed = {"/_velmont/img",         "/_velmont/files/",
                                                               "/_velmont/media/",      "/_velmont/uploaded/",
                                                               "/_velmont/uploads/",    "/_velmont/project-files/",
                                                               "/_velmont/work-files/", "/_velmont/work-ref/",
                                                               "/_velmont/port/",       "/_velmont/git/"};
  return !startsOneOf(path, kClosed);
}

bool AdminOnly(std::string_view method, std::string_view p) {
  const bool get = method == "GET";
  // Only an exact GET counts as reading, so a member's HEAD on "settings/llm" is barred. Plain
  // "template" lacks the slash and stays open to members.
  if (starts(p, "settings/") || starts(p, "template/") || starts(p, "plugins")) return !get;
  if (starts(p, "login") || starts(p, "auth/users") || starts(p, "auth/invites")) return true;
  // Matched whole, so "setup/import" is barred but "setup/import/status" is not.
  static constexpr std::array<std::string_view, 4> kSetup = {"setup/delete", "setup/rename", "setup/remote",
                                                             "setup/import"};
  if (oneOf(p, kSetup)) return true;
  if (p == "nodes" || starts(p, "nodes/")) return !(p == "nodes/mine" || starts(p, "nodes/mine/"));
  return false;
}

bool ViewerAllowed(std::string_view method, std::string_view p) {
  // HEAD counts as reading here, unlike in AdminOnly. Every other method is checked against the
  // write list below.
  if (method == "GET" || method == "HEAD") {
    static constexpr std::array<std::string_view, 8> kRead = {
        "status",  "setup",       "local/functions", "project/instructions",
        "auth/me", "auth/tokens", "remote/projects", "folders"};
    static constexpr std::array<std::string_view, 6> kReadUnder = {"work/", "folders/",    "db/",
                                                                   "ui/",   "local/runs/", "local/files/"};
    return oneOf(p, kRead) || startsOneOf(p, kReadUnder);
  }
  static constexpr std::array<std::string_view, 6> kWrite = {"ui/page",     "local/run",     "auth/logout",
                                                             "auth/tokens", "auth/password", "ui/symbolicate"};
  return oneOf(p, kWrite) || starts(p, "auth/tokens/");
}

bool RoleAllows(const User* user, std::string_view method, std::string_view apiPath) {
  if (!user) {
    // Asked for every anonymous API request: the path is put together in
    // this thread's own room.
    thread_local std::string path;
    // assign drops the path left by this thread's previous call but keeps its memory for reuse.
    path.assign(kAPI);
    path.append(apiPath);
    return PublicPath(path);
  }
  if (user->role == "admin") return true;
  if (user->role == "member") return !AdminOnly(method, apiPath);
  if (user->role == "viewer") return ViewerAllowed(method, apiPath);
  // An unknown role gets nothing, not even the public API paths.
  return false;
}

std::string BearerToken(const http::Request& r) { return std::string(BearerTokenView(r)); }

std::string_view BearerTokenView(const http::Request& r) {
  std::string_view h = http::FieldView(r.header, "Authorization");
  // The scheme is matched with its case. "bearer pelmar_pat_x" keeps its first word, fails the
  // prefix test below and leaves the choice to X-Pelmar-Token.
  if (h.size() >= 7 && starts(h, "Bearer ")) h.remove_prefix(7);
  h = trimSpace(h);
  if (h.size() >= kTokenPrefix.size() && starts(h, kTokenPrefix)) return h;
  const std::string_view x = http::FieldView(r.header, "X-Pelmar-Token");
  // This header is not trimmed, so a leading space makes it count as no token. Only the prefix is
  // tested, and "pelmar_pat_" alone is returned as it is.
  if (x.size() >= kTokenPrefix.size() && starts(x, kTokenPrefix)) return x;
  return {};
}

}  // namespace pelmar::auth
