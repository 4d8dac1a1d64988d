// Due-row runs and row-count badges.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "server/automation/scheduled.h"
#include "server/family.h"
#include "server/project/functions.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
using SysTime = std::chrono::system_clock::time_point;

constexpr size_t kDueBatch = 500;
constexpr auto kDueQueryLimit = std::chrono::seconds(30);
constexpr auto kCountLimit = std::chrono::seconds(10);
constexpr auto kRowRunLimit = std::chrono::hours(1);

struct dueRow {
  std::string id;
  SysTime at;
  bj::object row;
};

// The rows of one poll: the earliest by the time field among those that pass
// the conditions and hold a time, earliest first (equal times in query order).
// The query runs in the project's database over an index of the field when
// its table declares the field, with no total.
base::Result<std::vector<dueRow>> pollRows(const Server& s, const base::Context& ctx, const scheduledProject& p,
                                           const schedules::DueSpec& due) {
  cond::Query q;
  q.Where = due.where;
  q.Filter = due.filter;
  // Rows with an empty time field stay out of the batch. (A text bound alone,
  // `gt ""`, would also keep out the millisecond numbers the field may hold:
  // numbers and texts do not compare.)
  q.Filter.push_back(cond::Cond{due.field, "neq", bj::value("")});
  q.Limit = kDueBatch;
  auto page = projectDueRows(s, base::Context::WithTimeout(ctx, kDueQueryLimit), p.ID, due.table, due.field, q);
  if (!page.ok()) return i18n::Errorf("读表 %s 失败：%w", "Couldn't read table %s: %w", due.table, page.error());
  std::vector<dueRow> rows;
  rows.reserve(page->rows.size());
  for (bj::object& r : page->rows) {
    const bj::value* id = r.if_contains("id");
    const bj::value* field = r.if_contains(due.field);
    if (!id || !id->is_string() || !field) continue;
    auto at = schedules::dueTime(*field);
    if (!at) continue;
    rows.push_back({std::string(id->get_string()), *at, std::move(r)});
  }
  // The database's order is the times' order as a rule (texts of one
  // spelling): the sort is for the rows where it is not.
  auto earlier = [](const dueRow& a, const dueRow& b) { return a.at < b.at; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
  return rows;
}

projectSchedules& recordOf(const Server& s, scheduler& sc, const scheduledProject& p) {
  if (auto it = sc.projects.find(p.ID); it != sc.projects.end()) return it->second;
  return upToDateSchedules(s, sc, p.ID, p.Dir);
}

}  // namespace

dueOutcome runDue(const Server& s, const base::Context& ctx, const scheduledProject& p, const schedules::Def& def,
                  SysTime start) {
  dueOutcome out;
  auto spec = schedules::dueSpec(def.File, def);
  if (!spec.ok()) {
    out.err = spec.error();
    return out;
  }
  // The rows of this poll; the function host is made once a row is due.
  auto rows = pollRows(s, ctx, p, *spec);
  if (!rows.ok()) {
    out.err = rows.error();
    return out;
  }
  // Which rows ran for their present time already, which are to come.
  scheduler& sc = schedulerOf(s);
  std::vector<const dueRow*> due;
  {
    std::lock_guard<std::mutex> lock(sc.mu);
    projectSchedules& ps = recordOf(s, sc, p);
    scheduleStateEntry& st = ps.state[def.ID];
    std::map<std::string, std::string> done;
    std::vector<std::pair<std::string, SysTime>> upcoming;
    upcoming.reserve(rows->size());
    for (dueRow& r : *rows) {
      auto old = st.Done.find(r.id);
      if (old != st.Done.end()) {
        done[r.id] = old->second;
        if (old->second == schedules::dueStamp(r.at)) continue;
      }
      // (A row still to come is not read again: its id moves.)
      if (r.at > start)
        upcoming.emplace_back(std::move(r.id), r.at);
      else
        due.push_back(&r);
    }
    const bool changed = done.size() != st.Done.size();
    st.Done = std::move(done);
    ps.upcoming[def.ID] = std::move(upcoming);
    if (changed) saveSchedState(ps);
  }
  if (due.empty()) return out;
  auto host = projectHost(s, p.ID);
  if (!host.ok()) {
    out.err = host.error();
    return out;
  }
  // One run per due row, earliest first; its stamp is saved before it runs.
  std::vector<std::string> failures;
  for (const dueRow* r : due) {
    {
      std::lock_guard<std::mutex> lock(sc.mu);
      projectSchedules& ps = recordOf(s, sc, p);
      ps.state[def.ID].Done[r->id] = schedules::dueStamp(r->at);
      saveSchedState(ps);
    }
    host->RunID = scheduledRunID(clockOf(s)->Now());
    // The input in memory of its own, not the batch's.
    auto ran = runFn(
        s, base::Context::WithTimeout(ctx, kRowRunLimit), def.fn,
        bj::value(schedules::dueInput(def.input, r->row), bj::storage_ptr()), [](const localfn::Event&) {}, *host);
    if (!ran.ok()) failures.push_back(r->id + ": " + ran.error().Message());
    ++out.ran;
  }
  // Nothing due records nothing; otherwise the counts and the failures.
  if (out.ran == 0) return out;
  const int failed = static_cast<int>(failures.size());
  out.result = base::Format("{\"failed\":%d,\"ran\":%d}", failed, out.ran);
  if (failed > 0) {
    const std::string sep = i18n::T("；", "; ");
    std::string list;
    for (size_t i = 0; i < failures.size(); ++i) list += (i ? sep : "") + failures[i];
    // The two texts take their numbers in different orders.
    out.err = i18n::New(base::Format("%d 行里 %d 行失败：%s", out.ran, failed, list),
                        base::Format("%d of %d rows failed: %s", failed, out.ran, list));
  }
  return out;
}

base::Result<int64_t> countRows(const Server& s, const scheduledProject& p, const schedules::CountSpec& count) {
  PELMAR_ASSIGN(std::shared_ptr<localfn::DB> db, projectTables(s, p.ID));
  cond::Query q;
  q.Where = count.where;
  q.Filter = count.filter;
  q.Limit = 1;
  PELMAR_ASSIGN(localfn::DB::Page page,
                db->Query(base::Context::WithTimeout(base::Context::Background(), kCountLimit), count.table, q));
  return page.total;
}

}  // namespace pelmar::server::automation
