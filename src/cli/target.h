// Where the requests of one `pelmar` command go, and the requests themselves:
// a server deployment (its address, a personal access token and a project)
// or the Pelmar service on this computer (its configured address, the
// project the command runs in and the local command-line token). Every
// command that talks to a service builds its requests here; the template,
// log and platform-token commands always go to the local service through
// VelmontReq.
//
// Each command resolves its target anew; a local target reads the data
// folder and the current project at its first request and keeps them for
// the command's later ones. Main thread of the command line only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/header.h"
#include "base/json_members.h"
#include "httpc/client.h"

namespace pelmar::cli {

// The account of a server target, as auth/me tells it.
struct meUser {
  std::string id, name, role;
};
struct meInfo {
  meUser user;
  bool backend = false;  // may change the back office (push code, trial-run unpushed code)
};
constexpr auto JSONMembers(const meUser*) {
  using namespace base::json;
  return Members(Member("id", &meUser::id), Member("name", &meUser::name), Member("role", &meUser::role));
}
constexpr auto JSONMembers(const meInfo*) {
  using namespace base::json;
  return Members(Member("user", &meInfo::user), Member("backend", &meInfo::backend));
}

// One project of a server's remote/projects list.
struct remoteProject {
  std::string id, name;
};
constexpr auto JSONMembers(const remoteProject*) {
  using namespace base::json;
  return Members(Member("id", &remoteProject::id), Member("name", &remoteProject::name));
}

struct Target {
  std::string Server;   // normalised server address; empty for the local service
  std::string Token;    // the access token sent to the server
  std::string Project;  // the project the requests act on; empty lets the service pick
  std::string Dir;      // root of the project clone the command runs in
  std::string local;    // host:port of the local service (local targets only)

  // A local target's data folder and the project the command runs in, filled
  // at its first request: neither changes while a command runs.
  struct localContext {
    std::string dataDir, project;
  };
  mutable std::optional<localContext> localCtx = std::nullopt;

  bool remote() const { return !Server.empty(); }
  // Fills in a local target's context now, as its first request would, so
  // that copies made for other threads carry it; false without a
  // configuration (a server target has nothing to fill in).
  bool loadLocal() const;
  // The full address of an API path.
  std::string api(std::string_view path) const;
  // Adds the authentication and project headers.
  void decorate(base::Header& h) const;
  // The error of a request to `address` that could not be delivered.
  base::Error unreachable(const std::string& address) const;

  // Sends a request built elsewhere (its headers already decorated): a
  // 200's head, else the service's error text or the unreachable text.
  base::Result<httpc::Opened> Send(const httpc::Request& req) const;
  // One API request with X-Pelmar: 1 and a JSON body when given. On a 200
  // the answer's head is in and the caller reads its body; any other status
  // is an error with the service's text.
  base::Result<httpc::Opened> Do(const std::string& method, std::string_view path,
                                 const std::optional<boost::json::value>& body = std::nullopt) const;
  // Do, then the JSON answer (null when the body is empty).
  base::Result<boost::json::value> call(const std::string& method, std::string_view path,
                                        const std::optional<boost::json::value>& body = std::nullopt) const;
  // The account of the token (auth/me); an answer without a user is an
  // invalid or expired token.
  base::Result<meInfo> me() const;
  // The server's projects, in its order.
  base::Result<std::vector<remoteProject>> projects() const;
};

// A server address as typed or given by PELMAR_SERVER: scheme (https unless
// given), host with port and path, without trailing "/"; only http and https.
base::Result<std::string> NormServer(std::string_view text);

// The target of the current command: PELMAR_SERVER, then the clone around
// the working folder, then a pulled folder, then the local service.
base::Result<Target> ResolveTarget();
// A server target for commands that only make sense against a server: the
// resolved one, else the server signed in to last.
base::Result<Target> DefaultServer();
// The target of a folder pulled from a service (its state names the server,
// empty for the local service, and the project).
base::Result<Target> TargetFor(const std::string& server, const std::string& project);

// The marker of a project clone, <root>/.pelmar/remote.json.
struct Checkout {
  std::string server, project, name;
};
constexpr auto JSONMembers(const Checkout*) {
  using namespace base::json;
  return Members(Member("server", &Checkout::server), Member("project", &Checkout::project),
                 Member("name", &Checkout::name, kOmitEmpty));
}
struct FoundCheckout {
  std::string root;
  Checkout marker;
};
// The nearest clone at or above folder whose marker parses and names a server.
std::optional<FoundCheckout> FindCheckout(const std::string& folder);

// The project of requests to the local service: PELMAR_PROJECT, else the
// project folder under <data>/backends the command runs in.
std::string CurrentProject();
// The first element of folder's path relative to root; empty when folder is
// root itself, outside it, or either path cannot be related.
std::string ProjectOf(const std::string& root, const std::string& folder);
// X-Pelmar-Project with the current project and X-Pelmar-Token with the
// local command-line token, each when there is one.
void SetProjectHeader(base::Header& h);

// The local service's API base, "http://<local address>/_velmont/api/";
// the configuration's error when it cannot be read.
base::Result<std::string> LocalAPI();
// One request to the local service at a full address, with X-Velmont: 1,
// the local headers and a JSON body when given; a 200's head, else the
// service's error text or the unreachable text.
base::Result<httpc::Opened> VelmontReq(const std::string& method, const std::string& address,
                                       const std::optional<boost::json::value>& body = std::nullopt);
// The rest of an answer's body (at most 64 MiB).
base::Result<std::string> ReadBody(httpc::Opened& answer);

// The HTTP client of the command line: redirects followed without the
// credentials on a move to another host; a connection within 10 s, each
// answer's head within a limit once the request is sent; bodies as long as
// they take.
const httpc::Client& Client();
// The error of a non-200 answer: its JSON "error" text, else its status line.
base::Error AnswerError(httpc::Opened& answer);

}  // namespace pelmar::cli
