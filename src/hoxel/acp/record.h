// How the protocol's records are read and written: a described struct whose
// members are the JSON keys, plus every key the struct does not name (`_meta`
// among them) kept in `extra` and written back, so that a record passes
// through this library without losing what a newer peer added.
//
// Declare a record as
//   struct X : Ext { std::string sessionId; std::optional<std::string> title; };
//   HOXEL_ACP_RECORD(X, sessionId, title)
// in the record's namespace. Reading matches keys exactly and names the member
// and the expected type on a mismatch; writing leaves out absent optionals and
// null values, and the members listed (space-separated) in a static
// `kOmitEmpty` of the struct when they are empty. Plain functions, safe from
// any thread.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

namespace hoxel::acp {

namespace base = pelmar::base;
namespace bj = boost::json;

// What every record carries besides its named members: unknown keys and `_meta`.
struct Ext {
  bj::object extra;

  // The record's `_meta` object; nullptr when absent or not an object.
  const bj::object* Meta() const;
  // The `_meta` object, made when missing.
  bj::object& MutableMeta();
  // The object under `_meta.<key>`; nullptr when absent or not an object.
  const bj::object* MetaObject(std::string_view key) const;
};

namespace detail {

bool InList(const char* list, std::string_view name);
base::Error NotAnObject(std::string_view type, const bj::value& v);

template <typename T> struct IsOpt : std::false_type {};
template <typename T> struct IsOpt<std::optional<T>> : std::true_type {};

template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsOpt<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, bj::value>) return v.is_null() || (v.is_object() && v.get_object().empty()) || (v.is_array() && v.get_array().empty());
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <typename T, typename = void>
struct OmitList { static constexpr const char* value = ""; };
template <typename T>
struct OmitList<T, std::void_t<decltype(T::kOmitEmpty)>> { static constexpr const char* value = T::kOmitEmpty; };

template <typename T>
base::Status DecodeRecord(const bj::value& v, T& out, std::string_view type) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(type, v);
  out.extra.clear();
  base::Status st;
  for (const auto& kv : v.get_object()) {
    bool known = false;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto D) {
      if (known || kv.key() != D.name) return;
      known = true;
      if (st.ok()) st = base::json::Bind(kv.value(), out.*D.pointer, D.name);
    });
    if (!known) out.extra[kv.key()] = kv.value();
  }
  return st;
}

template <typename T>
bj::value EncodeRecord(const T& in) {
  bj::object o;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto D) {
    const auto& m = in.*D.pointer;
    using M = std::decay_t<decltype(m)>;
    if constexpr (IsOpt<M>::value) {
      if (!m) return;
    } else if constexpr (std::is_same_v<M, bj::value>) {
      if (m.is_null()) return;
    }
    if (InList(OmitList<T>::value, D.name) && Empty(m)) return;
    o[D.name] = base::json::ToValue(m);
  });
  for (const auto& kv : in.extra)
    if (!o.contains(kv.key())) o[kv.key()] = kv.value();
  return o;
}

}  // namespace detail

// Reads request parameters into a record; on failure the -32602 "Invalid
// params" error whose data is the decoding error's text. Absent parameters
// read as an empty object.
template <typename T>
base::Result<T> DecodeParams(const bj::value& params);

// A record as a JSON value.
template <typename T>
bj::value Encode(const T& in) {
  return base::json::ToValue(in);
}

base::Error InvalidParamsError(const base::Error& decodeErr);

template <typename T>
base::Result<T> DecodeParams(const bj::value& params) {
  T out{};
  if (auto st = base::json::Bind(params, out); !st.ok()) return InvalidParamsError(st.error());
  return out;
}

}  // namespace hoxel::acp

#define HOXEL_ACP_RECORD(T, ...)                                                            \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                               \
  inline ::pelmar::base::Status FromJSON(const ::boost::json::value& v, T& out) {           \
    return ::hoxel::acp::detail::DecodeRecord(v, out, #T);                                  \
  }                                                                                         \
  inline ::boost::json::value ToJSON(const T& in) { return ::hoxel::acp::detail::EncodeRecord(in); }
