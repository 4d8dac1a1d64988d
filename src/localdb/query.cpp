// Record matching, ordering and paging over a copy of a table's cached rows.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

const bj::value kNull;

// Splits at runs of white space, as strings.Fields does.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

bool equalValues(const bj::value& a, const bj::value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_string() && b.is_string()) return a.get_string() == b.get_string();
  if (a.is_bool() && b.is_bool()) return a.get_bool() == b.get_bool();
  return false;
}

int kindRank(const bj::value& v) {
  if (v.is_double()) return 0;
  if (v.is_string()) return 1;
  if (v.is_bool()) return 2;
  return 3;
}

std::string sortedText(const bj::value& v) {
  base::json::WriteOptions o;
  o.sort_keys = true;
  return base::json::Write(v, o);
}

// One sort key of an order text.
struct key {
  std::string field;
  bool desc = false;
};

base::Result<std::vector<key>> parseOrder(std::string_view order) {
  std::vector<key> keys;
  for (const std::string& part : base::Split(order, ",")) {
    std::vector<std::string> words = fields(part);
    if (words.empty()) continue;
    if (words.size() > 2) return base::Invalid(base::Format("invalid order_by %q", part));
    key k{words[0], false};
    if (words.size() == 2) {
      if (base::EqualFold(words[1], "desc")) k.desc = true;
      else if (!base::EqualFold(words[1], "asc"))
        return base::Invalid(base::Format("invalid order_by direction %q", words[1]));
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

bool idAscending(std::string_view order) {
  return base::EqualFold(base::Join(fields(order), " "), "id asc");
}

}  // namespace

// --- values ------------------------------------------------------------------

bj::value norm(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: return static_cast<double>(v.get_int64());
    case bj::kind::uint64: return static_cast<double>(v.get_uint64());
    case bj::kind::array: {
      bj::array a;
      a.reserve(v.get_array().size());
      for (const auto& x : v.get_array()) a.push_back(norm(x));
      return a;
    }
    case bj::kind::object: {
      bj::object o;
      o.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) o[kv.key()] = norm(kv.value());
      return o;
    }
    default: return v;
  }
}

namespace {
// contains over values already normalised.
bool containsNormed(const bj::value& have, const bj::value& want) {
  if (want.is_object()) {
    if (!have.is_object()) return false;
    const bj::object& h = have.get_object();
    for (const auto& kv : want.get_object()) {
      auto it = h.find(kv.key());
      if (it == h.end() || !containsNormed(it->value(), kv.value())) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!have.is_array()) return false;
    for (const auto& w : want.get_array()) {
      bool found = false;
      for (const auto& h : have.get_array())
        if (containsNormed(h, w)) {
          found = true;
          break;
        }
      if (!found) return false;
    }
    return true;
  }
  if (have.is_array()) {
    for (const auto& h : have.get_array())
      if (equalValues(h, want)) return true;
    return false;
  }
  return equalValues(have, want);
}

std::optional<int> compareNormed(const bj::value& a, const bj::value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.is_double() && b.is_double()) return sign(a.get_double(), b.get_double());
  if (a.is_string() && b.is_string()) {
    int c = std::string_view(a.get_string()).compare(std::string_view(b.get_string()));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_bool() && b.is_bool()) return sign(a.get_bool(), b.get_bool());
  return std::nullopt;
}
}  // namespace

bool contains(const bj::value& have, const bj::value& want) { return containsNormed(norm(have), norm(want)); }

std::optional<int> compare(const bj::value& a, const bj::value& b) { return compareNormed(norm(a), norm(b)); }

