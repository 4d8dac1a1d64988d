#include "cond/cond.h"

#include <map>

#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"

namespace pelmar::cond {

namespace bj = boost::json;

namespace {

const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> kOps = {
      {"", "eq"},     {"=", "eq"},           {"eq", "eq"},          {"equal", "eq"},    {"!=", "neq"},
      {"neq", "neq"}, {"notEqual", "neq"},   {"not_equal", "neq"},  {"in", "in"},       {"between", "between"},
      {">", "gt"},    {"gt", "gt"},          {">=", "gte"},         {"gte", "gte"},     {"<", "lt"},
      {"lt", "lt"},   {"<=", "lte"},         {"lte", "lte"},
  };
  return kOps;
}

// The offending value as JSON text.
std::string shown(const bj::value& v) {
  base::json::WriteOptions o;
  o.escape_html = false;
  return base::json::Write(v, o);
}

base::Error itemErr(const bj::value& v) {
  return i18n::KindErrorf(base::Kind::kInvalid,
                          "filter 的每一项要写成 { fieldId, operator, value }（或 { field, op, value }），operator 是 eq / "
                          "neq / in / gt / gte / lt / lte / between：%v",
                          "Each filter item must be { fieldId, operator, value } (or { field, op, value }), where "
                          "operator is eq / neq / in / gt / gte / lt / lte / between: %v",
                          shown(v));
}

base::Result<Cond> parseItem(const bj::value& item) {
  if (!item.is_object()) return itemErr(item);
  const bj::object& o = item.get_object();
  const bj::value* field = nullptr;
  const bj::value* op = nullptr;
  const bj::value* value = nullptr;
  for (const auto& kv : o) {
    const bj::value** slot = nullptr;
    if (kv.key() == "field" || kv.key() == "fieldId") slot = &field;
    else if (kv.key() == "op" || kv.key() == "operator") slot = &op;
    else if (kv.key() == "value") slot = &value;
    // An unknown key, or both spellings of one key.
    if (!slot || *slot) return itemErr(item);
    *slot = &kv.value();
  }
  if (!field || !field->is_string() || field->get_string().empty()) return itemErr(item);
  std::string name(field->get_string());
  if (base::HasPrefix(name, "body.")) name.erase(0, 5);
  if (name.empty()) return itemErr(item);
  std::string opText;
  if (op) {
    if (!op->is_string()) return itemErr(item);
    opText = std::string(op->get_string());
  }
  auto it = aliases().find(opText);
  if (it == aliases().end()) return itemErr(item);
  return Cond{std::move(name), it->second, value ? *value : bj::value()};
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

base::Result<std::vector<Cond>> ParseConds(const bj::value& v) {
  if (v.is_null()) return std::vector<Cond>{};
  if (v.is_array()) return parseList(v.get_array());
  if (v.is_object()) {
    auto objErr = [&] {
      return i18n::KindErrorf(base::Kind::kInvalid,
                              "filter 要写成 { match: 'and', conditions: [{ fieldId, operator, value }, …] }（条件之间只能是 "
                              "AND）：%v",
                              "filter must be { match: 'and', conditions: [{ fieldId, operator, value }, …] } "
                              "(conditions are always ANDed): %v",
                              shown(v));
    };
    const bj::array* conds = nullptr;
    for (const auto& kv : v.get_object()) {
      if (kv.key() == "match") {
        if (!kv.value().is_string()) return objErr();
        std::string m = base::ToLower(std::string(kv.value().get_string()));
        if (!m.empty() && m != "and" && m != "all") return objErr();
      } else if (kv.key() == "conditions") {
        if (kv.value().is_null()) continue;
        if (!kv.value().is_array()) return objErr();
        conds = &kv.value().get_array();
      } else {
        return objErr();
      }
    }
    if (!conds) return std::vector<Cond>{};
    return parseList(*conds);
  }
  return i18n::KindErrorf(base::Kind::kInvalid,
                          "filter 要写成 { conditions: [{ fieldId, operator, value }, …] } 或 [{ field, op, value }, …]：%v",
                          "filter must be { conditions: [{ fieldId, operator, value }, …] } or [{ field, op, value }, "
                          "…]: %v",
                          shown(v));
}

}  // namespace pelmar::cond
