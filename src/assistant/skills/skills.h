// Skills of the assistant: folders whose SKILL.md starts with a front matter
// (name, description) followed by instructions; further files in the folder
// hold details read when needed.
//
// Skills come from roots scanned afresh on every use: the built-in skills
// written to <data>/builtin-skills at start, the project's skills and its
// plugins' skills, the installed skills in <data>/skills, and (listed only)
// the command-line agents' own user skills. skills.json in the data folder
// keeps the names switched off. Nothing here holds a lock: the assistant
// calls sessionSkills and skillLinks under its own lock, and the writes of
// skills.json are serialised by a process-wide lock of this package.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmar::assistant::skills {

// One loaded skill.
struct Skill {
  std::string Name;
  std::string Description;  // trimmed
  std::string FilePath;     // its SKILL.md
  std::string BaseDir;      // the folder holding it
};

// One skill to link into a command-line engine's project folder.
struct SkillLink {
  std::string name;
  std::string dir;
};

// Where one assistant's skills are.
struct Roots {
  std::string data;     // the data folder
  std::string project;  // the project folder; empty when the assistant has none
  std::string home;     // the user's home folder
};

// ^[a-z0-9][a-z0-9-]{0,63}$: the names installation and removal accept.
bool ValidName(std::string_view name);

// The skill of that SKILL.md, or nothing when it cannot be read, has no
// description or its front matter is broken.
std::optional<Skill> loadSkillFile(const std::string& path);
// The skills at any depth below folder, the first folder with a valid
// SKILL.md on each path ending the descent; seen holds the real paths already
// scanned (it cuts link cycles).
std::vector<Skill> loadSkillsIn(const std::string& folder, std::set<std::string>& seen);
// loadSkillsIn with a fresh set.
std::vector<Skill> loadSkills(const std::string& folder);

// What one copied skill may hold at most.
inline constexpr uint64_t kMaxSkillBytes = 50ull << 20;
inline constexpr size_t kMaxSkillFiles = 1000;
struct CopyLimits {
  uint64_t maxBytes = kMaxSkillBytes;  // all its files together
  size_t maxFiles = kMaxSkillFiles;    // its files and folders
  std::string name;                    // the skill named in the refusal; empty: the source folder's name
};
// Copies a folder tree, each file streamed in blocks: folders named .git or
// node_modules and every symbolic link or special file are left out; files
// replace existing ones. A tree beyond the limits fails (kTooLarge) before
// anything is written, and a file that grows past them while copied fails
// the copy there; what was written then stays for the caller to remove.
base::Status copyDir(const std::string& source, const std::string& target, const CopyLimits& limits = {});
// Makes sure an ignore file holds the line (trimmed lines compared); nothing
// is written when the file's folder does not exist.
void ignoreLine(const std::string& file, const std::string& line);

// The switched-off names of skills.json, in the order they were switched off.
// A missing file is an empty list; a damaged one is logged and read as
// empty (the next switch rewrites it whole).
std::vector<std::string> readDisabled(const std::string& data);

// The skills every session of an assistant on these roots gets: built-in
// first, then the project's, its plugins', and the installed ones, the first
// of a name winning and switched-off names left out (built-in ones stay).
std::vector<Skill> sessionSkills(const Roots& roots);
std::vector<SkillLink> skillLinks(const std::vector<Skill>& skills);
// The usable skills in the order that decides between equal names, and the
// command-line agents' own skills sorted by name.
agent::SkillLists ListSkills(const Roots& roots);
base::Status SetSkillEnabled(const std::string& data, const std::string& name, bool enabled);
// Removes <data>/skills/<name> (a link itself, never its target) and switches
// the name on again.
base::Status RemoveSkill(const std::string& data, const std::string& name);

// The marker file inside a project's .pi folder that says the service made
// it; only such a folder is removed at start.
inline constexpr const char kMadeMarker[] = ".pelmar-made";

// What start-up writes.
struct StartOptions {
  bool writeBuiltin = true;   // false for a single-computer edition with its own workspace
  std::string editionSkills;  // the edition's skills folder; empty when it has none
  std::string project;        // the assistant's project folder; may be empty
};
// Makes <data>/builtin-skills hold exactly the program's own skill files,
// then the edition's: a file that differs (or is a link) is written again,
// one that is the same is left alone, anything else there is removed. An
// edition file that the folder holds already is an error, after the files
// before it are in place. Removes the project's .pi folder when the service
// made it, and creates <data>/skills. Returns the first error.
base::Status InstallBuiltin(const std::string& data, const StartOptions& opts);
// The built-in skill files: path under builtin-skills and content.
const std::vector<std::pair<std::string_view, std::string_view>>& builtinFiles();

// What linkSkills did beyond links: the names whose place in the engine's
// skills folder holds the user's own folder, which is left as it is.
struct LinkReport {
  std::vector<std::string> keptUserFolders;
};
// Links the skills into <project>/.claude/skills (kind claude-code) or
// <project>/.agents/skills (other kinds), drops links of skills no longer
// wanted, copies a skill where a link cannot be made, and adds the agent
// folder to .git/info/exclude (and .lumbraignore when the project has
// .lumbra). Never fails its caller; a user's own folder of a skill's name is
// left alone, logged and reported.
LinkReport linkSkills(const std::string& project, const std::string& kind, const std::vector<SkillLink>& links);

// --- Installation ---

// Where installation looks things up; tests point the hosts at a loopback
// server.
struct InstallOptions {
  std::string githubWeb = "https://github.com";                 // scheme and host of GitHub's web links
  std::string githubRaw = "https://raw.githubusercontent.com";  // scheme and host of its raw files
  std::string git;      // the git program; empty: the program lookup's, else git on PATH
  std::string tempDir;  // where the temporary folder goes; empty: the system's
  std::chrono::milliseconds cloneLimit{120000};
  std::chrono::milliseconds downloadLimit{30000};
  // A clone's downloaded history and the files checked out of it.
  uint64_t cloneMaxBytes = 200ull << 20;
  size_t cloneMaxFiles = 20000;
  // What each installed skill may hold.
  uint64_t skillMaxBytes = kMaxSkillBytes;
  size_t skillMaxFiles = kMaxSkillFiles;
  // Whether SKILL.md links may name this computer or its private network
  // (the service's FETCH_ALLOW_PRIVATE); the downloads follow the
  // outbound-address policy otherwise.
  bool allowPrivate = false;
};

// The clone address, branch and folder inside the repository of a source.
struct GitSource {
  std::string url;
  std::string branch;
  std::string folder;
};
GitSource parseGitSource(const std::string& source, const InstallOptions& opts = {});
// The raw-file address of a GitHub `.md` link, else the source unchanged.
std::string githubRaw(const std::string& source, const InstallOptions& opts = {});
// Downloads one file of at most 1 MiB under the outbound-address policy; a
// longer one is refused.
base::Status fetchSkillFile(const base::Context& ctx, const std::string& address, const std::string& target,
                            const InstallOptions& opts = {});
// Installs every skill found at source into <data>/skills.
base::Result<std::vector<agent::SkillInfo>> InstallSkill(const base::Context& ctx, const std::string& data,
                                                         const std::string& source, bool link,
                                                         const InstallOptions& opts = {});

}  // namespace pelmar::assistant::skills
