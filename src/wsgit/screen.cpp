// The programs a git configuration names, set aside for the service's own git
// runs: filters, merge drivers and diff programs of any configuration file
// that applies (the repository's, the user's, the system's, and the files
// they include) get overrides that start nothing, or the text merge of git
// itself for a merge driver.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/env.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "wsgit/git.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;
namespace {

// What one configuration file was when a listing read it.
struct fileSig {
  std::string path;
  bool present = false;
  int64_t mtime = 0;  // nanoseconds
  int64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const fileSig&) const = default;
};

fileSig sigOf(const std::string& path) {
  fileSig s;
  s.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

// The screen of one repository (or of none: the user's and the system's
// files alone), with the files it was read from.
struct screenEntry {
  std::vector<fileSig> files;
  Screen screen;
};
std::mutex screenMu;
std::unordered_map<std::string, screenEntry> screens;  // guarded by screenMu; by the key of screenFor

std::string home() { return base::Getenv("HOME"); }

// The files every git run reads besides the repository's own: the system's
// and the user's.
std::vector<std::string> standardFiles() {
  std::vector<std::string> out;
  if (base::Getenv("GIT_CONFIG_NOSYSTEM").empty()) {
    const std::string sys = base::Getenv("GIT_CONFIG_SYSTEM");
    out.push_back(sys.empty() ? "/etc/gitconfig" : sys);
  }
  if (const std::string global = base::Getenv("GIT_CONFIG_GLOBAL"); !global.empty()) {
    out.push_back(global);
  } else {
    const std::string xdg = base::Getenv("XDG_CONFIG_HOME");
    out.push_back(xdg.empty() ? home() + "/.config/git/config" : xdg + "/git/config");
    out.push_back(home() + "/.gitconfig");
  }
  return out;
}

// A path a configuration names, as git reads it: "~/" is the home folder, a
// relative one is relative to the naming file's folder.
std::string resolve(const std::string& value, const std::string& namingFile) {
  if (base::HasPrefix(value, "~/")) return home() + value.substr(1);
  fs::path p(value);
  if (p.is_absolute()) return p.lexically_normal().string();
  return (fs::path(namingFile).parent_path() / p).lexically_normal().string();
}

bool safeName(std::string_view name) { return !name.empty() && name.find_first_of("=\n\r") == std::string_view::npos; }

// The command that stands in for a merge driver: git's own text merge of the
// three versions, leaving conflict markers as a merge without a driver does.
std::string textMerge(const std::string& git) {
  std::string quoted = "'";
  for (char c : git) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return quoted + " merge-file --marker-size=%L -L HEAD -L base -L incoming %A %O %B";
}

// Reads the configuration that applies at `where` (the -C folder or the
// --git-dir argument) and makes its screen; *files gets every file it came
// from or names. Without a listing (git fails on it), the screen is empty:
// the command that follows fails on the same configuration.
Screen readScreen(const std::string& git, const std::vector<std::string>& where, const std::string& base,
                  std::vector<std::string>* files, bool* read) {
  Screen screen;
  *read = false;
  platform::Command cmd(git, where);
  cmd.args.insert(cmd.args.end(), {"config", "--list", "--show-origin", "-z"});
  cmd.env = base::Environ();
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto run = platform::Run(ctx, platform::RealLauncher(), std::move(cmd));
  ctx.Cancel();
  if (!run.ok() || !run->status.Success()) return screen;
  *read = true;

  std::set<std::string> filters, drivers, diffs;
  bool external = false;
  // Entries: origin NUL key [NL value] NUL.
  std::vector<std::string> tokens = splitZ(run->out);
  for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
    const std::string& origin = tokens[i];
    const std::string& entry = tokens[i + 1];
    const size_t nl = entry.find('\n');
    const std::string key = entry.substr(0, nl);
    const std::string value = nl == std::string::npos ? "" : entry.substr(nl + 1);
    std::string file;
    if (base::HasPrefix(origin, "file:")) {
      file = origin.substr(5);
      if (!fs::path(file).is_absolute()) file = (fs::path(base) / file).lexically_normal().string();
      files->push_back(file);
    }
    // Included files count as read: a change of theirs is seen the next time.
    if ((key == "include.path" || (base::HasPrefix(key, "includeif.") && base::HasSuffix(key, ".path"))) &&
        !value.empty())
      files->push_back(resolve(value, file.empty() ? base + "/x" : file));
    const size_t first = key.find('.'), last = key.rfind('.');
    if (first == std::string::npos) continue;
    const std::string section = key.substr(0, first);
    const std::string variable = key.substr(last + 1);
    if (section == "diff" && first == last && variable == "external") external = true;
    if (first == last) continue;
    const std::string name = key.substr(first + 1, last - first - 1);
    if (section == "filter" &&
        (variable == "clean" || variable == "smudge" || variable == "process" || variable == "required"))
      filters.insert(name);
    else if (section == "merge" && variable == "driver")
      drivers.insert(name);
    else if (section == "diff" && (variable == "command" || variable == "textconv"))
      diffs.insert(name);
  }
  for (const std::set<std::string>* names : {&filters, &drivers, &diffs})
    for (const std::string& n : *names)
      if (!safeName(n)) {
        screen.refusal =
            i18n::KindErrorf(base::Kind::kRefused, "git 配置里名叫 %q 的程序设置没法替换成不启动程序的：先改掉这个名字",
                             "The program setting named %q in the git configuration can't be set aside "
                             "safely: rename it first",
                             n);
        return screen;
      }
  auto add = [&](const std::string& key, const std::string& value) {
    screen.args.push_back("-c");
    screen.args.push_back(key + "=" + value);
  };
  for (const std::string& n : filters) {
    for (const char* v : {"clean", "smudge", "process"}) add("filter." + n + "." + v, "");
    add("filter." + n + ".required", "false");  // files are stored as they are
  }
  for (const std::string& n : drivers) add("merge." + n + ".driver", textMerge(git));
  for (const std::string& n : diffs)
    for (const char* v : {"command", "textconv"}) add("diff." + n + "." + v, "");
  if (external) add("diff.external", "");
  return screen;
}

}  // namespace

