// The site sync engine's own client of the platform's site API: a site's file
// list (live or at a published version), one batch of file changes (a "site
// action") and the site's publish state with its versions.
//
// It differs from the service's platform client (lumbra::Client) on purpose:
// the token comes from a callback asked before every request, every status
// below 400 is success, and a 401 is an AuthError that matches
// ErrUnauthorized, which is how the sync facade's callers tell a missing
// sign-in from other failures. Its errors are English only.
//
// A Client holds no mutable state after construction: any number of threads
// may call it at once, and the token callback may then run on several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "httpc/client.h"

namespace pelmar::sitesync::site {

// The plain error "unauthorized"; every AuthError matches it under
// base::Is(err, ErrUnauthorized()).
const base::Error& ErrUnauthorized();

// The detail of the error of a request answered 401. The error's text is
// Message, followed by a newline and Hint when Hint is not empty.
struct AuthError {
  std::string Message;
  std::string Hint;
};
// The error for an AuthError (matches ErrUnauthorized; the record is its
// detail, read with base::DetailOf<AuthError>).
base::Error MakeAuthError(AuthError e);

// One entry of a site's file list.
struct File {
  std::string ID;    // "id"
  std::string Path;  // "path": the site path ("/index.html")
  std::string Body;  // "body": the whole content
  std::string Hash;  // "hash": the content hash the platform reports
  bool Readonly = false;
  bool IsDir = false;
};
constexpr auto JSONMembers(const File*) {
  using namespace base::json;
  return Members(Member("id", &File::ID), Member("path", &File::Path), Member("body", &File::Body),
                 Member("hash", &File::Hash), Member("readonly", &File::Readonly), Member("is_dir", &File::IsDir));
}

// What one change carries. Path and Body tell "absent" (left out) from
// "empty" (sent as ""): an empty body is an empty file.
struct SiteActionFileSpec {
  std::string ID;                   // "id", left out when empty
  std::optional<std::string> Path;  // "path", left out when absent
  std::optional<std::string> Body;  // "body", left out when absent
};
constexpr auto JSONMembers(const SiteActionFileSpec*) {
  using namespace base::json;
  return Members(Member("id", &SiteActionFileSpec::ID, kOmitEmpty),
                 Member("path", &SiteActionFileSpec::Path, kOmitEmpty),
                 Member("body", &SiteActionFileSpec::Body, kOmitEmpty));
}

// One change: Action is "file_create", "file_update" or "file_delete".
struct SiteActionChange {
  std::string Action;
  SiteActionFileSpec File;
};
constexpr auto JSONMembers(const SiteActionChange*) {
  using namespace base::json;
  return Members(Member("action", &SiteActionChange::Action), Member("file", &SiteActionChange::File));
}

struct SiteActionResult {
  int64_t total = 0;
  int64_t success = 0;
  int64_t failed = 0;
};
constexpr auto JSONMembers(const SiteActionResult*) {
  using namespace base::json;
  return Members(Member("total", &SiteActionResult::total), Member("success", &SiteActionResult::success),
                 Member("failed", &SiteActionResult::failed));
}

struct SiteActionResponse {
  bool ok = false;
  SiteActionResult result;
};
constexpr auto JSONMembers(const SiteActionResponse*) {
  using namespace base::json;
  return Members(Member("ok", &SiteActionResponse::ok), Member("result", &SiteActionResponse::result));
}

struct SitePublishDomain {
  int64_t id = 0;
  std::string domain;
  bool system = false;
  int64_t publish_version_id = 0;
  int64_t publish_version_no = 0;
  bool follow = false;
};
constexpr auto JSONMembers(const SitePublishDomain*) {
  using namespace base::json;
  return Members(Member("id", &SitePublishDomain::id), Member("domain", &SitePublishDomain::domain),
                 Member("system", &SitePublishDomain::system),
                 Member("publish_version_id", &SitePublishDomain::publish_version_id),
                 Member("publish_version_no", &SitePublishDomain::publish_version_no),
                 Member("follow", &SitePublishDomain::follow));
}

// One published version; created_at is RFC 3339 text (empty when unset).
struct SiteVersion {
  int64_t id = 0;
  int64_t version_no = 0;
  std::string note;
  std::string from;
  std::string created_at;
};
constexpr auto JSONMembers(const SiteVersion*) {
  using namespace base::json;
  return Members(Member("id", &SiteVersion::id), Member("version_no", &SiteVersion::version_no),
                 Member("note", &SiteVersion::note), Member("from", &SiteVersion::from),
                 Member("created_at", &SiteVersion::created_at));
}

struct SiteFileChange {
  std::string path;
  std::string change_action;
};
constexpr auto JSONMembers(const SiteFileChange*) {
  using namespace base::json;
  return Members(Member("path", &SiteFileChange::path), Member("change_action", &SiteFileChange::change_action));
}

struct SitePublishState {
  std::vector<SiteVersion> versions;
  int64_t current_version_id = 0;
  int64_t current_version_no = 0;
  std::string system_domain;
  std::vector<SitePublishDomain> domains;
  std::vector<std::string> publish_targets;
  bool has_changes = false;
  std::vector<SiteFileChange> workspace_changes;
  bool read_only = false;

