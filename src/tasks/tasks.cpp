/*
 * Reads, lists and saves a project's tasks, Markdown files with an optional front block, together
 * with the prompt of each. An id is mapped to three project-relative paths: the task, its default
 * prompt and the user's override. Loading resolves links and requires the target to lie in the
 * project, parses the task text, then picks the prompt. Saving checks the target folder before
 * anything is created or replaced, and prompt changes are read back from disk so that the Task's
 * fields match the files.
 */
#include "tasks/tasks.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "plugin/plugin.h"

namespace pelmar::tasks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLevels[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

// Allows 1 to 32 ASCII letters, digits, dashes and underscores. Dots and slashes are refused, so a
// name used in a path stays a single component and cannot climb to a parent folder.
bool taskName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool level(std::string_view s) { return std::find(std::begin(kLevels), std::end(kLevels), s) != std::end(kLevels); }

// The project-relative paths of one id (checked by the caller).
struct relPaths {
  std::string task, prompt, user;
};
// For example, "daily" gives tasks/daily.md, prompts/daily.md and user/prompts/daily.md, while
// "social/daily" gives plugins/social/tasks/daily.md and user/plugins/social/prompts/daily.md.
relPaths relOf(const std::string& id) {
  plugin::SplitName n = plugin::Split(id);
  if (n.plugin.empty()) return {"tasks/" + id + ".md", "prompts/" + id + ".md", "user/prompts/" + id + ".md"};
  return {"plugins/" + n.plugin + "/tasks/" + n.name + ".md", "plugins/" + n.plugin + "/prompts/" + n.name + ".md",
          "user/plugins/" + n.plugin + "/prompts/" + n.name + ".md"};
}

// rel must be relative: the path operator drops root when its right side is absolute.
std::string join(const std::string& root, const std::string& rel) { return (fs::path(root) / rel).string(); }

// Drops a carriage return only when a newline follows, so "a\r\nb\rc" becomes "a\nb\rc".
std::string crlf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// The project folder with its links resolved; empty when it cannot be.
std::string realRoot(const std::string& root) {
  char buf[PATH_MAX];
  return ::realpath(root.c_str(), buf) ? std::string(buf) : std::string();
}

// True only for paths strictly below the root. The slash check keeps /p/site2/x from passing as
// part of /p/site, and an empty root, meaning it could not be resolved, contains nothing.
bool under(const std::string& realRootDir, std::string_view resolved) {
  return !realRootDir.empty() && resolved.size() > realRootDir.size() && base::HasPrefix(resolved, realRootDir) &&
         resolved[realRootDir.size()] == '/';
}

base::Error outside(const std::string& rel) {
  return i18n::KindErrorf(base::Kind::kRefused, "%s 指到了项目文件夹外面", "%s points outside the project folder", rel);
}

// Reads a project file whose path, links followed, stays in the project; a
// missing file is kNotExist as from a plain read.
base::Result<std::string> readInside(const std::string& realRootDir, const std::string& root, const std::string& rel) {
  const std::string p = join(root, rel);
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return base::FromErrno(errno, "open " + p);
  if (!under(realRootDir, buf)) return outside(rel);
  // Opens the resolved path that was just checked, not p, so the links in p are not followed a
  // second time.
  return base::ReadFile(buf);
}

// Refuses a write whose folder (links followed, as far as it exists) leads
// out of the project; the file itself is replaced, never written through.
base::Status writableInside(const std::string& root, const std::string& rel) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists and normalizes the rest, so a folder that is
  // yet to be created can be checked too.
  const fs::path dir = fs::weakly_canonical(fs::path(join(root, rel)).parent_path(), ec);
  if (ec) return base::FromErrno(ec.value(), "resolve " + rel);
  if (!under(realRoot(root), dir.string())) return outside(rel);
  return base::Ok();
}

