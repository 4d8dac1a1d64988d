// The entry of the program `pelmar`: the native-messaging host of the browser
// extension (first argument "chrome-extension://..."), the command-line client
// (a subcommand) or the service (no subcommand), and app mode, in which the
// desktop shell runs the service.
//
// Main runs on the program's main thread; everything it starts in the
// background is described where it is started (serve.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::cmd {

// Runs the program with its arguments (the program's name first) and returns
// the exit status: 0, or 1 after one error line on standard error.
int Main(const std::vector<std::string>& args);

// Parses and runs the command tree (no native-messaging check); help and the
// version line are printed here and count as success. A run of one known
// subcommand builds only that part of the tree unless wholeTree asks for all
// of it; what it parses and prints is the same either way.
base::Status RunCommandTree(const std::vector<std::string>& args, bool wholeTree = false);

// The root command's action: starts the service, opens the browser when
// `openBrowser`, serves until a signal, the host-closed event of app mode or
// the end of serving.
base::Status serve(const std::string& web, bool openBrowser, bool appFlag);

// Runs the browser extension's native-messaging host for an extension origin;
// returns when the browser ends the conversation.
base::Status runBrowserHost(const std::string& origin);

// App mode: VELMONT_IN_APP=1, the program's printed output copied into
// logs/app.log, and `onHostClosed` run once standard input ends.
void appMode(std::function<void()> onHostClosed);

// Opens <data>/logs/app.log (folder mode 0700, file mode 0600, appending) and
// writes an empty line and the header line of this start. -1 when the file
// cannot be opened (app mode then goes on without it).
int openAppLog(const std::string& dataDir);

// Lets app mode's copier pass on what is still in its pipe before the process
// ends (waits a little; nothing happens outside app mode).
void FinishOutput();

}  // namespace pelmar::cmd
