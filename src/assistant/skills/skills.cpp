#include "assistant/skills/skills.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/scope.h"
#include "i18n/i18n.h"

namespace pelmar::assistant::skills {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Writes a built-in skill file: a new copy beside the target, renamed into
// place, so that whatever is there (a file made read-only, or owned by
// another user, in a folder that is ours) is replaced, and a link in its place
// is replaced, never written through. Files are compared at every start and
// written again when they differ, so a copy cut short by a crash is replaced
// at the next one: no flush to the disk, which made every start wait for the
// disk once per file.
base::Status writeBuiltinFile(const fs::path& target, std::string_view content) {
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + base::RandomHex(6) + ".tmp");
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::FromErrno(errno, "open " + tmp.string());
  base::ScopeExit drop([&] { ::unlink(tmp.c_str()); });  // no effect once renamed
  if (::fchmod(fd.get(), 0644) != 0) return base::FromErrno(errno, "chmod " + tmp.string());
  PELMAR_TRY(base::WriteAll(fd.get(), content, "write " + tmp.string()));
  PELMAR_TRY(fd.Close());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return base::FromErrno(errno, "rename " + target.string());
  return base::Ok();
}

// Gives every folder of the built-in root (the root included; links are not
// followed) the mode 0755, so that a folder made read-only does not keep its
// files from being replaced. Failures show in the writes that follow.
void openFolders(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != 0755) ::chmod(dir.c_str(), 0755);  // a failure shows in the writes below
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) openFolders(it->path());
}

// Whether `path` is a plain file (no link) of mode 0644 holding exactly `content`.
bool holds(const fs::path& path, std::string_view content) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644 ||
      static_cast<size_t>(st.st_size) != content.size())
    return false;
  auto got = base::ReadToEnd(fd.get());
  return got.ok() && *got == content;
}

// Serialises the read-change-write of skills.json within the process.
std::mutex stateMu;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z][a-z0-9]{1,19}$
bool validPluginID(std::string_view id) {
  if (id.size() < 2 || id.size() > 20 || !isLower(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return isLower(c) || isDigit(c); });
}

// A scalar of the front matter, or empty.
std::string scalar(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n || !n.IsScalar()) return "";
  return n.as<std::string>();
}

std::string statePath(const std::string& data) { return (fs::path(data) / "skills.json").string(); }

// The disabled list, or the reason skills.json cannot be trusted.
base::Result<std::vector<std::string>> readState(const std::string& data) {
  std::string path = statePath(data);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<std::string>{};
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto v = base::json::Parse(*text);
  if (!v.ok()) return v.error();
  std::vector<std::string> out;
  if (!v->is_object()) return base::Invalid("not a JSON object");
  const bj::value* list = v->as_object().if_contains("disabled");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::Invalid("disabled is not a list");
  for (const bj::value& x : list->as_array()) {
    if (!x.is_string()) return base::Invalid("disabled holds a value that is not a name");
    out.emplace_back(x.as_string());
  }
  return out;
}

base::Status writeState(const std::string& data, const std::vector<std::string>& disabled) {
  bj::array list;
  for (const std::string& n : disabled) list.emplace_back(n);
  bj::object o;
  o["disabled"] = std::move(list);
  return base::WriteFileAtomic(statePath(data), base::json::WriteFile(o), 0600);
}

// What readDisabled gives, and whether the file was damaged.
struct disabledSet {
  std::vector<std::string> names;
  bool damaged = false;
  bool off(const std::string& name) const {
    return damaged || std::find(names.begin(), names.end(), name) != names.end();
  }
};

disabledSet loadDisabled(const std::string& data) {
  auto r = readState(data);
  if (r.ok()) return {*r, false};
  base::Logf("skills.json 读不了（%s）：在修好或删掉它之前，除内置 skill 外都当作关掉", r.error().Message());
  return {{}, true};
}

// The workspace roots of a project: its own skills folder, then each plugin's.
std::vector<std::string> workspaceRoots(const std::string& project) {
  std::vector<std::string> out;
  if (project.empty()) return out;
  out.push_back((fs::path(project) / "skills").string());
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(project) / "plugins", ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    std::error_code sec;
    if (validPluginID(id) && fs::is_regular_file(it->path() / "plugin.json", sec)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) out.push_back((fs::path(project) / "plugins" / id / "skills").string());
  return out;
}

