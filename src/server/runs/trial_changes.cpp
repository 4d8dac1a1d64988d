// The table changes of trial runs: change records and files, the scratch
// tables of rolled-back runs and the logged writes of committed ones.
#include "server/runs/trial_changes.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "server/runs/trial.h"

namespace pelmar::server::runs {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A body text as a JSON value; a text that does not decode is kept as text.
bj::value bodyValue(const std::string& text) {
  // The round trip through the change file keeps the JSON value, not the exact text: a body of
  // {"a": 1} is nested as an object and comes back in the writer's own spacing.
  auto v = base::json::Parse(text);
  return v.ok() ? *v : bj::value(text);
}

// Null maps to the empty text because empty is how a devChange says that it has no such body, so a
// null member and an absent one read back alike.
std::string bodyText(const bj::value& v) { return v.is_null() ? "" : base::json::Write(v); }

devChange made(std::string_view table, std::string op, std::string_view id, std::string before, std::string after,
               std::string created = "", std::string updated = "") {
  devChange c;
  c.table = std::string(table);
  c.op = std::move(op);
  c.id = std::string(id);
  c.before = std::move(before);
  c.after = std::move(after);
  c.created_at = std::move(created);
  c.updated_at = std::move(updated);
  return c;
}

// A missing key and a value of another type both give "", so {"id": 7} reads as an empty id and
// not as an error.
std::string textAt(const bj::object& o, std::string_view key) {
  const bj::value* v = base::json::FindFold(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

// --- Change records and files ---------------------------------------------------------

bj::value devChange::value() const {
  bj::object o;
  o["table"] = table;
  o["op"] = op;
  o["id"] = id;
  // The test is on the text, not on the value: an insert has no before and a delete no after,
  // while a body of {} is two characters long and is written.
  if (!before.empty()) o["before"] = bodyValue(before);
  if (!after.empty()) o["after"] = bodyValue(after);
  if (!created_at.empty()) o["created_at"] = created_at;
  if (!updated_at.empty()) o["updated_at"] = updated_at;
  if (undone) o["undone"] = true;
  return o;
}

base::Result<devChange> devChange::From(const bj::value& v) {
  // This is the one shape error refused here; op and id are taken as they stand, so a caller has
  // to cope with an empty or unknown op.
  if (!v.is_object()) return base::Invalid("a change is not a JSON object");
  const bj::object& o = v.get_object();
  devChange c;
  c.table = textAt(o, "table");
  c.op = textAt(o, "op");
  c.id = textAt(o, "id");
  if (const bj::value* b = base::json::FindFold(o, "before")) c.before = bodyText(*b);
  if (const bj::value* a = base::json::FindFold(o, "after")) c.after = bodyText(*a);
  c.created_at = textAt(o, "created_at");
  c.updated_at = textAt(o, "updated_at");
  if (const bj::value* u = base::json::FindFold(o, "undone"); u && u->is_bool()) c.undone = u->get_bool();
  return c;
}

base::Status writeDevRunLog(const std::string& path, const devRunLog& log) {
  bj::object o;
  o["id"] = log.id;
  o["fn"] = log.fn;
  o["user"] = log.user;
  o["at"] = log.at;
  bj::array changes;
  // The list keeps the order of the log, which an undo relies on to go through the changes newest
  // first.
  for (const devChange& c : log.changes) changes.push_back(c.value());
  o["changes"] = std::move(changes);
  if (log.undone) o["undone"] = true;
  PELMAR_TRY(base::MkdirAll(fs::path(path).parent_path(), 0700));
  return base::WriteFileAtomic(path, base::json::WriteFile(o), 0600);
}

base::Result<devRunLog> decodeDevRunLog(const std::string& text) {
  PELMAR_ASSIGN(bj::value v, base::json::Parse(text));
  if (!v.is_object()) return base::Invalid("json: the change file is not a JSON object");
  const bj::object& o = v.get_object();
  devRunLog log;
  log.id = textAt(o, "id");
  log.fn = textAt(o, "fn");
  log.user = textAt(o, "user");
  log.at = textAt(o, "at");
  if (const bj::value* u = base::json::FindFold(o, "undone"); u && u->is_bool()) log.undone = u->get_bool();
  // An absent or null list gives a log without changes; any other type that is not a list is
  // refused below.
  if (const bj::value* list = base::json::FindFold(o, "changes"); list && list->is_array()) {
    for (const bj::value& item : list->get_array()) {
      // One entry that is not an object fails the whole decode, so a caller never gets a log with
      // some of its changes left out.
      PELMAR_ASSIGN(devChange c, devChange::From(item));
      log.changes.push_back(std::move(c));
    }
  } else if (list && !list->is_null()) {
    return base::Invalid("json: changes is not a list");
  }
  return log;
}

// --- Scratch tables ----------------------------------------------------------------------

base::Status scratchStore::ensure(const base::Context& ctx, std::string_view table) {
  // Held until the copy is recorded: a second call touching the same table waits and then finds it
  // in orig_. Without this, both could copy, and the later copy could collide with what the first
  // call had already written.
  std::lock_guard<std::mutex> lock(mu_);
  if (orig_.find(table) != orig_.end()) return base::Ok();
  // The base store is read by its own table id, the scratch store is filled under the key; TableID
  // below hands out the key for the same reason.
  PELMAR_ASSIGN(std::string tid, base_->TableID(ctx, pid_, table));
  std::vector<records::Record> all;
  if (baseDB_) {
    PELMAR_ASSIGN(all, db_->CopyTable(*baseDB_, tid, table));
  } else {
    PELMAR_ASSIGN(all, base_->ListRecords(ctx, pid_, tid, records::RecordQuery{}));
    PELMAR_TRY(db_->ImportRecords(table, all));
  }
  // (A store lists in ascending id order; another one is put in that order.)
  if (!std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; }))
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // Entered only after the copy succeeded, so a failed one is tried again at the next touch. An
  // empty table is entered too, with an empty list, and is not copied twice.
  orig_.emplace(std::string(table), std::move(all));
  return base::Ok();
}

std::vector<devChange> scratchStore::changes(const base::Context& ctx) {
  std::vector<std::string> tables;
  {
    // The lock covers only the gathering of names; the lookups in orig_ below run without it,
    // which is sound only once the run's calls have ended.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [t, recs] : orig_) tables.push_back(t);
  }
  std::sort(tables.begin(), tables.end());
  std::vector<devChange> out;
  for (const std::string& t : tables) {
    const std::vector<records::Record>& before = orig_.find(t)->second;
    auto now = db_->ListRecords(ctx, pid_, t, records::RecordQuery{});
    if (!now.ok()) continue;  // the report is made with what can be read
    // Both lists in ascending id order: updates and inserts as the copy
    // holds them, the records no longer there after them.
    std::vector<bool> seen(before.size());
    for (const records::Record& r : *now) {
      // With before holding a, c, e and the copy now holding a, b, e: b lands on c, the ids
      // differ, so b is an insert; a and e are marked seen; c stays unmarked and becomes the
      // delete.
      auto it = std::lower_bound(before.begin(), before.end(), r.id,
                                 [](const records::Record& a, const std::string& id) { return a.id < id; });
      if (it == before.end() || it->id != r.id) {
        out.push_back(made(t, "insert", r.id, "", r.body));
        continue;
      }
      seen[static_cast<size_t>(it - before.begin())] = true;
      // Only the end state counts: a record written back to an equal value is not reported, and
      // one deleted and created again under the same id shows as an update at most.
      if (!sameJSON(it->body, r.body)) out.push_back(made(t, "update", r.id, it->body, r.body));
    }
    for (size_t i = 0; i < before.size(); ++i)
      if (!seen[i]) out.push_back(made(t, "delete", before[i].id, before[i].body, ""));
  }
  return out;
}

base::Result<std::string> scratchStore::TableID(const base::Context& ctx, std::string_view project,
                                                std::string_view key) {
  // The id that the base store gives is dropped; the call matters for its error.
  PELMAR_TRY(base_->TableID(ctx, project, key));
  return std::string(key);
}

// --- Logged writes ---------------------------------------------------------------------

void undoStore::add(devChange c) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(std::move(c));
}