Screen screenFor(const std::string& git, const std::string& dir, bool bare) {
  // The files this screen depends on before any listing: the standard ones
  // and the repository's own (for a work tree with a .git folder; a .git
  // file of a linked work tree is read each time).
  std::vector<std::string> fixed = standardFiles();
  bool cacheable = true;
  std::string key = (bare ? "bare:" : "dir:") + dir;
  if (bare) {
    fixed.push_back(dir + "/config");
  } else if (!dir.empty()) {
    std::error_code ec;
    const fs::path dotGit = fs::path(dir) / ".git";
    if (fs::is_directory(dotGit, ec)) {
      fixed.push_back((dotGit / "config").string());
      fixed.push_back((dotGit / "config.worktree").string());
    } else if (fs::exists(fs::symlink_status(dotGit, ec))) {
      cacheable = false;
    } else {
      fixed.push_back((dotGit / "config").string());  // not a repository yet: git init makes it
    }
  }
  {
    std::lock_guard<std::mutex> lock(screenMu);
    auto it = screens.find(key);
    if (cacheable && it != screens.end()) {
      bool same = true;
      for (const fileSig& f : it->second.files)
        if (!(sigOf(f.path) == f)) {
          same = false;
          break;
        }
      if (same) return it->second.screen;
    }
  }
  std::vector<std::string> where;
  if (bare)
    where = {"--git-dir=" + dir};
  else if (!dir.empty())
    where = {"-C", dir};
  // The files known beforehand are looked at before the listing reads them,
  // so that a change while it runs is seen the next time.
  screenEntry entry;
  for (const std::string& f : fixed) entry.files.push_back(sigOf(f));
  std::vector<std::string> found;
  bool read = false;
  Screen screen = readScreen(git, where, dir.empty() ? home() : dir, &found, &read);
  for (const std::string& f : found)
    if (std::none_of(entry.files.begin(), entry.files.end(), [&](const fileSig& s) { return s.path == f; }))
      entry.files.push_back(sigOf(f));
  entry.screen = screen;
  if (cacheable && read) {
    std::lock_guard<std::mutex> lock(screenMu);
    screens[key] = std::move(entry);
  }
  return screen;
}

}  // namespace pelmar::wsgit