std::string builtinRoot(const std::string& data) { return (fs::path(data) / "builtin-skills").string(); }
std::string installedRoot(const std::string& data) { return (fs::path(data) / "skills").string(); }

agent::SkillInfo infoOf(const Skill& s, const std::string& source, bool enabled) {
  agent::SkillInfo i;
  i.name = s.Name;
  i.description = s.Description;
  i.source = source;
  i.path = s.FilePath;
  i.enabled = enabled;
  return i;
}

// The origin and link facts of an installed skill.
void installedFacts(const std::string& root, const Skill& s, agent::SkillInfo& info) {
  std::error_code ec;
  fs::path at = fs::path(root) / s.Name;
  if (fs::is_symlink(fs::symlink_status(at, ec))) {
    info.linked = true;
    info.origin = fs::read_symlink(at, ec).string();
    return;
  }
  for (const char* name : {".pelmar-origin", ".velmont-origin"}) {
    if (auto text = base::ReadFile(fs::path(s.BaseDir) / name); text.ok()) {
      info.origin = base::TrimSpace(*text);
      return;
    }
  }
}

// What the built-in root holds after a start: files by their path under it,
// and the folders on the way to them (and the edition's empty ones).
struct builtinTree {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  void addDirsOf(const std::string& rel) {
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) dirs.insert(rel.substr(0, at));
  }
};

// Adds the edition's skill folder (`rel` under it) to the tree; a file the
// tree has already is an error, and what came before it stays in the tree.
base::Status gatherEdition(const fs::path& from, const std::string& rel, const fs::path& root, builtinTree& tree) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = rel.empty() ? it->path().filename().string() : rel + "/" + it->path().filename().string();
    std::error_code sec;
    fs::file_status st = it->status(sec);
    if (fs::is_directory(st)) {
      tree.dirs.insert(name);
      tree.addDirsOf(name);
      if (auto c = gatherEdition(it->path(), name, root, tree); !c.ok()) return c;
    } else if (fs::is_regular_file(st)) {
      if (tree.files.count(name)) return base::Exist(base::Format("%s exists already", (root / name).string()));
      auto data = base::ReadFile(it->path());
      if (!data.ok()) return data.error();
      tree.files[name] = std::move(*data);
      tree.addDirsOf(name);
    }
  }
  if (ec) return base::FromErrno(ec.value(), from.string());
  return base::Ok();
}

// Makes the folder `root` hold exactly the tree: what it does not name goes
// (links among it, never followed), a file that differs is written again, one
// that is the same is left as it is.
base::Status syncBuiltin(const fs::path& root, const builtinTree& tree) {
  std::error_code ec;
  fs::file_status rs = fs::symlink_status(root, ec);
  if (fs::exists(rs) && !fs::is_directory(rs)) fs::remove(root, ec);  // a failure shows in the writes below
  openFolders(root);
  std::vector<fs::path> stale;
  if (fs::is_directory(rs)) {
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string rel = it->path().lexically_relative(root).generic_string();
      std::error_code sec;
      fs::file_status st = it->symlink_status(sec);
      if (fs::is_directory(st) && tree.dirs.count(rel)) continue;
      if (fs::is_regular_file(st) && tree.files.count(rel)) continue;
      stale.push_back(it->path());
      if (fs::is_directory(st)) it.disable_recursion_pending();
    }
  }
  for (const fs::path& p : stale) fs::remove_all(p, ec);  // what cannot be removed fails the writes below, or stays
  if (auto m = base::MkdirAll(root); !m.ok()) return m;
  for (const std::string& d : tree.dirs)
    if (auto m = base::MkdirAll(root / d); !m.ok()) return m;
  for (const auto& [rel, content] : tree.files) {
    fs::path target = root / rel;
    if (holds(target, content)) continue;
    if (auto w = writeBuiltinFile(target, content); !w.ok()) return w;
  }
  return base::Ok();
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!isLower(name[0]) && !isDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

std::optional<Skill> loadSkillFile(const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read.ok()) return std::nullopt;
  std::string_view text = *read;
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string name, description;
  if (base::HasPrefix(text, "---")) {
    size_t end = text.find("\n---", 3);
    if (end != std::string_view::npos) {
      try {
        YAML::Node front = YAML::Load(std::string(text.substr(3, end - 3)));
        if (front.IsMap()) {
          name = scalar(front, "name");
          description = scalar(front, "description");
        }
      } catch (const std::exception&) {
        // Front matter that is not YAML gives neither name nor description.
      }
    }
  }
  description = base::TrimSpace(description);
  if (description.empty()) return std::nullopt;
  fs::path p(path);
  Skill s;
  s.BaseDir = p.parent_path().string();
  s.Name = name.empty() ? p.parent_path().filename().string() : name;
  s.Description = std::move(description);
  s.FilePath = path;
  return s;
}

