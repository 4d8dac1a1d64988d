/*
 * Turns a JSON filter into a flat list of conditions, or into an error that shows the rejected
 * value. ParseConds picks the outer form, a bare list or an object holding "conditions", and hands
 * the array to parseList, which reads each entry through parseItem. Operator spellings go through
 * CanonicalOp and its alias table, so a parsed Cond carries only canonical names. The shown
 * helpers render the offending JSON for the messages and play no part in parsing. Apart from the
 * constant alias table, no state is kept between calls.
 */
#include "cond/cond.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::cond {

namespace bj = boost::json;

namespace {

// Keys match exactly, case included: "notEqual" is found, "NOTEQUAL" is not. The transparent
// comparator std::less<> lets find take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> kOps = {
      {"", "eq"},          {"=", "eq"},          {"eq", "eq"}, {"equal", "eq"},        {"!=", "neq"}, {"neq", "neq"},
      {"notEqual", "neq"}, {"not_equal", "neq"}, {"in", "in"}, {"between", "between"}, {">", "gt"},   {"gt", "gt"},
      {">=", "gte"},       {"gte", "gte"},       {"<", "lt"},  {"lt", "lt"},           {"<=", "lte"}, {"lte", "lte"},
  };
  return kOps;
}

void appendShown(std::string& out, const bj::value& v);

// A number as Go's %v writes a float64: the shortest digits, in exponent
// form (1e+06) when the exponent is below -4 or at least 6.
void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Copied out because buf is written again below for the fixed form.
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  // 1234567.0 is written 1.234567e+06 and keeps that form, since its exponent is 6; 0.5 is written
  // 5e-01, exponent -1, and goes on to the fixed form, 0.5.
  if (exp < -4 || exp >= 6) {
    out += s;
    return;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fix.ptr);
}

// Go's %v of a decoded JSON value: map[k:v ...] with sorted keys, [a b],
// texts unchanged, <nil> for null.
void appendShown(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "<nil>";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case bj::kind::double_:
      appendDouble(out, v.get_double());
      break;
    case bj::kind::string:
      out += std::string(v.get_string());
      break;
    case bj::kind::array: {
      out += "[";
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += " ";
        first = false;
        appendShown(out, item);
      }
      out += "]";
      break;
    }
    case bj::kind::object: {
      // Sorting pointers to the members leaves the input untouched and makes the text independent
      // of key order: {"b":1,"a":null} shows as map[a:<nil> b:1].
      std::vector<std::pair<std::string, const bj::value*>> kv;
      for (const auto& m : v.get_object()) kv.push_back({std::string(m.key()), &m.value()});
      std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      for (size_t i = 0; i < kv.size(); i++) {
        if (i) out += " ";
        out += kv[i].first + ":";
        appendShown(out, *kv[i].second);
      }
      out += "]";
      break;
    }
  }
}

std::string shown(const bj::value& v) {
  std::string out;
  appendShown(out, v);
  return out;
}

base::Error itemErr(const bj::value& v) {
  return i18n::KindErrorf(
      base::Kind::kInvalid,
      "filter 的每一项要写成 { fieldId, operator, value }（或 { field, op, value }），operator 是 eq / "
      "neq / in / gt / gte / lt / lte / between：%v",
      "Each filter item must be { fieldId, operator, value } (or { field, op, value }), where "
      "operator is eq / neq / in / gt / gte / lt / lte / between: %v",
      shown(v));
}

