// The commands of the command line: sign-in to server deployments (login,
// logout, whoami, projects), uploads, the template commands, run logs, the
// platform token, project clones (clone, pull, push) and function runs. The program's argument parser calls them with
// what it parsed; each prints its results on standard output and its progress and confirmations on standard error, and
// returns its failure for the root command to print after "  ✗ ".
//
// Main thread of the command line only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::cli {

struct LoginOptions {
  std::string server;  // as typed
  std::string token;   // --token: an access token instead of name and password
  std::string name;    // --name
  int in = 0;          // where the name and password are read from
};
base::Status Login(const LoginOptions& o);
// Without a server, the one signed in to last.
base::Status Logout(const std::string& server);
base::Status Whoami();
base::Status Projects();

struct UploadOptions {
  std::vector<std::string> files;
  bool json = false;   // --json: one JSON list after the last file
  bool local = false;  // --local: project local files instead of assets
};
base::Status Upload(const UploadOptions& o);

base::Status ShowTemplate();
// to 0: the latest version.
base::Status UpgradeTemplate(int to);

struct LogsOptions {
  std::string fn, id;
  int limit = 20;
};
base::Status Logs(const LogsOptions& o);
// Prints the platform token of host (empty: the service's current cluster).
base::Status LumbraToken(const std::string& host);

struct CloneOptions {
  std::string project;  // id or name
  std::string folder;   // empty: the project's name (its id when it has none)
};
base::Status Clone(const CloneOptions& o);
// Inside a clone: the server's newer code, rebased under local changes.
base::Status Pull();
struct PushOptions {
  std::string message;  // --message
  std::string dir;      // --dir: any folder of the project; empty: the working folder
};
// In a clone: commit, rebase and push to its server; else the back-office
// project's local commit and push to its code remote.
base::Status Push(const PushOptions& o);

struct RunOptions {
  std::string fn;     // <file>.<function>; empty lists the functions
  std::string input;  // --input: JSON, or @file
  bool dev = false, commit = false, allowExternal = false;
  std::string undo;  // --undo: the run id of a committed trial run
};
base::Status Run(const RunOptions& o);

}  // namespace pelmar::cli
