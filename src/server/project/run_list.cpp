#include "server/project/run_list.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
#include <map>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "i18n/i18n.h"
#include "server/family.h"

namespace pelmar::server {

namespace {

namespace bj = boost::json;
using Steady = std::chrono::steady_clock;

// How long after the first ended run is due the list takes out those that
// are due: one pass for many runs under a steady load.
constexpr auto kPruneBatch = std::chrono::seconds(10);
// The project of an ended entry that every view finds.
constexpr uint32_t kEveryView = UINT32_MAX;

// What is kept of a run that is over: what finds it from its project's view
// until `until`. Its events and the rest go with it.
struct endedRun {
  Steady::time_point until;  // its final event and its kept time, on the core's clock
  char prefix;               // of its id: "<prefix><number>"
  int64_t number;
  uint32_t project;  // in the list's projects, or kEveryView
};

struct runsState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<localRun>> runs;  // guarded by mu: the live ones
  std::deque<endedRun> ended;                             // guarded by mu: those over, by until
  std::vector<std::string> projects;                      // guarded by mu: the projects ended runs refer to
  bool pruning = false;                                   // guarded by mu: the timer that takes out old ones is set
};
struct runRegistry {
  std::shared_ptr<runsState> st = std::make_shared<runsState>();  // the timer holds it weakly
};

runsState& registryOf(const Server& s) { return *coreState(s).Get<runRegistry>().st; }

// Takes out the ended runs that are due (mu held).
void pruneLocked(runsState& reg, Steady::time_point now) {
  while (!reg.ended.empty() && reg.ended.front().until <= now) reg.ended.pop_front();
  if (reg.ended.empty()) reg.projects.clear();
}

// Sets the timer that takes out the ended runs as they grow old, unless it
// is set: it runs kPruneBatch after the first is due (taking out all that
// are due by then; a lookup never finds one that is due) and again for the
// next one, until none is left.
void pruneLater(const std::shared_ptr<runsState>& st, base::Clock* clock, const base::Context& loops) {
  Steady::duration wait;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->pruning || st->ended.empty()) return;
    st->pruning = true;
    wait = std::max(Steady::duration(0), st->ended.front().until - clock->Monotonic()) + kPruneBatch;
  }
  std::weak_ptr<runsState> weak = st;
  clock->AfterFunc(loops, wait, [weak, clock, loops] {
    auto reg = weak.lock();
    if (!reg) return;
    {
      std::lock_guard<std::mutex> lock(reg->mu);
      reg->pruning = false;
      pruneLocked(*reg, clock->Monotonic());
    }
    pruneLater(reg, clock, loops);
  });
}

// The prefix and number of an id as enterRun makes them ("r" or "n" and the
// digits of a number); none for any other text.
std::optional<std::pair<char, int64_t>> idNumber(const std::string& id) {
  if (id.size() < 2 || (id[0] != 'r' && id[0] != 'n')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size() || id.substr(1) != std::to_string(n)) return std::nullopt;
  return std::pair(id[0], n);
}

}  // namespace

std::string runEventJSON(std::string_view type, bj::value data) {
  bj::object e;
  e["type"] = type;
  e["data"] = std::move(data);
  return base::json::Write(e);
}

void enterRun(const Server& s, const std::shared_ptr<localRun>& run, char prefix) {
  run->clock = clockOf(s);
  runsState& reg = registryOf(s);
  std::lock_guard<std::mutex> lock(reg.mu);
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  while (reg.runs.count(prefix + std::to_string(ns))) ++ns;
  run->id = prefix + std::to_string(ns);
  reg.runs[run->id] = run;
}

void pushRun(localRun& run, std::string_view type, bj::value data, bool done) {
  std::string step;
  const bool progress = type == "progress";
  if (progress)
    if (const bj::value* m = data.is_object() ? data.get_object().if_contains("message") : nullptr; m && m->is_string())
      step = std::string(m->get_string());
  std::string text = runEventJSON(type, std::move(data));
  {
    std::lock_guard<std::mutex> lock(run.mu);
    if (run.done) return;
    if (progress) run.step = std::move(step);
    if (!done && type != "dev" && run.bytes + text.size() > kMaxRunEventBytes) {
      if (!run.dropped) {
        run.dropped = true;
        bj::object d;
        d["message"] = i18n::T("输出太多，后面的日志没有保留", "Too much output: later log lines were dropped");
        run.events.push_back(runEventJSON("dropped", std::move(d)));
      }
    } else {
      run.bytes += text.size();
      run.events.push_back(std::move(text));
      if (done) {
        run.done = true;
        run.finished = run.clock->Monotonic();
      }
    }
  }
  if (run.pushed) run.pushed();
}

