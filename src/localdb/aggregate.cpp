// Record aggregation: groups (optionally by day, week, month or year in a time
// zone) and metrics over the matching rows of a table, in memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

struct groupBy {
  std::string field;
  std::string trunc;
  std::string as;
};
constexpr auto JSONMembers(const groupBy*) {
  using namespace base::json;
  return Members(Member("field", &groupBy::field), Member("trunc", &groupBy::trunc), Member("as", &groupBy::as));
}

struct metric {
  std::string op;
  std::string field;
  std::string as;
  std::string order_by;
};
constexpr auto JSONMembers(const metric*) {
  using namespace base::json;
  return Members(Member("op", &metric::op), Member("field", &metric::field), Member("as", &metric::as),
                 Member("order_by", &metric::order_by));
}

struct aggRequest {
  std::map<std::string, bj::value> where;
  std::optional<records::RecordFilter> filter;
  std::vector<bj::value> group_by;
  std::vector<metric> metrics;
  std::string timezone;
  std::string order_by;
  int64_t limit = 0;
};
constexpr auto JSONMembers(const aggRequest*) {
  using namespace base::json;
  return Members(Member("where", &aggRequest::where), Member("filter", &aggRequest::filter),
                 Member("group_by", &aggRequest::group_by), Member("metrics", &aggRequest::metrics),
                 Member("timezone", &aggRequest::timezone), Member("order_by", &aggRequest::order_by),
                 Member("limit", &aggRequest::limit));
}

// The running value of one metric over a group's rows, taken in table order.
struct running {
  double count = 0;
  double total = 0, lo = 0, hi = 0;
  size_t n = 0;
  const Row* best = nullptr;  // first, last
  Scalar bestVal;
};

struct bucket {
  std::vector<bj::value> keys;
  std::vector<running> metrics;
};

// The groups met so far, found by the bytes of their identities: open
// addressing over their numbers in the order they were met.
class groupIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Eight bytes at a time: identities are mostly a few bytes long.
  static uint64_t hash(std::string_view s) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = s.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    if (i < s.size()) {
      uint64_t w = 0;
      for (size_t k = 0; i + k < s.size(); ++k) w |= uint64_t(static_cast<unsigned char>(s[i + k])) << (8 * k);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    return h;
  }
  size_t find(std::string_view id, uint64_t h) const {
    if (slots_.empty()) return npos;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint32_t s = slots_[i];
      if (s == 0) return npos;
      if (hashes_[s - 1] == h && ids_[s - 1] == id) return s - 1;
    }
  }
  // Adds the next group; its number is the count of groups before it.
  void add(std::string id, uint64_t h) {
    ids_.push_back(std::move(id));
    hashes_.push_back(h);
    if (ids_.size() * 2 > slots_.size()) {
      slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
      mask_ = slots_.size() - 1;
      for (size_t k = 0; k < ids_.size(); ++k) place(hashes_[k], k);
    } else {
      place(h, ids_.size() - 1);
    }
  }

 private:
  void place(uint64_t h, size_t k) {
    size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = static_cast<uint32_t>(k + 1);
  }
  std::vector<std::string> ids_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // 0: empty, else the group's number + 1
  size_t mask_ = 0;
};

struct ok {
  std::string name;
  bool desc = false;
};

base::Error duplicateName(const std::string& name) {
  return base::Invalid(base::Format("duplicate output name %q: set a different \"as\"", name));
}

// --- parsing dates and times -------------------------------------------------

