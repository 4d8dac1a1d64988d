// The console of a command-line program: whether a descriptor is a terminal,
// reading a line from it with echo off, and the computer's host name.
//
// Echo is turned off only for the length of one read and is turned back on
// on every way out of it, also when the program is interrupted (Ctrl-C) or
// ended by a signal meanwhile. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pelmar::platform {

// Whether fd is a terminal.
bool IsConsole(int fd);

// Runs read with the terminal of fd echoing nothing, then restores the
// terminal as it was. A signal that ends the program meanwhile (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) first restores the terminal. Fails when fd is no
// terminal or its settings cannot be changed; otherwise read's result.
base::Result<std::string> WithoutEcho(int fd, const std::function<base::Result<std::string>()>& read);

// The computer's host name; empty when it cannot be read.
std::string HostName();

}  // namespace pelmar::platform
