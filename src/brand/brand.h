// Edition branding, environment settings and the data folder.
//
// An edition folder beside the program (or named by the EDITION setting) holds
// edition.json, which renames the product in every text and sets the data
// folder, the default port, the platform host, the deep-link schemes, a
// main-view site and a few presentation choices. Without one the product runs
// as Pelmar. Environment settings are read under two prefixes, PELMAR_ first,
// then VELMONT_ (the product's former name).
//
// The edition, the computed data folder and the system version are decided
// once per process; concurrent first calls wait for one computation. Every
// function is safe to call from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::brand {

// --- Environment settings ----------------------------------------------------

// PELMAR_<name> when not empty, else VELMONT_<name> (possibly empty). Read anew
// at each call.
std::string Env(std::string_view name);
// "PELMAR_<name>" when that variable is not empty, else "VELMONT_<name>": the
// name of the variable in use, for messages.
std::string EnvName(std::string_view name);
// The two entries "VELMONT_<name>=<value>" and "PELMAR_<name>=<value>", in that
// order, for the environment of child processes.
std::vector<std::string> ChildEnv(std::string_view name, std::string_view value);
// Whether fetches made for project code may reach this computer and private
// networks: the setting FETCH_ALLOW_PRIVATE is exactly "1". Read anew at each
// call; the outbound-address checks of httpc take it from their callers.
bool AllowPrivateFetch();

// "/_pelmar/..." becomes "/_velmont/...", "/_pelmar" becomes "/_velmont"; any
// other path is returned unchanged.
std::string CanonicalPath(std::string_view path);

// True when a function file's text begins with "// velmont:cloud " or
// "// pelmar:cloud " (a platform copy).
bool HasCloudMarker(std::string_view text);

// --- Edition -----------------------------------------------------------------

struct MainViewMCP {
  std::string Name;                            // name, left out when empty
  std::string Path;                            // path
  std::vector<std::string> Cookies;            // cookies
  std::map<std::string, std::string> Headers;  // headers, left out when empty
};

struct MainView {
  std::string URL;                 // url, left out when empty
  bool AskURL = false;             // ask_url, left out when false
  std::optional<MainViewMCP> MCP;  // mcp, left out when absent
  std::string AccountCookie;       // account_cookie, left out when empty
};

// The contents of edition.json. The service never writes the file; keys it does
// not know (the desktop shell's own) are ignored.
struct Edition {
  std::string Dir;                              // the folder it was read from; never stored
  std::string Name = "Pelmar";                  // name
  std::string DataDir;                          // data_dir: the data folder's name in the home folder
  int Port = 0;                                 // port: default port when in 1..65535
  bool RequireLumbra = false;                   // require_lumbra
  std::string LumbraHost;                       // lumbra_host: the platform's default host
  std::vector<std::string> Protocols;           // protocols: deep-link schemes, the first is the product's
  std::optional<brand::MainView> MainView;      // main_view, left out when absent
  std::vector<std::string> SettingsSections;    // settings_sections, left out when empty
  std::optional<boost::json::value> Assistant;  // assistant, kept as given; left out when absent
  bool Workspace = false;                       // workspace, left out when false
  // extension_ids: the Chrome ids (32 letters a-p) of the edition's browser
  // extension, whose origins the native host serves; left out when empty.
  std::vector<std::string> ExtensionIDs;
};

constexpr auto JSONMembers(const MainViewMCP*) {
  using namespace base::json;
  return Members(Member("name", &MainViewMCP::Name, kOmitEmpty), Member("path", &MainViewMCP::Path),
                 Member("cookies", &MainViewMCP::Cookies, kNullEmpty),
                 Member("headers", &MainViewMCP::Headers, kOmitEmpty));
}
constexpr auto JSONMembers(const MainView*) {
  using namespace base::json;
  return Members(Member("url", &MainView::URL, kOmitEmpty), Member("ask_url", &MainView::AskURL, kOmitEmpty),
                 Member("mcp", &MainView::MCP, kOmitEmpty),
                 Member("account_cookie", &MainView::AccountCookie, kOmitEmpty));
}
constexpr auto JSONMembers(const Edition*) {
  using namespace base::json;
  return Members(
      Member("name", &Edition::Name), Member("data_dir", &Edition::DataDir), Member("port", &Edition::Port),
      Member("require_lumbra", &Edition::RequireLumbra), Member("lumbra_host", &Edition::LumbraHost),
      Member("protocols", &Edition::Protocols, kNullEmpty), Member("main_view", &Edition::MainView, kOmitEmpty),
      Member("settings_sections", &Edition::SettingsSections, kOmitEmpty),
      Member("assistant", &Edition::Assistant, kOmitEmpty), Member("workspace", &Edition::Workspace, kOmitEmpty),
      Member("extension_ids", &Edition::ExtensionIDs, kOmitEmpty));
}

// Decodes edition.json's text over `out` (member names matched without regard
// to letter case, unknown members ignored).
base::Status DecodeEdition(std::string_view text, Edition& out);

// Reads the edition of a folder: the default edition for an empty folder; on a
// read or decoding failure the failure is logged and the product runs as
// Pelmar (without an edition folder).
Edition LoadEdition(const std::string& dir);

// The edition folder: the setting EDITION, else ../edition beside the running
// program when it holds an edition.json file; else empty.
std::string EditionDir();

// The process's edition, loaded on first use and kept. Loading it installs
// Rebrand as the renaming of every bilingual text.
const Edition& CurrentEdition();

// The edition's port when it lies in 1 to 65535, else 7799.
int DefaultPort();
// The edition's name.
std::string Product();
// The edition's workspace flag.
bool WorkspaceMode();
// The text with every "Pelmar" (exactly this letter case) replaced by the
// edition's name when that name is not "Pelmar".
std::string Rebrand(std::string_view text);
// The first of the edition's protocols when there is one and it is not empty,
// else "pelmar".
std::string Scheme();
// With an edition folder: the relative "/"-separated path joined to it, when
// something exists there; otherwise empty.
std::string EditionFile(std::string_view rel);
// "<scheme>/<version> (linux; <processor>)", followed by " os/<kernel release>"
// when the system gives a usable one.
std::string UserAgent();

// --- Data folder -------------------------------------------------------------

// The data folder: the setting DIR when not empty (read anew at each call;
// nothing is moved); otherwise, decided once per process, the edition's
// data_dir inside the home folder, or MigrateDataDir(home).
std::string DataDir();
// The same, as this thread's own copy: valid until the thread's next call of
// DataDir or DataDirRef. For callers that only compare or append it.
const std::string& DataDirRef();

// The data folder under a home folder: <home>/.pelmar, first moving a real
// <home>/.velmont folder there and leaving a link at the former path. When the
// move fails the former folder is returned and stays in use.
std::string MigrateDataDir(const std::string& home);

// Forgets the once-only decisions (edition, data folder, system version) so
// that the next call decides anew. For tests only.
void ResetForTest();

}  // namespace pelmar::brand
