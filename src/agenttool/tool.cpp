/*
 * Builds and reads the JSON side of tools: JSONResult makes content items whose texts Result::Text
 * can join, and MustSchema decodes the object a Tool keeps as Schema, which ObjectSchema completes
 * on a copy.
 */
#include "agenttool/tool.h"

#include "base/json.h"
#include "base/log.h"

namespace pelmar::agenttool {

namespace bj = boost::json;

std::string Result::Text() const {
  std::string out;
  for (const auto& c : Content)
    if (!c.Image) out += c.Text;
  return out;
}

bj::object Tool::ObjectSchema() const {
  bj::object copy = Schema;
  auto it = copy.find("type");
  if (it == copy.end() || it->value().is_null()) copy["type"] = "object";
  return copy;
}

std::vector<Content> JSONResult(const bj::value& value) {
  base::json::WriteOptions opts;
  opts.sort_keys = true;
  // Made before the try, so a throwing Write still leaves one item to return.
  Content c;
  try {
    c.Text = base::json::Write(value, opts);
  } catch (const std::exception&) {
    // Not reported: the item stays empty.
  }
  return {c};
}

bj::object MustSchema(std::string_view text) {
  auto v = base::json::Parse(text);
  std::string why;
  if (!v.ok())
    why = v.error().Message();
  else if (!v->is_object())
    why = "the schema must be a JSON object";
  if (!why.empty()) base::Fatalf("工具参数的 schema 写错了：%s", why);
  // Reached only with why empty, so v holds an object.
  return v->get_object();
}

}  // namespace pelmar::agenttool