std::vector<Skill> loadSkillsIn(const std::string& folder, std::set<std::string>& seen) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (!ec) {
    if (!seen.insert(real.string()).second) return {};
  }
  if (auto s = loadSkillFile((fs::path(folder) / "SKILL.md").string())) return {*s};
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Skill> out;
  for (const fs::path& e : entries) {
    std::string name = e.filename().string();
    if (base::HasPrefix(name, ".") || name == "node_modules") continue;
    std::error_code sec;
    if (!fs::is_directory(e, sec)) continue;
    for (Skill& s : loadSkillsIn(e.string(), seen)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<Skill> loadSkills(const std::string& folder) {
  std::set<std::string> seen;
  return loadSkillsIn(folder, seen);
}

namespace {

struct copyEntry {
  fs::path rel;
  bool dir = false;
};

base::Error skillTooLarge(const std::string& name, uint64_t maxBytes) {
  return i18n::KindErrorf(base::Kind::kTooLarge, "skill %s 超过 %d MiB，没有安装",
                          "The skill %s is larger than %d MiB, so it wasn't installed", name, maxBytes >> 20);
}

// Streams one regular file into `to` (through a temporary file beside it),
// taking its bytes from budget; a file that outgrows budget fails as too
// large. A source that is no longer a regular file is left out.
base::Status copyFileStreaming(const fs::path& from, const fs::path& to, uint64_t& budget,
                               const base::Error& tooLarge) {
  base::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    if (errno == ELOOP) return base::Ok();  // became a link meanwhile: left out like one
    return base::FromErrno(errno, "open " + from.string());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::FromErrno(errno, "stat " + from.string());
  if (!S_ISREG(st.st_mode)) return base::Ok();
  fs::path tmp = to;
  tmp += ".copy-" + base::RandomHex(4);
  base::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return base::FromErrno(errno, "open " + tmp.string());
  bool done = false;
  base::ScopeExit dropTmp([&] {
    if (done) return;
    std::error_code ec;
    fs::remove(tmp, ec);  // a copy that failed leaves no temporary file
  });
  std::vector<char> block(64 << 10);
  for (;;) {
    PELMAR_ASSIGN(size_t n, base::ReadSome(in.get(), block.data(), block.size(), "read " + from.string()));
    if (n == 0) break;
    if (n > budget) return tooLarge;
    budget -= n;
    PELMAR_TRY(base::WriteAll(out.get(), std::string_view(block.data(), n), "write " + tmp.string()));
  }
  if (::fchmod(out.get(), 0644) != 0) return base::FromErrno(errno, "chmod " + tmp.string());
  PELMAR_TRY(out.Close());
  std::error_code ec;
  fs::rename(tmp, to, ec);
  if (ec) return base::FromErrno(ec.value(), "rename " + to.string());
  done = true;
  return base::Ok();
}

}  // namespace

base::Status copyDir(const std::string& source, const std::string& target, const CopyLimits& limits) {
  std::string name = limits.name.empty() ? fs::path(source).filename().string() : limits.name;
  base::Error tooLarge = skillTooLarge(name, limits.maxBytes);
  // The tree first, measured without reading a byte, so that a skill beyond
  // the limits is refused before anything is written.
  std::vector<copyEntry> entries;
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec), end;
  if (ec) return base::FromErrno(ec.value(), source);
  for (; it != end; it.increment(ec)) {
    if (ec) return base::FromErrno(ec.value(), source);
    const fs::path& p = it->path();
    fs::file_status st = it->symlink_status(ec);
    if (ec) return base::FromErrno(ec.value(), p.string());
    bool dir = fs::is_directory(st);
    if (dir) {
      std::string base = p.filename().string();
      if (base == ".git" || base == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
    } else if (!fs::is_regular_file(st)) {
      continue;  // links and special files are left out
    } else {
      uint64_t size = it->file_size(ec);
      if (ec) return base::FromErrno(ec.value(), p.string());
      total += size;
      if (total > limits.maxBytes) return tooLarge;
    }
    if (entries.size() >= limits.maxFiles)
      return i18n::KindErrorf(base::Kind::kTooLarge, "skill %s 的文件和文件夹超过 %d 个，没有安装",
                              "The skill %s holds more than %d files and folders, so it wasn't installed", name,
                              limits.maxFiles);
    fs::path rel = fs::relative(p, source, ec);
    if (ec) return base::FromErrno(ec.value(), p.string());
    entries.push_back({std::move(rel), dir});
  }
  if (ec) return base::FromErrno(ec.value(), source);

  if (auto m = base::MkdirAll(target); !m.ok()) return m;
  uint64_t budget = limits.maxBytes;
  for (const copyEntry& e : entries) {
    fs::path to = fs::path(target) / e.rel;
    if (e.dir) {
      if (auto m = base::MkdirAll(to); !m.ok()) return m;
      continue;
    }
    PELMAR_TRY(copyFileStreaming(fs::path(source) / e.rel, to, budget, tooLarge));
  }
  return base::Ok();
}

void ignoreLine(const std::string& file, const std::string& line) {
  std::string old;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    auto text = base::ReadFile(file);
    if (!text.ok()) return;  // an unreadable ignore file is left alone
    old = *text;
  }
  for (const std::string& l : base::Split(old, "\n"))
    if (base::TrimSpace(l) == line) return;
  if (!fs::is_directory(fs::path(file).parent_path(), ec)) return;
  if (!old.empty() && old.back() != '\n') old += '\n';
  old += line + "\n";
  // The ignore file only helps; a failed write changes nothing else.
  (void)base::WriteFileAtomic(file, old, 0644);
}

std::vector<std::string> readDisabled(const std::string& data) { return loadDisabled(data).names; }

std::vector<Skill> sessionSkills(const Roots& roots) {
  disabledSet disabled = loadDisabled(roots.data);
  std::vector<Skill> out;
  std::set<std::string> taken;
  for (Skill& s : loadSkills(builtinRoot(roots.data))) {
    taken.insert(s.Name);
    out.push_back(std::move(s));
  }
  std::vector<std::string> rest = workspaceRoots(roots.project);
  rest.push_back(installedRoot(roots.data));
  for (const std::string& root : rest)
    for (Skill& s : loadSkills(root)) {
      if (taken.count(s.Name) || disabled.off(s.Name)) continue;
      taken.insert(s.Name);
      out.push_back(std::move(s));
    }
  return out;
}

std::vector<SkillLink> skillLinks(const std::vector<Skill>& skills) {
  std::vector<SkillLink> out;
  for (const Skill& s : skills) out.push_back({s.Name, s.BaseDir});
  return out;
}

agent::SkillLists ListSkills(const Roots& roots) {
  disabledSet disabled = loadDisabled(roots.data);
  agent::SkillLists out;
  std::set<std::string> taken;
  for (const Skill& s : loadSkills(builtinRoot(roots.data))) {
    taken.insert(s.Name);
    out.usable.push_back(infoOf(s, "builtin", true));
  }
  for (const std::string& root : workspaceRoots(roots.project))
    for (const Skill& s : loadSkills(root)) {
      if (!taken.insert(s.Name).second) continue;
      out.usable.push_back(infoOf(s, "workspace", !disabled.off(s.Name)));
    }
  std::string installed = installedRoot(roots.data);
  for (const Skill& s : loadSkills(installed)) {
    if (!taken.insert(s.Name).second) continue;
    agent::SkillInfo info = infoOf(s, "installed", !disabled.off(s.Name));
    installedFacts(installed, s, info);
    out.usable.push_back(std::move(info));
  }
  if (!roots.home.empty())
    for (const char* root : {".agents/skills", ".claude/skills"})
      for (const Skill& s : loadSkills((fs::path(roots.home) / root).string())) {
        if (!taken.insert(s.Name).second) continue;
        out.local.push_back(infoOf(s, "local", false));
      }
  std::stable_sort(out.local.begin(), out.local.end(),
                   [](const agent::SkillInfo& a, const agent::SkillInfo& b) { return a.name < b.name; });
  return out;
}

base::Status SetSkillEnabled(const std::string& data, const std::string& name, bool enabled) {
  std::lock_guard<std::mutex> lock(stateMu);
  auto state = readState(data);
  // A damaged file is kept for the user to look at rather than replaced by a
  // list that would switch every skill back on.
  if (!state.ok())
    return i18n::Errorf("skills.json 读不了（%s）：修好或删掉它再试",
                        "skills.json can't be read (%s): fix or delete it, then try again", state.error().Message());
  std::vector<std::string> list = *state;
  std::erase(list, name);
  if (!enabled) list.push_back(name);
  return writeState(data, list);
}

base::Status RemoveSkill(const std::string& data, const std::string& name) {
  if (!ValidName(name))
    return i18n::KindErrorf(base::Kind::kInvalid, "skill 名 %q 不合法", "Invalid skill name %q", name);
  fs::path at = fs::path(installedRoot(data)) / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(at, ec)))
    return i18n::KindErrorf(base::Kind::kNotExist, "没有安装 %s", "%s isn't installed", name);
  fs::remove_all(at, ec);  // a link is removed itself, not what it points to
  if (ec) return base::FromErrno(ec.value(), at.string());
  // The name is free again; a failed write leaves it switched off, which
  // only matters once a skill of that name is installed again.
  (void)SetSkillEnabled(data, name, true);
  return base::Ok();
}

