// The user's own git template sources: their settings routes, and the start
// task that hands the store the data folder and the sources.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/versions/versions.h"
#include "templates/templates.h"
#include "wsgit/template.h"

namespace pelmar::server::versions {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using templates::forgetTemplateMeta;
using templates::gitTemplate;
using templates::normalizeSource;
using templates::setTemplateSources;
using templates::sourceKey;
using templates::templateDef;

// One limit for the whole check of a new source: listing its versions and fetching the newest
// share these 60 seconds.
constexpr auto kAddLimit = 60s;

std::string dataDirOf(const Server& s) { return configOf(s)->Dir; }

void answerError(http::ResponseWriter& w, int status, const base::Error& err) { fail(w, status, err); }

// Whether a version folder holds a file under pages/.
bool holdsPages(const std::string& folder) {
  // With an error code the iterator does not throw: a missing pages/ sets ec, the loop does not
  // run and the answer is false. Folders alone do not count, so an empty pages/ is false as well.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(folder) / "pages", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

// Checks first and stores last: the source is normalised, its versions are listed, the newest is
// fetched and searched for pages/, and only then are the settings written. A refusal at any of
// these steps leaves the settings as they were.
void apiTemplateSourceAdd(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const base::Error noSource = i18n::New("填一个 git 仓库地址", "Enter a git repository address", base::Kind::kInvalid);
  auto body = readJSONValue(req);
  if (!body.ok() || !body->is_object()) return answerError(w, 400, noSource);
  const bj::value* given = base::json::FindFold(body->as_object(), "source");
  // A source that is missing or not a string becomes empty text and gets the same answer as a
  // blank one.
  const std::string norm =
      normalizeSource(given != nullptr && given->is_string() ? std::string(given->as_string()) : "");
  if (norm.empty()) return answerError(w, 400, noSource);
  // Two forms are in use from here: norm is what the settings store, key is what names the
  // template. For " git:/x/t.git#/shop/ " they are "/x/t.git#shop" and "git:/x/t.git#shop".
  const std::string key = sourceKey(norm);
  templateDef def;
  def.Key = def.Git = key;
  const std::string dataDir = dataDirOf(s);
  wsgit::Template t = def.wsgit(dataDir);
  t.Typed = true;  // the user enters it here
  const std::string address = wsgit::ParseGitSite(key).first;

  base::Context ctx = base::Context::WithTimeout(req.ctx, kAddLimit);
  auto versions = wsgit::Versions(ctx, t);
  if (!versions.ok()) return answerError(w, 400, versions.error());
  if (versions->empty())
    return answerError(
        w, 400,
        i18n::KindErrorf(base::Kind::kInvalid, "%s 里还没有版本：打一个 v1.0.0 这样的 tag（tag 上是完整的模板）再添加",
                         "%s has no versions yet: push a tag like v1.0.0 (the tag must contain the "
                         "finished template), then add it",
                         address));
  // The newest version goes into the template's version folder (within the
  // limits of a version, never whole in memory), where its use finds it.
  auto folder = wsgit::VersionDir(ctx, t, versions->front().no);
  if (!folder.ok()) return answerError(w, 400, folder.error());
  if (!holdsPages(*folder))
    return answerError(
        w, 400,
        i18n::KindErrorf(base::Kind::kInvalid, "%s 的 %s 里没有 pages/：不像是一个模板（子目录写对了吗？）",
                         "%s at %s has no pages/: it doesn't look like a template (is the "
                         "subdirectory right?)",
                         address, versions->front().label));

  // Stays empty when the source is already in the settings. The store is then left alone, and the
  // request still succeeds with the template's view.
  std::optional<std::vector<std::string>> stored;
  auto saved = configOf(s)->Update([&](config::Settings& set) -> base::Status {
    // Looked up inside the update, against the very list that is about to change, so that adding a
    // source again does not store it twice.
    if (std::find(set.TemplateSources.begin(), set.TemplateSources.end(), norm) != set.TemplateSources.end())
      return base::Ok();
    set.TemplateSources.push_back(norm);
    stored = set.TemplateSources;
    return base::Ok();
  });
  if (!saved.ok()) return answerError(w, 500, saved.error());
  // Comes after the save has succeeded, so the store does not get a source that the settings
  // failed to keep.
  if (stored) setTemplateSources(dataDir, *stored);

  // Must come before gitTemplate builds the answer, so that details remembered under this key from
  // an earlier use do not end up in it.
  forgetTemplateMeta(key);
  bj::object out;
  out["template"] = gitTemplate(key).view();
  writeJSON(w, out);
}

// Matches by key, not by stored text. A key that matches nothing removes nothing and still answers
// ok.
void apiTemplateSourceRemove(const Server& s, http::ResponseWriter& w, http::Request& req) {
  const std::string key = req.Query().Get("key");
  std::vector<std::string> kept;
  auto saved = configOf(s)->Update([&](config::Settings& set) -> base::Status {
    // The list is built anew on every run of this function, so running it again would not double
    // the entries.
    kept.clear();
    // Each stored text is normalised before comparing: " git:/x/t.git#/shop " and "/x/t.git#shop"
    // both have the key "git:/x/t.git#shop" and go together, while "/x/t.git" has another key and
    // stays.
    for (const std::string& src : set.TemplateSources)
      if (sourceKey(normalizeSource(src)) != key) kept.push_back(src);
    set.TemplateSources = kept;
    return base::Ok();
  });
  if (!saved.ok()) return answerError(w, 500, saved.error());
  setTemplateSources(dataDirOf(s), kept);
  bj::object out;
  out["ok"] = true;
  writeJSON(w, out);
}

}  // namespace

void registerTemplateSources(Registry& r) {
  // Run once as the service starts: the data folder and the user's sources,
  // and whether git sources may name local repositories (a single computer
  // only).
  r.tasks[kSetTemplateSources] = [](const Server& s, const base::Context&) {
    // Set before the sources are handed over, so the rule on local repositories is in force by the
    // time the store has them.
    wsgit::SetServerDeployment(configOf(s)->Server);
    setTemplateSources(dataDirOf(s), configOf(s)->Current()->TemplateSources);
  };
  r.api[kApiTemplateSourceAdd] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiTemplateSourceAdd(s, w, req);
  };
  r.api[kApiTemplateSourceRemove] = [](const Server& s, http::ResponseWriter& w, http::Request& req,
                                       const std::string&) { apiTemplateSourceRemove(s, w, req); };
}

}  // namespace pelmar::server::versions
