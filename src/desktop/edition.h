// The desktop shell's own view of an edition: edition.json of the edition
// folder beside the shell (the service reads the same file more fully,
// brand/brand.h), and the window icon. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"
#include "brand/brand.h"

namespace pelmar::desktop {

// The product's own application id and update feed, for the shell without an edition.
inline constexpr char kAppID[] = "app.pelmar.Pelmar";
inline constexpr char kProductFeed[] = "https://pelmar.app/desktop/update.json";

struct Edition {
  std::string Dir;                          // the edition folder; empty without one; never in JSON
  std::string Name = "Pelmar";              // name
  std::string DataDir;                      // data_dir: the data folder's name in the home folder
  int Port = 7799;                          // port: the service's default port
  std::string AppUserModelID = kAppID;      // app_user_model_id: the window's application id
  std::map<std::string, std::string> Env;   // env: extra environment entries of the service
  std::optional<brand::MainView> MainView;  // main_view: the edition's main-view site
  std::vector<std::string> Protocols;       // protocols: the URL schemes of deep links
  std::string UpdateFeed;                   // update_feed: the address of update.json
};

constexpr auto JSONMembers(const Edition*) {
  using namespace base::json;
  return Members(Member("name", &Edition::Name), Member("data_dir", &Edition::DataDir), Member("port", &Edition::Port),
                 Member("app_user_model_id", &Edition::AppUserModelID), Member("env", &Edition::Env),
                 Member("main_view", &Edition::MainView, kOmitEmpty), Member("protocols", &Edition::Protocols),
                 Member("update_feed", &Edition::UpdateFeed));
}

// The edition of a folder: the defaults over which <folder>/edition.json is
// read (member names matched without regard to case, unknown ones ignored);
// a port outside 1 to 65535 becomes 7799. No folder: the defaults with the
// product's own update feed. A read error is returned as it is, a parse
// error as "edition.json: <error>".
base::Result<Edition> LoadEdition(const std::string& folder);

// The URL schemes of deep links: none with a main view, else the edition's
// protocols, or "pelmar" and "velmont" when it names none.
std::vector<std::string> Schemes(const Edition& ed);

// The window icon: <Dir>/icons/app.png when the edition has a folder and the
// file reads, else the built-in icon (a 512 × 512 PNG image).
std::string AppIcon(const Edition& ed);
// The built-in icon's PNG bytes.
std::string_view BuiltInIcon();

}  // namespace pelmar::desktop
