// How the protocol's records are read and written: each record declares its
// members with base::json's JSONMembers, and keeps every key it does not name
// (`_meta` among them) in `Ext::extra`, declared as the record's kRest member,
// so that a record passes through this library without losing what a newer
// peer added:
//   struct X : Ext { std::string sessionId; std::optional<std::string> title; };
//   constexpr auto JSONMembers(const X*) {
//     using namespace pelmar::base::json;
//     return Members(Member("sessionId", &X::sessionId), Member("title", &X::title, kOmitEmpty),
//                    Member("", &X::extra, kRest));
//   }
// Plain functions, safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_members.h"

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
