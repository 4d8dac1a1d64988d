// Text tools and the approval answer tables.
#include "hoxel/codex/texts.h"

#include <boost/json.hpp>

namespace hoxel::codex {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length in bytes of the UTF-8 character starting with byte c.
size_t charLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xe) return 3;
  if ((c >> 3) == 0x1e) return 4;
  return 1;
}

}  // namespace

std::string oneLine(std::string_view s, size_t n) {
  std::string one;
  one.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    if (space && !one.empty()) one += ' ';
    space = false;
    one += c;
  }
  return cutChars(one, n);
}

std::string cutChars(std::string_view s, size_t n) {
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < n) {
    i += charLen(static_cast<unsigned char>(s[i]));
    chars++;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

std::string approvalDecision(std::string_view optionId) {
  if (optionId == "allow_once") return "accept";
  if (optionId == "allow_always") return "acceptForSession";
  if (optionId == "reject_once" || optionId == "reject_always") return "decline";
  return "cancel";
}

boost::json::object permissionsAnswer(std::string_view optionId, const boost::json::value& requested) {
  if (optionId.empty() || optionId.substr(0, 6) == "reject")
    return {{"permissions", boost::json::object{}}, {"scope", "turn"}};
  return {{"permissions", requested}, {"scope", optionId == "allow_always" ? "session" : "turn"}};
}

}  // namespace hoxel::codex