bool number(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// YYYY-MM-DD at the start of s, as a valid calendar date.
std::optional<date::year_month_day> leadingDate(std::string_view s) {
  int y, m, d;
  if (!number(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !number(s, 5, 2, m) || s[7] != '-' || !number(s, 8, 2, d))
    return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(m)), date::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

bool hasDateShape(std::string_view s) {
  int x;
  return s.size() >= 10 && number(s, 0, 4, x) && s[4] == '-' && number(s, 5, 2, x) && s[7] == '-' && number(s, 8, 2, x);
}

// The moment of a date-and-time text: RFC 3339 with an optional fraction, or a
// date with "T" or a blank and hours:minutes[:seconds[.fraction]] read as UTC.
std::optional<date::sys_time<std::chrono::nanoseconds>> parseMoment(std::string_view s) {
  auto ymd = leadingDate(s);
  if (!ymd) return std::nullopt;
  char sep = s[10];
  int hh, mm, ss = 0;
  if (!number(s, 11, 2, hh) || s.size() < 16 || s[13] != ':' || !number(s, 14, 2, mm)) return std::nullopt;
  if (hh > 23 || mm > 59) return std::nullopt;
  size_t i = 16;
  int64_t frac = 0;
  long offset = 0;
  if (i < s.size()) {
    if (s[i] != ':' || !number(s, i + 1, 2, ss) || ss > 59) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      size_t b = ++i;
      int digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits < 9) {
          frac = frac * 10 + (s[i] - '0');
          ++digits;
        }
        ++i;
      }
      if (i == b) return std::nullopt;
      while (digits++ < 9) frac *= 10;
    }
    if (i < s.size()) {
      // Only RFC 3339 carries a zone, and it separates date and time by "T".
      if (sep != 'T') return std::nullopt;
      if (s[i] == 'Z' && i + 1 == s.size()) {
        ++i;
      } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
        int oh, om;
        if (!number(s, i + 1, 2, oh) || !number(s, i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
        i += 6;
      } else {
        return std::nullopt;
      }
    }
  }
  using namespace std::chrono;
  return date::sys_days(*ymd) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(frac) - seconds(offset);
}

std::string dateText(const date::year_month_day& ymd) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// --- metrics -------------------------------------------------------------------

enum class opKind { kCount, kNumbers, kPick };

// A metric with its paths resolved once.
struct plannedMetric {
  const metric* m;
  Path field;
  Path order;
  bool first = false;
  opKind kind = opKind::kCount;
};

void add(const plannedMetric& pm, running& acc, const Row& r, std::string& scratch) {
  if (pm.kind == opKind::kCount) {
    acc.count += 1;
    return;
  }
  if (pm.kind == opKind::kNumbers) {
    Val v = field(r, pm.field, scratch);
    if (!v.isNumber()) return;
    double d = v.num();
    if (acc.n == 0) acc.lo = acc.hi = d;
    acc.total += d;
    acc.lo = std::min(acc.lo, d);
    acc.hi = std::max(acc.hi, d);
    ++acc.n;
    return;
  }
  // first, last: a row with an order value beats one without; ties go to the
  // smaller id (first) or the larger (last).
  Scalar v = sortValue(r, pm.order);
  if (!acc.best) {
    acc.best = &r;
    acc.bestVal = v;
    return;
  }
  bool replace;
  if (v.found != acc.bestVal.found) {
    replace = v.found;
  } else {
    int n = v.found ? orderScalar(v, acc.bestVal) : 0;
    replace =
        pm.first ? (n < 0 || (n == 0 && r.id() < acc.best->id())) : (n > 0 || (n == 0 && r.id() > acc.best->id()));
  }
  if (replace) {
    acc.best = &r;
    acc.bestVal = v;
  }
}

bj::value result(const plannedMetric& pm, const running& acc) {
  const std::string& op = pm.m->op;
  if (pm.kind == opKind::kCount) return acc.count;
  if (pm.kind == opKind::kNumbers) {
    if (acc.n == 0) return nullptr;
    if (op == "sum") return acc.total;
    if (op == "min") return acc.lo;
    if (op == "max") return acc.hi;
    return std::round(acc.total / static_cast<double>(acc.n) * 1000000) / 1000000;
  }
  if (!acc.best) return nullptr;
  std::string scratch;
  Val v = systemField(*acc.best, pm.field, scratch);
  return v.missing() ? bj::value(nullptr) : v.json();
}

}  // namespace

