// Self-update and the shell's endpoint. The updater reads the update feed
// (update.json) 30 s after the window is up and every 4 hours after that;
// when it offers a newer version with an installer for this platform, the
// update is available, is downloaded into <data>/updates (at once when
// automatic updates are on, else on request) and verified by size and
// SHA-256, and is installed on request (or at once with PELMAR_UPDATE_YES=1):
// the web-view library hands the installer to a process that runs it
// silently once the shell has quit, and the shell quits. The web application
// drives this through the service, which forwards its update commands to the
// endpoint here: HTTP on 127.0.0.1, guarded by a random token that the shell
// writes with its address into <data>/desktop-shell.json (mode 0600).
//
// The feed's host is trusted: what it names (address, size, digest) is what
// gets installed. Only https addresses are fetched, and http ones of this
// computer's loopback names.
//
// One Updater per process, made by the ready hook. Its lock mu_ guards the
// state, the downloaded file, the offered installer and the busy flag; it is
// never held across network or disk work. Check, Download, Install and
// SetAuto may be called from any thread at once: one download runs at a
// time, and one installation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "desktop/edition.h"
#include "webview/webview.h"

namespace pelmar::http {
class Server;
class ResponseWriter;
struct Request;
}  // namespace pelmar::http

namespace pelmar::desktop {

// A version "<n>.<n>.<n>" or "<n>.<n>.<n>-<n>" (white space around it
// ignored) as four numbers, the fourth 0 when absent; none for anything else.
std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view v);
// Whether a is a later version than b: both parse, and the first of the four
// numbers that differs is larger in a.
bool Newer(std::string_view a, std::string_view b);
// Whether updates may come from the address: https to any host, http only
// to the host 127.0.0.1 or localhost.
bool AllowedURL(std::string_view address);
// This program's key among a feed's downloads: "linuxAmd64" or "linuxArm64".
std::string PlatformKey();
// The file name an installer from the address is saved as: the last element
// of its path when that is a plain name (a letter or digit, then letters,
// digits, ".", "_" and "-"), else "update.run".
std::string InstallerName(std::string_view address);

// One installer of a feed.
struct Asset {
  std::string URL;     // url
  std::string SHA256;  // sha256: 64 lower-case hexadecimal digits
  int64_t Bytes = 0;   // bytes: its exact size, at least 1
};
constexpr auto JSONMembers(const Asset*) {
  using namespace base::json;
  return Members(Member("url", &Asset::URL), Member("sha256", &Asset::SHA256), Member("bytes", &Asset::Bytes));
}

// update.json.
struct Feed {
  std::string Version;                           // version
  std::string Notes;                             // notes
  std::map<std::string, std::string> NotesI18n;  // notes_i18n: notes by language
  std::map<std::string, Asset> Downloads;        // downloads: platform key to installer
};
constexpr auto JSONMembers(const Feed*) {
  using namespace base::json;
  return Members(Member("version", &Feed::Version), Member("notes", &Feed::Notes),
                 Member("notes_i18n", &Feed::NotesI18n), Member("downloads", &Feed::Downloads));
}

// What the endpoint answers.
struct UpdateState {
  std::string State = "idle";                    // state: idle, available, downloading, ready, installing
  std::string Current;                           // current: this program's version
  std::string Kind;                              // kind: "app" once an update is known
  bool Auto = true;                              // auto: automatic download
  std::string Version;                           // version: the offered one
  std::string Notes;                             // notes
  std::map<std::string, std::string> NotesI18n;  // notes_i18n
  int64_t Received = 0;                          // received: bytes downloaded so far
  int64_t Bytes = 0;                             // bytes: the installer's size
  std::string Error;                             // error: the last download's or installation's failure
};
constexpr auto JSONMembers(const UpdateState*) {
  using namespace base::json;
  return Members(Member("state", &UpdateState::State), Member("current", &UpdateState::Current),
                 Member("kind", &UpdateState::Kind, kOmitEmpty), Member("auto", &UpdateState::Auto),
                 Member("version", &UpdateState::Version, kOmitEmpty), Member("notes", &UpdateState::Notes, kOmitEmpty),
                 Member("notes_i18n", &UpdateState::NotesI18n, kOmitEmpty),
                 Member("received", &UpdateState::Received, kOmitEmpty),
                 Member("bytes", &UpdateState::Bytes, kOmitEmpty), Member("error", &UpdateState::Error, kOmitEmpty));
}

class Updater {
 public:
  // The feed is the setting UPDATE_URL when set, else the edition's
  // update_feed; "off" means none. bundle: the installation folder, empty
  // outside an installation. Automatic download as update-prefs.json says.
  Updater(const Edition& ed, std::string dataDir, std::string bundle, base::Clock& clock = base::SystemClock());
  // Stops the endpoint, ends the background work and waits for it.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Whether updates are looked for: an installation, a feed, and a version of
  // this program that parses.
  bool Enabled() const;
  const std::string& FeedURL() const { return feed_; }

  // The updater's life, until ctx ends: the endpoint, then (when enabled) a
  // check 30 s later and every 4 hours. app is the one that installs.
  void Run(webview::App& app, const base::Context& ctx);
  // Starts the endpoint and writes desktop-shell.json; the file's write
  // failure is the error.
  base::Status Serve();

  UpdateState State() const;
  // A check of the feed now: the state afterwards, and the check's own
  // failure (which the state does not keep).
  struct Checked {
    UpdateState state;
    std::optional<base::Error> err;
  };
  Checked Check(const base::Context& ctx);
  // Downloads the offered installer when one is available and no download
  // runs; returns when it ended.
  void Download();
  // Fetches address into <data>/updates/<InstallerName> unless a file there
  // has the digest already, checks size and digest, and returns its path;
  // progress gets the length of each piece written.
  base::Result<std::string> Fetch(const base::Context& ctx, const std::string& address, const std::string& digest,
                                  int64_t size, const std::function<void(int64_t)>& progress);
  // Hands the downloaded installer over and quits the application; a
  // failed hand-off leaves the state "ready" with the error.
  void Install();
  bool ReadAuto() const;
  // Stores the choice in update-prefs.json and starts the download of an
  // available update when it is turned on.
  void SetAuto(bool on);

 private:
  void handle(http::ResponseWriter& w, http::Request& r);
  void background(std::function<void()> fn);

  const std::string feed_, dataDir_, name_, bundle_;
  base::Clock& clock_;
  const base::Context ctx_;  // the background work's; ends with the updater
  std::string token_;        // the endpoint's; set once by Serve, before it serves
  std::unique_ptr<http::Server> server_;
  std::thread serving_;

  mutable std::mutex appMu_;
  webview::App* app_ = nullptr;  // guarded by appMu_

  mutable std::mutex mu_;
  UpdateState st_;     // guarded by mu_
  std::string file_;   // guarded by mu_: the verified installer's path
  Asset asset_;        // guarded by mu_: the offered version's installer
  bool busy_ = false;  // guarded by mu_: a download runs

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  bool stopping_ = false;    // guarded by tasksMu_
  std::vector<task> tasks_;  // guarded by tasksMu_: the background work, joined once ended
};

}  // namespace pelmar::desktop
