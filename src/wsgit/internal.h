// The steps of template versioning that the package's own files and tests
// share: version folders, the template branch's commits and comparisons, the
// platform-site and git-repository sides of a source, and the change log.
// Not for other packages: they use template.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "wsgit/git.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {

// Whether the regular file p (a link or a pipe never counts) holds text, at
// the start of a line when atLineStart; read a block at a time, so a large
// file never fills the memory (git.cpp).
bool fileHolds(const std::filesystem::path& p, std::string_view text, bool atLineStart);
// What the service's git runs pass so that no program a configuration names
// starts: "-c" overrides of every filter, merge driver and diff program the
// applying configuration files set (the repository's, the user's, the
// system's and what they include), or a refusal when a name can't be
// overridden. dir is a project folder (or "" for none), or with bare the
// git folder of a mirror. Read again whenever one of those files changed
// (screen.cpp).
struct Screen {
  std::vector<std::string> args;
  std::optional<base::Error> refusal;
};
Screen screenFor(const std::string& git, const std::string& dir, bool bare);
// Commits what the index holds (the caller staged it): false, without a
// commit, when that is nothing and no merge is in progress; during a merge it
// always commits, which concludes the merge. The caller holds the lock.
base::Result<bool> commitStaged(const std::string& dir, const std::string& message);
// The project's own edits outside a merge, as one status of the work tree,
// the index and the head commit lists them: empty when add -A would stage
// nothing (no untracked file either). Changes nothing, the index
// included, so it may run beside other reads.
Output pendingEdits(const std::string& dir);
// Commits the edits a pendingEdits listing found: add -A and the commit;
// false without either when it listed none, and false when add -A staged
// nothing after all (a submodule's own changes). The caller holds the lock.
base::Result<bool> commitPending(const std::string& dir, const Output& listed, const std::string& message);
// The id of the project's head commit, from .git/HEAD and the ref it names
// (git rev-parse when .git is not a folder, or the ref is packed away).
base::Result<std::string> headID(const std::string& project);
// Whether a merge is in progress (.git/MERGE_HEAD exists; git.cpp).
bool mergeInProgress(const std::string& dir);
// The .gitignore a new repository gets (git.cpp).
std::string_view defaultIgnore();
// Gives the repository a local identity when git has no user e-mail.
void ensureIdentity(const std::string& dir);

// A fresh index file .git/<name> of a project for git commands that build a
// tree beside the work tree's own index: removed when made and again when
// this goes. Env() is the environment entry that points git at it.
class ScratchIndex {
 public:
  ScratchIndex(const std::string& project, const std::string& name);
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;
  ~ScratchIndex();
  const std::vector<std::string>& Env() const { return env_; }

 private:
  std::string path_;
  std::vector<std::string> env_;
};

// --- version folders (template.cpp) --------------------------------------------------

// Orders every version folder of the process: filling one, snapshotting it,
// reading its capability or plugin files. Taken inside a repository lock,
// never around one.
extern std::mutex versionMu;

// The version a version folder holds (its marker's snapshot.version_no); 0
// when it has no readable marker.
int64_t cachedVersion(const std::string& dir);
// Fills t's version folder with version `no`. The version-folder mutex is
// held by the caller.
base::Status pullVersion(const base::Context& ctx, const Template& t, int64_t no);
// The largest MinAPI of the folder's pelmar.json and velmont.json; 0 when none.
int dirMinAPI(const std::string& dir);

// --- the template branch (template.cpp) ----------------------------------------------

// The commit id of a full ref name ("refs/heads/template"), read from the
// loose ref or packed-refs (git rev-parse when .git is not a folder); empty
// when not found.
std::string refSHA(const std::string& project, const std::string& ref);
// The full message of the template branch's tip, cached by the tip's id.
base::Result<std::string> templateMsg(const std::string& project);
// The message of a template-branch commit for version v of source.
std::string templateCommitMessage(const std::string& source, const Version& v);
// The tree of version `no` of t, written from its version folder into the
// project's object store through a temporary index.
base::Result<std::string> snapshotTree(const base::Context& ctx, const std::string& project, int64_t no,
                                       const Template& t);
// Commits tree on the template branch (parent: the tip, or none for a root)
// with the message of v; the new commit's id.
base::Result<std::string> commitTemplate(const std::string& project, const std::string& tree, const std::string& parent,
                                         const std::string& source, const Version& v);
// The paths that differ between two tree-ish ids, .gitignore, .lumbraignore
// and types/ aside.
std::vector<std::string> changed(const std::string& project, const std::string& a, const std::string& b);
// Whether tree equals one of commits, .gitignore, .lumbraignore and types/
// aside.
bool same(const std::string& project, const std::string& tree, const std::vector<std::string>& commits);
// Records a first base for a project without a template branch: a root
// snapshot of the version closest to its recent history, merged with "ours".
base::Result<int64_t> bootstrap(const base::Context& ctx, const std::string& project,
                                const std::vector<Version>& versions, const Template& t);
