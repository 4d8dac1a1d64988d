// JSON for the whole program: Boost.JSON values, parsing, and reading and
// writing records declared with JSONMembers (base/json_members.h, which shows
// how to declare one).
//
// A file that only writes values it was given includes base/json_write.h; a
// header that only declares a record's form includes base/json_members.h; a
// header that holds values includes <boost/json/value.hpp>; this header is for
// the files that parse or turn records into values. None of them includes the
// whole of Boost.JSON (<boost/json.hpp>): its parser and serializer stay in
// json.cpp.
//
//   Session s;
//   PELMAR_TRY(base::json::Decode(text, s));          // or Bind(value, s)
//   std::string line = base::json::Write(base::json::ToValue(s));
//
// All functions are thread-safe.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"
#include "base/json_write.h"

namespace pelmar::base::json {

namespace bj = boost::json;

// Parses text into a value; the error is kInvalid with the parser's message.
// A number too large for a double (1e999, which Boost.JSON reads as infinity)
// is refused with ErrNumberRange().
Result<bj::value> Parse(std::string_view text);
// Parse into the memory of sp.
Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp);
// Parse for the first value of text; what follows it is not read, as a
// streaming decoder over a limited reader would do.
Result<bj::value> ParseFirst(std::string_view text);
// Parse for a file a person edits: a syntax error also names its line and
// column (from 1, counted in characters), "… (line 3, column 7)".
Result<bj::value> ParseFile(std::string_view text);
// The error of a number too large for a double; kInvalid.
const Error& ErrNumberRange();

// Case-insensitive member lookup (an exact match first); nullptr when absent.
const bj::value* FindFold(const bj::object& obj, std::string_view key);

// The string under key (exact match), empty when absent or not a string.
std::string StringAt(const bj::object& obj, std::string_view key);
// The object under key (exact match); nullptr when absent or not an object.
const bj::object* ObjectAt(const bj::object& obj, std::string_view key);

// Reads v into out, as the type's form says (see json_members.h). On failure
// the error is kInvalid and names the member's path and the expected type;
// out may then hold part of v. `field` names v itself in that message.
template <typename T>
Status Bind(const bj::value& v, T& out, std::string_view field = "");

// Parses text and reads it into out.
template <typename T>
Status Decode(std::string_view text, T& out);

// The JSON form of in.
template <typename T>
bj::value ToValue(const T& in);

// --- Implementation ---------------------------------------------------------

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : ListType<T> {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_map<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept Declared = requires {
  JSONMembers(static_cast<const T*>(nullptr));
};
template <typename T>
concept Named = std::is_enum_v<T> && requires {
  JSONNames(static_cast<const T*>(nullptr));
};
template <typename T>
concept OwnRead = requires(const bj::value& v, T& t) {
  { FromJSON(v, t) } -> std::same_as<Status>;
};
template <typename T>
concept OwnWrite = requires(const T& t) {
  { ToJSON(t) } -> std::same_as<bj::value>;
};

// Where a value sits in the document being read, for error messages: a chain
// of keys and list indexes on the reader's stack.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // the member's key, or empty for a list index
  size_t index = 0;
};
std::string PathText(const Path* p);

Error TypeError(const Path* at, std::string_view want, const bj::value& got);
Error TypeError(std::string_view field, std::string_view want, const bj::value& got);
Error RangeError(const Path* at, std::string_view want, const bj::value& got);
Error NameError(const Path* at, std::string_view got, const std::string& names);
bool FoldEqual(std::string_view a, std::string_view b);

// Integers: reads an int64, uint64 or integral double into [lo, hi].
Status ReadSigned(const bj::value& v, int64_t lo, int64_t hi, int64_t& out, const Path* at, std::string_view want);
Status ReadUnsigned(const bj::value& v, uint64_t hi, uint64_t& out, const Path* at, std::string_view want);
// kRawText members.
std::string RawText(const bj::value& v);
bj::value RawValue(const std::string& text);

template <typename T>
constexpr std::string_view IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <typename T>
Status BindAt(const bj::value& v, T& out, const Path* at);

// Reads the members of a declared record from obj.
template <typename T>
Status BindRecord(const bj::object& obj, T& out, const Path* at) {
  const auto members = JSONMembers(static_cast<const T*>(nullptr));
  Status st;
  for (const auto& kv : obj) {
    const std::string_view key(kv.key().data(), kv.key().size());
    Path here{at, key, 0};
    // An exact match first, then one without regard to letter case.
    bool found = false;
    for (bool fold : {false, true}) {
      std::apply(
          [&](const auto&... m) {
            auto one = [&](const auto& d) {
              if (found || (d.flags & kRest)) return;
              std::string_view k(d.key);
              if (fold ? !FoldEqual(k, key) : k != key) return;
              found = true;
              // A key that differs in letter case yields to the exact one.
              if (fold && obj.contains(bj::string_view(d.key))) return;
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*d.ptr)>, std::string>)
                if (d.flags & kRawText) {
                  out.*d.ptr = RawText(kv.value());
                  return;
                }
              st = BindAt(kv.value(), out.*d.ptr, &here);
            };
            (one(m), ...);
          },
          members);
      if (found) break;
    }
    if (!st.ok()) return st;
    if (found) continue;
    std::apply(
        [&](const auto&... m) {
          auto rest = [&](const auto& d) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*d.ptr)>, bj::object>)
              if (!found && (d.flags & kRest)) {
                (out.*d.ptr)[kv.key()] = kv.value();
                found = true;
              }
          };
          (rest(m), ...);
        },
        members);
  }
  return st;
}

