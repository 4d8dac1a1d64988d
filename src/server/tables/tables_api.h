// The data-tables family: the data API `db/<table>` with which a project's
// own pages read and write its tables, and the assistant's table tools
// db_query and db_aggregate, both over the open project's records
// (server/project/tables.h). Handlers keep no state of their own.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::tables {

// Registers the data API, the table tools and the records' steps of Attach.
void registerTables(Registry& r);

// The handler of /_velmont/api/db/<table>.
void apiDB(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& key);

// The tools db_query and db_aggregate of the view's project, in that order.
pelmar::agent::ToolList dbTools(const Server& s);
base::Result<std::string> dbToolTable(const Server& s, const boost::json::object& args);
base::Result<boost::json::object> dbToolQuery(const Server& s, const base::Context& ctx,
                                              const boost::json::object& args);
base::Result<boost::json::object> dbToolAggregate(const Server& s, const base::Context& ctx,
                                                  const boost::json::object& args);

}  // namespace pelmar::server::tables
