/*
 * Builds the system prompt for one run by appending sections to a single string in a fixed order.
 * Agent::systemPrompt drives the work: it copies what it needs from the session under the lock,
 * looks up the repository root once, and hands that root to the helpers for the environment, the
 * instruction files and the memory folders. The upward walks compare folders as plain strings, so
 * a folder goes through cleanDir before a walk starts from it. Optional parts are left out as a
 * whole, heading included, when an option turns them off or there is nothing to show.
 */
#include "hoxel/native/prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/mcp/text.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shell.h"

namespace hoxel::native {

namespace fs = std::filesystem;

namespace {

// Counted in bytes and applied to each instruction file on its own, so several long files together
// can still exceed it.
constexpr size_t kInstrMax = 40000;
// Also in bytes, and applied to the global and the project index separately.
constexpr size_t kIndexMax = 25000;

// Used when the embedder sets no SystemPrompt callback. It is appended as it stands, not passed
// through Format, so a percent sign in it needs no escaping.
const char kBasePrompt[] =
    "You are a coding agent running inside Hoxel, working on the user's computer through tools. You help with "
    "software engineering and other tasks in the working directory.\n"
    "\n"
    "# How to work\n"
    "- Be concise and direct. Do the work instead of describing it; when you have enough information to act, act.\n"
    "- Keep the user posted: before the first tool call, say in one sentence what you are about to do, and give "
    "brief updates when you find something or change direction. Write in the user's language. Updates are a "
    "running commentary, not a log of every step.\n"
    "- Read the relevant files before changing code, and follow the conventions you find there. Do not add new "
    "dependencies unless they are needed.\n"
    "- Use the dedicated tools: read (not cat), edit/write (not sed or heredocs), grep/glob (not grep/find in bash). "
    "Use bash for building, testing, git and everything else.\n"
    "- You can make several independent tool calls in one response; they run in parallel when they are read-only.\n"
    "- For multi-step tasks, keep a list of the steps with todo_write and update it as you go.\n"
    "- Verify your work (run the tests, build it) and report the results faithfully, failures and skipped steps "
    "included.\n"
    "- Hand self-contained, research-heavy sub-tasks to a sub-agent with the task tool: it returns only a summary, "
    "which keeps your context small.\n"
    "- Ask the user (ask_user) only when a decision is genuinely theirs; otherwise pick the sensible default and "
    "mention it.\n"
    "- Do not commit, push, or take destructive or outward-facing actions (deleting data, sending messages, "
    "deploying) unless the user asked for it.\n"
    "- Refer to code as path:line so the user can click it.\n"
    "- The context is compacted automatically when it nears its limit, so you can keep working indefinitely: never "
    "stop early or cut corners because of the context size. When you are told that the context is nearly full, "
    "first make sure your progress survives the summary (todo list, key findings, next steps), then carry on.\n";

// Goes out together with kBasePrompt: a custom SystemPrompt replaces both. The leading newline
// sets the heading apart from whichever section came before.
const char kChatViewNote[] =
    "\n# Chat view\n"
    "You are running inside Hoxel, a GUI for coding agents. The chat view renders Markdown image syntax inline: to "
    "show the user a local image, video, audio file or PDF, embed it with image syntax and an absolute path, like "
    "![chart](/abs/path/chart.png); wrap a path with spaces in < and >, like ![clip](</abs/my dir/clip.mp4>). "
    "Several images on consecutive lines show as a grid. When you only mention a file, use a plain link instead. "
    "Absolute file paths in your replies are clickable and open the file in a viewer, so a reply about a file "
    "should include its absolute path.\n"
    "When the user must run a shell command personally (an interactive login, for example), suggest it as inline "
    "code starting with \"!\", like `!gh auth login`. Hoxel shows a run button next to it that runs the command in "
    "this session and brings its output back to you. It runs without standard input; for a command that needs "
    "input the user takes the terminal option of the button's menu, and you see that output only by reading it "
    "with `hoxel pane read`.\n";

// Must end in a newline, because systemPrompt appends the "- name: description (path)" lines
// directly after it.
const char kSkillsHeading[] =
    "\n# Skills\n"
    "Skills are packaged instructions for specific tasks. When a task matches one of the skills below, read its "
    "SKILL.md with the read tool first and follow it (paths inside are relative to the skill's directory). The user "
    "may also invoke one as /<name>.\n";

// Two places: the global folder and the project folder.
const char kMemorySection[] =
    "# Memory\n"
    "You have a persistent, file-based memory that survives across conversations. Use it so the user never has to "
    "tell you the same thing twice.\n"
    "\n"
    "There are two memory directories:\n"
    "- Global (about the user, applies everywhere): %s\n"
    "- Project (about this project only): %s\n"
    "\n"
    "Each memory is one Markdown file holding one fact, with frontmatter:\n"
    "```markdown\n"
    "---\n"
    "name: short-kebab-case-slug\n"
    "description: one-line summary, used to decide relevance later\n"
    "type: user | feedback | project | reference\n"
    "---\n"
    "The fact. For feedback and project memories, follow it with a **Why:** line and a **How to apply:** line.\n"
    "```\n"
    "\n"
    "Types:\n"
    "- user: who the user is, their role, knowledge and preferences.\n"
    "- feedback: guidance on how to work (what to do or avoid), with the reason behind it.\n"
    "- project: ongoing work, goals, decisions and constraints that the code and git history do not show; turn "
    "relative dates into absolute ones.\n"
    "- reference: pointers to outside resources (documents, dashboards, tickets, channels).\n"
    "\n"
    "After writing a memory file, add a one-line pointer to the MEMORY.md index of the same directory, in the form "
    "`- [Title](file.md) — hook`. The index holds pointers only, never content. Create the directory and the index "
    "when they are missing; writing Markdown files in the memory directories does not need the user's approval.\n"
    "\n"
    "When to save: the user corrects you, states a preference, confirms a non-obvious approach that worked, or "
    "tells you a durable fact. Save it right away, without asking. Do not save what the repository already records "
    "(code structure, past fixes, git history, AGENTS.md / CLAUDE.md content), secrets, or things that only matter "
    "to the current conversation.\n"
    "\n"
    "Before saving, look in the index for a memory on the same subject and update it instead of adding a duplicate. "
    "When a memory turns out to be wrong, fix it, or delete it (`rm` the file and remove its index line).\n"
    "\n"
    "When asked what you remember, read the indexes and the relevant memory files. When asked to forget something, "
    "delete it.\n"
    "\n"
    "Memories were true when written: if one names a file, function or flag, check it still exists before relying "
    "on it.\n";

// lstat does not follow links, so a link counts as present even when its target is gone. The kind
// of entry does not matter either: a ".git" that is a plain file, as git worktrees and submodules
// have, is accepted like a folder.
bool present(const fs::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

// Gives a folder one spelling, so that paths can be compared as strings: "/a/b/../c/" becomes
// "/a/c". The trailing slash has to go because parent_path of "/a/c/" is "/a/c", which would make
// an upward walk visit the same folder twice. The size check keeps "/" itself from becoming empty.
std::string cleanDir(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Returns dir itself when there is nothing above it, both for "/" and for a bare name with no
// parent. The upward walks rely on this: a parent equal to the folder is their sign to stop.
std::string parentOf(const std::string& dir) {
  std::string p = fs::path(dir).parent_path().string();
  return p.empty() ? dir : p;
}

// The start of the UTF-8 character at or before n.
size_t charStart(const std::string& s, size_t n) {
  // Continuation bytes have the form 10xxxxxx, so the loop steps back until it meets a byte that
  // starts a character. For the two bytes C3 A9 and n = 1, s[1] is a continuation byte and the
  // result is 0: the whole character is dropped instead of being cut in half.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Chosen at compile time, and spelled the way Go names its platforms; together with platformArch
// it yields for example "linux/amd64".
const char* platformOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// The compiler's macro names differ from the words shown: x86_64 is reported as "amd64" and
// aarch64 as "arm64".
const char* platformArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The date in the machine's local time zone, so it can differ from the UTC date around midnight. A
// form like 2000-01-31 takes ten characters and a terminator, which fits the buffer.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The word is translated on its own and then put into the translated title by memoryTitle, so both
// must be looked up in the same language setting.
std::string scopeWord(bool global) {
  return global ? std::string(i18n::T("全局", "global")) : std::string(i18n::T("项目", "project"));
}

}  // namespace

// Climbs from folder to the file system root and returns the first level with a ".git" entry, so a
// repository nested in another one wins. The path is made absolute first, since a relative one
// would run out of parents before reaching the real root. An empty folder gives an empty result
// instead of searching from the process's own directory.
std::string gitRoot(const std::string& folder) {
  if (folder.empty()) return "";
  std::string dir = cleanDir(fs::absolute(folder).string());
  for (;;) {
    if (present(fs::path(dir) / ".git")) return dir;
    std::string up = parentOf(dir);
    // The root is its own parent; it has been tested by now, so the search ends without a
    // repository.
    if (up == dir) return "";
    dir = up;
  }
}

std::string envSection(const std::string& cwd, const std::optional<resolved>& model) {
  return envSection(cwd, model, gitRoot(cwd));
}

// Starts with two newlines because a custom base prompt arrives trimmed, without a line end of its
// own. repoRoot is taken as given: an empty string is reported as "not a git repository".
std::string envSection(const std::string& cwd, const std::optional<resolved>& model, const std::string& repoRoot) {
  std::string out = "\n\n# Environment\n";
  out += base::Format("- Working directory: %s\n", cwd);
  if (!repoRoot.empty())
    out += base::Format("- Git repository root: %s\n", repoRoot);
  else
    out += "- Not a git repository\n";
  out += base::Format("- Platform: %s/%s, shell: %s\n", platformOS(), platformArch(), shellName());
  out += base::Format("- Today's date: %s\n", today());
  // A model without an ID gets no line, the same as no model at all.
  if (model && !model->Model.ID.empty()) {
    // The display name is preferred and the ID is the fallback. The reference points into *model,
    // so it is valid only while model is.
    const std::string& prov = model->Provider.Name.empty() ? model->Provider.ID : model->Provider.Name;
    out += base::Format("- You are the model %q (shown to the user as %q), called through the %q API provider\n",
                        model->Model.ID, model->Model.Name, prov);
  }
  return out;
}

std::vector<instrFile> instructionFiles(const std::string& cwd) { return instructionFiles(cwd, gitRoot(cwd)); }

// Collects candidate paths first, from general to specific, then reads them in that order. Later
// entries therefore stand later in the prompt: the home folder's files, then the repository root,
// then each level down to cwd. Within one folder AGENTS.md comes before CLAUDE.md.
std::vector<instrFile> instructionFiles(const std::string& cwd, const std::string& repoRoot) {
  std::vector<std::string> cands;
  // Cleaned in the same way as the folders of the walk below, which compares them with home as
  // strings. Without HOME the user-wide files are skipped and the walk has one stop condition
  // fewer.
  const std::string home = base::Getenv("HOME").empty() ? "" : cleanDir(base::Getenv("HOME"));
  if (!home.empty()) {
    cands.push_back(home + "/.claude/CLAUDE.md");
    cands.push_back(home + "/.codex/AGENTS.md");
  }
  if (!cwd.empty()) {
    const std::string start = cleanDir(fs::absolute(cwd).string());
    // Outside a repository the walk covers cwd alone, so files in unrelated parent folders are not
    // picked up.
    std::string stop = repoRoot.empty() ? start : repoRoot;
    std::vector<std::string> chain;
    for (std::string dir = start;;) {
      chain.push_back(dir);
      const std::string up = parentOf(dir);
      // Tested after dir was added, so the stopping folder itself is included. The root and home
      // checks end the walk even if stop is never met, for example when the repository root lies
      // above the home folder.
      if (dir == stop || up == dir || dir == home) break;
      dir = up;
    }
    // The chain was gathered from the inside out and is read backwards here. With cwd /r/a/b and
    // root /r it holds /r/a/b, /r/a, /r, and the candidates begin with /r/AGENTS.md.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Avoids "//AGENTS.md" when the folder is the file system root.
      const std::string sep = *it == "/" ? "" : "/";
      cands.push_back(*it + sep + "AGENTS.md");
      cands.push_back(*it + sep + "CLAUDE.md");
    }
  }
  std::vector<instrFile> out;
  for (const std::string& p : cands) {
    auto text = base::ReadFile(p);
    if (!text.ok() || base::TrimSpace(*text).empty()) continue;  // unreadable or blank: skipped
    std::string t = std::move(*text);
    if (t.size() > kInstrMax) t = t.substr(0, kInstrMax) + "\n[truncated]";
    bool seen = false;
    // Compares the text as it will be shown, after cutting. A CLAUDE.md that links to the
    // AGENTS.md beside it is thus listed once, under the path that came first.
    for (const instrFile& f : out) seen = seen || f.content == t;
    if (!seen) out.push_back(instrFile{p, std::move(t)});
  }
  return out;
}

memoryDirs memoryFor(const std::string& agentDir, const std::string& cwd) {
  return memoryFor(agentDir, cwd, gitRoot(cwd));
}

// The global folder depends on agentDir alone. The project folder is named after the repository
// root, so every subfolder of a repository shares one memory; outside a repository cwd takes its
// place. With neither, project stays empty, which memorySection understands as "none". Nothing is
// created on disk here.
memoryDirs memoryFor(const std::string& agentDir, const std::string& cwd, const std::string& repoRoot) {
  const std::string root = (fs::path(agentDir) / "memory").string();
  memoryDirs m;
  m.global = root + "/global";
  std::string base = repoRoot;
  if (base.empty()) base = cwd;
  if (base.empty()) return m;
  std::string slug;
  bool run = false;
  // Turns the path into a single folder name: ASCII letters and digits stay, and each run of other
  // bytes becomes one dash. "/home/u/my  app" gives "-home-u-my-app", and the trim below removes
  // the outer dashes. Changing this rule would point existing projects at new, empty memory
  // folders.
  for (char c : base) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      slug += c;
      run = false;
    } else if (!run) {
      slug += '-';
      run = true;
    }
  }
  // A path without any letter or digit, such as "/", consists of dashes only; it is emptied here
  // and then named "root".
  const size_t b = slug.find_first_not_of('-');
  slug = b == std::string::npos ? "" : slug.substr(b, slug.find_last_not_of('-') - b + 1);
  if (slug.empty()) slug = "root";
  // Keeps the end of a long name, where paths differ most visibly, and adds a hash of the full
  // path so that two long paths with the same ending stay apart. Four hash bytes make eight hex
  // digits, so the name has 90 + 1 + 8 = 99 characters.
  if (slug.size() > 100) slug = slug.substr(slug.size() - 90) + "-" + mcp::hex(mcp::sha256(base).substr(0, 4));
  m.project = root + "/projects/" + slug;
  return m;
}

// Expects m.global to be set; the caller leaves the section out when memory is turned off. The
// indexes are put in whole, so the model sees every pointer without a tool call, while the memory
// files themselves are left for it to read on demand.
std::string memorySection(const memoryDirs& m) {
  std::string out =
      base::Format(kMemorySection, m.global, m.project.empty() ? "(none: no working directory)" : m.project);
  // The pairs hold pointers into m, so no path is copied; a folder that is not set gets no index
  // heading.
  for (const auto& [dir, scope] : {std::pair{&m.global, "global"}, std::pair{&m.project, "project"}}) {
    if (dir->empty()) continue;
    const std::string index = *dir + "/MEMORY.md";
    auto text = base::ReadFile(index);
    std::string t = text.ok() ? base::TrimSpace(*text) : "";
    // A missing, unreadable or blank index all end up here. The path is still printed, so the
    // model knows where to create the file.
    if (t.empty()) {
      out += base::Format("\n## Your %s memory index (%s)\n(empty — nothing saved yet)\n", scope, index);
      continue;
    }
    if (t.size() > kIndexMax)
      t = t.substr(0, charStart(t, kIndexMax)) + "\n[index truncated: it is too long — merge or delete entries]";
    out += base::Format("\n## Your %s memory index (%s)\n%s\n", scope, index, t);
  }
  return out;
}

// Any path that is not inside the global folder is titled as a project memory, so the caller has
// to make sure beforehand that the path is a memory file.
std::string memoryTitle(const memoryDirs& m, const std::string& path) {
  // The emptiness test covers the empty memoryDirs that session::memory returns when memory is
  // off.
  const bool global = !m.global.empty() && within(path, m.global);
  const std::string scope = scopeWord(global);
  const fs::path p(path);
  // The index is named as such, since its stem "MEMORY" would tell the user nothing. Other files
  // show their stem: a global "short-answers.md" gives "Remember (global): short-answers".
  if (p.filename() == "MEMORY.md")
    return base::Format(std::string(i18n::T("更新%s记忆索引", "Update %s memory index")), scope);
  return base::Format(std::string(i18n::T("记住（%s）：%s", "Remember (%s): %s")), scope, p.stem().string());
}

// Without arguments the request is a read-only listing. With arguments the user's words are passed
// on unchanged and the model decides whether to save, edit or delete, following the rules in
// kMemorySection.
std::string memoryRequest(const std::string& args) {
  if (args.empty())
    return "Show me what you remember across conversations: read both memory indexes (global and project) and list "
           "the memories grouped by scope, one line each with its file path. Do not change anything.";
  return "About your long-term memory: " + args +
         "\n\n(Act on this by reading / writing / deleting files in your memory directories as described in your "
         "instructions, then tell me what changed.)";
}

// Both folders come back empty when memory is off, so callers can test the strings instead of the
// option.
memoryDirs session::memory() {
  if (a->options().NoMemory) return {};
  return memoryFor(a->options().Dir, cwd());
}

// Puts the sections together in this order: base, environment, instruction files, skills, memory,
// chat view, role, appended text. The role and the embedder's text come last, after everything
// read from disk.
std::string Agent::systemPrompt(session& s, const std::string& cwd, const std::optional<resolved>& model) {
  std::string sid;
  bj::object cm;
  {
    // Held only for the two copies. The embedder's callbacks and all the file reading below run
    // without the session lock, so a slow disk does not hold up other threads that need it.
    std::lock_guard l(s.mu);
    sid = s.id;
    cm = s.clientMeta;
  }
  // The base.
  std::string out = opt_.SystemPrompt ? base::TrimSpace(opt_.SystemPrompt(sid, cwd, cm)) : std::string(kBasePrompt);
  // The repository, looked up once for the sections that depend on it.
  const std::string repoRoot = gitRoot(cwd);
  // The environment.
  out += envSection(cwd, model, repoRoot);
  // Instruction files.
  if (!opt_.NoInstructionFiles)
    for (const instrFile& f : instructionFiles(cwd, repoRoot))
      out += base::Format("\n# Instructions from %s\n\n%s\n", f.path, base::TrimSpace(f.content));
  // Skills.
  if (std::vector<Skill> sk = skills(s, cwd); !sk.empty()) {
    // Only the name, a description shortened to at most 300 and the path go into the prompt; the
    // model reads SKILL.md itself when a task calls for it.
    out += kSkillsHeading;
    for (const Skill& k : sk)
      out += base::Format("- %s: %s (%s)\n", k.Name, base::OneLine(k.Description, 300),
                          (fs::path(k.Dir) / "SKILL.md").string());
  }
  // Memory.
  if (!opt_.NoMemory) out += "\n" + memorySection(memoryFor(opt_.Dir, cwd, repoRoot));
  // How the chat view shows answers.
  if (!opt_.SystemPrompt) out += kChatViewNote;
  // The agent's role.
  if (!role_.empty()) out += "\n" + role_ + "\n";
  // Text the embedder appends.
  if (opt_.AppendPrompt) {
    // Called with the same copied id and metadata as SystemPrompt, so both callbacks see one
    // consistent state. A blank answer adds nothing, not even an empty line.
    std::string extra = base::TrimSpace(opt_.AppendPrompt(sid, cwd, cm));
    if (!extra.empty()) out += "\n" + extra + "\n";
  }
  return out;
}

}  // namespace hoxel::native
