// The project templates of this computer: the template record and its
// versioning source; the makers' catalogs of template and plugin folders
// (kept in memory and in catalog-<kind>.json, refreshed in the background);
// the git templates those catalogs and the user's own template sources give,
// with their display texts read from the repositories and cached; and what
// the template panel, the feedback records and project setup ask of them:
// the templates offered on a platform host, the template of a site text, of
// a project folder or of a platform project, and the newest version of a
// template. The built-in template records (the current and the retired list)
// take part in every lookup; each platform host's own catalogue is kept for 5
// minutes after a good read and 1 minute after a failed one.
//
// Threads: any. The source state (data folder, user sources), the
// display-text cache, the platform catalogue cache and the newest-version
// cache each have one lock, held only to read or replace them, except that
// templateLatest holds its lock across its lookup (at most 15 s), so
// concurrent callers wait in turn; each catalog has its own lock, never held
// while git runs, and at most one refresh at a time. A platform catalogue is
// read by one fetch per host at a time, on a thread of its own with a limit of
// 10 s; callers wait for it at most until their context ends (then they get
// what was known before), so a caller's deadline bounds every lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "lumbra/api_types.h"
#include "lumbra/client.h"
#include "wsgit/template.h"

namespace pelmar::templates {

// A project template: a platform template project, or a git template.
struct templateDef {
  std::string Key;        // the template key; a git template's source key
  std::string Host;       // platform host of a platform template
  std::string ProjectID;  // a platform template's project and site
  std::string SiteID;
  std::pair<std::string, std::string> name;  // Chinese, English
  std::pair<std::string, std::string> desc;
  std::string preview;  // the platform's preview address; may be empty
  // Ids of platform projects that count as made from this template.
  std::vector<std::string> Origins;
  std::string Git;  // "git:<repo>[#<dir>]"; empty for a platform template

  std::string Name() const;  // in the current language
  std::string Desc() const;
  // Git, else "<ProjectID>/<SiteID>".
  std::string Site() const;
  std::string PreviewURL() const;
  // Where the template comes from, shortly ("github.com/org/templates").
  std::string sourceLabel() const;
  // {key, id, name, description, preview_url, source, removable (only for a
  // user's own git source)}.
  boost::json::value view() const;
  // The versioning source: its version folder under <dataDir>/templates.
  ::pelmar::wsgit::Template wsgit(const std::string& dataDir) const;
};

// --- the makers' catalogs ---------------------------------------------------------------

// The folders of one catalog repository. A known list is answered at once
// (a refresh starts in the background once it is ten minutes old); with none
// known the first call waits up to 3 s for the refresh, and without any list
// the fallback is answered.
class catalog {
 public:
  catalog(std::string kind, std::string repo, std::vector<std::string> markers, std::vector<std::string> fallback);
  catalog(const catalog&) = delete;
  catalog& operator=(const catalog&) = delete;

  const std::string& kind() const;
  const std::string& repo() const;
  // The folder names: the known list, else the fallback.
  std::vector<std::string> list(const std::string& dataDir);
  // "<repo>#<folder>" for each folder of list; none for an empty data folder.
  std::vector<std::string> sources(const std::string& dataDir);
  // The catalog's versioning source (the whole repository).
  ::pelmar::wsgit::Template versioning(const std::string& dataDir) const;
  // Tests: whether a refresh is running.
  bool Refreshing() const;

