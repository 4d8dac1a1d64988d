// Offline projects and pushing to the platform: a new local project's
// repository made from a template version (its branch and the template
// branch start at one snapshot), commits of a project without code remote,
// the local exclusions that keep the sync engine's and the service's own
// folders out of git, pulling a platform site into a folder, and the push of
// a linked project, which merges the remote's changes first and stops while
// any file holds the engine's conflict markers.
//
// The sync engine is reached through SyncEngine, so that the push's steps can
// be tested against a scripted plan; NewSyncEngine is the real one.
//
// Threads: any. CommitOffline and Push (with git) hold the project's
// repository lock across all their network work; InitOffline works on a
// folder nobody else uses yet and takes none. Progress lines go to the
// caller's writer, in the current language.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {

// Where progress lines go (each a complete line with its "\n"); may be empty.
using Progress = std::function<void(std::string_view)>;

// --- new local projects ------------------------------------------------------------------

// Makes the folder (the template version's files already in it) a repository
// whose branch and refs/heads/template start at a snapshot of version v of
// source, then commits what setup added beside the template.
base::Status InitOffline(const std::string& project, const Version& v, const std::string& source);
// Commits pending changes of a project without code remote ("推送前的改动"
// when message is empty) and says so on out.
base::Status CommitOffline(const std::string& project, const std::string& message, const Progress& out);
// Adds /.lumbra/, /AGENTS.md, /.pelmar/ and /.velmont/ to .git/info/exclude,
// each once.
base::Status ExcludeLocal(const std::string& project);

// --- the site sync engine ----------------------------------------------------------------

// One entry of a sync plan.
struct PlanEntry {
  std::string path;
  std::string status;  // "no-base", "conflict", "remote-only", "local-change", …
  std::string action;  // "file_delete" for a local deletion
};

// What the push needs of the engine, for one synced folder. The engine's
// unauthorized error is answered as lumbra's ErrNotConnected.
class SyncEngine {
 public:
  virtual ~SyncEngine() = default;
  // The plan of the folder, deletions allowed.
  virtual base::Result<std::vector<PlanEntry>> Diff(const base::Context& ctx, const std::string& dir) = 0;
  // Merges the remote's latest state into the folder; the paths it left
  // with conflict markers (possibly with a leading "/").
  virtual base::Result<std::vector<std::string>> PullRemote(const base::Context& ctx, const std::string& dir,
                                                            const Progress& log) = 0;
  // The safe push (or, with force, the overwrite) of the folder.
  virtual base::Status PushRemote(const base::Context& ctx, const std::string& dir, const Progress& log,
                                  bool allowDelete, bool force) = 0;
};

// The real engine: each call makes a client for the folder's recorded
// platform address (the default one when it has none), with the platform's
// token for that address.
std::unique_ptr<SyncEngine> NewSyncEngine();

// Pulls site "<project_id>/<site_id>" into dir from host (the default when
// empty) and adds AGENTS.md to its .lumbraignore. A malformed site text fails
// before any network use.
base::Status PullSite(const base::Context& ctx, const std::string& host, const std::string& site,
                      const std::string& dir, const Progress& out);

// The files holding "<<<<<<< local": with git the unstaged changed ones and
// those a push's pull left marked (kept in .git until a push finds them free
// of markers, so that a commit between the pull and the next push never
// hides them), without it every file outside hidden folders.
std::vector<std::string> conflictFiles(const std::string& dir, bool git);

// A push stopped by conflict markers: the files to fix. Carried as the
// detail of the error Push returns; the error unwraps to ErrRemoteConflict.
struct PushConflict {
  std::vector<std::string> Files;
};
// "合并远端改动有冲突" (the same text in both languages).
const base::Error& ErrRemoteConflict();
base::Error NewPushConflict(std::vector<std::string> files);

struct PushOptions {
  bool git = false;  // record the push in the project's git
  // Deletes the generated cloud copies of local functions; the number
  // removed. May be empty.
  std::function<int(const std::string& project)> removeCloud;
};

// Pushes the project to its code remote: commits pending changes (with git),
// merges the remote's changes made elsewhere first, stops with a
// PushConflict while files hold conflict markers, then pushes what changed.
base::Status Push(const base::Context& ctx, SyncEngine& engine, const std::string& project, const std::string& message,
                  const PushOptions& opts, const Progress& out);

}  // namespace pelmar::wsgit
