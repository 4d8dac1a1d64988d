// The web fetch tool's converter and its fetch with the rules it obeys.
// Pure functions and one blocking fetch per call; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hoxel/native/session.h"

struct GumboInternalNode;

namespace hoxel::native {

// HTML as Markdown-like text; relative links resolved against base.
std::string htmlToText(std::string_view html, const std::string& base);
// The document's title, trimmed; empty when it has none.
std::string findTitle(const GumboInternalNode* doc);

// What a redirect to another host must pass besides the address policy.
struct fetchRules {
  std::function<bool(const std::string& host)> hostAllowed;
  // The user approved this call by name: its own host may be a local or
  // private address. Redirects to other hosts still pass the policy.
  bool localApproved = false;
  bool allowPrivate = false;  // the outbound-address policy is off
};
toolResult fetchWith(const toolInvocation& inv, const bj::object& args, const fetchRules& rules);

}  // namespace hoxel::native
