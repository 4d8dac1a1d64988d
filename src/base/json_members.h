// Declaring the JSON form of a record: one list of its members, each with its
// JSON key and flags, used for reading and for writing.
//
// The list is a function named JSONMembers, taking a pointer to the record,
// declared in the record's own namespace (found by argument-dependent lookup),
// usually right below the record in its header. This header pulls in no part
// of Boost, so a record's header can declare its form for nothing:
//
//   struct Session {
//     std::string ID;                     // "id"
//     bool IsNew = false;                 // "new": a key that is a C++ keyword
//     Role Who = Role::kUser;             // "role": an enum, written as a string
//     std::optional<Limits> Limit;        // "limit": a nested record; null when absent
//     std::vector<std::string> Tags;      // "tags": left out when empty
//     std::vector<Model> Models;          // "models": null when empty (what Go clients expect)
//     boost::json::value Meta;            // "_meta": kept verbatim
//     boost::json::object Extra;          // members no other member matched, kept and written back
//   };
//   constexpr auto JSONMembers(const Session*) {
//     using namespace pelmar::base::json;
//     return Members(Member("id", &Session::ID), Member("new", &Session::IsNew),
//                    Member("role", &Session::Who), Member("limit", &Session::Limit),
//                    Member("tags", &Session::Tags, kOmitEmpty),
//                    Member("models", &Session::Models, kNullEmpty),
//                    Member("_meta", &Session::Meta, kOmitEmpty), Member("", &Session::Extra, kRest));
//   }
//
//   enum class Role { kUser, kAssistant };
//   constexpr auto JSONNames(const Role*) {
//     using pelmar::base::json::Name;
//     return pelmar::base::json::Names(Name(Role::kUser, "user"), Name(Role::kAssistant, "assistant"));
//   }
//
// Then base::json::ToValue(s) / Write(ToValue(s)) and base::json::Bind(v, s) /
// Decode(text, s) (base/json.h) write and read it. Writing puts the members in
// the declared order. Reading matches keys exactly first and then without
// regard to letter case (a key differing only in case yields to an exact one),
// ignores keys no member matches (unless a kRest member keeps them), leaves a
// member as it is when its value is null (an optional is reset, a list or map
// emptied), range-checks integers, and fails with the
// member's path and the expected type ("json: cannot unmarshal string into
// field models[1].context_window of type int32").
//
// Member types: std::string, bool, any integer, float/double, enums with
// JSONNames, records with JSONMembers, std::optional, std::vector (and lists
// of our own, ListType below),
// std::map<std::string, T>, boost::json::value / object / array (verbatim), and
// types with a form of their own: beside such a type, in its namespace,
//   base::Status FromJSON(const boost::json::value&, T&);  boost::json::value ToJSON(const T&);
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

namespace pelmar::base::json {

// Flags of a member; combine with |.
enum MemberFlags : unsigned {
  kOmitEmpty = 1u << 0,  // left out when empty: "", 0, false, empty list or map, absent optional, null
  kNullEmpty = 1u << 1,  // written as null when empty
  kReadOnly = 1u << 2,   // read, never written (older forms kept readable)
  kRest = 1u << 3,       // a boost::json::object member holding the members no other member
                         // matched; written after the declared members (its key is unused)
  kRawText = 1u << 4,    // a std::string member holding the member's JSON as compact text;
                         // written as that JSON, or null when the text is empty or not JSON
};

template <typename C, typename M>
struct MemberDecl {
  const char* key;
  M C::*ptr;
  unsigned flags;
};

// One member: its JSON key, its place in the record, its flags.
template <typename C, typename M>
constexpr MemberDecl<C, M> Member(const char* key, M C::*ptr, unsigned flags = 0) {
  return {key, ptr, flags};
}

// The member list of a record, in the order members are written.
template <typename... Ms>
constexpr std::tuple<Ms...> Members(Ms... members) {
  return {members...};
}

// A type of our own that reads and writes as a JSON list, as std::vector
// does, says so by specializing this to std::true_type. It needs what the
// reading and writing of a vector use: value_type, begin/end, size, empty,
// clear, reserve and push_back.
template <typename T>
struct ListType : std::false_type {};

template <typename E>
struct EnumName {
  E value;
  const char* name;
};

// One enum value and its JSON text.
template <typename E>
constexpr EnumName<E> Name(E value, const char* name) {
  return {value, name};
}

// The names of an enum's values. Reading a text that is not listed fails;
// writing a value that is not listed writes null.
template <typename E, typename... Es>
constexpr std::array<EnumName<E>, 1 + sizeof...(Es)> Names(EnumName<E> first, Es... rest) {
  return {first, rest...};
}

}  // namespace pelmar::base::json