// Fills only the fields it finds and clears none but Body, so it expects a fresh Task. Text with
// no closed front block becomes the body whole.
void parse(std::string text, Task& t) {
  text = crlf(std::move(text));
  std::string_view body = text;
  if (text.size() > 3 && base::HasPrefix(text, "---\n")) {
    const size_t close = text.find("\n---", 4);
    if (close != std::string::npos) {
      const std::string_view inner = std::string_view(text).substr(4, close - 4);
      // The block is kept as text, including keys not read below, so SaveBody can write it back
      // unchanged apart from line ends.
      t.Front = "---\n" + std::string(inner) + "\n---";
      // Whatever follows the dashes on the closing line is skipped. If the text ends there, the
      // body is empty.
      const size_t eol = text.find('\n', close + 4);
      body = eol == std::string::npos ? std::string_view() : std::string_view(text).substr(eol + 1);
      size_t at = 0;
      while (at <= inner.size()) {
        size_t nl = inner.find('\n', at);
        if (nl == std::string_view::npos) nl = inner.size();
        const std::string_view line = inner.substr(at, nl - at);
        at = nl + 1;
        // Only the first colon splits the line, so "description: a: b" gives the value "a: b".
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = base::TrimSpaceView(line.substr(0, colon));
        std::string_view value = base::TrimSpaceView(line.substr(colon + 1));
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        // A repeated key takes its last value. A thinking value outside kLevels is ignored and
        // leaves the field as it was.
        if (key == "name")
          t.Name = value;
        else if (key == "description")
          t.Description = value;
        else if (key == "thinking" && level(value))
          t.Thinking = value;
      }
    }
  }
  t.Body = base::TrimSpace(body);
}

// Clears and fills the prompt fields from the default and the override.
void resolvePrompt(const std::string& realRootDir, Task& t) {
  t.Prompt.clear();
  t.PromptFile.clear();
  t.PromptCustom = false;
  t.HasDefault = false;
  const relPaths rel = relOf(t.ID);
  std::string def;
  // Any failed read, not just a missing file, counts as having no default.
  if (auto d = readInside(realRootDir, t.root, rel.prompt); d.ok()) {
    t.HasDefault = true;
    def = base::TrimSpace(crlf(std::move(*d)));
  }
  // An override that can be read wins even when it is blank: Prompt is then empty and PromptCustom
  // true, with no fall back to the default. HasDefault still tells whether a default exists.
  if (auto u = readInside(realRootDir, t.root, rel.user); u.ok()) {
    t.Prompt = base::TrimSpace(crlf(std::move(*u)));
    t.PromptFile = rel.user;
    t.PromptCustom = true;
  } else if (t.HasDefault) {
    t.Prompt = std::move(def);
    t.PromptFile = rel.prompt;
  }
}

base::Result<Task> load(const std::string& realRootDir, const std::string& root, const std::string& id) {
  // The id is checked before any path is built from it, as relOf relies on that.
  if (!ValidID(id))
    return i18n::KindErrorf(base::Kind::kInvalid,
                            "任务 id 不对：%s（只能用字母、数字、- 和 _；插件的任务是 插件/任务，比如 social/write-x）",
                            "Invalid task id: %s (letters, digits, - and _ only; a plugin's task is plugin/task, "
                            "e.g. social/write-x)",
                            id);
  const relPaths rel = relOf(id);
  auto text = readInside(realRootDir, root, rel.task);
  if (!text.ok()) {
    if (base::Is(text.error(), base::Kind::kNotExist))
      return i18n::KindErrorf(base::Kind::kNotExist, "项目里没有这个任务：%s", "No such task in the project: %s",
                              rel.task);
    return text.error();
  }
  Task t;
  parse(std::move(*text), t);
  t.ID = id;
  t.File = rel.task;
  t.Path = join(root, rel.task);
  t.root = root;
  if (t.Name.empty()) t.Name = id;
  // Runs last because it takes ID and root from the task.
  resolvePrompt(realRootDir, t);
  return t;
}

