// Texts the project server reads from the project's files: the comments of
// function files, skills' descriptions, and the task text for outside agents.
#include <cctype>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "server/mcp/internal.h"
#include "server/mcp/mcp.h"
#include "tasks/tasks.h"

namespace pelmar::server::mcp {

namespace {

// The cast keeps bytes above 127 from reaching std::isalpha as negative values, for which its
// behaviour is undefined.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool identPart(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

// The name an export line declares, matching
// ^export\s+(?:async\s+)?(?:function\s*\*?\s*|const\s+|let\s+)([A-Za-z_$][\w$]*);
// empty when the line declares none.
std::string exportedName(std::string_view line) {
  // Moves at past w only on a match, so a failed try leaves the position usable for the next
  // alternative.
  auto word = [&](size_t& at, std::string_view w) {
    if (line.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  };
  // Skips a run of white space and tells whether there was any; callers ignore the result where
  // the pattern has \s*.
  auto spaces = [&](size_t& at) {
    size_t from = at;
    while (at < line.size() && space(line[at])) ++at;
    return at > from;
  };
  size_t at = 0;
  if (!word(at, "export") || !spaces(at)) return "";
  // Tried on a copy, so at moves only when "async" and the space after it are both there. "export
  // async function* load(x)" goes on at "function" and ends with "load"; "export default ..."
  // matches no branch and gives an empty name.
  size_t afterAsync = at;
  if (word(afterAsync, "async") && spaces(afterAsync)) at = afterAsync;
  if (size_t f = at; word(f, "function")) {
    spaces(f);
    if (f < line.size() && line[f] == '*') ++f;
    spaces(f);
    at = f;
  } else if (size_t c = at; (word(c, "const") || word(c, "let")) && spaces(c)) {
    at = c;
  } else {
    return "";
  }
  if (at >= line.size() || !identStart(line[at])) return "";
  size_t end = at;
  while (end < line.size() && identPart(line[end])) ++end;
  return std::string(line.substr(at, end - at));
}

// Cuts to the first n characters; the ellipsis comes on top of n.
std::string cut(const std::string& text, size_t n) {
  bool longer = false;
  std::string_view first = base::FirstChars(text, n, &longer);
  return longer ? std::string(first) + "…" : text;
}

// Removes at most one c, so deeper indentation in a comment survives: "  x" becomes " x".
std::string dropOne(std::string s, char c) {
  if (!s.empty() && s.front() == c) s.erase(0, 1);
  return s;
}

}  // namespace

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0;;) {
    // An empty from would match at every position without moving on, so it counts as not found and
    // s is copied unchanged.
    size_t next = from.empty() ? std::string_view::npos : s.find(from, at);
    if (next == std::string_view::npos) {
      out.append(s.substr(at));
      return out;
    }
    out.append(s.substr(at, next - at)).append(to);
    // Goes on behind the match in the source, so inserted text is not searched again: "aaa" with
    // "aa" to "a" gives "aa".
    at = next + from.size();
  }
}

// Walks the file line by line, gathering comment lines in pending until a line of another kind
// decides whose they are. An unreadable file gives an empty result.
fnDoc fnDocs(const std::string& path) {
  fnDoc out;
  auto text = base::ReadFile(path);
  if (!text.ok()) return out;
  std::vector<std::string> pending;
  bool inBlock = false;
  bool haveFileDoc = false;
  for (const std::string& raw : base::Split(replaceAll(*text, "\r\n", "\n"), "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (inBlock) {
      size_t end = line.find("*/");
      std::string part = base::TrimSpace(end == std::string::npos ? line : line.substr(0, end));
      // The leading star goes first, then one space: "* - item" becomes "- item".
      pending.push_back(dropOne(dropOne(part, '*'), ' '));
      if (end != std::string::npos) inBlock = false;
    } else if (base::HasPrefix(line, "//")) {
      pending.push_back(dropOne(line.substr(2), ' '));
    } else if (base::HasPrefix(line, "/*")) {
      std::string part = line.substr(2);
      part.erase(0, part.find_first_not_of('*') == std::string::npos ? part.size() : part.find_first_not_of('*'));
      size_t end = part.find("*/");
      if (end == std::string::npos) {
        inBlock = true;
      } else {
        part = part.substr(0, end);
      }
      pending.push_back(base::TrimSpace(part));
    } else {
      // Blank lines come here too, so a comment documents an export only when it stands directly
      // above it.
      const std::string doc = base::TrimSpace(base::Join(pending, "\n"));
      if (std::string name = exportedName(line); !name.empty()) {
        if (!doc.empty()) out.exports[name] = cut(doc, 1000);
      } else if (!haveFileDoc && pending.size() >= 2 && !doc.empty()) {
        out.file = cut(doc, 4000);
        haveFileDoc = true;
      }
      // Cleared after every line that is not a comment, used or not, so that old text can't attach
      // to a later export.
      pending.clear();
    }
  }
  return out;
}

