// JSON for the whole program: Boost.JSON values, our own writer, and binding of
// described records.
//
// Write() writes numbers the way JavaScript's JSON.stringify does (3, 1.5,
// 1.666667, 1e+21; never 3E0), escapes like Go's encoding/json (<, >, & as
// \u003c.. unless told otherwise), optionally sorts object keys and indents.
// Bind() fills a record described with BOOST_DESCRIBE_STRUCT from a JSON value,
// matching member names without regard to letter case and ignoring members that
// match no field. ToValue() turns a described record into a JSON object; an
// absent optional is written as null unless the record names it in kOmitEmpty.
// A type whose JSON form a described record cannot express (a key that is a
// C++ keyword, embedded raw JSON) declares, beside it in its own namespace,
//   Status FromJSON(const boost::json::value&, T&);  boost::json::value ToJSON(const T&);
// and Bind() and ToValue() use them, also where T is nested in other records.
//
// Member names of described records are the JSON keys, spelled as the files and
// the API spell them (base_url, project_id). All functions are thread-safe.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace pelmar::base::json {

namespace bj = boost::json;

struct WriteOptions {
  bool sort_keys = false;   // write object members in byte order of their keys
  int indent = 0;           // spaces per level; 0 writes one line
  bool escape_html = true;  // write <, >, & as \u003c, \u003e, \u0026 (Go's default)
};

std::string Write(const bj::value& v, const WriteOptions& opts = {});
// Two-space indented form used by state files, with a final line feed.
std::string WriteFile(const bj::value& v);
// One number as JavaScript writes it.
std::string NumberText(double d);

// Parses text into a value; the error is kInvalid with the parser's message.
Result<bj::value> Parse(std::string_view text);

// Case-insensitive member lookup; nullptr when absent.
const bj::value* FindFold(const bj::object& obj, std::string_view key);

// --- Binding -------------------------------------------------------------

namespace detail {
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};
template <typename T> struct is_map : std::false_type {};
template <typename T> struct is_map<std::map<std::string, T>> : std::true_type {};

Error TypeError(std::string_view field, std::string_view want, const bj::value& got);
bool OmitEmptyHas(const char* list, std::string_view name);
}  // namespace detail

template <typename T>
Status Bind(const bj::value& v, T& out, std::string_view field = "");

template <typename T>
Status BindScalar(const bj::value& v, T& out, std::string_view field) {
  if constexpr (std::is_same_v<T, bj::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return detail::TypeError(field, "string", v);
    out = std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return detail::TypeError(field, "bool", v);
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return {};
    if (v.is_int64()) out = static_cast<T>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<T>(v.get_uint64());
    else if (v.is_double() && v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double())))
      out = static_cast<T>(v.get_double());
    else return detail::TypeError(field, "integer", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    if (v.is_number()) out = static_cast<T>(v.to_number<double>());
    else return detail::TypeError(field, "number", v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) { out.reset(); return {}; }
    typename T::value_type inner{};
    PELMAR_TRY(Bind(v, inner, field));
    out = std::move(inner);
  } else if constexpr (detail::is_vector<T>::value) {
    if (v.is_null()) { out.clear(); return {}; }
    if (!v.is_array()) return detail::TypeError(field, "array", v);
    out.clear();
    for (const auto& item : v.get_array()) {
      typename T::value_type inner{};
      PELMAR_TRY(Bind(item, inner, field));
      out.push_back(std::move(inner));
    }
  } else if constexpr (detail::is_map<T>::value) {
    if (v.is_null()) { out.clear(); return {}; }
    if (!v.is_object()) return detail::TypeError(field, "object", v);
    out.clear();
    for (const auto& kv : v.get_object()) {
      typename T::mapped_type inner{};
      PELMAR_TRY(Bind(kv.value(), inner, field));
      out[std::string(kv.key())] = std::move(inner);
    }
  } else if constexpr (requires(T& t) { { FromJSON(v, t) } -> std::same_as<Status>; }) {
    return FromJSON(v, out);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    if (v.is_null()) return {};
    if (!v.is_object()) return detail::TypeError(field, "object", v);
    const bj::object& obj = v.get_object();
    Status st;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto D) {
      if (!st.ok()) return;
      if (const bj::value* m = FindFold(obj, D.name)) st = Bind(*m, out.*D.pointer, D.name);
    });
    return st;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound from JSON");
  }
  return {};
}

template <typename T>
Status Bind(const bj::value& v, T& out, std::string_view field) {
  return BindScalar(v, out, field);
}

// --- Writing records -------------------------------------------------------

template <typename T>
bj::value ToValue(const T& in);

namespace detail {
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (is_vector<T>::value || is_map<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, bj::value>) return v.is_null();
  else return false;
}
template <typename T, typename = void>
struct omit_list { static constexpr const char* value = ""; };
template <typename T>
struct omit_list<T, std::void_t<decltype(T::kOmitEmpty)>> {
  static constexpr const char* value = T::kOmitEmpty;
};
}  // namespace detail

template <typename T>
bj::value ToValue(const T& in) {
  if constexpr (std::is_same_v<T, bj::value>) {
    return in;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return bj::value(in);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bj::value(in);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bj::value(static_cast<int64_t>(in));
  } else if constexpr (std::is_integral_v<T>) {
    return bj::value(static_cast<uint64_t>(in));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bj::value(static_cast<double>(in));
  } else if constexpr (detail::is_optional<T>::value) {
    return in ? ToValue(*in) : bj::value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    bj::array a;
    for (const auto& x : in) a.push_back(ToValue(x));
    return a;
  } else if constexpr (detail::is_map<T>::value) {
    bj::object o;
    for (const auto& [k, x] : in) o[k] = ToValue(x);
    return o;
  } else if constexpr (requires(const T& t) { { ToJSON(t) } -> std::same_as<bj::value>; }) {
    return ToJSON(in);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    bj::object o;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto D) {
      const auto& m = in.*D.pointer;
      if (detail::OmitEmptyHas(detail::omit_list<T>::value, D.name) && detail::IsEmpty(m)) return;
      o[D.name] = ToValue(m);
    });
    return o;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

}  // namespace pelmar::base::json