// The tasks of one group's folder, sorted by id.
void listGroup(const std::string& realRootDir, const std::string& root, const std::string& plugin,
               std::vector<Task>& out) {
  const fs::path dir = plugin.empty() ? fs::path(root) / "tasks" : fs::path(root) / "plugins" / plugin / "tasks";
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing folder sets ec at once and gives an empty group. An error partway ends the walk but
  // keeps the ids already found.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (!base::HasSuffix(name, ".md")) continue;
    // Cuts the three characters of ".md"; a file named just ".md" leaves an empty stem, which
    // taskName refuses.
    const std::string stem = name.substr(0, name.size() - 3);
    if (!taskName(stem)) continue;
    ids.push_back(plugin.empty() ? stem : plugin + "/" + stem);
  }
  // Directory order is unspecified, so sorting keeps the listing stable.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids)
    if (auto t = load(realRootDir, root, id); t.ok()) out.push_back(std::move(*t));  // a file that fails is left out
}

}  // namespace

// The plugin half is judged by plugin::Split through ok; only the name half is checked here.
bool ValidID(const std::string& id) {
  plugin::SplitName n = plugin::Split(id);
  return n.ok && taskName(n.name);
}

std::string Path(const std::string& root, const std::string& id) { return join(root, relOf(id).task); }
std::string PromptPath(const std::string& root, const std::string& id) { return join(root, relOf(id).prompt); }
std::string UserPromptPath(const std::string& root, const std::string& id) { return join(root, relOf(id).user); }

base::Result<Task> Load(const std::string& root, const std::string& id) { return load(realRoot(root), root, id); }

// The project's own tasks come first, then each plugin's in the order plugin::IDs gives. Sorting
// is within a group, not across the list.
std::vector<Task> List(const std::string& root) {
  std::vector<Task> out;
  const std::string real = realRoot(root);
  listGroup(real, root, "", out);
  for (const std::string& p : plugin::IDs(root)) listGroup(real, root, p, out);
  return out;
}

// With Front "---\nname: x\n---" and body " Hi ", the file becomes "---\nname: x\n---\n\nHi\n".
// Body changes only after the write succeeded, so a failed save leaves the old text in memory.
base::Status Task::SaveBody(const std::string& body) {
  const std::string trimmed = base::TrimSpace(body);
  const std::string text = Front.empty() ? trimmed + "\n" : Front + "\n\n" + trimmed + "\n";
  PELMAR_TRY(writableInside(root, File));
  PELMAR_TRY(base::WriteFileAtomic(Path, text, 0644));
  Body = trimmed;
  return base::Ok();
}

// Writes the user's override and leaves the default prompt file alone. Blank text still creates an
// override; ResetPrompt is the way back to the default.
base::Status Task::SavePrompt(const std::string& text) {
  const std::string rel = relOf(ID).user;
  // Checked before MkdirAll, which could otherwise create folders through a link that leads out of
  // the project.
  PELMAR_TRY(writableInside(root, rel));
  const fs::path file = join(root, rel);
  PELMAR_TRY(base::MkdirAll(file.parent_path(), 0755));
  PELMAR_TRY(base::WriteFileAtomic(file, base::TrimSpace(text) + "\n", 0644));
  resolvePrompt(realRoot(root), *this);
  return base::Ok();
}

base::Status Task::ResetPrompt() {
  PELMAR_TRY(writableInside(root, relOf(ID).user));
  const std::string file = UserPromptPath(root, ID);
  std::error_code ec;
  // If the override is a link, this removes the link and not its target.
  fs::remove(file, ec);  // a missing override is no error
  if (ec) return base::FromErrno(ec.value(), "remove " + file);
  // With the override gone, this falls back to the default, or to an empty prompt when there is
  // none.
  resolvePrompt(realRoot(root), *this);
  return base::Ok();
}

}  // namespace pelmar::tasks
