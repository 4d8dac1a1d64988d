// Client: the service's client of one hosting-platform host, and the
// operations other subsystems call on it (projects, sites and versions,
// tables as a records store, asset upload, the inbox relay). Every platform
// call goes through Do (signed in: the host's token from ReadToken) or send
// (an explicit token, possibly none); both count only status 200 as success,
// turn 401 into ErrNotConnected and any other status into a StatusError.
//
// A Client holds the normalised host and an HTTP client with a 30 s limit per
// request, nothing else: no token, no cache. Any number of threads may use
// one Client at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "httpc/client.h"
#include "lumbra/api_types.h"

namespace pelmar::lumbra {

// Query parameters; sent in URL form encoding with the keys in sorted order.
using Query = std::vector<std::pair<std::string, std::string>>;

// One back-office template of the platform.
struct OpsTemplate {
  std::string key;
  std::string project_id;
  std::string site_id;
  std::map<std::string, std::string> name_locales;
  std::map<std::string, std::string> desc_locales;
  int64_t sort = 0;
  int64_t version_no = 0;
  std::string preview_url;
};
constexpr auto JSONMembers(const OpsTemplate*) {
  using namespace base::json;
  return Members(Member("key", &OpsTemplate::key), Member("project_id", &OpsTemplate::project_id),
                 Member("site_id", &OpsTemplate::site_id), Member("name_locales", &OpsTemplate::name_locales),
                 Member("desc_locales", &OpsTemplate::desc_locales), Member("sort", &OpsTemplate::sort),
                 Member("version_no", &OpsTemplate::version_no), Member("preview_url", &OpsTemplate::preview_url));
}

class Client {
 public:
  Client(std::string apiHost, httpc::Client http) : APIHost(std::move(apiHost)), http_(std::move(http)) {}

  // The host's normalised address (scheme, "://", host and port).
  std::string APIHost;
  // How ListRecords pages: records per page (1..1000) and the most pages it
  // reads. Tests shrink both.
  int64_t RecordPageSize = 1000;
  int MaxRecordPages = 1000;

  // GET path through Do, without a body.
  base::Status Get(const base::Context& ctx, const std::string& path, const Query& query,
                   boost::json::value* out) const;
  // The signed-in call: the host's token from ReadToken (its error is
  // returned unchanged and nothing is sent), then send.
  base::Status Do(const base::Context& ctx, std::string_view method, const std::string& path, const Query& query,
                  const boost::json::value* body, boost::json::value* out) const;
  // One request with an explicit token (empty: no Authorization). path is an
  // absolute API path whose variable segments are already escaped. out, when
  // given, receives the JSON answer of a 200.
  base::Status send(const base::Context& ctx, std::string_view method, const std::string& path, const Query& query,
                    const boost::json::value* body, boost::json::value* out, const std::string& token) const;
  // The host's token, or empty when there is none (for the calls that also
  // work without a sign-in).
  std::string token() const;

  // The platform's back-office templates (GET /api/p/ops_tpl_list, with
  // token(), so it also works signed out).
  base::Result<std::vector<OpsTemplate>> OpsTemplates(const base::Context& ctx) const;

  // --- projects, sites and versions (signed in unless said otherwise) ---------

  // Every site of every listed project, in answer order.
  base::Result<std::vector<Site>> Sites(const base::Context& ctx) const;
  // The back-office projects.
  base::Result<std::vector<ProjectInfo>> OpsProjects(const base::Context& ctx) const;
  // The visit statistics of the last `days` days (today's from 00:00 UTC), raw.
  base::Result<boost::json::value> VisitOverview(const base::Context& ctx, const std::string& p, const std::string& s,
                                                 int days) const;
  // The site's public address: a custom domain, else the system domain;
  // empty while nothing is published.
  base::Result<std::string> LiveURL(const base::Context& ctx, const std::string& p, const std::string& s) const;
  // Copies a template project; the new project's id and first site's id
  // (those found so far stay set when it fails).
  base::Status CopyProject(const base::Context& ctx, const std::string& fromID, const std::string& name,
                           std::string* projectID, std::string* siteID) const;
  base::Status RenameProject(const base::Context& ctx, const std::string& id, const std::string& name) const;
  base::Status DeleteProject(const base::Context& ctx, const std::string& id) const;
  base::Status SetFromProject(const base::Context& ctx, const std::string& id, const std::string& fromID) const;
  // Posts reply feedback as given.
  base::Status SendAIFeedback(const base::Context& ctx, const boost::json::value& payload) const;
  // The signed-in account; SelfWith checks a token the user typed instead.
  base::Result<User> Self(const base::Context& ctx) const;
  base::Result<User> SelfWith(const base::Context& ctx, const std::string& token) const;
  // The account's AI credit.
  base::Result<int64_t> AICredit(const base::Context& ctx) const;
  // Published versions and their files; these also work signed out.
  base::Result<std::vector<SiteVersion>> SiteVersions(const base::Context& ctx, const std::string& p,
                                                      const std::string& s) const;
  // path (leading "/" removed) to body, folders and read-only files left out;
  // "version N of p/s has no files" when nothing is left.
  base::Result<std::map<std::string, std::string>> SiteFilesAt(const base::Context& ctx, const std::string& p,
                                                               const std::string& s, int64_t version) const;
  base::Result<std::string> SiteFileAt(const base::Context& ctx, const std::string& p, const std::string& s,
                                       int64_t version, const std::string& path) const;

