// The request's account in a server deployment, and the remote-access record
// of a tunnelled request, as marks in the request context.
//
// The access check of a server deployment puts a User into the request's
// context (password hash cleared), as a User or as a shared pointer to one; the tunnel's request reader puts a Remote
// record there. On a single computer, requests carry no user. Plain values.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "http/http.h"

namespace pelmar::auth {

struct User {
  std::string id;
  std::string name;
  std::string role;  // "admin", "member" or "viewer"
  std::string created_at;
  bool backend = false;  // a member may change the back office
  bool operator==(const User&) const = default;
};

struct Remote {
  std::string user;
  std::string deviceID;
  std::string deviceName;
};

// Request-context keys.
inline constexpr const char* kUserKey = "pelmar.user";
inline constexpr const char* kRemoteKey = "pelmar.remote";

// The signed-in account of the request, or null.
inline const User* UserOf(const http::Request& r) {
  const std::any* mark = r.ctx.Value(kUserKey);
  if (!mark) return nullptr;
  if (const auto* shared = std::any_cast<std::shared_ptr<const User>>(mark)) return shared->get();
  return std::any_cast<User>(mark);
}
// The remote-access record of a tunnelled request, or null.
inline const Remote* RemoteOf(const http::Request& r) { return r.ctx.Get<Remote>(kRemoteKey); }

// The command line running on the server machine itself, which proves itself
// with the data folder's command-line secret: id "cli", name "pelmar", an
// admin, never stored. No stored account has this id.
const User& CLIUser();
// Whether u is that account.
bool IsCLI(const User* u);

// Whether the account may change the back office (push its code, trial-run
// unpushed code): admins, and members given that right.
inline bool MayChangeBackOffice(const User& u) { return u.role == "admin" || (u.role == "member" && u.backend); }

}  // namespace pelmar::auth
