// Data-change notices: writes to a project's tables are gathered for 300 ms
// from the first write of a window and then announced to the project's open
// pages in one "db" message.
#include <chrono>
#include <optional>

#include "localsite/renderer.h"
#include "server/project/tables.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

constexpr auto kWindow = std::chrono::milliseconds(300);

void flush(const Server& s) {
  // Take the window's changes and reset.
  std::set<std::string> tables;
  bool others = false;
  dataChanges& changes = tablesOf(s).changes;
  {
    std::lock_guard<std::mutex> lock(changes.mu);
    tables.swap(changes.tables);
    others = changes.others;
    changes.others = false;
    changes.timer = false;
  }
  // The keys come sorted in byte order; nothing to say without a
  // renderer or a key.
  const std::shared_ptr<localsite::Renderer>& site = projectSite(s);
  if (!site || tables.empty()) return;
  // One message to every open page.
  bj::array keys;
  for (const auto& t : tables) keys.emplace_back(t);
  // The message keeps its keys in byte order.
  bj::object msg;
  msg["others"] = others;
  msg["tables"] = std::move(keys);
  msg["type"] = "db";
  site->Notify(msg);
}

}  // namespace

void dataChanged(const Server& s, const base::Context& ctx, const std::string& table) {
  dataChanges& changes = tablesOf(s).changes;
  std::lock_guard<std::mutex> lock(changes.mu);
  // The table is noted, and whether a write came from anywhere but a page.
  changes.tables.insert(table);
  const bool* page = ctx.Get<bool>(kPageWriteKey);
  if (!page || !*page) changes.others = true;
  // The window starts with its first write; later writes do not extend it.
  if (changes.timer) return;
  changes.timer = true;
  // The timer holds the records weakly: a record released meanwhile has no
  // pages left to tell. Flushing only queues the message (Notify never
  // waits), so it may run on the timer thread; the core's end stops it.
  clockOf(s)->AfterFunc(loopsOf(s), kWindow, [record = WeakServer(s)] {
    if (std::optional<Server> view = record.Lock()) flush(*view);
  });
}

void flushDataChanges(const Server& s) { flush(s); }

}  // namespace pelmar::server
