// The due and count members of a schedule file, the times a table row's field
// may hold, a row's input and the count badge.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "plugin/plugin.h"
#include "schedules/schedules.h"
#include "schedules/zone.h"

namespace pelmar::schedules {
namespace {

namespace bj = boost::json;

// What both members hold, as written.
struct rawRows {
  std::string table, field;
  // Must be a JSON object to bind; a list such as [1] makes the whole member malformed.
  std::map<std::string, bj::value> where;
  // Kept as raw JSON because cond::ParseConds decodes it later, which lets a bad filter get its
  // own message instead of the malformed one.
  bj::value filter;
  bj::value label;
};
constexpr auto JSONMembers(const rawRows*) {
  using namespace pelmar::base::json;
  // One list serves both members, so a label in due or a field in count binds without complaint
  // and is then not carried into the spec.
  return Members(Member("table", &rawRows::table), Member("field", &rawRows::field), Member("where", &rawRows::where),
                 Member("filter", &rawRows::filter), Member("label", &rawRows::label));
}

base::Result<rawRows> readRows(const std::string& file, const bj::object& member) {
  rawRows r;
  // Binding works on a value, so the object is wrapped in a copy and the definition stays
  // unchanged.
  if (auto st = base::json::Bind(bj::value(member), r); !st.ok())
    return i18n::Errorf("%s 格式不对：%w", "%s is malformed: %w", file, st.error());
  return r;
}

// Fixed-width digits at s[i..i+n); -1 when any is not a digit.
int digits(std::string_view s, size_t i, size_t n) {
  // Must come before the loop, which indexes without further checks.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// "YYYY-MM-DD" + sep + "HH:MM" [":SS"] in the local zone.
std::optional<Time> localTime(std::string_view s) {
  // The two lengths are those with and without seconds. Checking them first guarantees that the
  // fixed positions read below exist; a bare date has 10 characters and ends here.
  if (s.size() != 16 && s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':') return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2), mi = digits(s, 14, 2);
  int sec = 0;
  if (s.size() == 19) {
    if (s[16] != ':') return std::nullopt;
    sec = digits(s, 17, 2);
  }
  // A -1 from digits has to be caught before month and day are cast to unsigned. The hour stops at
  // 23, so 24:00 is no time; upper limits of month and day are left to the calendar check.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // Refuses days the month doesn't have, such as 2026-02-30, instead of rolling them into March.
  if (!ymd.ok()) return std::nullopt;
  const date::local_seconds local =
      date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
  return toInstant(localZone(), local);
}

// Builds a new value and leaves v and row untouched. A replaced text takes the field's JSON type:
// with n = 3, "$row.n" becomes the number 3. Texts that come from the row aren't substituted
// again.
bj::value substitute(const bj::value& v, const bj::object& row) {
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    // Only a whole text counts, so "a $id" and "$idx" stay as written.
    if (s == "$id") {
      const bj::value* id = row.if_contains("id");
      return id ? *id : bj::value();
    }
    if (base::HasPrefix(s, "$row.")) {
      // Drops the five characters of "$row." and looks up the rest as one key; a dot in it doesn't
      // descend into nested objects.
      const bj::value* f = row.if_contains(s.substr(5));
      return f ? *f : bj::value();
    }
    return v;
  }
  if (v.is_object()) {
    bj::object out;
    // Only the values are substituted; keys are copied as they stand.
    for (const auto& kv : v.get_object()) out[kv.key()] = substitute(kv.value(), row);
    return out;
  }
  if (v.is_array()) {
    bj::array out;
    for (const bj::value& e : v.get_array()) out.push_back(substitute(e, row));
    return out;
  }
  return v;
}

}  // namespace

