/*
 * Answers from the program's own path, the file system and the environment at each call; nothing
 * is cached between calls.
 */
#include "desktop/system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "base/format.h"
#include "platform/platform.h"

namespace pelmar::desktop {

Installation Installed() {
  Installation in;
  auto exe = platform::ExecutablePath();
  // A program that can't learn its own path counts as not installed, with an empty folder.
  if (!exe.ok()) return in;
  in.folder = std::filesystem::path(*exe).parent_path().string();
  struct stat st;
  in.installed = ::stat((std::filesystem::path(in.folder) / "bin" / "pelmar").c_str(), &st) == 0;
  return in;
}

base::Result<base::Fd> OpenLog(const std::string& path) {
  struct stat st;
  // A file of exactly kLogLimit bytes stays. The rename comes before the open, which then creates
  // a new file under path.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit) {
    (void)::rename(path.c_str(), (path + ".previous").c_str());  // a log that keeps growing is still a log
  }
  return base::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::string SystemLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = base::Getenv(name);
    // LANGUAGE is a list ("zh_CN:en"); the others one locale ("zh_CN.UTF-8@x").
    v = v.substr(0, v.find(':'));
    // "zh_CN.UTF-8" becomes "zh_CN" here and "zh-CN" in the loop below.
    v = v.substr(0, v.find_first_of(".@"));
    if (v.empty() || v == "C" || v == "POSIX") continue;
    for (char& c : v)
      if (c == '_') c = '-';
    return v;
  }
  return "";
}

bool Zh() { return base::HasPrefix(base::ToLower(SystemLanguage()), "zh"); }

}  // namespace pelmar::desktop