// Skips versions up to target that the project already holds exactly; the
// new base.
base::Result<int64_t> advance(const base::Context& ctx, const std::string& project,
                              const std::vector<Version>& versions, int64_t base, int64_t target, const Template& t);

// The id of a tree holding tree under prefix ("plugins/<id>/"), built in the
// temporary index .git/pelmar-plugin.index (plugins.cpp).
base::Result<std::string> prefixTree(const std::string& project, const std::string& tree, const std::string& prefix);

// The comparison path list: what differs only in these paths never counts.
inline constexpr std::array<std::string_view, 4> kComparePaths = {".", ":(exclude).gitignore",
                                                                  ":(exclude).lumbraignore", ":(exclude)types"};

// --- platform sites (site.cpp) -------------------------------------------------------

// The steps of filling a version folder: its marker and every entry but
// .lumbra go first; each file's place (empty for a path that climbs out of
// the folder); the marker, written last.
base::Status clearVersionFolder(const std::string& dir);
std::string versionFilePath(const std::string& dir, const std::string& rel);
base::Status markVersionFolder(const std::string& dir, const std::string& source, int64_t no);

base::Result<std::vector<Version>> versionsPublic(const base::Context& ctx, const Template& t);
base::Status pullVersionPublic(const base::Context& ctx, const Template& t, int64_t no);
base::Result<std::map<std::string, std::string>> filesPublic(const base::Context& ctx, const Template& t, int64_t no);
// "<project>/<site>" → (project, site); no "/" gives an empty site.
std::pair<std::string, std::string> splitSite(std::string_view source);
// The number of a platform tag ("v3", "12"): positive whole numbers only.
bool lumbraVersionNo(std::string_view tag, int64_t* no);

// --- change logs (site.cpp) ----------------------------------------------------------

// Notes by version number, then by language code.
using Changelog = std::map<int64_t, std::map<std::string, std::string>>;
using VersionParser = bool (*)(std::string_view, int64_t*);
// changelog.yaml: a sequence of mappings of texts, each with `version` and one
// note per language; empty when the bytes are not such a sequence.
Changelog parseChangelog(std::string_view bytes, VersionParser parse);
// The note in the current language, else English, else the first language
// in code order with a note; empty when none.
std::string pickNote(const std::map<std::string, std::string>& notes);
// Replaces each version's note by its change-log note (keyed by `no`) when
// there is one.
void localizeNotes(std::vector<Version>& versions, const Changelog& log);

// --- git repositories (source.cpp) ---------------------------------------------------

// VersionLabel without its leading "v".
std::string vlabel(std::string_view source, int64_t no);
// Runs `git -c core.autocrlf=false … args` with no prompt for credentials and
// git's own messages in English; standard output, or the repository's error
// (gitSourceError) naming address.
base::Result<std::string> gitRun(const base::Context& ctx, const std::string& address,
                                 const std::vector<std::string>& args);
// The user-facing error for a failed git command on a template repository.
base::Error gitSourceError(const std::string& address, std::string_view errOutput, const base::Error& runErr);
// Refuses an address git could take for an option or a command (and, in a
// server deployment, a local one) before git runs; unless typed (the user
// entered it), one that is neither https, ssh nor local; and a plain http or
// git:// one the outbound-address policy refuses.
base::Status checkAddress(const std::string& address, bool typed);
// The bare mirror of t's repository, its tags fetched now; its path.
base::Result<std::string> mirror(const base::Context& ctx, const Template& t);

// One version tag of a mirror.
struct gitTag {
  std::string name;   // without "refs/tags/", folder included
  std::string note;   // the message, cut before a signature block, trimmed
  std::string date;   // strict ISO 8601
  std::string label;  // after the last "/"
  std::string dir;    // before the last "/"; empty for a root tag
  int64_t no = 0;
};
// Every version tag of the mirror, newest first.
base::Result<std::vector<gitTag>> allTags(const base::Context& ctx, const std::string& address,
                                          const std::string& mirrorDir);
// The tags that count for a subfolder: its own followed by the older root
// ones, or the root ones when it has none.
base::Result<std::vector<gitTag>> gitTags(const base::Context& ctx, const std::string& address,
                                          const std::string& mirrorDir, const std::string& subdir);
base::Result<std::vector<Version>> versionsGit(const base::Context& ctx, const Template& t);
base::Result<std::map<std::string, std::string>> filesGit(const base::Context& ctx, const Template& t, int64_t no);
// Fills t's version folder with version `no` of its repository, file by file
// as `git archive` gives them, never holding a whole file in memory; a
// version above the size or file limits is refused and leaves the folder
// naming no version.
base::Status pullVersionGit(const base::Context& ctx, const Template& t, int64_t no);
// The limits of one version of a template or plugin: PELMAR_VERSION_MAX_MB
// (default 200) MiB of files and PELMAR_VERSION_MAX_FILES (default 20,000)
// files.
uint64_t versionMaxBytes();
size_t versionMaxFiles();
// Texts by language of a meta file's name or description: (Chinese, English).
std::pair<std::string, std::string> localized(const boost::json::value& v);

}  // namespace pelmar::wsgit
