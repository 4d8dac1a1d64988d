/*
 * Derives permission rule strings from a tool call and merges such strings into a project's
 * settings file. allowRules chooses the rule form by tool name and passes shell commands through
 * splitShell, giving one rule per part. addAllowRules reads, merges and rewrites the whole file
 * under a lock for that path, and returns before writing if the existing file cannot be read or
 * parsed.
 */
#include "hoxel/claude/rules.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "hoxel/claude/args.h"

namespace hoxel::claude {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// One lock per settings file, so concurrent additions cannot lose rules.
// The entries live as long as the process; there is one per project folder.
std::mutex& fileLock(const std::string& path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;  // guarded by tableMu
  std::lock_guard lock(tableMu);
  auto& m = table[path];
  if (!m) m = std::make_unique<std::mutex>();
  // The reference outlives the table lock: each mutex sits in its own allocation and no entry is
  // ever erased.
  return *m;
}

}  // namespace

std::vector<std::string> splitShell(std::string_view command) {
  // A separator inside these constructs may belong to an inner command or to here-document text,
  // which the scan below does not track. The check ignores quotes, so echo '$('; ls also stays
  // whole.
  if (command.find("$(") != std::string_view::npos || command.find('`') != std::string_view::npos ||
      command.find("<<") != std::string_view::npos)
    return {std::string(command)};
  std::vector<std::string> parts;
  std::string cur;
  auto endPart = [&] {
    std::string p = trim(cur);
    cur.clear();
    if (p.empty()) return;
    for (const auto& q : parts)
      if (q == p) return;
    parts.push_back(std::move(p));
  };
  // Holds the open quote character, or 0 outside quotes. Only the same character closes it, so a "
  // between single quotes is plain text.
  char quote = 0;
  const size_t n = command.size();
  for (size_t i = 0; i < n; ++i) {
    char c = command[i];
    if (quote) {
      // Inside double quotes a backslash takes the next character with it, so \" does not close
      // the quote. In single quotes a backslash is literal.
      if (quote == '"' && c == '\\' && i + 1 < n) {
        cur += c;
        cur += command[++i];
        continue;
      }
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      cur += c;
      cur += command[++i];
    } else if (c == ';' || c == '\n') {
      endPart();
    } else if ((c == '&' || c == '|') && i + 1 < n && command[i + 1] == c) {
      endPart();
      // Without this skip, the second & of "a && b" would start the next part, giving "& b".
      ++i;
    } else if (c == '|') {
      endPart();
    } else {
      if (c == '\'' || c == '"') quote = c;
      cur += c;
    }
  }
  if (quote) return {std::string(command)};
  endPart();
  return parts;
}

std::vector<std::string> allowRules(std::string_view toolName, const bj::object& input) {
  if (toolName == "Bash") {
    std::string cmd = trim(base::json::StringAt(input, "command"));
    if (cmd.empty()) return {};
    std::vector<std::string> rules;
    for (auto& part : splitShell(cmd)) rules.push_back("Bash(" + part + ")");
    return rules;
  }
  if (toolName == "Edit" || toolName == "Write" || toolName == "MultiEdit" || toolName == "NotebookEdit") {
    std::string path = base::json::StringAt(input, "file_path");
    if (path.empty()) path = base::json::StringAt(input, "notebook_path");
    if (path.empty() || path[0] != '/') return {};
    // The path keeps its own leading slash, so /x becomes Edit(//x).
    return {"Edit(/" + path + ")"};
  }
  if (toolName == "WebFetch") {
    std::string url = base::json::StringAt(input, "url");
    auto u = boost::urls::parse_uri_reference(url);
    if (!u) return {};
    std::string host(u->encoded_host_address());
    if (host.empty()) return {};
    return {"WebFetch(domain:" + host + ")"};
  }
  if (toolName.substr(0, 5) == "mcp__") return {std::string(toolName)};
  return {};
}

base::Status addAllowRules(const std::string& cwd, const std::vector<std::string>& rules) {
  if (cwd.empty() || rules.empty()) return base::Invalid("no cwd or rules");
  fs::path dir = fs::path(cwd) / ".claude";
  fs::path path = dir / "settings.local.json";
  // Held from the read to the write; otherwise two calls could start from the same content and the
  // later write would drop the earlier one's rules.
  std::lock_guard lock(fileLock(path.lexically_normal().string()));

  bj::object doc;
  unsigned mode = 0600;  // a new file: it may come to hold keys
  auto text = base::ReadFile(path);
  if (text.ok()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    boost::system::error_code ec;
    bj::value v = bj::parse(*text, ec);
    if (!ec && !v.is_object()) ec = make_error_code(bj::error::not_object);
    if (ec)
      return base::Error(
          base::Kind::kInvalid,
          base::Text::Pair(path.string() + " 不是合法的 JSON，没敢改：" + ec.message(),
                           path.string() + " isn't valid JSON, so it was left unchanged: " + ec.message()));
    doc = std::move(v.as_object());
  } else if (!base::Is(text.error(), base::Kind::kNotExist)) {
    // Only a missing file counts as empty. Any other read error ends the call, so existing
    // settings are not overwritten.
    return text.error();
  }

  // operator[] inserts null for a missing key, so an absent member and one of the wrong type are
  // both replaced by an empty object; allow is treated likewise.
  bj::value& permsV = doc["permissions"];
  if (!permsV.is_object()) permsV = bj::object{};
  bj::object& perms = permsV.as_object();
  bj::value& allowV = perms["allow"];
  if (!allowV.is_array()) allowV = bj::array{};
  bj::array& allow = allowV.as_array();
  for (const auto& r : rules) {
    bool have = false;
    // Searches the array as it grows, so a rule repeated within rules is added once. Entries that
    // are not strings never match and stay in place.
    for (const auto& e : allow) have |= e.is_string() && e.as_string() == r;
    if (!have) allow.emplace_back(r);
  }

  base::json::WriteOptions wo;
  wo.sort_keys = true;
  wo.indent = 2;
  std::string out = base::json::Write(doc, wo) + "\n";
  if (auto st = base::MkdirAll(dir, 0755); !st.ok()) return st;
  return base::WriteFileAtomic(path, out, mode);
}

}  // namespace hoxel::claude
