// The records of the platform's API that the Client operations read and send:
// projects, sites and versions, the account; tables (records and queries are
// records::Record and records::RecordQuery); asset uploads and the inbox relay. Plain values with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/json_members.h"
#include "records/records.h"

namespace pelmar::lumbra {

// --- projects, sites and versions ---------------------------------------------

struct Site {
  std::string ProjectID, SiteID, ProjectName, SiteName;
  std::string Key() const { return ProjectID + "/" + SiteID; }
};

struct SiteRef {
  std::string id;
  std::string name;
};
constexpr auto JSONMembers(const SiteRef*) {
  using namespace base::json;
  return Members(Member("id", &SiteRef::id), Member("name", &SiteRef::name));
}

struct ProjectInfo {
  std::string id;
  std::string name;
  std::string from_project_id;
  std::string created_at;
  std::vector<SiteRef> site_list;
};
constexpr auto JSONMembers(const ProjectInfo*) {
  using namespace base::json;
  return Members(Member("id", &ProjectInfo::id), Member("name", &ProjectInfo::name),
                 Member("from_project_id", &ProjectInfo::from_project_id),
                 Member("created_at", &ProjectInfo::created_at), Member("site_list", &ProjectInfo::site_list));
}

struct User {
  std::string id;
  std::string username;
  std::string email;
};
constexpr auto JSONMembers(const User*) {
  using namespace base::json;
  return Members(Member("id", &User::id), Member("username", &User::username), Member("email", &User::email));
}

struct SiteVersion {
  int64_t id = 0;
  int64_t version_no = 0;
  std::string tag;
  std::string note;
  std::string created_at;  // RFC 3339
};
constexpr auto JSONMembers(const SiteVersion*) {
  using namespace base::json;
  return Members(Member("id", &SiteVersion::id), Member("version_no", &SiteVersion::version_no),
                 Member("tag", &SiteVersion::tag), Member("note", &SiteVersion::note),
                 Member("created_at", &SiteVersion::created_at));
}

// --- tables (records and queries are the records package's) ---------------------

struct TableInfo {
  std::string id;
  std::string key;
};
constexpr auto JSONMembers(const TableInfo*) {
  using namespace base::json;
  return Members(Member("id", &TableInfo::id), Member("key", &TableInfo::key));
}

// One page of QueryRecords: the records, the next page's cursor, the total
// (-1 when the query skipped counting).
struct RecordPage {
  std::vector<records::Record> list;
  std::string next_cursor;
  int64_t total = 0;
};

// The rows of AggregateRecords.
struct AggregateResult {
  boost::json::array rows;
  bool truncated = false;
};

// --- assets and the inbox relay -------------------------------------------------

struct Asset {
  std::string url;
  std::string path;
  int64_t size = 0;
  std::string content_type;
  bool existed = false;
};
constexpr auto JSONMembers(const Asset*) {
  using namespace base::json;
  return Members(Member("url", &Asset::url), Member("path", &Asset::path), Member("size", &Asset::size),
                 Member("content_type", &Asset::content_type), Member("existed", &Asset::existed));
}

struct RelayVerify {
  std::string echo_query;
};
constexpr auto JSONMembers(const RelayVerify*) {
  using namespace base::json;
  return Members(Member("echo_query", &RelayVerify::echo_query, kOmitEmpty));
}

struct RelayNotify {
  std::string to;
  std::string text;
  boost::json::value body;  // left out when empty
};
constexpr auto JSONMembers(const RelayNotify*) {
  using namespace base::json;
  return Members(Member("to", &RelayNotify::to), Member("text", &RelayNotify::text),
                 Member("body", &RelayNotify::body, kOmitEmpty));
}

struct RelaySourceConfig {
  std::optional<RelayVerify> verify;
  std::vector<RelayNotify> notify;
};
constexpr auto JSONMembers(const RelaySourceConfig*) {
  using namespace base::json;
  return Members(Member("verify", &RelaySourceConfig::verify, kOmitEmpty),
                 Member("notify", &RelaySourceConfig::notify, kOmitEmpty));
}

// A relay source to create or update: sent with the config's members at the
// top level.
struct RelaySourceIn {
  std::string project;
  std::string inbox;
  std::string source;
  std::string name;  // left out when empty
  RelaySourceConfig config;
};

struct RelaySource {
  std::string id, project, inbox, source, name;
  RelaySourceConfig config;
  std::optional<std::string> last_received_at;  // RFC 3339, or null
  std::string url;
};
constexpr auto JSONMembers(const RelaySource*) {
  using namespace base::json;
  return Members(Member("id", &RelaySource::id), Member("project", &RelaySource::project),
                 Member("inbox", &RelaySource::inbox), Member("source", &RelaySource::source),
                 Member("name", &RelaySource::name), Member("config", &RelaySource::config),
                 Member("last_received_at", &RelaySource::last_received_at), Member("url", &RelaySource::url));
}

struct RelayEventSource {
  std::string id;
  std::string type;
};
constexpr auto JSONMembers(const RelayEventSource*) {
  using namespace base::json;
  return Members(Member("id", &RelayEventSource::id), Member("type", &RelayEventSource::type));
}

struct RelayEvent {
  std::string id, project, inbox;
  RelayEventSource source;
  std::string received_at;  // RFC 3339
  std::string dedupe_key;
  boost::json::value payload;
  std::string notify_error;
};
constexpr auto JSONMembers(const RelayEvent*) {
  using namespace base::json;
  return Members(Member("id", &RelayEvent::id), Member("project", &RelayEvent::project),
                 Member("inbox", &RelayEvent::inbox), Member("source", &RelayEvent::source),
                 Member("received_at", &RelayEvent::received_at), Member("dedupe_key", &RelayEvent::dedupe_key),
                 Member("payload", &RelayEvent::payload), Member("notify_error", &RelayEvent::notify_error));
}

// One pull of collected events; more: the platform holds further ones.
struct RelayEvents {
  std::vector<RelayEvent> list;
  bool more = false;
};

struct RelayAck {
  std::string id;
  bool ok = false;
  std::string error;  // left out when empty
};
constexpr auto JSONMembers(const RelayAck*) {
  using namespace base::json;
  return Members(Member("id", &RelayAck::id), Member("ok", &RelayAck::ok),
                 Member("error", &RelayAck::error, kOmitEmpty));
}

}  // namespace pelmar::lumbra
