// Record matching, ordering and paging over a version of a table's cached
// list. Queries in id order walk the list from the cursor or the end and stop
// at the page; other orders pick the page's rows out of the matching ones
// without sorting all of them.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "cond/cond.h"
#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

// Null equals nothing here, not even another null, and neither do arrays or objects. Integer kinds
// fail too, so both sides must have gone through norm first.
bool equalValues(const bj::value& a, const bj::value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_string() && b.is_string()) return a.get_string() == b.get_string();
  if (a.is_bool() && b.is_bool()) return a.get_bool() == b.get_bool();
  return false;
}

// Ranks decide the order between values of different kinds: numbers, then strings, then booleans,
// then null, arrays and objects together.
int kindRank(const bj::value& v) {
  if (v.is_double()) return 0;
  if (v.is_string()) return 1;
  if (v.is_bool()) return 2;
  return 3;
}

// Sorted keys make two objects with the same members in a different order give the same text, so
// they compare as equal in an ordering.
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

// "name desc, id" gives {name, desc} and {id, asc}. Blank parts are passed over, so "," yields an
// empty list without an error and the caller has to supply a default key.
base::Result<std::vector<key>> parseOrder(std::string_view order) {
  std::vector<key> keys;
  for (const std::string& part : base::Split(order, ",")) {
    std::vector<std::string> words = base::Fields(part);
    if (words.empty()) continue;
    if (words.size() > 2) return base::Invalid(base::Format("invalid order_by %q", part));
    key k{words[0], false};
    if (words.size() == 2) {
      if (base::EqualFold(words[1], "desc"))
        k.desc = true;
      else if (!base::EqualFold(words[1], "asc"))
        return base::Invalid(base::Format("invalid order_by direction %q", words[1]));
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

// Case and spacing are ignored, so " ID  Asc" passes, but a bare "id" does not, although
// parseOrder reads it as ascending too. Only a text accepted here turns on cursors in
// QueryRecords.
bool idAscending(std::string_view order) { return base::EqualFold(base::Join(base::Fields(order), " "), "id asc"); }

}  // namespace

// --- values ------------------------------------------------------------------

bj::value norm(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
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
    default:
      return v;
  }
}

namespace {
// contains over values already normalised.
bool containsNormed(const bj::value& have, const bj::value& want) {
  // Objects match as subsets: {"a":1} is contained in {"a":1,"b":2}. Extra members in `have` are
  // ignored, and an empty wanted object matches any object.
  if (want.is_object()) {
    if (!have.is_object()) return false;
    const bj::object& h = have.get_object();
    for (const auto& kv : want.get_object()) {
      auto it = h.find(kv.key());
      if (it == h.end() || !containsNormed(it->value(), kv.value())) return false;
    }
    return true;
  }
  // Each wanted element needs some match in `have`, without regard to position or repeats: [2,2]
  // is contained in [1,2], and an empty wanted array matches any array.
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
  // A scalar is contained in an array that has it as a direct element. Nested arrays are not
  // searched, so 1 is not contained in [[1]].
  if (have.is_array()) {
    for (const auto& h : have.get_array())
      if (equalValues(h, want)) return true;
    return false;
  }
  return equalValues(have, want);
}

// Gives -1, 0 or 1 for two numbers, strings or booleans, and no value for mixed kinds, null,
// arrays or objects. Strings compare by bytes, so "10" comes before "9", and false comes before
// true.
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

// Unlike compare, this has an answer for every pair, so it can drive a sort. A value that was not
// found comes after any found one, and null counts as found.
int orderValue(const bj::value& a, const bj::value& b, bool aFound, bool bFound) {
  if (!aFound && !bFound) return 0;
  if (!aFound) return 1;
  if (!bFound) return -1;
  bj::value na = norm(a), nb = norm(b);
  if (auto c = compareNormed(na, nb)) return *c;
  int ra = kindRank(na), rb = kindRank(nb);
  // The result may be outside -1 to 1: a number against a boolean gives 0 - 2 = -2. Callers may
  // rely on the sign only.
  if (ra != rb) return ra - rb;
  int c = sortedText(na).compare(sortedText(nb));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- compact values ------------------------------------------------------------

namespace {
// Counterpart of equalValues for a compact value on the left. `want` must already be normalised,
// since an integer kind would match no number.
bool equalVal(Val have, const bj::value& want) {
  switch (have.kind()) {
    case VKind::kNumber:
      return want.is_double() && have.num() == want.get_double();
    case VKind::kString:
      return want.is_string() && have.str() == std::string_view(want.get_string());
    case VKind::kTrue:
    case VKind::kFalse:
      return want.is_bool() && have.boolean() == want.get_bool();
    default:
      return false;
  }
}
}  // namespace

// Follows the rules of containsNormed while reading the compact form in place, so matching a row
// doesn't build a JSON tree for it. `want` must come from norm.
bool containsVal(Val have, const bj::value& want) {
  if (want.is_object()) {
    if (have.kind() != VKind::kObject) return false;
    for (const auto& kv : want.get_object()) {
      Val h = have.get(std::string_view(kv.key()));
      if (!h.found() || !containsVal(h, kv.value())) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (have.kind() != VKind::kArray) return false;
    size_t n = have.count();
    for (const auto& w : want.get_array()) {
      bool found = false;
      Val h = have.first();
      // Elements lie back to back, so the end of one is the start of the next. After the last one
      // `h` points past the array, and the count keeps it from being read.
      for (size_t i = 0; i < n && !found; ++i, h = Val(h.end())) found = containsVal(h, w);
      if (!found) return false;
    }
    return true;
  }
  if (have.kind() == VKind::kArray) {
    size_t n = have.count();
    Val h = have.first();
    for (size_t i = 0; i < n; ++i, h = Val(h.end()))
      if (equalVal(h, want)) return true;
    return false;
  }
  return equalVal(have, want);
}

// Same rules as compareNormed, with `b` already normalised. A missing field or a different kind
// gives no value, which is how range conditions come to reject such rows.
std::optional<int> compareVal(Val a, const bj::value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.isNumber() && b.is_double()) return sign(a.num(), b.get_double());
  if (a.isString() && b.is_string()) {
    int c = a.str().compare(std::string_view(b.get_string()));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.isBool() && b.is_bool()) return sign(a.boolean(), b.get_bool());
  return std::nullopt;
}

// Numbers and strings are taken out once here so that the many comparisons of a sort don't decode
// them again. Other kinds keep the Val, which orderScalar needs for its text. Null gets found =
// true; only a missing value leaves it false.
Scalar scalarOf(Val v) {
  Scalar s;
  if (v.missing()) return s;
  s.found = true;
  s.kind = v.kind();
  if (s.kind == VKind::kNumber)
    s.num = v.num();
  else if (s.kind == VKind::kString)
    s.str = v.str();
  else
    s.v = v;
  return s;
}

// Serves the id and the timestamps, which are plain strings of the row and need no encoding to be
// sorted.
Scalar scalarOf(std::string_view str) {
  Scalar s;
  s.found = true;
  s.kind = VKind::kString;
  s.str = str;
  return s;
}

// Must give the same order as orderValue, including missing values last and the ranks of kindRank;
// a change to one belongs in the other as well.
int orderScalar(const Scalar& a, const Scalar& b) {
  if (!a.found && !b.found) return 0;
  if (!a.found) return 1;
  if (!b.found) return -1;
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  auto rank = [](VKind k) {
    switch (k) {
      case VKind::kNumber:
        return 0;
      case VKind::kString:
        return 1;
      case VKind::kTrue:
      case VKind::kFalse:
        return 2;
      default:
        return 3;
    }
  };
  int ra = rank(a.kind), rb = rank(b.kind);
  if (ra != rb) return ra - rb;
  switch (ra) {
    case 0:
      return sign(a.num, b.num);
    case 1: {
      int c = a.str.compare(b.str);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 2:
      return sign(a.kind == VKind::kTrue, b.kind == VKind::kTrue);
    default: {
      // Null, arrays and objects are ordered by their JSON text, so [10] comes before [9]. The
      // text is built again on each comparison, which makes sorting on such fields costly.
      int c = sortedText(a.v.json()).compare(sortedText(b.v.json()));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

// --- field paths ---------------------------------------------------------------

Path::Path(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p == "created_at")
    sysTime = 1;
  else if (p == "updated_at")
    sysTime = 2;
  if (base::HasPrefix(p, "body.")) p.erase(0, 5);
  isID = p == "id";
  if (p == "created_at")
    time = 1;
  else if (p == "updated_at")
    time = 2;
  parts = base::Split(p, ".");
}

namespace {
// Follows the parts through nested objects only. For "a.b", a row where a is 5 or an array gives a
// value that is not found.
Val bodyPath(const Row& r, const Path& p) {
  Val cur = r.body();
  for (const std::string& part : p.parts) {
    if (cur.kind() != VKind::kObject) return Val();
    cur = cur.get(part);
    if (!cur.found()) return Val();
  }
  if (cur.missing()) return Val();
  return cur;
}

// The returned Val points into `scratch`, so it is valid only until that string is changed or
// destroyed. A second call with the same scratch invalidates the first result.
Val ownString(std::string_view s, std::string& scratch) {
  scratch.clear();
  encodeString(scratch, s);
  return Val(reinterpret_cast<const uint8_t*>(scratch.data()));
}
}  // namespace

// The row's id wins over a body member named id, but a body member wins over the row's timestamps,
// which are only a fallback. The result may point into `scratch`, so use it before the next call.
Val field(const Row& r, const Path& p, std::string& scratch) {
  if (p.isID) return ownString(r.id(), scratch);
  if (Val v = bodyPath(r, p); v.found()) return v;
  if (p.time == 1) return ownString(r.createdAt(), scratch);
  if (p.time == 2) return ownString(r.updatedAt(), scratch);
  return Val();
}

// Differs from field only for a bare "created_at" or "updated_at", which here reads the row's own
// timestamp even if the body has a member of that name.
Val systemField(const Row& r, const Path& p, std::string& scratch) {
  if (p.sysTime == 1) return ownString(r.createdAt(), scratch);
  if (p.sysTime == 2) return ownString(r.updatedAt(), scratch);
  return field(r, p, scratch);
}

// Takes values in the same order of preference as systemField, but without a scratch buffer: the
// sort holds values of many rows at once, and a shared buffer would be overwritten by each row.
// Matching goes through field instead, so for "created_at" a filter prefers the body's member
// while a sort uses the row's timestamp.
Scalar sortValue(const Row& r, const Path& p) {
  if (p.sysTime == 1) return scalarOf(r.createdAt());
  if (p.sysTime == 2) return scalarOf(r.updatedAt());
  if (p.isID) return scalarOf(r.id());
  if (Val v = bodyPath(r, p); v.found()) return scalarOf(v);
  if (p.time == 1) return scalarOf(r.createdAt());
  if (p.time == 2) return scalarOf(r.updatedAt());
  return Scalar{};
}

// --- the matcher ---------------------------------------------------------------

base::Result<matcher> newMatcher(const std::map<std::string, bj::value>& where,
                                 const std::optional<records::RecordFilter>& filter) {
  static const std::map<std::string, Op, std::less<>> kOps = {
      {"eq", Op::kEq}, {"neq", Op::kNeq}, {"in", Op::kIn}, {"between", Op::kBetween},
      {"gt", Op::kGt}, {"gte", Op::kGte}, {"lt", Op::kLt}, {"lte", Op::kLte},
  };
  matcher m;
  for (const auto& [k, v] : where) {
    // A blank name in `where` is passed over, while a blank fieldId in the filter below is an
    // error.
    if (base::TrimSpace(k).empty()) continue;
    // Wanted values are normalised once here, because containsVal and compareVal expect doubles
    // and run for every row.
    m.conds.push_back(cond{Path(k), Op::kEq, norm(v)});
  }
  if (!filter) return m;
  int n = 0;
  for (const auto& c : filter->conditions) {
    ++n;
    if (base::TrimSpace(c.fieldId).empty())
      return base::Invalid(base::Format("filter condition #%d has no fieldId", n));
    std::optional<std::string> canonical = ::pelmar::cond::CanonicalOp(c.op);
    auto it = canonical ? kOps.find(*canonical) : kOps.end();
    if (it == kOps.end()) return base::Invalid(base::Format("invalid operator %q on %q", c.op, c.fieldId));
    bj::value v = norm(c.value);
    // match indexes both ends without checking, so this test has to stay ahead of it.
    if (it->second == Op::kBetween && (!v.is_array() || v.get_array().size() != 2))
      return base::Invalid(
          base::Format("operator \"between\" on %q needs value [from, to] (both inclusive)", c.fieldId));
    m.conds.push_back(cond{Path(c.fieldId), it->second, std::move(v)});
  }
  return m;
}

// All conditions must hold, and the first that fails ends the check; with no conditions every row
// matches. They can share one scratch because each value is finished with before the next field
// call.
bool matcher::match(const Row& r) const {
  std::string scratch;
  for (const cond& c : conds) {
    Val v = field(r, c.path, scratch);
    const bj::value& want = c.want;
    bool ok = false;
    switch (c.op) {
      case Op::kEq:
        ok = containsVal(v, want);
        break;
      case Op::kNeq:
        // Plain negation of eq, so a row without the field passes, and an array field passes only
        // if no element equals the wanted scalar.
        ok = !containsVal(v, want);
        break;
      case Op::kIn:
        // A wanted value that is not an array, or is an empty one, matches nothing. An array field
        // matches if it contains any listed value: ["a","b"] passes for in ["b","c"].
        if (want.is_array())
          for (const auto& w : want.get_array())
            if (containsVal(v, w)) {
              ok = true;
              break;
            }
        break;
      case Op::kBetween: {
        const bj::array& ends = want.get_array();  // checked by newMatcher
        auto lo = compareVal(v, ends[0]);
        auto hi = compareVal(v, ends[1]);
        // For [5, 10], 7 gives lo = 1 and hi = -1 and passes, and 10 gives hi = 0 and passes.
        // Reversed ends such as [10, 5] match nothing, nor does a value that can't be compared
        // with both.
        ok = lo && *lo >= 0 && hi && *hi <= 0;
        break;
      }
      case Op::kGt:
      case Op::kGte:
      case Op::kLt:
      case Op::kLte:
        // Without a comparison result `ok` stays false, so a row lacking the field fails gt and
        // lte alike; one is not the negation of the other.
        if (auto cmp = compareVal(v, want)) {
          if (c.op == Op::kGt)
            ok = *cmp > 0;
          else if (c.op == Op::kGte)
            ok = *cmp >= 0;
          else if (c.op == Op::kLt)
            ok = *cmp < 0;
          else
            ok = *cmp <= 0;
        }
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// --- queries -----------------------------------------------------------------------

namespace {

// A page in id order: walks from the cursor (ascending) or from the end
// (descending), skipping `offset` matches, and stops after the page and one
// more match; counts every match only when the total is wanted.
void idPage(const RowList& rows, const matcher& m, bool asc, const records::RecordQuery& q, bool idAsc, size_t limit,
            Page& page) {
  // `asc` is the direction of the walk and `idAsc` whether cursors apply. An order of plain "id"
  // walks upwards but ignores the cursor and returns none.
  bool cursor = idAsc && !q.cursor.empty();
  size_t start = 0;
  if (cursor) start = rows.upperBound(q.cursor);
  size_t skip = q.offset > 0 ? static_cast<size_t>(q.offset) : 0;
  std::vector<const Row*> kept;
  bool more = false;
  if (m.empty()) {
    // Every row matches: the page is a range of positions.
    size_t avail = asc ? rows.size() - start : rows.size();
    // With 10 rows, start 4, offset 1 and limit 3 going up: avail is 6, first 1 and take 3, so the
    // page is positions 5 to 7, and more is true because 5 > 3. Clamping `first` to avail keeps
    // the unsigned subtractions from wrapping.
    size_t first = std::min(avail, skip);
    size_t take = std::min(avail - first, limit);
    more = avail - first > limit;
    kept.reserve(take);
    if (asc) {
      rows.scan(start + first, [&](const Row& r) {
        if (kept.size() == take) return false;
        kept.push_back(&r);
        return true;
      });
    } else if (take > 0) {
      // take > 0 implies first < rows.size(), so this subtraction can't wrap, even on an empty
      // table.
      rows.scanBack(rows.size() - 1 - first, [&](const Row& r) {
        if (kept.size() == take) return false;
        kept.push_back(&r);
        return true;
      });
    }
    // The total covers the whole table, whatever the cursor and offset.
    page.total = static_cast<int64_t>(rows.size());
  } else {
    int64_t total = 0;
    bool counting = !q.skip_total;
    // When counting upwards the scan starts at 0, so matches before the cursor enter the total
    // too. `pos` must begin where the scan does, or inRange would be judged for the wrong row.
    size_t pos = asc ? (counting ? 0 : start) : rows.size();
    auto visit = [&](const Row& r) {
      // Read before `pos` moves on, and `pos` must move before the return for a row that doesn't
      // match, to stay in step with the scan. With start 4, rows 0 to 3 are counted but use up
      // neither offset nor page.
      bool inRange = asc ? pos >= start : true;
      asc ? ++pos : --pos;
      if (!m.match(r)) return true;
      ++total;
      if (!inRange) return true;
      if (skip > 0) {
        --skip;
      } else if (kept.size() < limit) {
        kept.push_back(&r);
      } else {
        // A match beyond the full page proves that another page exists. Without a total to finish,
        // the scan can end here.
        more = true;
        if (!counting) return false;
      }
      return true;
    };
    if (asc)
      rows.scan(counting ? 0 : start, [&](const Row& r) { return visit(r); });
    else
      rows.scanBack(rows.size(), [&](const Row& r) { return visit(r); });
    page.total = total;
  }
  page.records.reserve(kept.size());
  for (const Row* r : kept) page.records.push_back(toRecord(*r));
  // `more` is set only once `limit` rows are kept, and the limit is at least 1, so back() has an
  // element. The next page begins after this id.
  if (more && idAsc) page.next_cursor = std::string(kept.back()->id());
}

}  // namespace

base::Result<Page> DB::QueryRecords(const base::Context&, std::string_view, std::string_view table,
                                    const records::RecordQuery& q) {
  // The pages below are gathered as pointers into this snapshot, so `rows` has to stay in scope
  // until the records are built.
  PELMAR_ASSIGN(TablePtr rows, snapshot(table));
  PELMAR_ASSIGN(matcher m, newMatcher(q.where, q.filter));
  std::string order = base::TrimSpace(q.order_by);
  if (order.empty()) order = "id desc";
  bool idAsc = idAscending(order);
  PELMAR_ASSIGN(std::vector<key> keys, parseOrder(order));
  if (keys.empty()) keys.push_back(key{"id", true});
  // A limit outside 1 to 1000 is replaced, not clamped to the nearer end: 0, -5 and 5000 all
  // become 1000.
  size_t limit = (q.limit >= 1 && q.limit <= 1000) ? static_cast<size_t>(q.limit) : 1000;

  Page page;
  std::vector<Path> paths;
  for (const key& k : keys) paths.emplace_back(k.field);
  if (keys.size() == 1 && paths[0].isID && !paths[0].sysTime) {
    // Id order is the list's own order.
    idPage(*rows, m, !keys[0].desc, q, idAsc, limit, page);
    // idPage may have stopped early, leaving a partial count, so it is replaced by -1 for "not
    // counted".
    if (q.skip_total) page.total = -1;
    return page;
  }

  // Any other order: the matching rows with their sort values, then only the
  // first offset + limit of them put in order.
  // The sort values of all entries lie in one list, keys.size() per entry.
  struct entry {
    const Row* row;
    size_t vals;  // where its values begin in `vals`
  };
  std::vector<entry> es;
  std::vector<Scalar> vals;
  rows->scan(0, [&](const Row& r) {
    if (!m.match(r)) return true;
    // The start is noted before the row's values are appended: with two keys the third entry
    // begins at 4. An index stays right when `vals` grows and moves its storage, where a pointer
    // would not.
    es.push_back(entry{&r, vals.size()});
    for (const Path& p : paths) vals.push_back(sortValue(r, p));
    return true;
  });
  bool firstDesc = keys[0].desc;
  auto before = [&](const entry& a, const entry& b) {
    for (size_t i = 0; i < keys.size(); ++i) {
      const Scalar& av = vals[a.vals + i];
      const Scalar& bv = vals[b.vals + i];
      int n = orderScalar(av, bv);
      if (n == 0) continue;
      // desc reverses only pairs where both values were found, so rows without the field come last
      // in either direction. Null counts as found and is reversed with the rest.
      if (av.found && bv.found && keys[i].desc) return n > 0;
      return n < 0;
    }
    // Rows equal on every key are ordered by id, in the direction of the first key, so that
    // successive pages neither repeat nor lose rows of an unchanged table.
    return firstDesc ? a.row->id() > b.row->id() : a.row->id() < b.row->id();
  };
  size_t total = es.size();
  size_t start = 0;
  if (idAsc) {
    // An order that reads "id asc" in other letters: the cursor rule holds
    // (the cursor is found by halving, as in id order), so all are sorted.
    std::sort(es.begin(), es.end(), before);
    if (!q.cursor.empty())
      start = std::upper_bound(es.begin(), es.end(), q.cursor,
                               [](const std::string& c, const entry& e) { return c < e.row->id(); }) -
              es.begin();
  }
  // The offset counts from the cursor's position. Capping at total keeps start <= end, so an
  // offset past the last match gives an empty page.
  if (q.offset > 0) start = std::min<size_t>(total, start + static_cast<size_t>(q.offset));
  // With 25 matches, offset 20 and limit 10, start is 20 and end 25. Sorting has to cover
  // everything up to `end`, skipped rows included, since only their order tells which rows the
  // page begins with.
  size_t end = std::min(total, start + limit);
  // Ids are unique, so the order is total and a partial sort gives what a
  // stable sort of everything would.
  if (!idAsc) std::partial_sort(es.begin(), es.begin() + static_cast<long>(end), es.end(), before);
  page.records.reserve(end - start);
  for (size_t i = start; i < end; ++i) page.records.push_back(toRecord(*es[i].row));
  // More than `limit` rows remaining means end is start + limit, so end - 1 is the last row of the
  // page.
  if (idAsc && total - start > limit) page.next_cursor = std::string(es[end - 1].row->id());
  page.total = q.skip_total ? -1 : static_cast<int64_t>(total);
  return page;
}

// Returns all matches after the offset in the list's own order; order_by, limit and cursor are not
// read.
base::Result<std::vector<records::Record>> DB::ListRecords(const base::Context&, std::string_view,
                                                           std::string_view table, const records::RecordQuery& q) {
  PELMAR_ASSIGN(TablePtr rows, snapshot(table));
  PELMAR_ASSIGN(matcher m, newMatcher(q.where, q.filter));
  size_t skip = q.offset > 0 ? static_cast<size_t>(q.offset) : 0;
  std::vector<records::Record> out;
  if (m.empty()) {
    // Without this return, an offset past the end would make the subtraction in reserve wrap to a
    // huge size.
    if (skip >= rows->size()) return out;
    out.reserve(rows->size() - skip);
    rows->scan(skip, [&](const Row& r) {
      out.push_back(toRecord(r));
      return true;
    });
    return out;
  }
  rows->scan(0, [&](const Row& r) {
    // Tested before the offset is used up, so `skip` counts matching rows, not positions in the
    // list.
    if (!m.match(r)) return true;
    if (skip > 0)
      --skip;
    else
      out.push_back(toRecord(r));
    return true;
  });
  return out;
}

}  // namespace pelmar::localdb