std::vector<devChange> undoStore::changes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

base::Result<std::string> undoStore::CreateRecord(const base::Context& ctx, std::string_view project,
                                                  std::string_view table, const bj::value& body) {
  // The store gives the id, so the entry can only be made afterwards; a failed create returns here
  // and logs nothing.
  PELMAR_ASSIGN(std::string id, target().CreateRecord(ctx, project, table, body));
  add(made(table, "insert", id, "", base::json::Write(body)));
  return id;
}

base::Status undoStore::DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                     std::string_view id) {
  // Read before the delete, since the body and times that the log entry needs are gone afterwards.
  auto old = target().GetRecord(ctx, project, table, id);  // a read error only leaves the delete unlogged
  PELMAR_TRY(target().DeleteRecord(ctx, project, table, id));
  if (old.ok() && !old->id.empty()) add(made(table, "delete", id, old->body, "", old->created_at, old->updated_at));
  return base::Ok();
}

base::Status undoStore::UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                     std::string_view id, const bj::value& body) {
  auto old = target().GetRecord(ctx, project, table, id);  // a read error only leaves the update unlogged
  PELMAR_TRY(target().UpdateRecord(ctx, project, table, id, body));
  if (old.ok() && !old->id.empty())
    add(made(table, "update", id, old->body, base::json::Write(body), old->created_at, old->updated_at));
  return base::Ok();
}

base::Result<records::Record> undoStore::ChangeRecord(
    const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
    const std::function<base::Result<bj::value>(const records::Record&)>& change) {
  // The record as the write found it: the store hands it to the change.
  records::Record old;
  // It captures old by reference, which holds because the call below ends before old does. Should
  // the store call it more than once, the record of the last call is the one logged.
  auto seen = [&](const records::Record& r) {
    old = r;
    return change(r);
  };
  PELMAR_ASSIGN(records::Record stored, target().ChangeRecord(ctx, project, table, id, seen));
  // Logs the body that the store returned, where UpdateRecord logs the body it was given.
  add(made(table, "update", id, old.body, stored.body, old.created_at, old.updated_at));
  return stored;
}

}  // namespace pelmar::server::runs
