// The due query of row schedules, run in the database over an index of the
// time field: SQLite's expression index (tbl, json_extract(body, '$."<f>"'),
// id) and, for PostgreSQL's shared table, two partial expression indexes,
// one over the field's numbers (by value) and one over its texts (in byte
// order), since the text of a number does not sort as the number does. The
// id ends each index, so that its order is the query's whole order and a
// batch is read off the index without a sort.
// Statements hold the field's name as a literal (an index cannot take
// parameters): only names that IndexableField accepts, which need no
// escaping inside the quotes, get that far.
#include <algorithm>

#include "base/codec.h"
#include "base/format.h"
#include "base/log.h"
#include "cond/cond.h"
#include "localdb/internal.h"
#include "localdb/localdb.h"

namespace pelmar::localdb {

namespace {

constexpr size_t kMaxFieldBytes = 200;

// A short stable name part for the field's indexes.
std::string fieldTag(std::string_view field) { return base::HexEncode(base::SHA256(field).substr(0, 8)); }

// SQLite: the field's value, exactly as the index spells it.
std::string sqliteValue(std::string_view field) { return "json_extract(body, '$.\"" + std::string(field) + "\"')"; }

std::vector<std::string> sqliteIndexes(std::string_view field) {
  return {"CREATE INDEX IF NOT EXISTS records_due_" + fieldTag(field) + " ON records (tbl, " + sqliteValue(field) +
          ", id)"};
}

// Every record whose field holds a value, in the value's order: numbers
// sort before texts and texts in byte order (SQLite's own order). The index
// alone answers the condition; members of other kinds (true and false as 1
// and 0, objects and arrays as their text) and empty texts are passed over
// by the caller.
std::vector<std::string> sqliteQueries(std::string_view field) {
  const std::string v = sqliteValue(field);
  return {"SELECT id, body, created_at, updated_at FROM records WHERE tbl = ? AND " + v + " IS NOT NULL ORDER BY " + v +
          ", id LIMIT ? OFFSET ?"};
}

// What a body's top-level member holds, read off the JSON text without
// decoding it: a number or a text that is not empty (a time may be there),
// something else, or unsure (an escaped key, text that is not what the
// store writes), when the body is to be decoded.
enum class held { kTime, kOther, kUnsure };
held memberKind(std::string_view body, std::string_view member) {
  size_t i = 0;
  auto space = [&] {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\t' || body[i] == '\r')) ++i;
  };
  // Past one text (i at its opening quote); false when it does not end.
  auto text = [&](bool* escaped) {
    for (++i; i < body.size(); ++i) {
      if (body[i] == '\\') {
        *escaped = true;
        ++i;
      } else if (body[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  space();
  if (i >= body.size() || body[i] != '{') return held::kUnsure;
  ++i;
  int depth = 0;  // of nested values, while one is passed over
  for (;;) {
    space();
    if (i >= body.size()) return held::kUnsure;
    if (depth == 0) {
      if (body[i] == '}') return held::kOther;  // not there
      if (body[i] == ',') {
        ++i;
        continue;
      }
      if (body[i] != '"') return held::kUnsure;
      const size_t start = i + 1;
      bool escaped = false;
      if (!text(&escaped)) return held::kUnsure;
      if (escaped) return held::kUnsure;
      const bool mine = body.substr(start, i - 1 - start) == member;
      space();
      if (i >= body.size() || body[i] != ':') return held::kUnsure;
      ++i;
      space();
      if (i >= body.size()) return held::kUnsure;
      if (mine) {
        const char c = body[i];
        if (c == '"') return i + 1 < body.size() && body[i + 1] == '"' ? held::kOther : held::kTime;
        if (c == '-' || (c >= '0' && c <= '9')) return held::kTime;
        return held::kOther;
      }
    }
    // Pass over one value (or one piece of a nested one).
    const char c = body[i];
    if (c == '"') {
      bool escaped = false;
      if (!text(&escaped)) return held::kUnsure;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return held::kUnsure;
      --depth;
      ++i;
    } else {
      while (i < body.size() && body[i] != ',' && body[i] != '}' && body[i] != ']' && body[i] != ' ') ++i;
    }
  }
}

// PostgreSQL: the member, its kind's test, and its two sort values.
std::string pgMember(std::string_view field) { return "body->'" + std::string(field) + "'"; }
std::string pgIsNumber(std::string_view field) { return "jsonb_typeof(" + pgMember(field) + ") = 'number'"; }
std::string pgIsText(std::string_view field) { return "jsonb_typeof(" + pgMember(field) + ") = 'string'"; }
std::string pgNotEmpty(std::string_view field) { return "(body->>'" + std::string(field) + "') <> ''"; }
std::string pgNumber(std::string_view field) { return "((" + pgMember(field) + ")::numeric)"; }
std::string pgText(std::string_view field) { return "((body->>'" + std::string(field) + "') COLLATE \"C\")"; }

std::vector<std::string> pgIndexes(std::string_view field) {
  const std::string tag = fieldTag(field);
  return {"CREATE INDEX IF NOT EXISTS pelmar_due_n_" + tag + " ON pelmar_records (project, tbl, " + pgNumber(field) +
              ", id COLLATE \"C\") WHERE " + pgIsNumber(field),
          "CREATE INDEX IF NOT EXISTS pelmar_due_t_" + tag + " ON pelmar_records (project, tbl, " + pgText(field) +
              ", id COLLATE \"C\") WHERE " + pgIsText(field)};
}

// The numbers first, then the texts.
std::vector<std::string> pgQueries(std::string_view field) {
  const std::string head =
      "SELECT id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 AND ";
  return {head + pgIsNumber(field) + " ORDER BY " + pgNumber(field) + ", id COLLATE \"C\" LIMIT $3 OFFSET $4",
          head + pgIsText(field) + " AND " + pgNotEmpty(field) + " ORDER BY " + pgText(field) +
              ", id COLLATE \"C\" LIMIT $3 OFFSET $4"};
}

// The first page of both in one statement (one round trip, as a poll
// mostly needs no more): each row led by its part (0 numbers, 1 texts). The
// rows of the two parts may come mixed, those of each part in its order.
std::string pgFirstPage(std::string_view field) {
  const std::string cols =
      "id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 AND ";
  return "(SELECT 0, " + cols + pgIsNumber(field) + " ORDER BY " + pgNumber(field) +
         ", id COLLATE \"C\" LIMIT $3) UNION ALL (SELECT 1, " + cols + pgIsText(field) + " AND " + pgNotEmpty(field) +
         " ORDER BY " + pgText(field) + ", id COLLATE \"C\" LIMIT $3)";
}

}  // namespace

bool IndexableField(std::string_view field) {
  if (field.empty() || field.size() > kMaxFieldBytes || !base::ValidUTF8(field)) return false;
  // The record's own members, and names a query path reads otherwise.
  if (field == "id" || field == "created_at" || field == "updated_at" || field.front() == ' ' || field.back() == ' ')
    return false;
  for (unsigned char c : field)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '.' || c == '[' || c == ']') return false;
  return true;
}

base::Result<Page> DB::EarliestRecords(std::string_view table, std::string_view member, const records::RecordQuery& q) {
  Page page;
  page.total = -1;
  page.records.reserve((q.limit >= 1 && q.limit <= 1000) ? static_cast<size_t>(q.limit) : 1000);
  PELMAR_TRY(EarliestEach(table, member, q, [&](const RecordView& r) {
    page.records.push_back(
        records::Record{std::string(r.id), std::string(r.body), std::string(r.created_at), std::string(r.updated_at)});
    return true;
  }));
  return page;
}

base::Status DB::EarliestEach(std::string_view table, std::string_view member, const records::RecordQuery& q,
                              const std::function<bool(const RecordView&)>& each) {
  if (!IndexableField(member))
    return base::Invalid(base::Format("the field %q can't be indexed: it needs a plain member name", member));
  // A condition that the member is not the empty text is what the
  // statements hold already: it is not checked again.
  std::optional<records::RecordFilter> filter = q.filter;
  if (filter)
    std::erase_if(filter->conditions, [&](const records::RecordCondition& c) {
      return c.fieldId == member && ::pelmar::cond::CanonicalOp(c.op) == "neq" && c.value.is_string() &&
             c.value.get_string().empty();
    });
  PELMAR_ASSIGN(matcher m, newMatcher(q.where, filter));
  const size_t limit = (q.limit >= 1 && q.limit <= 1000) ? static_cast<size_t>(q.limit) : 1000;

  // The field's index, made once per store (a failure is logged and not
  // tried again: the query below is right without it, only slower).
  {
    std::lock_guard<std::mutex> l(indexMu_);
    if (indexed_.insert(std::string(member)).second)
      for (const std::string& sql : pg_ ? pgIndexes(member) : sqliteIndexes(member))
        if (auto st = db_->Exec(sql, {}); !st.ok())
          base::Logf("给表记录的字段 %s 建索引失败：%v", std::string(member), st.error());
  }

  size_t taken = 0;
  bool stopped = false;  // by `each`
  const size_t chunk = std::max<size_t>(limit, 200);
  std::string scratch;
  const Path path("body." + std::string(member));
  // Takes one row (id, body, created_at, updated_at) that passes; false once
  // the answer is full.
  auto take = [&](const std::string_view* r) {
    // A member that is not a time, read off the text, else decoded; only the
    // records that must meet other conditions are decoded always.
    held kind = pg_ ? held::kTime : memberKind(r[1], member);
    if (kind == held::kOther) return true;
    if (kind == held::kUnsure || !m.empty()) {
      RowPtr row = makeRow(r[0], r[1], r[2], r[3]);
      if (kind == held::kUnsure) {
        const Val v = field(*row, path, scratch);
        if (!v.isNumber() && !(v.kind() == VKind::kString && !v.str().empty())) return true;
      }
      if (!m.match(*row)) return true;
    }
    ++taken;
    stopped = !each(RecordView{r[0], r[1], r[2], r[3]});
    return !stopped && taken < limit;
  };
  auto full = [&] { return stopped || taken == limit; };
  const std::vector<std::string> queries = pg_ ? pgQueries(member) : sqliteQueries(member);
  size_t part = 0, offset = 0;
  if (pg_) {
    size_t numbers = 0, texts = 0;
    PELMAR_TRY(db_->QueryAll(pgFirstPage(member), bound({std::string(table), std::to_string(chunk)}),
                             [&](const std::vector<std::string_view>& cells, size_t columns) {
                               if (columns != 5) return;
                               for (size_t at = 0; at < cells.size(); at += columns) numbers += cells[at] == "0";
                               // The numbers, then (when no more numbers may follow) the texts.
                               for (const std::string_view k : {"0", "1"}) {
                                 if (k == "1" && numbers == chunk) break;
                                 for (size_t at = 0; at < cells.size(); at += columns) {
                                   if (cells[at] != k) continue;
                                   texts += k == "1";
                                   if (!take(&cells[at + 1])) return;
                                 }
                               }
                             }));
    if (full()) return base::Ok();
    // Numbers that filled their page go on, else texts that filled theirs.
    if (numbers == chunk) {
      offset = chunk;
    } else if (texts == chunk) {
      part = 1;
      offset = chunk;
    } else {
      return base::Ok();
    }
  }
  // Pages of the database's order, until the matching records fill the
  // answer. Only members that are numbers or texts count.
  for (; part < queries.size(); ++part, offset = 0) {
    for (;; offset += chunk) {
      size_t read = 0;
      PELMAR_TRY(db_->QueryEach(queries[part],
                                bound({std::string(table), std::to_string(chunk), std::to_string(offset)}),
                                [&](const std::vector<std::string_view>& r) {
                                  ++read;
                                  return take(r.data());
                                }));
      if (full()) return base::Ok();
      if (read < chunk) break;
    }
  }
  return base::Ok();
}

}  // namespace pelmar::localdb
