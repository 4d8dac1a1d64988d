// This computer's run list: the live function runs of the process, as
// local/browsers, local/runs/<id>/show and local/runs/<id>/abort find them.
// The run API enters the runs it starts ("r<ns>"), each found only from the
// view of the project it was started from; the nodes family enters what a
// team server does on this computer ("n<ns>": a server's function run),
// found from every project's view, since it belongs to no project here.
//
// An entry is live from enterRun until retireRun (its final event pushed, no
// one writing its events any more); after that only its id is kept until
// its `kept` time after its final event, on the core's clock: it is still
// found (an abort changes nothing, a show says it has finished).
//
// Locks: the registry's own (the map of entries) and one per entry
// (localRun::mu). The registry's lock is never held while an entry's is
// taken: lookups copy what they need and release it. Every function may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "server/project/functions.h"
#include "server/server.h"

namespace pelmar::server {

// The most bytes of events an entry keeps; past them its function's own
// events (log and progress) are left out, with one "dropped" event in their
// place (a trial run's "dev" report and the final event always get in).
inline constexpr size_t kMaxRunEventBytes = 4 << 20;

// One entry of the run list. The members above mu are set before the entry
// is entered and never change after (id and clock by enterRun).
struct localRun {
  std::string id;
  std::string fn;                  // the name the list shows: the function, or "Server: <fn>" for a server's run
  std::string project;             // the project it was started from (a server's, with computer)
  bool computer = false;           // this computer's own entry: found from every project's view
  std::chrono::seconds kept{600};  // how long its id is found after its final event
  base::Context ctx = base::Context::Background();  // cancelling it ends the run (abort)
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  base::Clock* clock = nullptr;  // the core's
  // Called after each push, outside mu, on the pushing thread (one push at a
  // time per run): the run API writes the new events to its stream there.
  // Set before the run's first push.
  std::function<void()> pushed;

  std::mutex mu;
  std::vector<std::string> events;                 // guarded by mu: each event's JSON, in order
  size_t bytes = 0;                                // guarded by mu: the size of events
  bool dropped = false;                            // guarded by mu: events were left out
  bool done = false;                               // guarded by mu: set with the final event
  std::chrono::steady_clock::time_point finished;  // guarded by mu: when done was set, on clock

  struct openPage {
    std::shared_ptr<localfn::BrowserPage> page;
    std::string profile;
  };
  std::vector<openPage> pages;  // guarded by mu, in opening order
  bool wantShow = false;        // guarded by mu: show the next page opened
  std::string step;             // guarded by mu: the latest progress message
};

// Gives run an id, prefix and the current Unix time in nanoseconds (the next
// free number when that one is taken), and enters it in the run list.
void enterRun(const Server& s, const std::shared_ptr<localRun>& run, char prefix);

// The text of the event {type, data}, as an entry keeps it.
std::string runEventJSON(std::string_view type, boost::json::value data);

// Appends the event {type, data} to run (done: as its final one; nothing is
// appended once done is set), then calls run.pushed.
void pushRun(localRun& run, std::string_view type, boost::json::value data, bool done);

// Takes a run that is over (its final event pushed) out of the live entries;
// its id stays found until run.kept after its final event.
void retireRun(const Server& s, localRun& run);

// Takes a run that never started out of the list, leaving nothing of it.
void forgetRun(const Server& s, const std::string& id);

// The entry of that id as the view finds it: the run while it is live, or
// only found (ended) when it is over; none when there is no such entry, or it
// is another project's.
struct foundRun {
  std::shared_ptr<localRun> live;
  bool ended = false;
};
std::optional<foundRun> findRun(const Server& s, const std::string& id);

// The live entries the view finds, in no fixed order.
std::vector<std::shared_ptr<localRun>> liveRuns(const Server& s);

// What a run's browser host tells the run's entry: its pages as they open and
// close, and whether the user asked to see them.
runPages pagesOf(const std::shared_ptr<localRun>& run);

// Enters the record of a page that a team server opened on this computer:
// "n<ns>", titled "Server's browser", listed with its page and found from
// every project's view (it belongs to no project here). Stopping the record
// calls stop; the returned end, once, pushes its final "result" event and
// retires it.
std::function<void()> enterNodePageRun(const Server& s, const std::string& project,
                                       const std::shared_ptr<localfn::BrowserPage>& page, const std::string& profile,
                                       std::function<void()> stop);

}  // namespace pelmar::server
