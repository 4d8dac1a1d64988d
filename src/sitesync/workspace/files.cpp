/*
 * Puts files into a site folder through an internal::Below handle opened on that folder, which
 * makes the parent folders and then writes the contents. The pull side loads the folder's ignore
 * rules before its first write and skips what they match. The backup side first picks the local
 * contents that incoming files would replace, then hands that set to the writer, which makes a
 * fresh folder for it. Errors go back to the caller with the failed step named, and nothing
 * already written is rolled back.
 */
#include "sitesync/workspace/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "lumbra/client.h"
#include "sitesync/workspace/ignore.h"
#include "sitesync/workspace/internal.h"
#include "sitesync/workspace/paths.h"

namespace pelmar::sitesync::workspace {

namespace {

// The text starts right after the opening parenthesis, so the file begins with its heading and not
// a blank line. A closing parenthesis followed by a double quote would end the literal early.
constexpr std::string_view kAgentNotes = R"(# Lumbra Project Agent Notes

This folder is a Lumbra project, pulled from the platform by the Lumbra command-line tool (`lumbra`).

## Before you edit

Read the Lumbra skill before changing anything here. If it is not installed, install it from the skill manual at https://lumbra.dev/docs/skill.md and follow it.

## Layout

Local paths mirror site paths exactly: `page/Index.tsx` is the site's `/page/Index.tsx`, and `quendor.config.ts` is `/quendor.config.ts`.

Back-end function code lives under `backend/func/`: `backend/func/booking.ts` is the function with key `booking`, and `backend/func/profile/settings.ts` is `profile/settings`.

Function code is ordinary site source: it is synced, versioned and published with the rest of the site through pull, push and the usual development flow. The only endpoint dedicated to functions is invocation, which `lumbra func run` uses to test a function with sample input.

## Syncing

`.lumbra/state.json` records the site id of this folder. `lumbra url` prints the site's preview, live and editor addresses. `lumbra pull`, `lumbra diff` and `lumbra push` find the state file by walking upward from any child folder, so `--site_id` and `--dir` need not be repeated:

```sh
lumbra pull
lumbra diff
lumbra push
```

A pull merges remote and local edits three ways. Where edits overlap it leaves git-style conflict markers (`<<<<<<< local`, `=======`, `>>>>>>> remote`); find them with `lumbra resolve --list` and settle each file with `lumbra resolve <path> --ours|--theirs`, or by hand, before pushing.
)";

// The local date and time as YYYYMMDD-HHMMSS.
std::string stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(base::SystemClock().Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The result is 8 + 1 + 6 = 15 characters plus the terminator, well within 32.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A random decimal number for a new folder's name.
std::string randomNumber() { return std::to_string(std::stoul(base::RandomHex(4), nullptr, 16)); }

}  // namespace

std::string QetagHash(std::string_view data) { return lumbra::QetagHash(data); }

// The view points at a constant, so it stays valid for the whole run.
std::string_view AgentNotesText() { return kAgentNotes; }

// The ignore rules come from the file already in dir, not from the list. A .lumbraignore among the
// site's files is never written, since Matches holds for it even when there are no rules.
base::Status WriteRemoteFilesToWorkspace(const std::string& dir, const std::vector<site::File>& files) {
  if (auto st = internal::mkdirAll(dir); !st.ok()) return base::Errorf("create dir: %w", st.error());
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  auto below = internal::Below::Open(dir);
  if (!below.ok()) return base::Errorf("create dir: %w", below.error());
  for (const site::File& f : files) {
    if (f.IsDir || rules.Matches(f.Path)) continue;
    PELMAR_ASSIGN(std::string rel, internal::siteRel(f.Path));
    if (auto st = below->Folder(internal::parentOf(rel), true); !st.ok())
      return base::Errorf("create parent dir for %s: %w", f.Path, st.error());
    if (auto st = below->Write(rel, f.Body); !st.ok()) return base::Errorf("write %s: %w", f.Path, st.error());
  }
  return base::Ok();
}

// An ignore rule such as `*.md` is enough to get false, and so is an entry in the site's list
// whose copy is not on disk. False therefore means "left alone", while trouble in finding out is
// an error.
base::Result<bool> EnsurePulledAgentsFile(const std::string& dir, const std::vector<site::File>& files) {
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  if (rules.Matches("/AGENTS.md")) return false;
  // A folder entry of that name does not count, and the comparison is case-sensitive.
  for (const site::File& f : files)
    if (!f.IsDir && base::TrimSpace(f.Path) == "/AGENTS.md") return false;
  const std::string path = cleanPath(dir) + "/AGENTS.md";
  struct stat st {};
  // lstat sees the link itself, so even a dangling one stops the write; stat would report ENOENT
  // for it.
  if (::lstat(path.c_str(), &st) == 0) return false;  // a link there counts as the folder's own
  // Only ENOENT proves the name is free. After another error, such as EACCES, a file might be
  // there, so nothing is written.
  if (errno != ENOENT) return base::Errorf("check AGENTS.md: %w", base::FromErrno(errno, "lstat " + path));
  auto below = internal::Below::Open(dir);
  if (!below.ok()) return base::Errorf("write AGENTS.md: %w", below.error());
  if (auto w = below->Write("AGENTS.md", kAgentNotes); !w.ok()) return base::Errorf("write AGENTS.md: %w", w.error());
  return true;
}

// An empty set still produces a folder, because the folder is made before the set is looked at. A
// failure part way leaves the folder with the files written so far.
base::Result<std::string> WriteBackupFiles(const std::string& dir, std::string_view kind,
                                           const std::map<std::string, std::string>& files) {
  const std::string backups = std::string(kStateDir) + "/backup";
  auto below = internal::Below::Open(dir);
  if (!below.ok()) return base::Errorf("create backup dir: %w", below.error());
  auto root = below->Folder(backups, true);
  if (!root.ok()) return base::Errorf("create backup dir: %w", root.error());
  const std::string prefix = stamp() + "-" + std::string(kind) + "-";
  std::string name;
  // mkdirat tests and creates in one step, so two backups with the same second and kind cannot
  // share a folder. A taken name gets a new random number behind the same prefix; the attempt
  // numbered 10000 is the last, and other errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    name = prefix + randomNumber();
    if (::mkdirat(*root, name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 10000)
      return base::Errorf("create backup dir: %w",
                          base::FromErrno(errno, "mkdir " + below->pathOf(backups + "/" + name)));
  }
  const std::string rel = backups + "/" + name;
  // Opening the new folder gives a descriptor for setting its mode. With a umask of 0277, mkdirat
  // would have left 0500, where a non-root owner could not create files.
  auto folder = below->Folder(rel, false);
  if (!folder.ok()) return base::Errorf("create backup dir: %w", folder.error());
  ::fchmod(*folder, 0700);  // the mode exactly, whatever the umask; the folder is ours
  for (const auto& [sitePath, content] : files) {
    // The bare site path is converted before the backup prefix goes in front, so it meets the same
    // path rules as a normal write.
    PELMAR_ASSIGN(std::string fileRel, internal::siteRel(sitePath));
    fileRel = rel + "/" + fileRel;
    if (auto st = below->Folder(internal::parentOf(fileRel), true); !st.ok())
      return base::Errorf("create backup parent dir for %s: %w", sitePath, st.error());
    if (auto st = below->Write(fileRel, content); !st.ok())
      return base::Errorf("write backup %s: %w", sitePath, st.error());
  }
  return below->pathOf(rel);
}

// Walks the incoming files, not the local ones, so a local file that no write would touch is never
// copied.
base::Result<std::string> BackupOverwrittenLocalFiles(const std::string& dir, bool useState, const Snapshot& local,
                                                      const std::map<std::string, std::string>& incoming,
                                                      const WorkspaceState& state) {
  std::map<std::string, std::string> keep;
  for (const auto& [path, content] : incoming) {
    auto l = local.find(path);
    // Nothing is lost when there is no local file or when its content is already the new one.
    if (l == local.end() || l->second.Body == content) continue;
    if (useState) {
      // Equal hashes mean no edit since the recorded sync. A path without a record is kept, as is
      // one whose hash differs; without useState, every differing file is kept.
      auto b = state.Files.find(path);
      if (b != state.Files.end() && b->second.Hash == l->second.Hash) continue;  // its base copy holds it
    }
    keep.emplace(path, l->second.Body);
  }
  // Returning here avoids an empty backup folder.
  if (keep.empty()) return std::string();
  return WriteBackupFiles(dir, "local", keep);
}

}  // namespace pelmar::sitesync::workspace
