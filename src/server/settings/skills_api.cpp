// The skills endpoints of the settings page: the list, switching a skill on
// or off, removing an installed one and installing from a source. Every one
// acts on the request's project assistant.
#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent/agent.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::agent {
// Stands in the namespace of SkillInfo so that the JSON code finds it through argument-dependent
// lookup. Origin and linked are left out of the object when empty; the other members are written
// even then.
constexpr auto JSONMembers(const SkillInfo*) {
  using namespace base::json;
  return Members(Member("name", &SkillInfo::name), Member("description", &SkillInfo::description),
                 Member("source", &SkillInfo::source), Member("path", &SkillInfo::path),
                 Member("enabled", &SkillInfo::enabled), Member("origin", &SkillInfo::origin, kOmitEmpty),
                 Member("linked", &SkillInfo::linked, kOmitEmpty));
}
}  // namespace pelmar::agent

namespace pelmar::server::settings {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxToggleBody = 4096;
// The upper limit for one install, counted from the moment the body has been decoded.
constexpr auto kInstallLimit = std::chrono::seconds(180);

struct toggleBody {
  std::string name;
  bool enabled = false;
};
constexpr auto JSONMembers(const toggleBody*) {
  using namespace base::json;
  return Members(Member("name", &toggleBody::name), Member("enabled", &toggleBody::enabled));
}

struct installBody {
  std::string source;
  bool link = false;
};
constexpr auto JSONMembers(const installBody*) {
  using namespace base::json;
  return Members(Member("source", &installBody::source), Member("link", &installBody::link));
}

// Gives an empty array, not null, for an empty list.
bj::array infoList(const std::vector<pelmar::agent::SkillInfo>& list) {
  bj::array a;
  for (const pelmar::agent::SkillInfo& i : list) a.push_back(base::json::ToValue(i));
  return a;
}

// GET settings/skills.
void apiSkills(const Server& s, http::ResponseWriter& w) {
  // Both arrays come from one ListSkills call, so they describe the same moment.
  pelmar::agent::SkillLists lists = projectAgent(s)->ListSkills();
  bj::object o;
  o["skills"] = infoList(lists.usable);
  o["local"] = infoList(lists.local);
  writeJSON(w, o);
}

// POST settings/skills/toggle.
void apiSkillToggle(const Server& s, http::ResponseWriter& w, http::Request& r) {
  toggleBody body;
  // A body that can't be read, for example one over the limit, ends in the same 400 as a malformed
  // one.
  auto text = r.ReadBody(kMaxToggleBody);
  bool ok = text.ok();
  if (ok) {
    // Takes the first JSON value only. The object check comes before Bind, so a body such as [] or
    // 5 is refused.
    auto v = base::json::ParseFirst(*text);
    ok = v.ok() && v->is_object() && base::json::Bind(*v, body).ok();
  }
  if (!ok || body.name.empty())
    return fail(w, 400, i18n::New("要给出 name 和 enabled", "name and enabled are required", base::Kind::kInvalid));
  // The input has passed the checks above, so a failure here is answered as the server's own, with
  // 500; remove and install answer 400.
  if (auto st = projectAgent(s)->SetSkillEnabled(body.name, body.enabled); !st.ok()) return fail(w, 500, st.error());
  // Answers with the lists read anew, so the page gets the state after the change without a second
  // request.
  apiSkills(s, w);
}

// DELETE settings/skills?name=<name>.
void apiSkillRemove(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // The name is passed on unchecked by this handler; it is RemoveSkill that refuses one, and its
  // error becomes the 400.
  if (auto st = projectAgent(s)->RemoveSkill(r.Query().Get("name")); !st.ok()) return fail(w, 400, st.error());
  apiSkills(s, w);
}

// POST settings/skills/install.
void apiSkillInstall(const Server& s, http::ResponseWriter& w, http::Request& r) {
  installBody body;
  if (auto st = readJSONObject(r, body); !st.ok()) return fail(w, 400, st.error());
  // Derived from the request's context, so the install is told to stop when the request is
  // cancelled or after 180 seconds, whichever comes first.
  auto ctx = base::Context::WithTimeout(r.ctx, kInstallLimit);
  auto installed = projectAgent(s)->InstallSkill(ctx, body.source, body.link);
  if (!installed.ok()) return fail(w, 400, installed.error());
  // Unlike toggle and remove, this answers only what was just installed, as a list because one
  // source may yield several skills.
  writeJSON(w, bj::object{{"installed", infoList(*installed)}});
}

}  // namespace

// Only remove takes its skill from the query and the others that need input read a body, so the
// path argument is ignored throughout.
void registerSkills(Registry& r) {
  r.api[kApiSkills] = [](const Server& s, http::ResponseWriter& w, http::Request&, const std::string&) {
    apiSkills(s, w);
  };
  r.api[kApiSkillToggle] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiSkillToggle(s, w, req);
  };
  r.api[kApiSkillRemove] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiSkillRemove(s, w, req);
  };
  r.api[kApiSkillInstall] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiSkillInstall(s, w, req);
  };
}

}  // namespace pelmar::server::settings
