/*
 * Picks the links out of a program's arguments by comparing lower-case copies, and returns the
 * arguments as given.
 */
#include <string>
#include <vector>

#include "base/format.h"
#include "webview/webview.h"

namespace pelmar::webview {

std::vector<std::string> LinksOf(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (const std::string& a : args) {
    if (a.find_first_of("\r\n") != std::string::npos) continue;
    std::string lower = base::ToLower(a);
    for (const std::string& s : schemes) {
      if (!s.empty() && base::HasPrefix(lower, base::ToLower(s) + ":")) {
        links.push_back(a);
        // One match is enough; going on could add the argument twice if schemes repeats a name.
        break;
      }
    }
  }
  return links;
}

}  // namespace pelmar::webview