std::string unquoteYAML(std::string_view text) {
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    // Double-quoted text is read as a JSON string, which resolves escapes such as \n; what JSON
    // rejects is returned with its quotes.
    auto v = base::json::Parse(text);
    if (v.ok() && v->is_string()) return std::string(v->as_string());
    return base::TrimSpace(text);
  }
  // Inside single quotes a doubled quote stands for one: 'it''s' gives it's.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    return replaceAll(text.substr(1, text.size() - 2), "''", "'");
  return std::string(text);
}

std::string skillDescription(const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read.ok()) return "";
  // Without this, a file with CRLF line ends would fail the check for "---\n" below.
  const std::string text = replaceAll(*read, "\r\n", "\n");
  if (!base::HasPrefix(text, "---\n")) return "";
  std::string front = text.substr(4);
  if (size_t end = front.find("\n---"); end != std::string::npos) front.resize(end);
  // The first line that starts with the key wins; an indented one does not match. 12 is the length
  // of "description:".
  for (const std::string& line : base::Split(front, "\n"))
    if (base::HasPrefix(line, "description:")) return unquoteYAML(base::TrimSpace(line.substr(12)));
  return "";
}

// Puts the text together in a fixed order: task name, how to translate the steps into tool calls,
// input, task body, writing guide. The guide has to stay last because the introduction says it is
// attached at the end.
std::string taskForOutsideAgent(const tasks::Task& t, const std::string& input) {
  std::string out = i18n::Tf("按 Pelmar 项目里的任务「%s」做。\n\n", "Do the Pelmar project task \"%s\".\n\n", t.Name);
  out += i18n::T(
      "说明里的 `pelmar run <函数> --input '<JSON>'` 用 pelmar 的 run_function 工具执行（name 是函数名，input 是那段 "
      "JSON），写 JSON 文件再 `--input @文件` 的直接把对象传给 input；读业务表用 db_query / "
      "db_aggregate。「怎么写」已经附在"
      "最后（用户改过的优先），不用再去读 prompts/ 下的文件。回复里 `/?view=…` 这类链接是 Pelmar 里的页面，告诉用户去 "
      "Pelmar "
      "里看。\n\n",
      "Wherever the steps say `pelmar run <function> --input '<JSON>'`, call pelmar's run_function tool (name = the "
      "function, input = that JSON); when they write a JSON file and pass `--input @file`, pass the object as input "
      "directly. Read data tables with db_query / db_aggregate. The writing guide is attached at the end (the user's "
      "own version when they have one); no need to read files under prompts/. Links like `/?view=…` are pages inside "
      "Pelmar: tell the user to look there.\n\n");
  // Input of white space only counts as none.
  if (std::string given = base::TrimSpace(input); !given.empty()) {
    out += i18n::Tf("这次的参数：%s\n\n", "Input for this run: %s\n\n", given);
  } else {
    out += i18n::T("这次没有给参数。\n\n", "No input was given this time.\n\n");
  }
  // The body is appended rather than formatted, so a percent sign in it stays as it is.
  out += "---\n\n" + t.Body;
  if (!t.Prompt.empty())
    out +=
        i18n::Tf("\n\n---\n\n## 怎么写（%s）\n\n%s", "\n\n---\n\n## How to write (%s)\n\n%s", t.PromptFile, t.Prompt);
  return out;
}

}  // namespace pelmar::server::mcp
