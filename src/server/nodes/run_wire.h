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
  std::string project;
  std::string fn;
  std::string code;
  boost::json::value input;
  boost::json::object workspace;
  std::string chat_id;
};
constexpr auto JSONMembers(const runCall*) {
  using namespace base::json;
  return Members(Member("project", &runCall::project), Member("fn", &runCall::fn), Member("code", &runCall::code),
                 Member("input", &runCall::input), Member("workspace", &runCall::workspace),
                 Member("chat_id", &runCall::chat_id));
}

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
  std::map<std::string, boost::json::value> Where;
  std::vector<wireCond> Filter;
  std::string OrderBy;
  int64_t Limit = 0;
  int64_t Offset = 0;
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

// The arguments of one callback; keys match without regard to letter case.
struct callbackArgs {
  std::string Table, ID, Name, Provider, Account, Server, Tool, System, Prompt, ContentType, Data;
  int64_t Offset = 0;
  int64_t Size = 0;
  wireQuery Query;
  boost::json::object Req;
  std::vector<wireCond> Filter;
  boost::json::object Row;
  std::optional<boost::json::object> Args;
  wireAsk Ask;
  boost::json::object ConnectionRequest;
};
constexpr auto JSONMembers(const callbackArgs*) {
  using namespace base::json;
  using A = callbackArgs;
  return Members(Member("table", &A::Table), Member("id", &A::ID), Member("name", &A::Name),
                 Member("provider", &A::Provider), Member("account", &A::Account), Member("server", &A::Server),
                 Member("tool", &A::Tool), Member("system", &A::System), Member("prompt", &A::Prompt),
                 Member("contenttype", &A::ContentType), Member("data", &A::Data), Member("offset", &A::Offset),
                 Member("size", &A::Size), Member("query", &A::Query), Member("req", &A::Req),
                 Member("filter", &A::Filter), Member("row", &A::Row), Member("args", &A::Args), Member("ask", &A::Ask),
                 Member("connectionRequest", &A::ConnectionRequest));
}

// The size of one file.read chunk, and the most a callback is asked for.
inline constexpr int64_t kFileChunk = 8 << 20;

}  // namespace pelmar::server::nodes