base::Result<DueSpec> dueSpec(const std::string& file, const Def& def) {
  if (!def.due) return base::Invalid(file + ": no due");
  PELMAR_ASSIGN(rawRows r, readRows(file, *def.due));
  // Tested before the filter, so a member with both mistakes reports the missing names first.
  // Absent and empty names are treated alike.
  if (r.table.empty() || r.field.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "%s：due 要写 table（表）和 field（时间字段）",
                            "%s: due needs table and field (the time field)", file);
  auto conds = cond::ParseConds(r.filter);
  if (!conds.ok()) return i18n::Errorf("%s：due.filter 不对：%w", "%s: due.filter is invalid: %w", file, conds.error());
  return DueSpec{std::move(r.table), std::move(r.field), std::move(r.where), std::move(*conds)};
}

base::Result<CountSpec> countSpec(const std::string& file, const Def& def) {
  if (!def.count) return base::Invalid(file + ": no count");
  PELMAR_ASSIGN(rawRows r, readRows(file, *def.count));
  // Unlike due, count needs no field, since it only counts rows.
  if (r.table.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "%s：count 要写 table（表）", "%s: count needs table", file);
  auto conds = cond::ParseConds(r.filter);
  if (!conds.ok())
    return i18n::Errorf("%s：count.filter 不对：%w", "%s: count.filter is invalid: %w", file, conds.error());
  return CountSpec{std::move(r.table), std::move(r.where), std::move(*conds), std::move(r.label)};
}

// The specs are built just for their errors and then dropped. The lambdas capture nothing, so the
// returned checks may outlive this call.
Checks rowChecks() {
  Checks c;
  c.due = [](const std::string& file, const Def& d) -> base::Status {
    PELMAR_TRY(dueSpec(file, d));
    return base::Ok();
  };
  c.count = [](const std::string& file, const Def& d) -> base::Status {
    PELMAR_TRY(countSpec(file, d));
    return base::Ok();
  };
  return c;
}

std::optional<Time> dueTime(const bj::value& v) {
  auto fromMillis = [](int64_t ms) -> std::optional<Time> {
    // Zero counts as no time, just like a negative number.
    if (ms <= 0) return std::nullopt;
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms)));
  };
  if (v.is_int64()) return fromMillis(v.get_int64());
  if (v.is_uint64()) {
    // Compared before the cast, which would otherwise turn a large value negative.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return fromMillis(static_cast<int64_t>(v.get_uint64()));
  }
  if (v.is_double()) {
    // Truncation comes first, so 0.5 becomes 0 and has no time. The test written as !(d > 0) also
    // refuses NaN, and the upper bound keeps the cast to int64_t in range.
    const double d = std::trunc(v.get_double());
    // Far beyond any calendar the clock can hold.
    if (!(d > 0) || d > 9.2e15) return std::nullopt;
    return fromMillis(static_cast<int64_t>(d));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = base::TrimSpaceView(v.get_string());
  // Texts with a zone are tried first; one without a zone fails here and falls through to the
  // local forms.
  if (auto t = base::ParseRFC3339(s); t.ok()) return *t;
  return localTime(s);
}

std::string dueStamp(Time t) { return base::RFC3339Nano(t, true); }

bj::value dueInput(const bj::value& input, const bj::object& row) {
  if (input.is_null()) {
    const bj::value* id = row.if_contains("id");
    // The id key is present even when the row has none; its value is then null.
    return bj::object{{"id", id ? *id : bj::value()}};
  }
  return substitute(input, row);
}

std::string countBadge(const CountSpec& count, int64_t n) {
  const plugin::Texts t = plugin::Localized(count.label);
  std::string label = i18n::T(t.zh, t.en);
  if (label.empty()) label = i18n::T("{n} 行", "{n} rows");
  const std::string number = std::to_string(n);
  // The search resumes behind the inserted number because the replacement changes the length. With
  // n = 7, "{n} waiting, {n}" is replaced at 0, the search goes on from 1 and finds the second
  // mark at 11.
  for (size_t at = label.find("{n}"); at != std::string::npos; at = label.find("{n}", at + number.size()))
    label.replace(at, 3, number);
  return label;
}

}  // namespace pelmar::schedules
