/*
 * Makes the platform calls for projects, their sites, the account and feedback. Each method builds
 * an escaped path, sends it through Get, Do or send, and reads the JSON answer with member and
 * bindMember, which take a missing member as null or as the caller's default. PELMAR_TRY returns
 * early with the first error. The version and file reads hand token() to send themselves, which
 * lets them work signed out. The methods change no state of the client.
 */
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/internal.h"

namespace pelmar::lumbra {

namespace bj = boost::json;

namespace {

// Escapes an id for use in a path: "a b" becomes "a%20b".
std::string seg(const std::string& s) { return http::PathEscape(s); }

// word goes in unescaped because it may hold a slash itself, as in "visit_stat/overview"; pass
// fixed text and not input.
std::string sitePath(const std::string& p, const std::string& s, const std::string& word) {
  return "/api/u/project/" + seg(p) + "/site/" + seg(s) + "/" + word;
}

// A member of an object answer; null when the answer is not an object or
// lacks it.
const bj::value& member(const bj::value& v, std::string_view key) {
  // Static because the function returns a reference: a local null would be gone by the time the
  // caller reads it.
  static const bj::value none;
  if (!v.is_object()) return none;
  const bj::value* m = v.as_object().if_contains(key);
  return m ? *m : none;
}

// An id as text: the JSON text of the value without surrounding quotes, so
// that numeric and text ids both give plain text.
std::string idText(const bj::value& v) {
  // Without this the JSON text "null" would pass for an id, and CopyProject would take the id as
  // found.
  if (v.is_null()) return "";
  std::string t = base::json::Write(v);
  // The value "abc" loses its quotes and 123 has none to lose. The size check keeps a lone quote
  // from making the length wrap around.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// The project id and the first site id of a project detail.
void detailIDs(const bj::value& v, std::string& project, std::string& site) {
  // Fills in only what is still empty, so CopyProject can call this a second time without losing
  // the project id it has.
  if (project.empty()) project = idText(member(v, "id"));
  const bj::value& sites = member(v, "sites");
  if (site.empty() && sites.is_array() && !sites.as_array().empty()) site = idText(member(sites.as_array()[0], "id"));
}

// A missing or null member is a success and leaves out as the caller set it, so give out its
// default first. Errors from Bind are returned.
template <typename T>
base::Status bindMember(const bj::value& v, std::string_view key, T& out) {
  const bj::value& m = member(v, key);
  if (m.is_null()) return base::Ok();
  return base::json::Bind(m, out, key);
}

}  // namespace

std::string PreviewURL(const std::string& address, const std::string& site) {
  std::string h = normHost(address);
  size_t at = h.find("://");
  if (at == std::string::npos) return "";
  return h.substr(0, at + 3) + site + ".preview." + h.substr(at + 3);
}

// One request for up to 500 projects, with no second page. A project without sites doesn't appear
// in the result.
base::Result<std::vector<Site>> Client::Sites(const base::Context& ctx) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, "/api/u/project_list", {{"limit", "500"}}, &v));
  std::vector<ProjectInfo> projects;
  PELMAR_TRY(bindMember(v, "list", projects));
  std::vector<Site> out;
  for (const ProjectInfo& p : projects)
    for (const SiteRef& s : p.site_list) out.push_back({p.id, s.id, p.name, s.name});
  return out;
}

// The same list narrowed by kind; here projects without sites stay in.
base::Result<std::vector<ProjectInfo>> Client::OpsProjects(const base::Context& ctx) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, "/api/u/project_list", {{"kind", "ops_console"}, {"limit", "500"}}, &v));
  std::vector<ProjectInfo> out;
  PELMAR_TRY(bindMember(v, "list", out));
  return out;
}