base::Result<Cond> parseItem(const bj::value& item) {
  if (!item.is_object()) return itemErr(item);
  const bj::object& o = item.get_object();
  // An unknown key rejects the item, so a misspelt "operater" is reported instead of quietly
  // falling back to eq.
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k != "field" && k != "fieldId" && k != "op" && k != "operator" && k != "value") return itemErr(item);
  }
  // Null means either that the key is absent or that its value is not a text; callers treat both
  // alike.
  auto text = [&](const char* key) -> const bj::string* {
    const bj::value* v = o.if_contains(key);
    return v && v->is_string() ? &v->get_string() : nullptr;
  };
  // The field: fieldId when it is a text (and field then is no non-empty
  // text), else field; the operator: operator when it is a text (and op then
  // is no text), else op, else none.
  std::string name;
  if (const bj::string* id = text("fieldId")) {
    if (const bj::string* f = text("field"); f && !f->empty()) return itemErr(item);
    name = std::string(*id);
  } else if (const bj::string* f = text("field")) {
    name = std::string(*f);
  }
  std::string opText;
  if (const bj::string* op = text("operator")) {
    // Two operator texts are refused even when they agree, unlike the field names above, where an
    // empty "field" beside "fieldId" is tolerated.
    if (text("op")) return itemErr(item);
    opText = std::string(*op);
  } else if (const bj::string* op = text("op")) {
    opText = std::string(*op);
  }
  if (name.empty()) return itemErr(item);
  // Only one prefix is removed: "body.email" becomes "email", and "body.body.x" becomes "body.x".
  // A bare "body." leaves nothing, hence the second emptiness check.
  if (base::HasPrefix(name, "body.")) name.erase(0, 5);
  if (name.empty()) return itemErr(item);
  std::optional<std::string> op = CanonicalOp(opText);
  if (!op) return itemErr(item);
  const bj::value* value = o.if_contains("value");
  // An item without "value" gets a JSON null, the same as one that states null.
  return Cond{std::move(name), std::move(*op), value ? *value : bj::value()};
}

base::Result<std::vector<Cond>> parseList(const bj::array& items) {
  std::vector<Cond> out;
  for (const auto& item : items) {
    PELMAR_ASSIGN(Cond c, parseItem(item));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::optional<std::string> CanonicalOp(std::string_view alias) {
  auto it = aliases().find(alias);
  if (it == aliases().end()) return std::nullopt;
  return it->second;
}

base::Result<std::vector<Cond>> ParseConds(const bj::value& v) {
  if (v.is_null()) return std::vector<Cond>{};
  if (v.is_array()) return parseList(v.get_array());
  if (v.is_object()) {
    auto objErr = [&] {
      return i18n::KindErrorf(
          base::Kind::kInvalid,
          "filter 要写成 { match: 'and', conditions: [{ fieldId, operator, value }, …] }（条件之间只能是 "
          "AND）：%v",
          "filter must be { match: 'and', conditions: [{ fieldId, operator, value }, …] } "
          "(conditions are always ANDed): %v",
          shown(v));
    };
    // Points into v. The list is parsed only after the loop, so a bad "match" or an unknown key is
    // reported first, wherever it stands in the object.
    const bj::array* conds = nullptr;
    for (const auto& kv : v.get_object()) {
      if (kv.key() == "match") {
        // A match that is not a text counts as empty.
        if (!kv.value().is_string()) continue;
        // Case is ignored here, so "AND" and "All" pass, while "or" fails.
        std::string m = base::ToLower(std::string(kv.value().get_string()));
        if (!m.empty() && m != "and" && m != "all") return objErr();
      } else if (kv.key() == "conditions") {
        if (!kv.value().is_array()) return objErr();
        conds = &kv.value().get_array();
      } else {
        return objErr();
      }
    }
    // {} and {"match":"and"} fail here, whereas {"conditions":[]} is valid and gives no
    // conditions.
    if (!conds) return objErr();
    return parseList(*conds);
  }
  return i18n::KindErrorf(
      base::Kind::kInvalid,
      "filter 要写成 { conditions: [{ fieldId, operator, value }, …] } 或 [{ field, op, value }, …]：%v",
      "filter must be { conditions: [{ fieldId, operator, value }, …] } or [{ field, op, value }, "
      "…]: %v",
      shown(v));
}

}  // namespace pelmar::cond
