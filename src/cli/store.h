// The per-user record of server sign-ins, remote.json in the data folder: a
// token per normalised server address and the server signed in to last.
//
// Reading never fails: a missing or unreadable file is an empty store, and a
// file that does not decode counts as empty too (it is kept aside as
// remote.json.bad at the next save rather than overwritten). Saving writes a
// temporary file beside it and moves it into place, mode 0600, folder 0700.
// One command at a time reads and saves it; no lock is taken.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace pelmar::cli {

struct RemoteStore {
  std::map<std::string, std::string> servers;  // address -> token
  std::string defaultServer;                   // "default" in the file; omitted when empty

  base::Status save() const;
};

// <data folder>/remote.json; the configuration's error when it cannot be read.
base::Result<std::string> RemoteStorePath();
RemoteStore LoadRemoteStore();

}  // namespace pelmar::cli
