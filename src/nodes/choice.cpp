#include "nodes/choice.h"

#include <algorithm>

namespace pelmar::nodes {

namespace {

bool offers(const Connected& n, std::string_view cap) {
  return std::find(n.capabilities.begin(), n.capabilities.end(), cap) != n.capabilities.end();
}

bool ownedBy(const Snapshot& s, const std::string& id, std::string_view user) {
  if (!s.get) return false;
  std::optional<Token> t = s.get(id);
  return t && t->owner == user;
}

}  // namespace

std::string Mine(const Snapshot& s, std::string_view cap, std::string_view user) {
  if (user.empty()) return "";
  if (!s.defaultNode.empty()) {
    auto def = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const Connected& n) { return n.id == s.defaultNode; });
    if (def != s.nodes.end() && offers(*def, cap) && ownedBy(s, def->id, user)) return def->id;
  }
  for (const Connected& n : s.nodes)
    if (offers(n, cap) && ownedBy(s, n.id, user)) return n.id;
  return "";
}

}  // namespace pelmar::nodes
