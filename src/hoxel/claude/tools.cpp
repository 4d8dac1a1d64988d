#include "hoxel/claude/tools.h"

#include <filesystem>

#include "base/format.h"

namespace hoxel::claude {

namespace base = pelmar::base;

namespace {

std::string member(const bj::value& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto* v = input.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A null oldText leaves the key out, while a pointer to an empty string writes "oldText":"". Keys
// go in before newText because the object keeps insertion order and the tests compare the
// serialized text.
bj::object diff(const std::string& path, const std::string& newText, const std::string* oldText) {
  bj::object d{{"type", "diff"}, {"path", path}};
  if (oldText) d["oldText"] = *oldText;
  d["newText"] = newText;
  return d;
}

}  // namespace

std::string rel(const std::string& path, const std::string& cwd) {
  if (cwd.empty()) return path;
  namespace fs = std::filesystem;
  fs::path p = fs::path(path).lexically_normal(), base = fs::path(cwd).lexically_normal();
  if (p.is_absolute() != base.is_absolute()) return path;
  std::string r = p.lexically_relative(base).string();
  // A path outside cwd comes out with leading dots: /a/c against /a/b gives ../c, so the caller's
  // path is returned as it came. The folder itself gives ".".
  if (r.empty() || r.rfind("..", 0) == 0) return path;
  return r;
}

toolDesc describeTool(std::string_view name, const bj::value& input, const std::string& cwd) {
  toolDesc d;
  bool has = !input.is_null();
  std::string p = member(input, "file_path");
  if (p.empty()) p = member(input, "notebook_path");
  auto r = [&](const std::string& x) { return rel(x, cwd); };
  bool fileTool = false;
  if (name == "Read") {
    // Each branch assigns the whole struct, so content may only be pushed after this assignment.
    d = {"Read " + r(p), "read", {}, {}};
    fileTool = true;
  } else if (name == "Write") {
    d = {"Write " + r(p), "edit", {}, {}};
    fileTool = true;
    if (has && !p.empty()) d.content.push_back(diff(p, member(input, "content"), nullptr));
  } else if (name == "Edit") {
    d = {"Edit " + r(p), "edit", {}, {}};
    fileTool = true;
    std::string old = member(input, "old_string");
    // old is passed even when the input lacks old_string, so an Edit always shows an old text,
    // unlike Write.
    if (has && !p.empty()) d.content.push_back(diff(p, member(input, "new_string"), &old));
  } else if (name == "MultiEdit") {
    d = {"Edit " + r(p), "edit", {}, {}};
    fileTool = true;
    if (input.is_object())
      if (auto* edits = input.as_object().if_contains("edits"); edits && edits->is_array())
        for (const auto& e : edits->as_array()) {
          // An entry that is not an object still yields a diff, with both texts empty.
          std::string old = member(e, "old_string");
          d.content.push_back(diff(p, member(e, "new_string"), &old));
        }
  } else if (name == "NotebookEdit") {
    d = {"Edit notebook " + r(p), "edit", {}, {}};
    fileTool = true;
  } else if (name == "Bash" || name == "BashOutput" || name == "PowerShell") {
    std::string cmd = member(input, "command");
    // Three cases: the command itself, "Run command" while the input is still null, and the tool's
    // name when the input came without a command, as with BashOutput.
    d = {!cmd.empty() ? cmd : !has ? std::string("Run command") : std::string(name), "execute", {}, {}};
  } else if (name == "KillBash" || name == "KillShell") {
    d = {"Stop background command", "execute", {}, {}};
  } else if (name == "LS") {
    d = {"List " + r(member(input, "path")), "search", {}, {}};
  } else if (name == "Glob") {
    std::string path = member(input, "path");
    d = {"Find " + member(input, "pattern") + (path.empty() ? "" : " in " + r(path)), "search", {}, {}};
  } else if (name == "Grep") {
    std::string path = member(input, "path");
    d = {"Search " + base::Quote(member(input, "pattern")) + (path.empty() ? "" : " in " + r(path)), "search", {}, {}};
  } else if (name == "WebFetch") {
    d = {"Fetch " + member(input, "url"), "fetch", {}, {}};
  } else if (name == "WebSearch") {
    d = {"Search the web: " + member(input, "query"), "fetch", {}, {}};
  } else if (name == "Task" || name == "Agent") {
    std::string desc = member(input, "description");
    d = {desc.empty() ? "Sub-agent" : desc, "think", {}, {}};
  } else if (name == "Skill") {
    d = {"Skill " + member(input, "skill"), "other", {}, {}};
  } else if (name.rfind("mcp__", 0) == 0) {
    std::string_view rest = name.substr(5);
    // Only the first separator splits: mcp__srv__a__b becomes "srv · a__b".
    size_t sep = rest.find("__");
    d = {sep == std::string_view::npos ? std::string(name)
                                       : std::string(rest.substr(0, sep)) + " · " + std::string(rest.substr(sep + 2)),
         "other",
         {},
         {}};
  } else {
    d = {std::string(name), "other", {}, {}};
  }
  // The location keeps the path as given; only the title is shortened.
  if (fileTool && !p.empty()) d.locations.push_back(bj::object{{"path", p}});
  // A trailing space means the argument was missing: "Read " becomes "Read" and "Fetch " becomes
  // "WebFetch".
  if (d.title.empty() || d.title.back() == ' ') d.title = std::string(name);
  return d;
}

std::optional<bj::array> todoPlan(const bj::value& input) {
  if (!input.is_object()) return std::nullopt;
  auto* todos = input.as_object().if_contains("todos");
  if (!todos || !todos->is_array()) return std::nullopt;
  bj::array entries;
  for (const auto& item : todos->as_array()) {
    std::string st = member(item, "status");
    // Any status other than the two known ones, or none, counts as pending.
    std::string status = st == "completed" ? "completed" : st == "in_progress" ? "in_progress" : "pending";
    std::string content = member(item, "content");
    if (status == "in_progress")
      if (std::string active = member(item, "activeForm"); !active.empty()) content = active;
    entries.push_back(bj::object{{"content", content}, {"priority", "medium"}, {"status", status}});
  }
  return entries;
}

}  // namespace hoxel::claude
