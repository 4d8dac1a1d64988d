#include <boost/json/object.hpp>

#include "base/format.h"
#include "relay/client.h"
#include "relay/hub.h"

namespace pelmar::relay {

namespace {
constexpr base::SentinelTag kNoNode{"relay.no-node"};
}  // namespace

const base::Error& ErrNoNode() {
  static const base::Error e =
      base::Error::Sentinel(&kNoNode, base::Kind::kNotConnected, base::Text::Plain("没有连着的节点"));
  return e;
}

boost::json::value ToJSON(const Node& n) {
  boost::json::array caps;
  for (const std::string& c : n.Capabilities) caps.emplace_back(c);
  return boost::json::object{{"id", n.ID},
                             {"machine_id", n.MachineID},
                             {"machine_name", n.MachineName},
                             {"capabilities", std::move(caps)},
                             {"connected_at", base::RFC3339Nano(n.ConnectedAt)}};
}

base::Result<std::string> PickNode(const std::vector<Node>& nodes, const std::string& cap, const std::string& prefer) {
  auto offers = [&](const Node& n) {
    for (const std::string& c : n.Capabilities)
      if (c == cap) return true;
    return false;
  };
  for (const Node& n : nodes)
    if (n.ID == prefer && offers(n)) return n.ID;
  for (const Node& n : nodes)
    if (offers(n)) return n.ID;
  return ErrNoNode();
}

base::Result<std::string> Hub::Pick(const std::string& cap, const std::string& prefer) const {
  return PickNode(Nodes(), cap, prefer);
}

base::Result<boost::json::value> Call::Request(const base::Context& ctx, const std::string& op,
                                               const boost::json::value& args) const {
  if (!request) return base::Error(base::Kind::kNotConnected, "没有连接");
  return request(ctx, op, args);
}

void Call::Progress(const boost::json::value& data) const {
  if (progress) progress(data);
}

}  // namespace pelmar::relay
