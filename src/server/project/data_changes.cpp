// Data-change notices: writes to a project's tables are gathered for 300 ms
// from the first write of a window and then announced to the project's open
// pages in one "db" message.
#include <chrono>

#include "localsite/renderer.h"
#include "server/project/tables.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

constexpr auto kWindow = std::chrono::milliseconds(300);

void flush(project& p) {
  // Take the window's changes and reset.
  std::set<std::string> tables;
  bool others = false;
  dataChanges& changes = tablesOf(p).changes;
  {
    std::lock_guard<std::mutex> lock(changes.mu);
    tables.swap(changes.tables);
    others = changes.others;
    changes.others = false;
    changes.timer = false;
  }
  // The keys come sorted in byte order; nothing to say without a
  // renderer or a key.
  if (!p.site || tables.empty()) return;
  // One message to every open page.
  bj::array keys;
  for (const auto& t : tables) keys.emplace_back(t);
  // The message keeps its keys in byte order.
  bj::object msg;
  msg["others"] = others;
  msg["tables"] = std::move(keys);
  msg["type"] = "db";
  p.site->Notify(msg);
}

}  // namespace

void dataChanged(const Server& s, const base::Context& ctx, const std::string& table) {
  project& p = s.P();
  dataChanges& changes = tablesOf(p).changes;
  std::lock_guard<std::mutex> lock(changes.mu);
  // The table is noted, and whether a write came from anywhere but a page.
  changes.tables.insert(table);
  const bool* page = ctx.Get<bool>(kPageWriteKey);
  if (!page || !*page) changes.others = true;
  // The window starts with its first write; later writes do not extend it.
  if (changes.timer) return;
  changes.timer = true;
  // The timer holds the record weakly: a record released meanwhile has no
  // pages left to tell. Flushing only queues the message (Notify never
  // waits), so it may run on the timer thread; the core's end stops it.
  std::weak_ptr<project> record = p.weak_from_this();
  const core& c = s.C();
  c.clock->AfterFunc(c.loops, kWindow, [record] {
    if (auto rec = record.lock()) flush(*rec);
  });
}

void flushDataChanges(const Server& s) { flush(s.P()); }

}  // namespace pelmar::server