template <typename T>
Status BindAt(const bj::value& v, T& out, const Path* at) {
  if constexpr (std::is_same_v<T, bj::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bj::object>) {
    if (v.is_null()) return {};
    if (!v.is_object()) return TypeError(at, "object", v);
    out = v.get_object();
  } else if constexpr (std::is_same_v<T, bj::array>) {
    if (v.is_null()) return {};
    if (!v.is_array()) return TypeError(at, "array", v);
    out = v.get_array();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(at, "string", v);
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return TypeError(at, "bool", v);
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (v.is_null()) return {};
    int64_t n = 0;
    PELMAR_TRY(ReadSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n, at, IntName<T>()));
    out = static_cast<T>(n);
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return {};
    uint64_t n = 0;
    PELMAR_TRY(ReadUnsigned(v, std::numeric_limits<T>::max(), n, at, IntName<T>()));
    out = static_cast<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    if (!v.is_number()) return TypeError(at, "number", v);
    out = static_cast<T>(v.to_number<double>());
  } else if constexpr (Named<T>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(at, "string", v);
    const auto names = JSONNames(static_cast<const T*>(nullptr));
    const std::string_view s(v.get_string().data(), v.get_string().size());
    for (const auto& n : names)
      if (s == n.name) {
        out = n.value;
        return {};
      }
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + std::string(n.name);
    return NameError(at, s, list);
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner = out.value_or(typename T::value_type{});
    PELMAR_TRY(BindAt(v, inner, at));
    out = std::move(inner);
  } else if constexpr (is_vector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return TypeError(at, "array", v);
    const bj::array& a = v.get_array();
    T items;
    items.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      Path here{at, {}, i};
      typename T::value_type inner{};
      PELMAR_TRY(BindAt(a[i], inner, &here));
      items.push_back(std::move(inner));
    }
    out = std::move(items);
  } else if constexpr (is_map<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(at, "object", v);
    T items;
    for (const auto& kv : v.get_object()) {
      const std::string_view key(kv.key().data(), kv.key().size());
      Path here{at, key, 0};
      typename T::mapped_type inner{};
      PELMAR_TRY(BindAt(kv.value(), inner, &here));
      items[std::string(key)] = std::move(inner);
    }
    out = std::move(items);
  } else if constexpr (Declared<T>) {
    if (v.is_null()) return {};
    if (!v.is_object()) return TypeError(at, "object", v);
    return BindRecord(v.get_object(), out, at);
  } else if constexpr (OwnRead<T>) {
    Status st = FromJSON(v, out);
    if (!st.ok() && at) return Error::Wrap(PathText(at) + ": ", st.error());
    return st;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare JSONMembers, JSONNames or FromJSON");
  }
  return {};
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (is_optional<T>::value)
    return !v.has_value();
  else if constexpr (is_vector<T>::value || is_map<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, bj::value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, bj::object> || std::is_same_v<T, bj::array>)
    return v.empty();
  else
    return false;
}

template <typename T>
bj::value RecordValue(const T& in) {
  const auto members = JSONMembers(static_cast<const T*>(nullptr));
  bj::object o;
  o.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(members)>>);
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& d) {
          if (d.flags & (kReadOnly | kRest)) return;
          const auto& x = in.*d.ptr;
          const bool empty = (d.flags & (kOmitEmpty | kNullEmpty)) && IsEmpty(x);
          if (empty && (d.flags & kOmitEmpty)) return;
          bj::value& slot = o[d.key];
          if (empty) return;  // slot holds null
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, std::string>)
            if (d.flags & kRawText) {
              slot = RawValue(x);
              return;
            }
          slot = ToValue(x);
        };
        (one(m), ...);
      },
      members);
  std::apply(
      [&](const auto&... m) {
        auto rest = [&](const auto& d) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(in.*d.ptr)>, bj::object>)
            if (d.flags & kRest)
              for (const auto& kv : in.*d.ptr)
                if (!o.contains(kv.key())) o[kv.key()] = kv.value();
        };
        (rest(m), ...);
      },
      members);
  return o;
}

}  // namespace detail

template <typename T>
Status Bind(const bj::value& v, T& out, std::string_view field) {
  if (field.empty()) return detail::BindAt(v, out, nullptr);
  detail::Path root{nullptr, field, 0};
  return detail::BindAt(v, out, &root);
}

template <typename T>
Status Decode(std::string_view text, T& out) {
  PELMAR_ASSIGN(bj::value v, Parse(text));
  return Bind(v, out);
}

template <typename T>
bj::value ToValue(const T& in) {
  if constexpr (std::is_same_v<T, bj::value> || std::is_same_v<T, bj::object> || std::is_same_v<T, bj::array>) {
    return in;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return bj::value(bj::string_view(in.data(), in.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return bj::value(in);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bj::value(static_cast<int64_t>(in));
  } else if constexpr (std::is_integral_v<T>) {
    return bj::value(static_cast<uint64_t>(in));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bj::value(static_cast<double>(in));
  } else if constexpr (detail::Named<T>) {
    for (const auto& n : JSONNames(static_cast<const T*>(nullptr)))
      if (n.value == in) return bj::value(n.name);
    return nullptr;
  } else if constexpr (detail::is_optional<T>::value) {
    return in ? ToValue(*in) : bj::value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    bj::array a;
    a.reserve(in.size());
    for (const auto& x : in) a.push_back(ToValue(x));
    return a;
  } else if constexpr (detail::is_map<T>::value) {
    bj::object o;
    o.reserve(in.size());
    for (const auto& [k, x] : in) o[k] = ToValue(x);
    return o;
  } else if constexpr (detail::Declared<T>) {
    return detail::RecordValue(in);
  } else if constexpr (detail::OwnWrite<T>) {
    return ToJSON(in);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare JSONMembers, JSONNames or ToJSON");
  }
}

}  // namespace pelmar::base::json