int orderValue(const bj::value& a, const bj::value& b, bool aFound, bool bFound) {
  if (!aFound && !bFound) return 0;
  if (!aFound) return 1;
  if (!bFound) return -1;
  bj::value na = norm(a), nb = norm(b);
  if (auto c = compareNormed(na, nb)) return *c;
  int ra = kindRank(na), rb = kindRank(nb);
  if (ra != rb) return ra - rb;
  int c = sortedText(na).compare(sortedText(nb));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- field paths ---------------------------------------------------------------

namespace {
std::optional<bj::value> bodyPath(const Row& r, const std::string& path) {
  const bj::value* cur = nullptr;
  const bj::object* obj = &r.body;
  for (const std::string& part : base::Split(path, ".")) {
    if (!obj) return std::nullopt;
    auto it = obj->find(part);
    if (it == obj->end()) return std::nullopt;
    cur = &it->value();
    obj = cur->is_object() ? &cur->get_object() : nullptr;
  }
  if (!cur || cur->is_null()) return std::nullopt;
  return *cur;
}

std::string trimPath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (base::HasPrefix(p, "body.")) p.erase(0, 5);
  return p;
}
}  // namespace

std::optional<bj::value> field(const Row& r, std::string_view path) {
  std::string p = trimPath(path);
  if (p == "id") return bj::value(r.id);
  if (auto v = bodyPath(r, p)) return v;
  if (p == "created_at") return bj::value(r.createdAt);
  if (p == "updated_at") return bj::value(r.updatedAt);
  return std::nullopt;
}

std::optional<bj::value> systemField(const Row& r, std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p == "created_at") return bj::value(r.createdAt);
  if (p == "updated_at") return bj::value(r.updatedAt);
  return field(r, path);
}

// --- the matcher ---------------------------------------------------------------

base::Result<matcher> newMatcher(const std::map<std::string, bj::value>& where,
                                 const std::optional<records::RecordFilter>& filter) {
  static const std::map<std::string, std::string, std::less<>> kOps = {
      {"", "eq"},          {"=", "eq"},           {"eq", "eq"},   {"equal", "eq"},  {"!=", "neq"},
      {"neq", "neq"},      {"notEqual", "neq"},   {"not_equal", "neq"},             {"in", "in"},
      {"between", "between"}, {">", "gt"},        {"gt", "gt"},   {">=", "gte"},    {"gte", "gte"},
      {"<", "lt"},         {"lt", "lt"},          {"<=", "lte"},  {"lte", "lte"},
  };
  matcher m;
  for (const auto& [k, v] : where) {
    if (base::TrimSpace(k).empty()) continue;
    m.conds.push_back(cond{k, "eq", v, norm(v)});
  }
  if (!filter) return m;
  int n = 0;
  for (const auto& c : filter->conditions) {
    ++n;
    if (base::TrimSpace(c.fieldId).empty())
      return base::Invalid(base::Format("filter condition #%d has no fieldId", n));
    auto it = kOps.find(c.op);
    if (it == kOps.end()) return base::Invalid(base::Format("invalid operator %q on %q", c.op, c.fieldId));
    if (it->second == "between") {
      bj::value v = norm(c.value);
      if (!v.is_array() || v.get_array().size() != 2)
        return base::Invalid(
            base::Format("operator \"between\" on %q needs value [from, to] (both inclusive)", c.fieldId));
    }
    m.conds.push_back(cond{c.fieldId, it->second, c.value, norm(c.value)});
  }
  return m;
}

