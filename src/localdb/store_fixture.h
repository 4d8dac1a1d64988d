// What the store's test files share: the typed suite over both backends,
// the helpers that read bodies and stored times, and every read path's view
// of a table beside the database's own.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "localdb/test_backends.h"
#include "records/records.h"

namespace pelmar::localdb::testing {

inline boost::json::value J(const char* text) { return boost::json::parse(text); }

// Bodies are compared as JSON: PostgreSQL gives back its own rendering.
inline boost::json::value bodyOf(const records::Record& r) {
  return r.body.empty() ? boost::json::value() : boost::json::parse(r.body);
}

inline bool isStoredTime(const std::string& t) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$)");
  return std::regex_match(t, re);
}

// What every read path of the store shows of a table, each as id -> body, to
// be compared with what the database holds.
inline std::map<std::string, std::map<std::string, boost::json::value>> readPaths(DB& db, const base::Context& ctx,
                                                                                  const std::string& table,
                                                                                  const std::vector<std::string>& ids) {
  std::map<std::string, std::map<std::string, boost::json::value>> out;
  auto put = [&](const std::string& path, const std::vector<records::Record>& recs) {
    auto& m = out[path];
    for (const auto& r : recs) m[r.id] = bodyOf(r);
  };
  for (const std::string& id : ids) {
    auto r = db.GetRecord(ctx, "p", table, id);
    if (r.ok() && !r->id.empty()) out["GetRecord"][id] = bodyOf(*r);
  }
  if (auto d = db.Dump(table); d.ok()) put("Dump", *d);
  if (auto l = db.ListRecords(ctx, "p", table, {}); l.ok()) put("ListRecords", *l);
  for (const char* order : {"", "id asc", "n desc, id"}) {
    // (A page holds at most 1000 records: the pages one after another.)
    records::RecordQuery q;
    q.order_by = order;
    for (int n = 0; n < 100; ++n) {
      auto p = db.QueryRecords(ctx, "p", table, q);
      if (!p.ok()) break;
      put(std::string("QueryRecords ") + order, p->records);
      out[std::string("total ") + order][""] = p->total;
      if (p->records.empty()) break;
      q.offset += static_cast<int64_t>(p->records.size());
    }
  }
  records::RecordQuery filtered;
  filtered.where["k"] = "x";
  if (auto p = db.QueryRecords(ctx, "p", table, filtered); p.ok()) put("QueryRecords where", p->records);
  // Short pages in id order, each from the last one's cursor.
  records::RecordQuery paged;
  paged.order_by = "id asc";
  paged.limit = 7;
  for (int n = 0; n < 10000; ++n) {
    auto p = db.QueryRecords(ctx, "p", table, paged);
    if (!p.ok()) break;
    put("QueryRecords pages", p->records);
    if (p->next_cursor.empty()) break;
    paged.cursor = p->next_cursor;
  }
  auto agg = db.AggregateRecords(
      ctx, "p", table, boost::json::parse(R"({"metrics":[{"op":"count"},{"op":"sum","field":"n"}]})").as_object());
  if (agg.ok() && agg->rows.size() == 1) out["AggregateRecords"][""] = agg->rows[0];
  auto groups = db.AggregateRecords(ctx, "p", table,
                                    boost::json::parse(R"({"group_by":["k"],"metrics":[{"op":"count"}]})").as_object());
  if (groups.ok())
    for (const boost::json::object& g : groups->rows)
      out["AggregateRecords by k"][base::json::Write(g.at("k"))] = g.at("count").to_number<double>();
  return out;
}

// The same figures computed from the database's own rows.
inline std::map<std::string, std::map<std::string, boost::json::value>> expected(const Stored& stored) {
  std::map<std::string, boost::json::value> rows, whereX;
  std::map<std::string, double> byK;
  double sum = 0;
  for (const auto& [id, body] : stored) {
    const boost::json::value& v = rows[id] = boost::json::parse(body);
    sum += v.as_object().at("n").to_number<double>();
    const boost::json::value* k = v.as_object().if_contains("k");
    if (k && *k == "x") whereX[id] = v;
    byK[base::json::Write(k ? *k : boost::json::value(nullptr))] += 1;
  }
  std::map<std::string, std::map<std::string, boost::json::value>> out;
  for (const char* path : {"GetRecord", "Dump", "ListRecords", "QueryRecords ", "QueryRecords id asc",
                           "QueryRecords n desc, id", "QueryRecords pages"})
    out[path] = rows;
  out["QueryRecords where"] = whereX;
  for (const auto& [k, n] : byK) out["AggregateRecords by k"][k] = n;
  for (const char* order : {"", "id asc", "n desc, id"})
    out[std::string("total ") + order][""] = static_cast<int64_t>(stored.size());
  boost::json::object agg;
  agg["count"] = static_cast<double>(stored.size());
  agg["sum_n"] = stored.empty() ? boost::json::value(nullptr) : boost::json::value(sum);
  out["AggregateRecords"][""] = agg;
  for (auto it = out.begin(); it != out.end();) it = it->second.empty() ? out.erase(it) : std::next(it);
  return out;
}

// The store's cases, on each backend.
template <typename B>
class StoreTest : public BackendTest<B> {};

}  // namespace pelmar::localdb::testing
