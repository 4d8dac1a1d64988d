// The node routes on a single computer: the engine choice (agent/engine),
// the deployment's nodes (nodes) and the user's own computers (nodes/mine).
//
// Nodes, their registry and the per-account engine choice exist only in a
// server deployment with accounts; these routes know none of them yet. Here
// every request is taken as this computer's own user's, so the routes give a
// single computer's answers: no engine to choose, and the
// two node families say where nodes live instead.
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/error.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/runs/runs.h"

namespace pelmar::server::runs {

namespace {

namespace bj = boost::json;

// GET and PUT agent/engine: whatever the method, no engine of a computer
// can be chosen here, since the chats already run on this one.
void apiAgentEngine(http::ResponseWriter& w) {
  bj::object out;
  out["engine"] = "";
  out["options"] = bj::array();
  out["available"] = false;
  writeJSON(w, out);
}

void apiNodes(http::ResponseWriter& w) {
  fail(w, 404,
       i18n::KindErrorf(base::Kind::kNotExist, "节点只在服务端部署时用：本机版在 设置 → 节点 里连到服务器",
                        "Nodes are for server deployments; on this computer, connect to a server in Settings → Nodes"));
}

void apiMyNodes(http::ResponseWriter& w) {
  fail(w, 404,
       i18n::KindErrorf(base::Kind::kNotExist, "只有服务端部署有「我的电脑」",
                        "Only server deployments have My computers"));
}

}  // namespace

void registerNodes(Registry& r) {
  r.api[kApiAgentEngine] = [](const Server&, http::ResponseWriter& w, http::Request&, const std::string&) {
    apiAgentEngine(w);
  };
  r.api[kApiNodes] = [](const Server&, http::ResponseWriter& w, http::Request&, const std::string&) { apiNodes(w); };
  r.api[kApiMyNodes] = [](const Server&, http::ResponseWriter& w, http::Request&, const std::string&) {
    apiMyNodes(w);
  };
}

}  // namespace pelmar::server::runs
