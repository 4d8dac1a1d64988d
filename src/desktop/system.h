// What the desktop shell asks of the system: its installation folder, its
// log files and the user's language. Any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace pelmar::desktop {

// The folder of the running program, and whether it is an installation:
// <folder>/bin/pelmar exists.
struct Installation {
  std::string folder;
  bool installed = false;
};
Installation Installed();

// Opens a log file for appending (created write-only with mode 0600). A file
// larger than 5 MiB is first moved to <path>.previous (replacing an older
// one; a failed move is ignored).
base::Result<base::Fd> OpenLog(const std::string& path);
inline constexpr long long kLogLimit = 5ll << 20;

// The user's first preferred language as a language name ("zh-CN"), from
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order; empty when they name
// none (or only "C" or "POSIX").
std::string SystemLanguage();
// Whether SystemLanguage() begins with "zh", letter case aside.
bool Zh();

}  // namespace pelmar::desktop