// days counts today, so 1 starts at today's midnight and 7 six days earlier. It must be at least
// 1, since 0 would start tomorrow, after the end.
base::Result<bj::value> Client::VisitOverview(const base::Context& ctx, const std::string& p, const std::string& s,
                                              int days) const {
  // Read once, so start and end come from the same moment even when midnight passes during the
  // call.
  const auto now = clock().Now();
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const auto start = today - std::chrono::days(days - 1);
  // Generic because start is counted in whole days and now in finer units; both come out as Unix
  // seconds.
  auto unix = [](auto t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  bj::value v;
  PELMAR_TRY(Get(ctx, sitePath(p, s, "visit_stat/overview"),
                 {{"start_at", unix(start)}, {"end_at", unix(now)}, {"limit", "20"}}, &v));
  return v;
}

// An empty text is a success and means that there is no live address; an error means that the
// state couldn't be read.
base::Result<std::string> Client::LiveURL(const base::Context& ctx, const std::string& p, const std::string& s) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, sitePath(p, s, "publish/state"), {}, &v));
  int64_t current = 0;
  PELMAR_TRY(bindMember(v, "current_version_id", current));
  // A missing id also leaves 0 here. This comes before the domains, which may be set although
  // nothing is published.
  if (current == 0) return std::string();
  const bj::value& domains = member(v, "domains");
  if (domains.is_array())
    for (const bj::value& d : domains.as_array()) {
      const bj::value& system = member(d, "system");
      const bj::value& name = member(d, "domain");
      // The first named domain not marked as system wins; an entry without the mark counts as
      // custom.
      if (!(system.is_bool() && system.as_bool()) && name.is_string() && !name.as_string().empty())
        return "https://" + std::string(name.as_string());
    }
  const bj::value& sys = member(v, "system_domain");
  if (sys.is_string() && !sys.as_string().empty()) return "https://" + std::string(sys.as_string());
  return std::string();
}

// Copies the project and gives both ids. The call can fail after the copy was made, so an error
// doesn't mean that no project exists.
base::Status Client::CopyProject(const base::Context& ctx, const std::string& fromID, const std::string& name,
                                 std::string* projectID, std::string* siteID) const {
  std::string project, site;
  // The copy.
  bj::value body = bj::object{{"name", name}, {"from_id", fromID}};
  bj::value first;
  PELMAR_TRY(Do(ctx, "POST", "/api/p/project", {}, &body, &first));
  detailIDs(first, project, site);
  // The site id from the project itself; a failure here only leaves it unknown.
  if (!project.empty() && site.empty()) {
    bj::value again;
    // detailIDs keeps the project id and adds the site. The error message below still shows the
    // first answer, not this one.
    if (Get(ctx, "/api/p/project/" + seg(project), {}, &again).ok()) detailIDs(again, project, site);
  }
  // Either pointer may be null. Both are written ahead of the check, so after a failure the caller
  // still gets the id that was found.
  if (projectID) *projectID = project;
  if (siteID) *siteID = site;
  // Both are needed.
  if (project.empty() || site.empty())
    return i18n::Errorf("复制项目后没拿到项目或站点 id，接口返回：%.300s",
                        "Copied the project but got no project or site id; the API returned: %.300s",
                        base::json::Write(first));
  return base::Ok();
}

base::Status Client::RenameProject(const base::Context& ctx, const std::string& id, const std::string& name) const {
  bj::value body = bj::object{{"name", name}};
  return Do(ctx, "PUT", "/api/p/project/" + seg(id), {}, &body, nullptr);
}

// Neither a body to send nor an answer to read: the status is the whole result.
base::Status Client::DeleteProject(const base::Context& ctx, const std::string& id) const {
  return Do(ctx, "DELETE", "/api/u/project/" + seg(id), {}, nullptr, nullptr);
}

base::Status Client::SetFromProject(const base::Context& ctx, const std::string& id, const std::string& fromID) const {
  bj::value body = bj::object{{"from_project_id", fromID}};
  return Do(ctx, "PUT", "/api/u/project/" + seg(id) + "/from_project", {}, &body, nullptr);
}

