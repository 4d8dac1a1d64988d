// The JSON forms that a function run on a node shares between the two sides:
// the call's arguments and the callback arguments (server: run_server.cpp,
// node: run_node.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json_members.h"

namespace pelmar::server::nodes {

// The call of capability "run", operation "fn".
struct runCall {
  // The three plain strings can't tell a missing value from an empty one.
  std::string project;
  std::string fn;
  std::string code;
  // Any JSON kind fits here, including a scalar, an array or null, while workspace can only hold
  // an object.
  boost::json::value input;
  boost::json::object workspace;
  std::string chat_id;
};
// The pointer only selects the overload by its type and is never read, so a null pointer is
// enough. Standing in the struct's own namespace lets argument-dependent lookup find it; the other
// JSONMembers functions here work the same way.
constexpr auto JSONMembers(const runCall*) {
  using namespace base::json;
  // The quoted strings are the wire keys. A C++ field can be renamed without changing the JSON,
  // but changing a string changes what both sides exchange, and a field not listed here stays out
  // of the JSON.
  return Members(Member("project", &runCall::project), Member("fn", &runCall::fn), Member("code", &runCall::code),
                 Member("input", &runCall::input), Member("workspace", &runCall::workspace),
                 Member("chat_id", &runCall::chat_id));
}

// Both wireQuery::Filter and callbackArgs::Filter hold lists of this type, so a changed key
// affects both. The operator is a free string, with no check of it here.
struct wireCond {
  std::string field;
  std::string op;
  boost::json::value value;
};
constexpr auto JSONMembers(const wireCond*) {
  using namespace base::json;
  return Members(Member("field", &wireCond::field), Member("op", &wireCond::op), Member("value", &wireCond::value));
}

struct wireQuery {
  // A map holds one value for each field name, so two conditions on one field, such as a lower and
  // an upper bound, have to go into Filter.
  std::map<std::string, boost::json::value> Where;
  std::vector<wireCond> Filter;
  std::string OrderBy;
  // Zero is the starting value, so a Limit that wasn't given looks the same as an explicit 0.
  int64_t Limit = 0;
  int64_t Offset = 0;
  // Optional, so that no cursor and an empty cursor stay distinct.
  std::optional<std::string> Cursor;
};
constexpr auto JSONMembers(const wireQuery*) {
  using namespace base::json;
  return Members(Member("Where", &wireQuery::Where), Member("Filter", &wireQuery::Filter),
                 Member("OrderBy", &wireQuery::OrderBy), Member("Limit", &wireQuery::Limit),
                 Member("Offset", &wireQuery::Offset), Member("Cursor", &wireQuery::Cursor));
}

struct wireAsk {
  std::string System, Prompt, Provider, Model;
  bool WebSearch = false;
};
constexpr auto JSONMembers(const wireAsk*) {
  using namespace base::json;
  return Members(Member("System", &wireAsk::System), Member("Prompt", &wireAsk::Prompt),
                 Member("Provider", &wireAsk::Provider), Member("Model", &wireAsk::Model),
                 Member("WebSearch", &wireAsk::WebSearch));
}

struct wireTool {
  std::string name, description;
  boost::json::object params;
};
constexpr auto JSONMembers(const wireTool*) {
  using namespace base::json;
  return Members(Member("name", &wireTool::name), Member("description", &wireTool::description),
                 Member("params", &wireTool::params));
}

struct wireMessage {
  // One struct serves messages of different roles; fields a role doesn't need stay empty.
  std::string role, text, raw, call_id, name;
  bool error = false;
};
constexpr auto JSONMembers(const wireMessage*) {
  using namespace base::json;
  using M = wireMessage;
  // Only role lacks kOmitEmpty. A message with role "user" and text "hi" therefore needs just
  // those two keys, and error appears only when it is true.
  return Members(Member("role", &M::role), Member("text", &M::text, kOmitEmpty), Member("raw", &M::raw, kOmitEmpty),
                 Member("call_id", &M::call_id, kOmitEmpty), Member("name", &M::name, kOmitEmpty),
                 Member("error", &M::error, kOmitEmpty));
}

struct wireCall {
  std::string id, name;
  boost::json::object args;
};
constexpr auto JSONMembers(const wireCall*) {
  using namespace base::json;
  return Members(Member("id", &wireCall::id), Member("name", &wireCall::name), Member("args", &wireCall::args));
}

struct wireUsage {
  std::string model;
  // The zeros matter because wireReply lists usage without kOmitEmpty: a reply whose usage was
  // never filled in carries zero counts, not indeterminate numbers.
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};
constexpr auto JSONMembers(const wireUsage*) {
  using namespace base::json;
  using U = wireUsage;
  return Members(Member("model", &U::model), Member("input", &U::input), Member("output", &U::output),
                 Member("cache_read", &U::cache_read), Member("cache_write", &U::cache_write));
}

// An agent.tools answer: the model's reply, or only unsupported when the
// configured model cannot call tools.
struct wireReply {
  std::string text;
  std::vector<wireCall> calls;
  wireUsage usage;
  std::string raw;
  bool unsupported = false;
};
constexpr auto JSONMembers(const wireReply*) {
  using namespace base::json;
  using R = wireReply;
  // Only unsupported may be left out, so an ordinary reply has no such key, while the other four
  // are listed without that option.
  return Members(Member("text", &R::text), Member("calls", &R::calls), Member("usage", &R::usage),
                 Member("raw", &R::raw), Member("unsupported", &R::unsupported, kOmitEmpty));
}

// The arguments of one callback; keys match without regard to letter case.
struct callbackArgs {
  // Different callbacks share this one struct; a callback leaves the fields it doesn't use at
  // their defaults.
  std::string Table, ID, Name, Provider, Account, Server, Tool, System, Prompt, ContentType, Data;
  int64_t Offset = 0;
  int64_t Size = 0;
  wireQuery Query;
  boost::json::object Req;
  std::vector<wireCond> Filter;
  boost::json::object Row;
  // Unlike Req and Row, this can tell absent arguments from an empty object.
  std::optional<boost::json::object> Args;
  wireAsk Ask;
  std::vector<wireTool> Tools;
  std::vector<wireMessage> Messages;
  boost::json::object ConnectionRequest;
};
constexpr auto JSONMembers(const callbackArgs*) {
  using namespace base::json;
  using A = callbackArgs;
  // The nested types bring their own member lists: query uses wireQuery's, ask uses wireAsk's, and
  // the elements of filter, tools and messages use those of wireCond, wireTool and wireMessage.
  // Their keys are changed there, not here.
  return Members(Member("table", &A::Table), Member("id", &A::ID), Member("name", &A::Name),
                 Member("provider", &A::Provider), Member("account", &A::Account), Member("server", &A::Server),
                 Member("tool", &A::Tool), Member("system", &A::System), Member("prompt", &A::Prompt),
                 Member("contenttype", &A::ContentType), Member("data", &A::Data), Member("offset", &A::Offset),
                 Member("size", &A::Size), Member("query", &A::Query), Member("req", &A::Req),
                 Member("filter", &A::Filter), Member("row", &A::Row), Member("args", &A::Args), Member("ask", &A::Ask),
                 Member("tools", &A::Tools), Member("messages", &A::Messages),
                 Member("connectionRequest", &A::ConnectionRequest));
}

// The size of one file.read chunk, and the most a callback is asked for.
inline constexpr int64_t kFileChunk = 8 << 20;

}  // namespace pelmar::server::nodes
