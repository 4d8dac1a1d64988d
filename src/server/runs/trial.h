// Trial runs: a run of a project function with code that is not pushed yet,
// against the project's real data. The request's files replace theirs in a
// temporary copy of the project folder (untouched entries are links), and
// the run's hooks are changed for one of two modes:
// - rolled back (the default): table writes go to scratch copies of the
//   tables the run touches, work-folder writes to a copy-on-write overlay;
//   the finisher reports what would have changed and throws it all away.
//   Without allow_external the run may only read from the outside world.
// - committed: table writes go to the real tables and are logged; the
//   finisher writes the log as the run's change file, which
//   local/dev-runs/<run>/undo reverts.
//
// Package-internal (the run API). devHost and the finisher it gives run on
// the request's and the run's threads; the stores they install are safe for
// the concurrent ctx.db calls of one run.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "localfn/localfn.h"
#include "server/family.h"
#include "server/project/tables.h"
#include "server/runs/trial_changes.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::runs {

// The `dev` member of a run request.
struct devRequest {
  std::map<std::string, std::string> files;  // project path -> the file's whole new content
  bool commit = false;
  bool allow_external = false;
};

// Reads the dev member of a run request (keys matched without regard to
// letter case); false when it is not a trial-run request.
bool readDevRequest(const boost::json::value& v, devRequest& dev);

// The most bytes of sent code a trial run takes, all files together.
inline constexpr size_t kMaxTrialCode = 8 << 20;

// Ends a trial run: gives the data of its "dev" event (mode, run_id,
// changes, and files for a rolled-back run with a work folder) and removes
// what the run left behind. Called once, after the run, successful or not.
using devFinisher = std::function<boost::json::value(const base::Context& ctx, const std::string& fn)>;

// Changes host in place for a trial run of the view's project and gives its
// finisher; on failure nothing is left behind and the run must not start.
base::Result<devFinisher> devHost(const Server& s, const http::Request& r, localfn::Host& host, const devRequest& dev,
                                  const std::string& runID);

// Builds the code copy of projectDir in copyDir (an existing empty folder):
// every entry but ".git" linked, the touched top-level folders copied
// (without node_modules), then the sent files written. Refuses paths that are
// not clean project paths or lie in ".git", and more than kMaxTrialCode bytes.
base::Status devCodeDir(const std::string& projectDir, const std::string& copyDir,
                        const std::map<std::string, std::string>& files);

// Whether two JSON texts hold the same value (key order, white space and the
// way equal numbers are written aside); a text that does not decode is null.
bool sameJSON(std::string_view a, std::string_view b);

// The change file of a committed trial run.
std::string devRunFile(const Server& s, const std::string& runID);

// What an undo put back: the changes reverted, and one "table/id: message"
// for each change that failed.
struct undoReport {
  int reverted = 0;
  std::vector<std::string> errors;
};
// Reverts the changes of log (read from the change file at path) that no
// undo has reverted yet, newest first, in db (none: each change fails with
// "store"), calling reverted after each. Each change is marked the moment it
// is reverted, in the file's marks (path + ".undo", one change a line), so
// that an undo that ends early, however it ends, resumes where it stopped and
// never counts a change twice. At the end the change file is rewritten with
// the marks (undone once every change is) and the marks removed.
undoReport revertDevRun(const std::string& path, devRunLog& log, localdb::DB* db,
                        const std::function<void(const devChange&)>& reverted);

// Registers local/dev-runs/<run>/undo.
void registerDevRuns(Registry& r);

}  // namespace pelmar::server::runs
