/*
 * Picks the connected node that is to do a piece of work, from the Snapshot it is given. Browser
 * decides between three routes: a window to be shown goes to the user's own computer, a binding
 * without a token goes to Fallback, and a binding with one stays with its node or fails. Fallback
 * takes any node with the capability, while Mine also requires that the user owns its token.
 */
#include "nodes/choice.h"

#include <algorithm>

#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::nodes {

namespace {

bool offers(const Connected& n, std::string_view cap) {
  return std::find(n.capabilities.begin(), n.capabilities.end(), cap) != n.capabilities.end();
}

// Without a lookup or a token nobody owns the node. An empty user would match a token with no
// owner, so callers rule that out first.
bool ownedBy(const Snapshot& s, const std::string& id, std::string_view user) {
  if (!s.get) return false;
  std::optional<Token> t = s.get(id);
  return t && t->owner == user;
}

// The pointer leads into s.nodes and is good only while the snapshot lives unchanged.
const Connected* find(const Snapshot& s, std::string_view id) {
  auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const Connected& n) { return n.id == id; });
  return it == s.nodes.end() ? nullptr : &*it;
}

std::optional<Token> tokenOf(const Snapshot& s, std::string_view id) {
  if (!s.get || id.empty()) return std::nullopt;
  return s.get(id);
}

}  // namespace

base::Error ErrNoBrowser() {
  return i18n::New(
      "服务器上没有浏览器：在你电脑上的 Pelmar 里打开 设置 → 节点，连到这台服务器（令牌在服务器的 设置 → 节点 里生成）",
      "There's no browser on the server: in Pelmar on your computer, open Settings → Nodes and connect to this "
      "server (create a token in the server's Settings → Nodes)",
      base::Kind::kNotConnected);
}

base::Result<std::string> Fallback(const Snapshot& s, std::string_view cap) {
  // def is null both when no default is set and when the default is not connected. Either way, or
  // when it lacks the capability, the first node in snapshot order that offers it is taken.
  if (const Connected* def = s.defaultNode.empty() ? nullptr : find(s, s.defaultNode); def && offers(*def, cap))
    return def->id;
  for (const Connected& n : s.nodes)
    if (offers(n, cap)) return n.id;
  return ErrNoBrowser();
}

base::Result<std::string> Browser(const Snapshot& s, std::string_view user, std::string_view bound, bool show) {
  std::optional<Token> t = tokenOf(s, bound);
  // A node counts as bound only while its token exists, so usable also implies that t holds a
  // value.
  const Connected* there = t ? find(s, bound) : nullptr;
  const bool usable = there && offers(*there, "browser");
  // The window has to appear before the person who clicked, so another owner's node is never used
  // here, even if the browser is bound to it. With an empty user the request goes on as if show
  // were false.
  if (show && !user.empty()) {
    if (usable && t->owner == user) return there->id;
    std::string mine = Mine(s, "browser", user);
    if (!mine.empty()) return mine;
    return i18n::New(
        "你的电脑没连到这台服务器：浏览器窗口开在点的人自己的电脑上。在你电脑上的 Pelmar 里打开 设置 → 节点 → "
        "连接服务器",
        "Your computer isn't connected to this server: browser windows open on the computer of whoever clicked. In "
        "Pelmar on your computer, open Settings → Nodes → Connect to server",
        base::Kind::kNotConnected);
  }
  if (!t) return Fallback(s, "browser");
  // From here on a bound node that cannot serve is an error and not a reason for Fallback, because
  // the login is kept on that node.
  if (usable) return there->id;
  std::string zh = t->name, en = t->name;
  // The owner is added only if the name lookup exists and gives a name; otherwise the message
  // carries the token's name alone.
  if (std::string owner = s.name && !t->owner.empty() ? s.name(t->owner) : ""; !owner.empty()) {
    zh = base::Format("%s（%s 的电脑）", t->name, owner);
    en = base::Format("%s (%s's computer)", t->name, owner);
  }
  return i18n::New(
      base::Format("这个浏览器的登录状态在「%s」上，那台电脑没连着：打开它上面的 Pelmar，或者在你自己的电脑上重新登录",
                   zh),
      base::Format(
          "This browser's login lives on \"%s\", which isn't connected: open Pelmar on it, or log in again on your "
          "own computer",
          en),
      base::Kind::kNotConnected);
}

std::string Mine(const Snapshot& s, std::string_view cap, std::string_view user) {
  if (user.empty()) return "";
  if (!s.defaultNode.empty()) {
    auto def = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const Connected& n) { return n.id == s.defaultNode; });
    // The default gets precedence only if it belongs to the user; someone else's default is passed
    // over for the user's first suitable node.
    if (def != s.nodes.end() && offers(*def, cap) && ownedBy(s, def->id, user)) return def->id;
  }
  for (const Connected& n : s.nodes)
    if (offers(n, cap) && ownedBy(s, n.id, user)) return n.id;
  return "";
}

}  // namespace pelmar::nodes