base::Status InstallBuiltin(const std::string& data, const StartOptions& opts) {
  fs::path root = builtinRoot(data);
  builtinTree tree;
  if (opts.writeBuiltin) {
    for (const auto& [path, content] : builtinFiles()) {
      tree.files[std::string(path)] = std::string(content);
      tree.addDirsOf(std::string(path));
    }
  }
  std::error_code ec;
  base::Status clash = base::Ok();
  const bool edition = !opts.editionSkills.empty() && fs::is_directory(opts.editionSkills, ec);
  if (edition) clash = gatherEdition(opts.editionSkills, "", root, tree);
  if (opts.writeBuiltin || edition) {
    if (auto st = syncBuiltin(root, tree); !st.ok()) return st;
  } else {
    fs::remove_all(root, ec);  // nothing of its own to hold; what cannot be removed stays
  }
  if (!clash.ok()) return clash;
  // Only a .pi folder the service made itself is removed; a user's own stays.
  if (!opts.project.empty()) {
    fs::path pi = fs::path(opts.project) / ".pi";
    if (fs::exists(pi / kMadeMarker, ec)) fs::remove_all(pi, ec);  // errors ignored: it is only clutter
  }
  return base::MkdirAll(installedRoot(data));
}

LinkReport linkSkills(const std::string& project, const std::string& kind, const std::vector<SkillLink>& links) {
  LinkReport report;
  std::string agentDir = kind == "claude-code" ? ".claude" : ".agents";
  fs::path skillsDir = fs::path(project) / agentDir / "skills";
  if (!base::MkdirAll(skillsDir).ok()) return report;
  std::map<std::string, std::string> want;
  for (const SkillLink& l : links) want[l.name] = l.dir;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(skillsDir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& e : entries) {
    std::string name = e.filename().string();
    std::error_code sec;
    if (!fs::is_symlink(fs::symlink_status(e, sec))) continue;  // real folders are left alone
    auto w = want.find(name);
    if (w != want.end() && fs::read_symlink(e, sec).string() == w->second) {
      want.erase(w);
      continue;
    }
    fs::remove(e, sec);  // a stale link; a failure leaves it for the next pass
  }
  for (const auto& [name, dir] : want) {
    fs::path at = skillsDir / name;
    std::error_code lec;
    fs::create_directory_symlink(dir, at, lec);
    if (!lec) continue;
    std::error_code sec;
    if (fs::exists(fs::symlink_status(at, sec)) && !fs::exists(at / kMadeMarker, sec)) {
      // The user's own folder of that name: never written over.
      base::Logf("skill：%s 里已有用户自己的 %s，没有换成链接", skillsDir.string(), name);
      report.keptUserFolders.push_back(name);
      continue;
    }
    // Links are not possible here: a copy, marked as ours so later passes may
    // refresh it. Copy errors are ignored; the engine then misses that skill.
    if (copyDir(dir, at.string()).ok()) (void)base::WriteFileAtomic(at / kMadeMarker, "", 0644);
  }
  ignoreLine((fs::path(project) / ".git" / "info" / "exclude").string(), "/" + agentDir + "/");
  if (fs::exists(fs::path(project) / ".lumbra", ec))
    ignoreLine((fs::path(project) / ".lumbraignore").string(), agentDir + "/");
  return report;
}

}  // namespace pelmar::assistant::skills
