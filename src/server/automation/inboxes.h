// The service side of inboxes: the public webhook endpoint /_inbox/<token>,
// the tokens that name one source of one inbox of one project
// (`<data>/inbox-tokens.json`), the per-project event stores
// (`<data>/workspaces/<project>/inbox`), the per-inbox processing locks, the
// steps after an event is accepted (notifications, then the handler with up
// to three tries), the 60-second retry and prune loop, the inbox API
// (local/inboxes) and the cloud relay that registers push sources with the
// hosting platform and pulls what it received for them.
//
// Handlers run on the function host of their project
// (server/project/functions.h), open or not.
//
// Locks, in the order they may be taken: a project's relay pull lock, then an
// inbox's processing lock (one pass of an inbox at a time across the
// process: the loop, accepted events, API retries and tests, relay pulls);
// the `mu` of inboxState and of relayState guard only their maps and the
// writes of their files, and are never held while a store is read, a bot is
// called, a handler runs or the platform is called. Every function here may
// be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "inbox/inbox.h"
#include "lumbra/api_types.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::automation {

// Registers /_inbox/, local/inboxes and the two loops.
void registerInboxes(Registry& r);

// --- The endpoint and processing ---------------------------------------------

// What a token names.
struct inboxTokenRef {
  std::string Project, Inbox, Source;
};
constexpr auto JSONMembers(const inboxTokenRef*) {
  using namespace pelmar::base::json;
  return Members(Member("project", &inboxTokenRef::Project), Member("inbox", &inboxTokenRef::Inbox),
                 Member("source", &inboxTokenRef::Source));
}

// The work that follows accepted events, run by a worker of each inbox that
// has work (a task of the core, started when work comes and ended when there
// is none) instead of a task per event: a burst of webhooks costs no more
// threads than the inboxes it reaches, and an inbox whose handler never ends
// holds up only its own events, never another inbox's. The work of one inbox
// is one job: the events still to be notified, in the order they came, then
// one processing pass (which takes the oldest pending events, a batch at
// most, so one queued pass serves any number of events); a pass that moved a
// whole batch on queues the inbox again, until a pass finds fewer. An inbox
// has at most one job queued and one running, so its notifications and
// passes keep their order. Guarded by its own mu, never held while a job
// runs.
struct inboxWork {
  struct Job {
    std::string project;
    inbox::Def def;                   // the newest definition seen
    std::vector<std::string> notify;  // event ids still to be notified
  };
  std::mutex mu;
  std::map<std::string, Job> jobs;  // guarded by mu: project NUL inbox → its queued job
  std::set<std::string> running;    // guarded by mu: keys whose worker runs now
  size_t waiting = 0;               // guarded by mu: event ids in jobs
  size_t maxWaiting = 10000;        // guarded by mu: beyond it an event is not notified
};

// The inbox state of the core (a state slot).
struct inboxState {
  std::mutex mu;
  bool loaded = false;                                              // guarded by mu
  std::map<std::string, inboxTokenRef> tokens;                      // guarded by mu
  std::map<std::string, std::shared_ptr<inbox::FileStore>> stores;  // guarded by mu: project → store
  std::map<std::string, std::shared_ptr<std::mutex>> procs;         // guarded by mu: project NUL inbox → lock
  inboxWork work;
};
inboxState& inboxOf(const Server& s);

// The token of that source: the one it has, else a new one (32 characters
// of a-z and 2-7), saved at once. Fails when the token file cannot be read
// or written; a file that does not parse is put aside first (logged).
base::Result<std::string> inboxToken(const Server& s, const std::string& project, const std::string& inbox,
                                     const std::string& source);
std::optional<inboxTokenRef> inboxLookup(const Server& s, const std::string& token);
// What one inbox may hold unless the settings say otherwise: events, their
// files' sizes together, and the free disk kept in reserve.
inline constexpr int64_t kInboxMaxEvents = 50000;
inline constexpr int64_t kInboxMaxMiB = 1024;
inline constexpr int64_t kInboxDiskReserveMiB = 512;
// The limits of the settings INBOX_MAX_EVENTS, INBOX_MAX_MB and
// INBOX_DISK_RESERVE_MB (0: none), the defaults above where one is not set
// (or is not a number, which is logged).
inbox::Limits inboxLimits();
// The project's event store, made at first use with inboxLimits.
std::shared_ptr<inbox::FileStore> inboxStore(const Server& s, const std::string& project);
std::shared_ptr<std::mutex> inboxProc(const Server& s, const std::string& project, const std::string& inbox);
// The folder of a project the service runs automation for (the answer
// scheduleProjects would give for that id), found without walking the other
// projects' folders; none when there is no such project.
std::optional<std::string> inboxProjectDir(const Server& s, const std::string& projectID);
// The time in nanoseconds since 1970 (run ids, test keys).
int64_t unixNanos(std::chrono::system_clock::time_point t);
// The text at outer.inner of a source object (keys in any letter case);
// empty when it is not a text there.
std::string sourceKey(const std::string& raw, std::string_view outer, std::string_view inner);
// A background loop's beat: pass after first, then on every tick from that
// moment (ticks missed during a long pass are dropped), until ctx ends.
void everyTick(const Server& s, const base::Context& ctx, std::chrono::seconds first, std::chrono::seconds tick,
               const std::function<void()>& pass);
