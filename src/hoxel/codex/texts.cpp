// Text tools and the approval answer tables.
#include "hoxel/codex/texts.h"

#include <boost/json.hpp>

namespace hoxel::codex {

// Counts UTF-8 characters by skipping continuation bytes, so a cut never splits one. The ellipsis
// comes on top of n: "héllo" cut to 2 gives "hé…", while a text of exactly n characters returns
// unchanged.
std::string cutChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return std::string(s.substr(0, i)) + "…";
  }
  return std::string(s);
}

std::string approvalDecision(std::string_view optionId) {
  if (optionId == "allow_once") return "accept";
  if (optionId == "allow_always") return "acceptForSession";
  if (optionId == "reject_once" || optionId == "reject_always") return "decline";
  // An empty or unknown option id ends here.
  return "cancel";
}

boost::json::object permissionsAnswer(std::string_view optionId, const boost::json::value& requested) {
  // Both reject options share this prefix; an empty id also grants nothing.
  if (optionId.empty() || optionId.substr(0, 6) == "reject")
    return {{"permissions", boost::json::object{}}, {"scope", "turn"}};
  return {{"permissions", requested}, {"scope", optionId == "allow_always" ? "session" : "turn"}};
}

}  // namespace hoxel::codex
