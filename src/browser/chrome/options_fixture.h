// The page requests of the Chrome manager's tests.
#pragma once

#include <string>

#include "browser/manager.h"

namespace pelmar::browser {

inline Options opt(std::string profile, std::string url = "", bool show = false, bool keepOpen = false) {
  Options o;
  o.Profile = std::move(profile);
  o.URL = std::move(url);
  o.Show = show;
  o.KeepOpen = keepOpen;
  return o;
}

}  // namespace pelmar::browser