// The named secrets of the service, for source types and notifications.
inbox::SecretLookup secretLookup(const Server& s);

// The handler of every path under /_inbox/.
void handleInbox(const Server& s, http::ResponseWriter& w, http::Request& r);
// Notifications of a new event, then a processing pass of its inbox.
void inboxReceived(const Server& s, const std::string& project, const inbox::Def& def, inbox::Event e);
// The notifications of one event; failures are logged and recorded on the
// stored event.
void inboxNotify(const Server& s, const std::string& project, const inbox::Def& def, const inbox::Event& e);
// Queues the work after an accepted event (eventID) or a relay pull (empty
// id: a processing pass only) for the inbox's workers, and returns at once.
// When more events wait for notification than the queue holds, the event is
// still processed, but not notified: that is logged and recorded in its
// notify_error. Work still queued at shutdown is dropped; its events stay
// pending for the next start.
void queueInbox(const Server& s, const std::string& project, const inbox::Def& def, const std::string& eventID);
// The most pending events one processing pass takes.
inline constexpr int kInboxBatch = 50;
// What a pass did: the events it took, and how many of them are no longer
// pending (done, or failed for good).
struct inboxPass {
  int taken = 0;
  int settled = 0;
  // A whole batch that moved on: more may be waiting, and another pass
  // right away takes them. (A batch whose events all failed and wait for
  // their next try is not run again at once.)
  bool more() const { return taken >= kInboxBatch && settled > 0; }
};
// One processing pass: up to kInboxBatch pending events, oldest first, each
// through the handler (1 hour each); an event fails for good at its third
// failure.
inboxPass processInbox(const Server& s, const std::string& project, const inbox::Def& def);
// The retry and prune loop: a pass 30 s after it starts, then one every 60 s,
// queueing a pass on the worker of each inbox with pending events (it waits
// for none of them).
void runInboxes(const Server& s, const base::Context& ctx);

// --- The inbox API -------------------------------------------------------------

void apiInboxes(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest);
// The inbox list of local/inboxes.
boost::json::object inboxList(const Server& s, const base::Context& ctx);

// --- The cloud relay --------------------------------------------------------------

// One registration the platform accepted.
struct relayRef {
  std::string Project, Inbox, Source, URL, Hash;
};
constexpr auto JSONMembers(const relayRef*) {
  using namespace pelmar::base::json;
  return Members(Member("project", &relayRef::Project), Member("inbox", &relayRef::Inbox),
                 Member("source", &relayRef::Source), Member("url", &relayRef::URL), Member("hash", &relayRef::Hash));
}

// The relay state of the core (a state slot).
struct relayState {
  std::mutex mu;
  bool loaded = false;                                       // guarded by mu
  std::map<std::string, relayRef> refs;                      // guarded by mu: project NUL inbox NUL source
  std::map<std::string, base::Error> errs;                   // guarded by mu: project → last error
  std::map<std::string, std::shared_ptr<std::mutex>> pulls;  // guarded by mu: project → pull lock
};
relayState& relayOf(const Server& s);

std::string relayURL(const Server& s, const std::string& project, const std::string& inbox, const std::string& source);
bool relayHasRefs(const Server& s, const std::string& project);
std::optional<base::Error> relayErr(const Server& s, const std::string& project);
void relaySetErr(const Server& s, const std::string& project, const std::optional<base::Error>& err);
// The registration of a source; rules whose secret is missing or blank are
// left out.
pelmar::lumbra::RelaySourceIn relaySourceIn(const Server& s, const std::string& project, const inbox::Def& def,
                                            const inbox::SourceDef& source);
// The registration as sent, JSON text.
std::string relaySourceText(const pelmar::lumbra::RelaySourceIn& in);
base::Status syncRelay(const Server& s, const base::Context& ctx, const std::string& project,
                       const std::vector<inbox::Def>& defs);
base::Status pullRelay(const Server& s, const base::Context& ctx, const std::string& project,
                       const std::vector<inbox::Def>& defs);
void relayProject(const Server& s, const base::Context& ctx, const std::string& project, const std::string& dir);
// The relay loop (local mode only): a pass 40 s after it starts, then one
// every 45 s while signed in, 120 s at most per pass.
void runInboxRelay(const Server& s, const base::Context& ctx);
// The relay status of the inbox list: {"on": false}, or {"on": true} with
// the project's last relay error.
boost::json::object relayInfo(const Server& s, const base::Context& ctx, const std::string& project,
                              const std::string& dir);

}  // namespace pelmar::server::automation
