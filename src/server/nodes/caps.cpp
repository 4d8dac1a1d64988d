// The node capability handler's list and dispatch: what this computer
// announces to the team servers it is linked to, and which registered
// handler answers each of their calls.
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "server/nodes/internal.h"
#include "server/nodes/nodes.h"

namespace pelmar::server::nodes {

namespace {
constexpr const char* kCapOrder[] = {"browser", "run", "files", "agent"};
}

std::vector<std::string> nodeCapabilities(const Server& s) {
  std::vector<std::string> out;
  const Registry* r = handlersOf(s);
  if (!r) return out;
  for (const char* name : kCapOrder) {
    auto it = r->nodeCaps.find(name);
    if (it == r->nodeCaps.end() || !it->second.Handle) continue;
    if (!it->second.Announce) {
      out.emplace_back(name);
      continue;
    }
    for (std::string& n : it->second.Announce(s)) out.push_back(std::move(n));
  }
  return out;
}

base::Result<boost::json::value> nodeCap(const Server& s, const base::Context& ctx, const relay::Call& call,
                                         const std::string& address) {
  const Registry* r = handlersOf(s);
  if (r) {
    auto it = r->nodeCaps.find(call.Cap);
    if (it != r->nodeCaps.end() && it->second.Handle) return it->second.Handle(s, ctx, call, address);
  }
  return i18n::KindErrorf(base::Kind::kUnsupported, "这台电脑没有这个能力：%s",
                          "This computer doesn't have this capability: %s", call.Cap);
}

void nodeConnectionClosed(const Server& s) {
  const Registry* r = handlersOf(s);
  if (!r) return;
  for (const auto& [name, cap] : r->nodeCaps)
    if (cap.Closed) cap.Closed(s);
}

}  // namespace pelmar::server::nodes
