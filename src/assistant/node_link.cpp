// This computer as a node of team servers: the engines it offers, their
// models, and the engine connections the servers open here.
#include <boost/json/array.hpp>

#include "assistant/assistant.h"
#include "assistant/models/registry.h"
#include "assistant/node/node.h"
#include "base/json.h"
#include "localcmd/localcmd.h"
#include "platform/platform.h"

namespace pelmar::assistant {

namespace bj = boost::json;

namespace {

std::string findProgram(const std::string& program) { return localcmd::Find(program); }

}  // namespace

std::vector<std::string> Assistant::NodeEngines() { return node::NodeEngines(findProgram); }

bj::value Assistant::NodeModels() {
  bj::array out;
  for (const node::NodeEngineModels& m : node::NodeModelCatalog(registry().cli(), findProgram))
    out.push_back(base::json::ToValue(m));
  return out;
}

base::Status Assistant::ServeNodeACP(const base::Context& ctx, const bj::value& args,
                                     std::shared_ptr<base::Stream> stream) {
  node::NodeACPArgs in;
  PELMAR_TRY(base::json::Bind(args, in));
  node::ServeOptions opts;
  opts.data = cfg_->Dir;
  opts.home = platform::HomeDir();
  // An engine of the assistant's own options (tests) stands in for the
  // installed program.
  if (opts_->NewEngine) {
    std::shared_ptr<const Options> o = opts_;
    opts.newEngine = [o](const std::string& engine, auto&&, auto&&) { return o->NewEngine(engine); };
    opts.found = [](const std::string&) { return true; };
  }
  return node::ServeNodeACP(ctx, opts, node::JSONRPCStream(std::move(stream)), in);
}

}  // namespace pelmar::assistant
