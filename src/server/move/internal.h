// The move job's record and the steps it runs toward the team server; shared
// by the files of the move family and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"
#include "lumbra/workspace.h"
#include "server/family.h"
#include "server/move/export.h"
#include "server/server.h"

namespace pelmar::server::move {

// The one move job of a service (the core's state). Every field is guarded
// by mu; set and snapshot are the only ways in.
struct moveJob {
  std::mutex mu;
  bool running = false;
  std::string project;  // project_id
  std::string server;   // the link's address
  std::string kind;     // move or upload
  std::string phase;
  std::string current;
  int64_t done = 0;
  int64_t total = 0;
  std::string error;
  std::optional<boost::json::object> result;
  double speed = 0;
  std::function<void()> cancel;
  std::chrono::steady_clock::time_point phaseStart;
  base::Clock* clock = &base::SystemClock();

  void set(const std::function<void(moveJob&)>& change);
  // running, kind, project_id, server, phase, current, done, total, speed,
  // error, result.
  boost::json::object snapshot();
  // A new phase: done and speed 0, its start now; the current item stays.
  void startPhase(const std::string& name, int64_t total);
  // Bytes finished in the phase; the speed once the phase is over a second old.
  void progress(int64_t done);
};

// Adds a request's headers (credentials, the project).
using decorator = std::function<void(httpc::Request&)>;

// One API request <server>/_pelmar/api/<path> with X-Pelmar: 1 and the
// decorator's headers under ctx; body (when given) is sent as JSON, a 200
// answer decoded into *answer (when given). Another status fails with the
// answer's error, else its status line; a 404 to a POST of setup/import
// is prefixed with the too-old-server message. limit, when not zero, bounds
// the whole request.
base::Status moveCall(const base::Context& ctx, const std::string& server, const decorator& decorate,
                      const std::string& method, const std::string& path, const boost::json::value* body,
                      boost::json::value* answer, std::chrono::milliseconds limit = {});
// A personal access token of the node token's owner (nodes/mine/token).
base::Result<std::string> nodePAT(const base::Context& ctx, const std::string& server, const std::string& nodeToken);
// The server's check before a move (setup/import GET): its answer object.
base::Result<boost::json::object> moveCheck(const base::Context& ctx, const std::string& server,
                                            const std::string& nodeToken, const std::string& id,
                                            const std::string& name);

// What a job was asked to do.
struct moveParams {
  lumbra::ProjectMeta meta;
  std::string dir;  // the project folder
  std::string server;
  std::string nodeToken;
  std::string replace;
  std::vector<std::string> paths;  // cleaned
  std::vector<std::string> skip;   // cleaned
  std::set<std::string> localFiles;
};

using linkPairs = std::vector<std::pair<std::string, std::string>>;

// Streams the plan's bundle into the open file fd through a 1 MiB buffer,
// reporting the bytes that reached the file; a failed write ends it.
base::Status writeBundle(const base::Context& ctx, const projectExport& plan, int fd,
                         const std::function<void(int64_t)>& progress);

// Packs, uploads and imports the bundle: the import's result with `server`,
// and the pairs to link after the folder push.
base::Result<std::pair<boost::json::object, linkPairs>> pushProject(const Server& s, const base::Context& ctx,
                                                                    moveJob& job, const moveParams& p);

// The folder step: the paths pushed.
base::Result<std::vector<std::string>> uploadFolders(const Server& s, const base::Context& ctx, moveJob& job,
                                                     const moveParams& p);
// The bytes and files a push of full would send, by its own ignore file.
std::pair<int64_t, int64_t> pushSize(const std::string& full);
// Writes the skips under the chosen paths into those folders' ignore files.
void applySkips(const std::string& workDir, const std::vector<std::string>& paths,
                const std::vector<std::string>& skips);

// The local-file step of an upload job: how many were sent, and the pairs to
// link instead.
base::Result<std::pair<int64_t, linkPairs>> uploadLocalFiles(const Server& s, const base::Context& ctx, moveJob& job,
                                                             const moveParams& p);
// Makes the pairs' local files on the server from its work folder.
base::Status linkLocalFiles(const Server& s, const base::Context& ctx, const moveParams& p, const linkPairs& pairs);

// The folder step's candidates (setup/move/folders): a folder's bytes and
// files, not entering dot folders; whether an ignore file of a folder above
// path leaves it out; whether a record field's name says it holds a path;
// the work-folder paths the project's records point at, with the records'
// labels. And the route's registration.
std::pair<int64_t, int64_t> dirSize(const std::string& full);
bool ignoredUnder(const std::string& workDir, const std::string& path, bool isDir);
bool pathKey(const std::string& field);
std::map<std::string, std::vector<std::string>> tableRefs(const Server& s, const std::string& id,
                                                          const std::map<std::string, std::string>& folderIDs);
void registerMoveFolders(Registry& r);

// The project's metadata when its folder on this computer holds project id,
// else "This project isn't on this computer".
base::Result<lumbra::ProjectMeta> localProject(const Server& s, const std::string& id);

// The project's id on the team server: its moved record's, else its own.
std::string remoteProjectID(const Server& s, const std::string& id);

}  // namespace pelmar::server::move