void retireRun(const Server& s, localRun& run) {
  Steady::time_point until;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    until = run.finished + run.kept;
  }
  std::optional<std::pair<char, int64_t>> n = idNumber(run.id);
  runRegistry& holder = coreState(s).Get<runRegistry>();
  runsState& reg = *holder.st;
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    reg.runs.erase(run.id);
    pruneLocked(reg, clockOf(s)->Monotonic());
    if (!n) return;  // (every id enterRun makes has its number)
    uint32_t project = kEveryView;
    if (!run.computer) {
      auto p = std::find(reg.projects.begin(), reg.projects.end(), run.project);
      if (p == reg.projects.end()) p = reg.projects.insert(p, run.project);
      project = static_cast<uint32_t>(p - reg.projects.begin());
    }
    // Runs end in about the order they are due: the place is found from the
    // end.
    auto pos = reg.ended.end();
    while (pos != reg.ended.begin() && std::prev(pos)->until > until) --pos;
    reg.ended.insert(pos, endedRun{until, n->first, n->second, project});
  }
  pruneLater(holder.st, clockOf(s), loopsOf(s));
}

void forgetRun(const Server& s, const std::string& id) {
  runsState& reg = registryOf(s);
  std::lock_guard<std::mutex> lock(reg.mu);
  reg.runs.erase(id);
}

std::optional<foundRun> findRun(const Server& s, const std::string& id) {
  runsState& reg = registryOf(s);
  const std::string& project = projectWS(s).ProjectID;
  std::lock_guard<std::mutex> lock(reg.mu);
  if (auto it = reg.runs.find(id); it != reg.runs.end()) {
    if (!it->second->computer && it->second->project != project) return std::nullopt;
    return foundRun{it->second, false};
  }
  std::optional<std::pair<char, int64_t>> n = idNumber(id);
  if (!n) return std::nullopt;
  const Steady::time_point now = clockOf(s)->Monotonic();
  for (auto it = reg.ended.rbegin(); it != reg.ended.rend(); ++it)
    if (it->number == n->second && it->prefix == n->first) {
      const bool seen = it->project == kEveryView || reg.projects[it->project] == project;
      return now < it->until && seen ? std::optional(foundRun{nullptr, true}) : std::nullopt;
    }
  return std::nullopt;
}

std::vector<std::shared_ptr<localRun>> liveRuns(const Server& s) {
  std::vector<std::shared_ptr<localRun>> out;
  runsState& reg = registryOf(s);
  const std::string& project = projectWS(s).ProjectID;
  std::lock_guard<std::mutex> lock(reg.mu);
  for (const auto& [id, run] : reg.runs)
    if (run->computer || run->project == project) out.push_back(run);
  return out;
}

runPages pagesOf(const std::shared_ptr<localRun>& run) {
  runPages p;
  std::weak_ptr<localRun> weak = run;
  p.addPage = [weak](const std::shared_ptr<localfn::BrowserPage>& page, const std::string& profile) {
    if (auto r = weak.lock()) {
      std::lock_guard<std::mutex> lock(r->mu);
      r->pages.push_back({page, profile});
    }
  };
  p.removePage = [weak](const std::shared_ptr<localfn::BrowserPage>& page) {
    if (auto r = weak.lock()) {
      std::lock_guard<std::mutex> lock(r->mu);
      auto it = std::find_if(r->pages.begin(), r->pages.end(), [&](const auto& p) { return p.page == page; });
      if (it != r->pages.end()) r->pages.erase(it);
    }
  };
  p.wantsShow = [weak] {
    auto r = weak.lock();
    if (!r) return false;
    std::lock_guard<std::mutex> lock(r->mu);
    return r->wantShow;
  };
  return p;
}

std::function<void()> enterNodePageRun(const Server& s, const std::string& project,
                                       const std::shared_ptr<localfn::BrowserPage>& page, const std::string& profile,
                                       std::function<void()> stop) {
  auto run = std::make_shared<localRun>();
  run->fn = i18n::T("服务器的浏览器", "Server's browser");
  run->project = project;
  run->computer = true;
  run->ctx = base::Context::WithCancel(loopsOf(s));
  run->pages.push_back({page, profile});
  enterRun(s, run, 'n');
  auto ended = std::make_shared<std::atomic<bool>>(false);
  run->ctx.OnCancel([ended, stop = std::move(stop)] {
    if (!ended->load()) stop();
  });
  std::weak_ptr<localRun> weak = run;
  return [s, weak, ended] {
    if (ended->exchange(true)) return;
    std::shared_ptr<localRun> r = weak.lock();
    if (!r) return;
    pushRun(*r, "result", bj::object(), true);
    retireRun(s, *r);
    r->ctx.Cancel();
  };
}

}  // namespace pelmar::server