  // --- tables ---------------------------------------------------------------------

  // The first 200 tables of a project.
  base::Result<std::vector<TableInfo>> Tables(const base::Context& ctx, const std::string& p) const;
  base::Result<std::set<std::string>> TableKeys(const base::Context& ctx, const std::string& p) const;
  // The id of the table with that key; "The back-office project has no <key> table".
  base::Result<std::string> TableID(const base::Context& ctx, const std::string& p, const std::string& key) const;
  base::Status CreateTable(const base::Context& ctx, const std::string& p, const std::string& key,
                           const std::string& name, const std::string& desc, const boost::json::value& schema) const;
  base::Status DeleteTable(const base::Context& ctx, const std::string& p, const std::string& t) const;
  // One page; a limit outside 1..1000 is sent as 1000; total is -1 with skip_total.
  base::Result<RecordPage> QueryRecords(const base::Context& ctx, const std::string& p, const std::string& t,
                                        records::RecordQuery query) const;
  // Every record in id order, page by page; a failing page fails the whole,
  // and so does a table with more records than MaxRecordPages pages hold
  // (one more page is asked to tell a full last page from more to come).
  base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, const std::string& p,
                                                         const std::string& t, records::RecordQuery query) const;
  base::Result<AggregateResult> AggregateRecords(const base::Context& ctx, const std::string& p, const std::string& t,
                                                 const boost::json::value& request) const;
  base::Result<records::Record> GetRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                                          const std::string& id) const;
  // The new record's id.
  base::Result<std::string> CreateRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                                         const boost::json::value& value) const;
  base::Status UpdateRecord(const base::Context& ctx, const std::string& p, const std::string& t, const std::string& id,
                            const boost::json::value& value) const;
  base::Status DeleteRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                            const std::string& id) const;

  // --- assets and the inbox relay ---------------------------------------------------

  // Uploads content the platform does not have yet (by its content hash)
  // through the presigned address the platform gives, then acknowledges it.
  base::Result<Asset> UploadAsset(const base::Context& ctx, const std::string& p, const std::string& s,
                                  const std::string& fileName, const std::string& mimeType,
                                  std::string_view data) const;
  // Relay calls answered 403 or 404 fail with ErrPrivatePreview (DeleteRelaySource aside).
  base::Result<RelaySource> PutRelaySource(const base::Context& ctx, const RelaySourceIn& in) const;
  base::Result<std::vector<RelaySource>> RelaySources(const base::Context& ctx, const std::string& project) const;
  base::Status DeleteRelaySource(const base::Context& ctx, const std::string& project, const std::string& inbox,
                                 const std::string& source) const;
  base::Result<RelayEvents> PullRelayEvents(const base::Context& ctx, const std::string& project, int limit) const;
  base::Status AckRelayEvents(const base::Context& ctx, const std::vector<RelayAck>& acks) const;

 private:
  httpc::Client http_;
};

// A client of the host (normalised) with a 30 s limit per request.
Client NewClient(const std::string& host);

// The preview address of a site on the platform at address: its scheme,
// "://", the site id, ".preview." and the address's host; empty when the
// address has no host.
std::string PreviewURL(const std::string& address, const std::string& site);

// The content hash in the Qiniu etag form: 4 MiB blocks, each hashed with
// SHA-1; 0x16 and the one block's digest, or 0x96 and the digest of the
// digests; URL-safe Base64 with padding ("Fg==" for empty content). The
// reader form holds one block at a time; it fails with "qetag hash: ...".
std::string QetagHash(std::string_view data);
base::Result<std::string> QetagHash(base::Reader& r);

// The form encoding of a query, keys sorted ("a=1&b=x+y"); empty for none.
std::string EncodeQuery(const Query& query);

}  // namespace pelmar::lumbra