base::Status Client::SendAIFeedback(const base::Context& ctx, const bj::value& payload) const {
  return Do(ctx, "POST", "/api/p/ai/feedback", {}, &payload, nullptr);
}

base::Result<User> Client::Self(const base::Context& ctx) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, "/api/p/self", {}, &v));
  User u;
  PELMAR_TRY(base::json::Bind(v, u));
  return u;
}

// Goes through send with the given token in place of the stored one, so a typed token can be tried
// without saving it.
base::Result<User> Client::SelfWith(const base::Context& ctx, const std::string& token) const {
  bj::value v;
  PELMAR_TRY(send(ctx, "GET", "/api/p/self", {}, nullptr, &v, token));
  User u;
  PELMAR_TRY(base::json::Bind(v, u));
  return u;
}

// Reads the same answer as Self. A missing ai_credit gives 0, the same as a credit that is used
// up.
base::Result<int64_t> Client::AICredit(const base::Context& ctx) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, "/api/p/self", {}, &v));
  int64_t credit = 0;
  PELMAR_TRY(bindMember(v, "ai_credit", credit));
  return credit;
}

base::Result<std::vector<SiteVersion>> Client::SiteVersions(const base::Context& ctx, const std::string& p,
                                                            const std::string& s) const {
  bj::value v;
  // send with token() in place of Get: Get fails when signed out, while this goes out without a
  // sign-in.
  PELMAR_TRY(send(ctx, "GET", sitePath(p, s, "publish/state"), {}, nullptr, &v, token()));
  std::vector<SiteVersion> out;
  PELMAR_TRY(bindMember(v, "versions", out));
  return out;
}

// Maps relative paths to contents, leaving out directories and read-only files.
base::Result<std::map<std::string, std::string>> Client::SiteFilesAt(const base::Context& ctx, const std::string& p,
                                                                     const std::string& s, int64_t version) const {
  bj::value v;
  PELMAR_TRY(
      send(ctx, "GET", sitePath(p, s, "file_list"), {{"version", std::to_string(version)}}, nullptr, &v, token()));
  std::map<std::string, std::string> out;
  const bj::value& list = member(v, "list");
  if (list.is_array())
    for (const bj::value& e : list.as_array()) {
      // A mark that is missing or not a boolean counts as false, so the file is kept.
      auto flag = [&](std::string_view k) { return member(e, k).is_bool() && member(e, k).as_bool(); };
      if (flag("is_dir") || flag("readonly")) continue;
      std::string path = member(e, "path").is_string() ? std::string(member(e, "path").as_string()) : "";
      size_t lead = path.find_first_not_of('/');
      path = lead == std::string::npos ? "" : path.substr(lead);
      // Of two entries that differ just in leading slashes, the later one stays. A body that isn't
      // text becomes empty.
      out[path] = member(e, "body").is_string() ? std::string(member(e, "body").as_string()) : "";
    }
  // Also reached when the version holds nothing but directories and read-only files, or the answer
  // has no list.
  if (out.empty()) return base::NotExist(base::Format("version %d of %s/%s has no files", version, p, s));
  return out;
}

base::Result<std::string> Client::SiteFileAt(const base::Context& ctx, const std::string& p, const std::string& s,
                                             int64_t version, const std::string& path) const {
  size_t lead = path.find_first_not_of('/');
  // Strips all leading slashes; the request puts exactly one back, so "a.txt" and "//a.txt" ask
  // for the same file.
  const std::string rel = lead == std::string::npos ? "" : path.substr(lead);
  bj::value v;
  PELMAR_TRY(send(ctx, "GET", sitePath(p, s, "file"), {{"version", std::to_string(version)}, {"path", "/" + rel}},
                  nullptr, &v, token()));
  std::string body;
  // An answer without a body member gives an empty text and no error, the same as an empty file.
  PELMAR_TRY(bindMember(v, "body", body));
  return body;
}

}  // namespace pelmar::lumbra
