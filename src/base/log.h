// The process-wide logger.
//
// Lines are written in Chinese, each led by the local date and time
// ("2026/11/26 08:00:00 "), always to the standard error stream the process
// started with, even after app mode points descriptor 2 at a log file. A line
// is always one line: control characters in it are written escaped ("\n",
// "\x00"), so logged request values cannot forge lines. Call
// InitLog() first thing in main to keep a copy of that stream. Thread-safe:
// each line is written with one write call.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace pelmar::base {

// Keeps a duplicate of the current standard error for the logger.
void InitLog();
// Sends the logger's lines to fd instead (tests); -1 restores the saved
// stream. Returns once no line is being written to the one it replaced, so
// the caller may close that then.
void SetLogFd(int fd);
// Leads each line with the time to the microsecond ("08:00:00.123456"), for
// a program whose log orders the steps of its start-up. Set before threads run.
void SetLogMicroseconds(bool on);

void LogLine(std::string_view line);

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Format(fmt, args...));
}

// Logs the line and ends the process with abort(): for program errors that
// leave nothing sound to go on with (a misregistered route, a broken built-in
// schema), found at start-up.
[[noreturn]] void Fatal(std::string_view line);

template <typename... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... args) {
  Fatal(Format(fmt, args...));
}

}  // namespace pelmar::base