std::string defaultAlias(std::string_view f) {
  std::string s = base::TrimSpace(f);
  if (base::HasPrefix(s, "body.")) s.erase(0, 5);
  size_t dot = s.rfind('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

std::optional<std::string> truncText(std::string_view s, std::string_view trunc, const date::time_zone* zone,
                                     bool systemTime) {
  std::optional<date::year_month_day> day;
  if (!systemTime && s.size() == 10 && hasDateShape(s)) {
    day = leadingDate(s);
    if (!day) return std::nullopt;
  } else {
    int x;
    if (!(hasDateShape(s) && s.size() >= 16 && (s[10] == 'T' || s[10] == ' ') && number(s, 11, 2, x) && s[13] == ':' &&
          number(s, 14, 2, x)))
      return std::nullopt;
    auto moment = parseMoment(s);
    if (!moment) return std::nullopt;
    auto local = zone->to_local(date::floor<std::chrono::seconds>(*moment));
    day = date::year_month_day{date::floor<date::days>(local)};
  }
  date::year_month_day ymd = *day;
  if (trunc == "week") {
    date::sys_days d{ymd};
    unsigned back = (date::weekday{d}.c_encoding() + 6) % 7;
    ymd = date::year_month_day{d - date::days{back}};
  } else if (trunc == "month") {
    ymd = ymd.year() / ymd.month() / date::day{1};
  } else if (trunc == "year") {
    ymd = ymd.year() / date::January / date::day{1};
  }
  return dateText(ymd);
}

bj::value truncTime(const bj::value& value, std::string_view trunc, const date::time_zone* zone, bool systemTime) {
  if (!value.is_string()) return nullptr;
  auto d = truncText(std::string_view(value.get_string()), trunc, zone, systemTime);
  if (!d) return nullptr;
  return bj::value(*d);
}

namespace {

// A request read and checked. Its metrics have their op and output name
// settled; `names` holds every output name, the groups' first.
struct aggPlan {
  aggRequest req;
  const date::time_zone* zone = nullptr;
  std::vector<groupBy> groups;
  std::vector<std::string> names;
};

// The time zone a request names: an IANA name, "UTC", or "Local" for the
// system's; Asia/Shanghai when it names none.
base::Result<const date::time_zone*> zoneOf(const std::string& given) {
  std::string zoneName = base::TrimSpace(given);
  if (zoneName.empty()) zoneName = "Asia/Shanghai";
  const date::time_zone* zone = nullptr;
  try {
    if (zoneName == "Local") {
      // The system's zone; UTC when the system names none.
      try {
        zone = date::current_zone();
      } catch (const std::exception&) {
        zone = date::locate_zone("Etc/UTC");
      }
    } else {
      zone = date::locate_zone(zoneName == "UTC" ? "Etc/UTC" : zoneName);
    }
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (!zone) return base::Invalid(base::Format("invalid timezone %q (IANA name, e.g. Asia/Shanghai, UTC)", zoneName));
  return zone;
}

// Reads and checks the request, as the errors a caller sees name it.
base::Status readRequest(const bj::object& request, aggPlan& plan) {
  aggRequest& req = plan.req;
  if (auto st = base::json::Bind(bj::value(request), req); !st.ok()) return base::Errorf("aggregate: %w", st.error());
  PELMAR_ASSIGN(plan.zone, zoneOf(req.timezone));

  if (req.metrics.empty())
    return base::Invalid(R"(metrics is required, e.g. [{"op":"count"}, {"op":"sum","field":"views"}])");

  std::vector<std::string>& names = plan.names;
  for (const bj::value& el : req.group_by) {
    groupBy g;
    std::string asString;
    if (base::json::Bind(el, asString).ok()) {
      g.field = asString;
    } else if (!base::json::Bind(el, g).ok()) {
      return base::Invalid(base::Format("invalid group_by: %s", base::json::Write(el)));
    }
    g.trunc = base::ToLower(base::TrimSpace(g.trunc));
    if (!g.trunc.empty() && g.trunc != "day" && g.trunc != "week" && g.trunc != "month" && g.trunc != "year")
      return base::Invalid(base::Format("invalid trunc %q on %q: use day, week, month or year", g.trunc, g.field));
    if (g.as.empty()) g.as = defaultAlias(g.field);
    plan.groups.push_back(std::move(g));
  }
  // Every element is read before the group output names are compared.
  for (const groupBy& g : plan.groups) {
    if (std::find(names.begin(), names.end(), g.as) != names.end()) return duplicateName(g.as);
    names.push_back(g.as);
  }
  static const char* const kOps[] = {"count", "sum", "avg", "min", "max", "first", "last"};
  for (metric& m : req.metrics) {
    m.op = base::ToLower(base::TrimSpace(m.op));
    if (std::find(std::begin(kOps), std::end(kOps), m.op) == std::end(kOps))
      return base::Invalid(base::Format("invalid metric op %q: use count, sum, avg, min, max, first or last", m.op));
    if (m.op != "count" && base::TrimSpace(m.field).empty())
      return base::Invalid(base::Format("metric %q needs a field", m.op));
    if (m.as.empty()) m.as = m.op == "count" ? "count" : m.op + "_" + defaultAlias(m.field);
    if (std::find(names.begin(), names.end(), m.as) != names.end()) return duplicateName(m.as);
    names.push_back(m.as);
  }
  return base::Ok();
}

// The metrics of a plan with their paths resolved, in the plan's order (they
// point into the plan, which must stay where it is).
std::vector<plannedMetric> planMetrics(const aggPlan& plan) {
  std::vector<plannedMetric> planned;
  for (const metric& m : plan.req.metrics) {
    std::string orderField = base::TrimSpace(m.order_by);
    if (orderField.empty()) orderField = "created_at";
    opKind kind = m.op == "count"                       ? opKind::kCount
                  : (m.op == "first" || m.op == "last") ? opKind::kPick
                                                        : opKind::kNumbers;
    planned.push_back(plannedMetric{&m, Path(m.field), Path(orderField), m.op == "first", kind});
  }
  return planned;
}

// Grouping: one pass over the matching rows, each folded into the metrics of
// its group; the groups come in the order they were met. A group is found by
// the compact form of its values, which tells values apart as their JSON
// texts do. With no groups there is always the one bucket.
std::vector<bucket> foldGroups(const RowList& snap, const matcher& match, const aggPlan& plan,
                               const std::vector<plannedMetric>& planned) {
  const std::vector<groupBy>& groups = plan.groups;
  std::vector<Path> groupPaths;
  for (const groupBy& g : groups) groupPaths.emplace_back(g.field);
  std::vector<bucket> buckets;
  groupIndex index;
  const bool plainOne = groups.size() == 1 && groups[0].trunc.empty();
  std::string identity, scratch;
  snap.scan(0, [&](const Row& r) {
    if (!match.empty() && !match.match(r)) return true;
    std::string_view id;
    Val one;
    if (plainOne) one = systemField(r, groupPaths[0], scratch);
    if (plainOne && !one.missing() && !(one.isNumber() && one.num() == 0)) {
      // One plain group value: its bytes in the row are the identity.
      id = one.bytes();
    } else {
      identity.clear();
      for (size_t i = 0; i < groups.size(); ++i) {
        const groupBy& g = groups[i];
        Val v = plainOne ? one : systemField(r, groupPaths[i], scratch);
        if (!g.trunc.empty()) {
          std::optional<std::string> d;
          if (v.isString())
            d = truncText(v.str(), g.trunc, plan.zone, g.field == "created_at" || g.field == "updated_at");
          if (d)
            encodeString(identity, *d);
          else
            encodeNull(identity);
        } else if (v.missing()) {
          encodeNull(identity);
        } else if (v.isNumber() && v.num() == 0) {
          encodeValue(identity, bj::value(0.0));  // -0 and 0 are one value, as in JSON text
        } else {
          identity.append(v.bytes());
        }
      }
      id = identity;
    }
    uint64_t h = groupIndex::hash(id);
    size_t at = index.find(id, h);
    if (at == groupIndex::npos) {
      at = buckets.size();
      bucket b;
      // The identity is the group's values one after the other.
      Val key(reinterpret_cast<const uint8_t*>(id.data()));
      for (size_t i = 0; i < groups.size(); ++i, key = Val(key.end())) b.keys.push_back(key.json());
      b.metrics.resize(planned.size());
      buckets.push_back(std::move(b));
      index.add(std::string(id), h);
    }
    bucket& b = buckets[at];
    for (size_t k = 0; k < planned.size(); ++k) add(planned[k], b.metrics[k], r, scratch);
    return true;
  });
  if (groups.empty() && buckets.empty()) {
    bucket b;
    b.metrics.resize(planned.size());
    buckets.push_back(std::move(b));
  }
  return buckets;
}

// The sort keys of the answer: the request's order_by over output names, else
// the groups in their order.
base::Result<std::vector<ok>> orderKeys(const aggPlan& plan) {
  std::vector<ok> keys;
  const std::vector<std::string>& names = plan.names;
  std::string order = base::TrimSpace(plan.req.order_by);
  if (order.empty()) {
    for (const groupBy& g : plan.groups) keys.push_back(ok{g.as, false});
    return keys;
  }
  for (const std::string& part : base::Split(order, ",")) {
    std::vector<std::string> w = base::Fields(part);
    if (w.empty() || w.size() > 2)
      return base::Invalid(base::Format("invalid order_by %q: use \"<output name> [asc|desc]\"", part));
    if (std::find(names.begin(), names.end(), w[0]) == names.end())
      return base::Invalid(base::Format("order_by %q is not an output name (have: %s)", w[0], base::Join(names, ", ")));
    ok k{w[0], false};
    if (w.size() == 2) {
      if (base::EqualFold(w[1], "desc"))
        k.desc = true;
      else if (!base::EqualFold(w[1], "asc"))
        return base::Invalid(base::Format("invalid order_by direction %q", w[1]));
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

// Answer shaping: one row per bucket with the group values and the metrics
// under their output names, ordered and cut at the limit (1000 unless given,
// at most 10000).
base::Result<Aggregation> shapeAnswer(const aggPlan& plan, const std::vector<plannedMetric>& planned,
                                      const std::vector<bucket>& buckets) {
  std::vector<bj::object> out;
  out.reserve(buckets.size());
  for (const bucket& b : buckets) {
    bj::object row;
    for (size_t i = 0; i < plan.groups.size(); ++i) row[plan.groups[i].as] = b.keys[i];
    for (size_t k = 0; k < planned.size(); ++k) row[plan.req.metrics[k].as] = result(planned[k], b.metrics[k]);
    out.push_back(std::move(row));
  }

  PELMAR_ASSIGN(std::vector<ok> keys, orderKeys(plan));
  if (!keys.empty()) {
    std::stable_sort(out.begin(), out.end(), [&](const bj::object& a, const bj::object& b) {
      for (const ok& k : keys) {
        const bj::value& av = a.at(k.name);
        const bj::value& bv = b.at(k.name);
        bool ap = !av.is_null(), bp = !bv.is_null();
        int n = orderValue(av, bv, ap, bp);
        if (n == 0) continue;
        if (ap && bp && k.desc) return n > 0;
        return n < 0;
      }
      return false;
    });
  }
  const int64_t given = plan.req.limit;
  size_t limit = given < 1 ? 1000 : (given > 10000 ? 10000 : static_cast<size_t>(given));
  Aggregation res;
  if (out.size() > limit) {
    out.resize(limit);
    res.truncated = true;
  }
  res.rows = std::move(out);
  return res;
}

}  // namespace

base::Result<Aggregation> DB::AggregateRecords(const base::Context&, std::string_view, std::string_view table,
                                               const bj::object& request) {
  aggPlan plan;
  PELMAR_TRY(readRequest(request, plan));
  PELMAR_ASSIGN(TablePtr snap, snapshot(table));
  PELMAR_ASSIGN(matcher match, newMatcher(plan.req.where, plan.req.filter));
  const std::vector<plannedMetric> planned = planMetrics(plan);
  return shapeAnswer(plan, planned, foldGroups(*snap, match, plan, planned));
}

}  // namespace pelmar::localdb