  // The first version with that number / id; nullptr when none.
  const SiteVersion* FindVersionByNo(int64_t number) const;
  const SiteVersion* FindVersionByID(int64_t id) const;
};
constexpr auto JSONMembers(const SitePublishState*) {
  using namespace base::json;
  return Members(Member("versions", &SitePublishState::versions),
                 Member("current_version_id", &SitePublishState::current_version_id),
                 Member("current_version_no", &SitePublishState::current_version_no),
                 Member("system_domain", &SitePublishState::system_domain),
                 Member("domains", &SitePublishState::domains),
                 Member("publish_targets", &SitePublishState::publish_targets),
                 Member("has_changes", &SitePublishState::has_changes),
                 Member("workspace_changes", &SitePublishState::workspace_changes, kOmitEmpty),
                 Member("read_only", &SitePublishState::read_only, kOmitEmpty));
}

// Asked before every request; its answer, trimmed, is the bearer token.
using TokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

// Query parameters, sent with their keys sorted.
using Query = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // baseURL without its trailing "/"; token trimmed (may be empty); 30 s per
  // request; no callback, no hint.
  Client(std::string baseURL, std::string token);

  // When set, replaces the fixed token on every request.
  void SetTokenFunc(TokenFunc f) { tokenFunc_ = std::move(f); }
  // A line appended to the text of the unauthorized error.
  void SetAuthHint(std::string hint) { authHint_ = std::move(hint); }
  const std::string& BaseURL() const { return baseURL_; }

  // The site's files: live when version is empty, else at that published
  // version (sent as the "version" query as given, so "0" is sent too).
  base::Result<std::vector<File>> GetFileListAtVersion(const base::Context& ctx, const std::string& project,
                                                       const std::string& site, const std::string& version) const;
  // One batch of changes, in one request. The platform's answer goes to
  // *answer (when given) also when the batch partly failed; that is the error
  // "site action partially failed: <failed>/<total>".
  base::Status DoSiteAction(const base::Context& ctx, const std::string& project, const std::string& site,
                            const std::string& clientID, const std::vector<SiteActionChange>& changes,
                            SiteActionResponse* answer = nullptr) const;
  // The site's publish state; on failure the error alone.
  base::Result<SitePublishState> GetSitePublishState(const base::Context& ctx, const std::string& project,
                                                     const std::string& site) const;

  // One request: body (when given) sent as JSON, the answer of a status below
  // 400 decoded into out (when given and the answer is not empty).
  base::Status do_(const base::Context& ctx, const std::string& method, const std::string& path, const Query& query,
                   const boost::json::value* body, boost::json::value* out) const;

 private:
  base::Status setAuth(const base::Context& ctx, httpc::Header& header) const;

  std::string baseURL_;
  std::string token_;
  TokenFunc tokenFunc_;
  std::string authHint_;
  httpc::Client http_;
};

// NewClient(baseURL, token): the Client above.
inline Client NewClient(std::string baseURL, std::string token) { return Client(std::move(baseURL), std::move(token)); }

}  // namespace pelmar::sitesync::site