bool matcher::match(const Row& r) const {
  for (const cond& c : conds) {
    std::optional<bj::value> found = field(r, c.field);
    bj::value v = found ? norm(*found) : bj::value();
    const bj::value& want = c.want;
    bool ok = false;
    if (c.op == "eq") {
      ok = containsNormed(v, want);
    } else if (c.op == "neq") {
      ok = !containsNormed(v, want);
    } else if (c.op == "in") {
      if (want.is_array())
        for (const auto& w : want.get_array())
          if (containsNormed(v, w)) {
            ok = true;
            break;
          }
    } else if (c.op == "between") {
      const bj::array& ends = want.get_array();  // checked by newMatcher
      auto lo = compareNormed(v, ends[0]);
      auto hi = compareNormed(v, ends[1]);
      ok = lo && *lo >= 0 && hi && *hi <= 0;
    } else {
      auto cmp = compareNormed(v, want);
      if (cmp) {
        if (c.op == "gt") ok = *cmp > 0;
        else if (c.op == "gte") ok = *cmp >= 0;
        else if (c.op == "lt") ok = *cmp < 0;
        else if (c.op == "lte") ok = *cmp <= 0;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// --- sorting ---------------------------------------------------------------------

base::Status sortRows(std::vector<RowPtr>& rows, std::string_view order) {
  PELMAR_ASSIGN(std::vector<key> keys, parseOrder(order));
  if (keys.empty()) keys.push_back(key{"id", true});
  // The values of each key, looked up once per row.
  struct entry {
    RowPtr row;
    std::vector<std::optional<bj::value>> vals;
  };
  std::vector<entry> es;
  es.reserve(rows.size());
  for (auto& r : rows) {
    entry e{r, {}};
    e.vals.reserve(keys.size());
    for (const key& k : keys) {
      auto v = systemField(*r, k.field);
      e.vals.push_back(v ? std::optional<bj::value>(norm(*v)) : std::nullopt);
    }
    es.push_back(std::move(e));
  }
  bool firstDesc = keys[0].desc;
  std::stable_sort(es.begin(), es.end(), [&](const entry& a, const entry& b) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& av = a.vals[i];
      const auto& bv = b.vals[i];
      int n = orderValue(av ? *av : kNull, bv ? *bv : kNull, av.has_value(), bv.has_value());
      if (n == 0) continue;
      if (av && bv && keys[i].desc) return n > 0;
      return n < 0;
    }
    return firstDesc ? a.row->id > b.row->id : a.row->id < b.row->id;
  });
  for (size_t i = 0; i < es.size(); ++i) rows[i] = std::move(es[i].row);
  return base::Ok();
}

// --- queries -----------------------------------------------------------------------

base::Result<Page> DB::QueryRecords(const base::Context&, std::string_view, std::string_view table,
                                    const records::RecordQuery& q) {
  PELMAR_ASSIGN(std::vector<RowPtr> snap, snapshot(table));
  PELMAR_ASSIGN(matcher m, newMatcher(q.where, q.filter));
  std::vector<RowPtr> rows;
  for (auto& r : snap)
    if (m.match(*r)) rows.push_back(std::move(r));
  std::string order = base::TrimSpace(q.order_by);
  if (order.empty()) order = "id desc";
  bool idAsc = idAscending(order);
  PELMAR_TRY(sortRows(rows, order));
  int64_t total = static_cast<int64_t>(rows.size());
  size_t start = 0;
  if (idAsc && !q.cursor.empty()) {
    start = std::upper_bound(rows.begin(), rows.end(), q.cursor,
                             [](const std::string& c, const RowPtr& r) { return c < r->id; }) -
            rows.begin();
  }
  if (q.offset > 0) start = std::min<size_t>(rows.size(), start + static_cast<size_t>(q.offset));
  size_t limit = (q.limit >= 1 && q.limit <= 1000) ? static_cast<size_t>(q.limit) : 1000;
  size_t left = rows.size() - start;
  Page page;
  size_t take = std::min(left, limit);
  page.records.reserve(take);
  for (size_t i = start; i < start + take; ++i) page.records.push_back(toRecord(*rows[i]));
  if (left > limit && idAsc) page.next_cursor = rows[start + take - 1]->id;
  page.total = q.skip_total ? -1 : total;
  return page;
}

base::Result<std::vector<records::Record>> DB::ListRecords(const base::Context& ctx, std::string_view project,
                                                          std::string_view table, const records::RecordQuery& q) {
  records::RecordQuery page;
  page.where = q.where;
  page.filter = q.filter;
  page.offset = q.offset;
  page.order_by = "id asc";
  page.limit = 1000;
  page.skip_total = true;
  std::vector<records::Record> out;
  for (;;) {
    PELMAR_ASSIGN(Page p, QueryRecords(ctx, project, table, page));
    for (auto& r : p.records) out.push_back(std::move(r));
    if (p.next_cursor.empty()) break;
    page.cursor = p.next_cursor;
    page.offset = 0;
  }
  return out;
}

}  // namespace pelmar::localdb
