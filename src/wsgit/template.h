// Template versions: the versioning sources of templates and plugins (git
// repositories with version tags, or sites published on the hosting
// platform), the local folder that holds one version of a source at a time,
// and the template branch `refs/heads/template` of a project, whose commits
// are snapshots of template versions that the project's branch merges, so
// that upgrading or switching a template is a three-way merge that keeps the
// project's own edits.
//
// A source text is "git:<address>[#<subfolder>]" for a git repository, or
// "<project_id>/<site_id>" for a platform site. A git address never reaches
// git as an option ("-…" is refused and every address follows
// --end-of-options), the ext:: transport is refused, and in a server
// deployment (SetServerDeployment) local paths and file:// are refused too.
// Only a source the user entered (Template::Typed) may use plain http or
// git://, and then only towards addresses the outbound-address policy
// allows.
//
// Threads: every function may be called from any thread. Upgrade and Switch
// hold the project's repository lock (git.h) for their whole run; one mutex
// of the package orders every version folder (filling, snapshots, capability
// reads) and is always taken inside a repository lock, never around one. Each
// git mirror has its own mutex for its init and fetch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::wsgit {

// The service's capability version: the API of the sources it builds and
// what a version's min_pelmar_api is compared with.
inline constexpr int kPelmarAPI = 68;

// The versioning source of a template or plugin, built by the callers.
struct Template {
  std::string Site;   // the source text
  std::string Cache;  // absolute path of this source's version folder
  int API = 0;        // the service's capability version; 0 or less: no check
  std::string Host;   // platform address of a site source; empty: the default
  // The user entered this git source (the settings, the plugin panel, the
  // makers' catalogs the settings name): it may use plain http or git://,
  // through the outbound-address policy. A source a project, template or
  // plugin names uses https, ssh or a local repository only.
  bool Typed = false;
};

// One published version. Lists of versions are always newest first.
struct Version {
  int64_t no = 0;
  std::string label;  // as tagged; empty when none
  std::string note;
  std::string created_at;
};
constexpr auto JSONMembers(const Version*) {
  using namespace base::json;
  return Members(Member("no", &Version::no), Member("label", &Version::label, kOmitEmpty),
                 Member("note", &Version::note), Member("created_at", &Version::created_at));
}

// The outcome of a template merge.
struct UpgradeResult {
  std::string status;  // "up_to_date", "merged" or "conflict"
  int64_t from = 0;
  int64_t to = 0;
  std::vector<std::string> files;      // changed by the merge
  std::vector<std::string> conflicts;  // unmerged paths of a conflicted merge
};
constexpr auto JSONMembers(const UpgradeResult*) {
  using namespace base::json;
  return Members(Member("status", &UpgradeResult::status), Member("from", &UpgradeResult::from),
                 Member("to", &UpgradeResult::to), Member("files", &UpgradeResult::files, kOmitEmpty),
                 Member("conflicts", &UpgradeResult::conflicts, kOmitEmpty));
}

// A template's display texts, each as (Chinese, English).
struct TemplateMeta {
  std::pair<std::string, std::string> Name;
  std::pair<std::string, std::string> Desc;
};

// In a server deployment, git sources may not name a local path or file://.
// Set once at start; false (a single computer) until then.
void SetServerDeployment(bool server);

// --- sources and versions -----------------------------------------------------------

// What a look at a source's tags sees now: for a git source its remote's tag
// list (fetched into the mirror when it changed since the last look), the
// same text for as long as the tags stay; "" for a platform site, which has
// no such list.
base::Result<std::string> SourceTags(const base::Context& ctx, const Template& t);
// The versions of a source, newest first, with their notes in the current
// language where the source's changelog.yaml has them.
base::Result<std::vector<Version>> Versions(const base::Context& ctx, const Template& t);
// The version folder filled with version `no` (filled now when it holds
// another); the folder's path.
base::Result<std::string> VersionDir(const base::Context& ctx, const Template& t, int64_t no);
// The minimum capability version that version `no` asks for (0: none).
base::Result<int> VersionMinAPI(const base::Context& ctx, const Template& t, int64_t no);
// The larger of min_velmont_api and min_pelmar_api of a JSON object; 0 when
// absent or when the bytes are no JSON object.
int MinAPI(std::string_view json);

// The files of one version: slash-separated path to content.
base::Result<std::map<std::string, std::string>> FilesAt(const base::Context& ctx, const Template& t, int64_t no);
// Replaces the content of a version folder by files (paths leaving the folder
// are skipped; .lumbra is kept) and marks it as holding version `no` of
// source. The marker goes first and is written last, so a folder whose
// filling failed midway is never taken for any version.
base::Status WriteSnapshot(const std::string& dir, const std::string& source, int64_t no,
                           const std::map<std::string, std::string>& files);

// Whether a source text begins with the "git:" of a git source; a git://
// address alone does not (it is an address of its own).
bool HasGitPrefix(std::string_view text);
// The text without that "git:".
std::string_view WithoutGitPrefix(std::string_view text);
// "git:<address>#/<subfolder>/" → (address, subfolder without "/" at its
// ends); "git:" is optional, no "#" gives no subfolder.
std::pair<std::string, std::string> ParseGitSite(std::string_view source);
// The number of a version label "[v]X.Y.Z" (Y and Z below 1000):
// X·1000000 + Y·1000 + Z; false when the label is not a version.
bool SemverNo(std::string_view label, int64_t* no);
// The label of version `no`: "vX.Y.Z" for a git source, the number otherwise.
std::string VersionLabel(std::string_view source, int64_t no);

// The display texts of a git template, read from pelmar.json (else
// velmont.json) at its newest version; meta is filled with the defaults (the
// folder's name, no description) also when the read fails.
base::Status GitMeta(const base::Context& ctx, const Template& t, TemplateMeta* meta);
// The template or plugin folders of a catalog repository: top-level folders
// holding one of the marker files at their newest tag (their own, else the
// repository's), sorted.
base::Result<std::vector<std::string>> CatalogDirs(const base::Context& ctx, const Template& t,
                                                   const std::vector<std::string>& markers);

// --- the template branch of a project ---------------------------------------------

// The version the project stands on (the template tip's 模板版本 trailer); 0
// when it has none. Costs no git run while the tip is unchanged.
int64_t Base(const std::string& project);
// The source the template tip names (its 模板站点 trailer); empty when none.
std::string TemplateSite(const std::string& project);

// Upgrades the project to version `target` of t (0: the newest) by a merge of
// the template branch: "merged" with the changed files, "conflict" with the
// unmerged paths (the merge is then left in progress), or "up_to_date" when
// the project's base is not below the target (never a downgrade).
base::Result<UpgradeResult> Upgrade(const base::Context& ctx, const std::string& project, int64_t target,
                                    const Template& t);
// Moves the project from template `current` to version `target` of `next`
// (0: its newest) by the same kind of merge; never "up_to_date".
base::Result<UpgradeResult> Switch(const base::Context& ctx, const std::string& project, int64_t target,
                                   const Template& current, const Template& next);

}  // namespace pelmar::wsgit
