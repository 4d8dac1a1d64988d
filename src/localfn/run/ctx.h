// The state of one run and its ctx object: the script side (the body of the
// function that builds ctx from the engine's host calls) and the service
// side (the host calls answered from the run's Host). New ctx members add
// their script side to ctxSource and their host calls to the table of
// ctx.cpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "localfn/localfn.h"

namespace pelmar::localfn::run {

struct fetchBody;

// One run, owned by the run's thread from start to clean-up.
struct runner {
  base::Context ctx;
  Host h;
  EventSink emit;  // as wrapped by the run log
  std::string name;
  std::vector<std::shared_ptr<BrowserPage>> pages;  // opened by the run, in order
  std::string tmp;                                  // the run's temporary folder, once made
  std::vector<std::shared_ptr<fetchBody>> bodies;   // of the run's responses; a body's id is its index
  std::vector<std::string> profiles{};              // the profile each page was opened with, by page
  std::vector<bool> closed{};                       // whether the script closed the page, by page
  // The browser assistant's engine session of a page (by page), with the
  // calls it handed out and the loop has not answered yet.
  struct agentSession {
    std::shared_ptr<AgentSession> session;
    std::map<std::string, SessionCall> pending;
  };
  std::map<size_t, agentSession> sessions{};
  int agentCompiles = 0;  // times the browser assistant's loop was handed to the engine
  // The run's work folder, chosen when ctx is built: Host.WorkFS, else a disk
  // folder at Host.WorkFiles; null without either.
  std::shared_ptr<workfs::FS> work{};
  std::string creator{};  // the name of Host.User, marking the artifact folders the run makes
  int nfile = 0;          // temporary file names handed out
  int nsnap = 0;          // snapshots taken
  // The local files of the run's file objects (ctx.file); an object's id is its index.
  struct file {
    std::string path;
    int64_t size = 0;
  };
  std::vector<file> files{};

  // Closes the browser assistant's sessions and the run's pages (a failed
  // run leaves those its host keeps for the user open, with a warning), finishes every response body still open and
  // removes its temporary folder.
  void cleanup(bool failed);
};

// The run's clock: Host.Clock, else the system clock.
base::Clock& clockOf(const runner& r);

// The body of the function of `host` that returns ctx.
const std::string& ctxSource();
// The body of the function of `host` that installs the run's own globals
// (fetch, TextEncoder, TextDecoder) before the script runs.
const std::string& globalsSource();
// What ctx reads from host.data; chooses the run's work folder.
Value ctxData(runner& r);
// Answers one host call of the run's ctx; ctx is the run's, also ended when
// the engine's worker dies during the call.
base::Result<Value> hostCall(runner& r, const base::Context& ctx, const std::string& method, const Value& args);

}  // namespace pelmar::localfn::run