 private:
  struct state;
  std::shared_ptr<state> st_;
};

// The catalogs of the makers' templates ("templates": pelmar.json or
// velmont.json; fallback blank, creator) and plugins ("plugins": plugin.json;
// fallback social), for the repositories the settings TEMPLATES_REPO and
// PLUGINS_REPO name (each repository has its catalog for the process).
catalog& templatesCatalog();
catalog& pluginsCatalog();

// The clock of catalogs and display texts (the system's when null). Tests.
void UseTemplatesClockForTest(base::Clock* clock);

// --- git templates -----------------------------------------------------------------

// Replaces the data folder and the user's template sources in use.
void setTemplateSources(const std::string& dataDir, std::vector<std::string> sources);
// A source as stored: no "git:", no surrounding blanks, no "/" at the
// subfolder's ends ("<repo>" or "<repo>#<dir>"); empty when both are empty.
std::string normalizeSource(std::string_view source);
// "git:<repo>[#<dir>]" of a normalised source.
std::string sourceKey(std::string_view normalized);
// Whether one of the user's sources has that key.
bool isUserSource(const std::string& key);
// The git template of a key, its display texts from the cache, read again
// when due (60 s after a failed first read, 5 min after a good one).
templateDef gitTemplate(const std::string& key);
// The catalog's templates followed by the user's, each key once.
std::vector<templateDef> gitTemplates();
// Forgets the cached display texts of a key.
void forgetTemplateMeta(const std::string& key);
// The first 12 hexadecimal digits of the SHA-1 of text (the folder names of
// versioning sources).
std::string templateSHA1Prefix(const std::string& text);

// --- the built-in records and the platforms' catalogues ----------------------------------

// The built-in records on the platform's built-in main host: the current list
// (offered for new projects when a catalogue cannot be read) and the retired
// list (never offered, still found by every lookup).
std::vector<templateDef> builtinTemplates();
std::vector<templateDef> retiredTemplates();
// The platform's template records of host as template records, in the
// platform's order; a record naming a built-in record's project takes its key
// and origins, unless the platform gives a key of its own.
std::vector<templateDef> fromPlatform(const std::string& host, const std::vector<lumbra::OpsTemplate>& records);
// The platform templates of a host: its catalogue while fresh, else read
// again (waiting at most until ctx ends); the last good list after a failed
// read, else the current built-in records of that host (possibly none).
std::vector<templateDef> lumbraTemplatesOn(const std::string& host,
                                           const base::Context& ctx = base::Context::Background());
// Reads the catalogue of every built-in platform region whose entry is due,
// one thread per region, and returns when all have ended (or ctx has).
void readAllClusterTemplates(const base::Context& ctx = base::Context::Background());
// readAllClusterTemplates, then every cached platform list, the current
// built-in records, the retired ones and the git templates, in this order.
std::vector<templateDef> allTemplates(const base::Context& ctx = base::Context::Background());

// --- what is offered -----------------------------------------------------------------

// The templates offered on a platform host: the git templates alone when the
// user is not signed in there or the host does not offer "templates";
// otherwise lumbraTemplatesOn, then the git templates.
std::vector<templateDef> templatesOn(const std::string& host, const base::Context& ctx = base::Context::Background());
// The first template of allTemplates whose site text is site; for a "git:"
// text no list holds, its git template; none otherwise.
std::optional<templateDef> templateBySite(const std::string& site,
                                          const base::Context& ctx = base::Context::Background());
// The template a platform project was made from: none when the project is
// itself a template project; else the first template whose project the
// project was copied from, or whose origins list the project.
std::optional<templateDef> templateOf(const lumbra::ProjectInfo& project,
                                      const base::Context& ctx = base::Context::Background());
// templateBySite of the site recorded in the project folder dir's git when
// dir is given and that finds one, else templateOf(project).
std::optional<templateDef> templateFor(const std::string& dir, const lumbra::ProjectInfo& project,
                                       const base::Context& ctx = base::Context::Background());
// The template whose site text is site among the platform templates of the
// signed-in hosts of hosts (in order), then the built-in records and the git
// templates; a "git:" text no list holds is looked up as a git template
// source.
std::optional<templateDef> templateBySite(const std::vector<std::string>& hosts, const std::string& site);
// The template the project folder dir was made from: the site its git
// history records, else the one its project file names, looked up among the
// templates of hosts; none when neither names a known template.
std::optional<templateDef> folderTemplate(const std::vector<std::string>& hosts, const std::string& dir);
// The newest version number of def (0 when unknown), looked up at most once
// a minute per template key, also when the lookup fails.
int64_t templateLatest(const base::Context& ctx, const std::string& dataDir, const templateDef& def);
// Empties the platform catalogue cache (after a sign-in or a sign-out, and on
// the picker's refresh), so that every host is read again on its next use.
// TemplateCacheResetsForTest counts the calls.
void resetTemplateCache();
uint64_t TemplateCacheResetsForTest();
// Moves whenever the platform catalogue cache changes (a read stored, an
// emptying): what was built from the cache is current while it stays.
uint64_t templateCacheGeneration();

}  // namespace pelmar::templates
