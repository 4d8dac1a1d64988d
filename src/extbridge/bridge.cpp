/*
 * Builds the shared error for an absent extension and the JSON form of a connected profile.
 */
#include "extbridge/bridge.h"

#include <boost/json/array.hpp>

namespace pelmar::extbridge {

namespace {
const base::SentinelTag kNotConnected{"browser extension not connected"};
}  // namespace

const base::Error& ErrNotConnected() {
  // Created on first use and then shared. The address of kNotConnected marks the error, so the tag
  // needs static lifetime.
  static const base::Error e = base::Error::Sentinel(&kNotConnected, base::Kind::kNotConnected,
                                                     base::Text::Plain("browser extension not connected"));
  return e;
}

boost::json::object ProfileJSON(const Profile& p) {
  boost::json::object o;
  o["id"] = p.id;
  if (!p.name.empty()) o["name"] = p.name;
  if (!p.email.empty()) o["email"] = p.email;
  o["version"] = p.version;
  boost::json::array sites;
  // An empty list still yields "sites": [], as the array is stored whether or not the loop ran.
  for (const auto& s : p.sites) sites.emplace_back(s);
  o["sites"] = std::move(sites);
  o["last_active"] = p.lastActive;
  return o;
}

}  // namespace pelmar::extbridge
