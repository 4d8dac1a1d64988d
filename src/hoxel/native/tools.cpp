/*
 * Builds the table of tools offered to the model, reads the arguments of a call, and prepares what
 * is shown and decided before the call runs. Each table entry ties a name, a description, a schema
 * text and three flags to two functions, one giving the title for a call and one doing its work.
 * The argument readers never report an error: a missing or wrongly typed value becomes an empty
 * string, zero or false, so the code using them has to treat those as "not given". The diff
 * preview works on text in memory and writes nothing, and the permission step collects session
 * state and options into one record for decide. The table is built once and then shared read-only.
 */
#include "hoxel/native/tools.h"

#include <boost/url/parse.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/lang.h"
#include "base/text.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/native/bash.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/permissions.h"
#include "hoxel/native/search.h"
#include "hoxel/native/tasks.h"
#include "httpc/policy.h"

namespace hoxel::native {

namespace fs = std::filesystem;

namespace {

bj::object schema(std::string_view json) {
  auto v = pelmar::base::json::Parse(json);
  return v.ok() && v->is_object() ? v->get_object() : bj::object{};
}

// A missing or non-string argument reaches OneLine as an empty string, so a title can still be
// made from a malformed call.
std::string oneLineArg(const bj::object& a, std::string_view key, size_t max) {
  return base::OneLine(str(a, key), max);
}

// The three flags are plain bools in the order read-only, hidden, pages, so a swapped pair still
// compiles; check the order when adding an entry. Taking the function types from the struct's own
// fields keeps this signature in step with them.
tool make(std::string name, std::string desc, std::string params, bool ro, bool hidden, bool pages,
          decltype(tool::show) show, decltype(tool::run) body) {
  tool t;
  t.name = std::move(name);
  t.description = std::move(desc);
  t.schema = std::move(params);
  // decideCall copies this flag into the permission record. The entries that pass false are write,
  // edit, bash and web_fetch.
  t.readOnly = ro;
  t.hidden = hidden;
  t.pages = pages;
  t.show = std::move(show);
  t.run = std::move(body);
  return t;
}

// The URL's host is one of this computer or its private network.
bool localURL(const std::string& url) {
  // parse_uri wants an absolute URI with a scheme, so text such as "example.com/a" fails here and
  // counts as not local.
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->host_address().empty()) return false;
  return !pelmar::httpc::checkTarget(std::string(u->host_address()), false).ok();
}

// Leaves the list of locations empty, which suits calls that don't name one file; pathShow is the
// variant that fills it.
toolShow fixed(std::string title, std::string kind) {
  toolShow s;
  s.title = std::move(title);
  s.kind = std::move(kind);
  return s;
}

}  // namespace

// Set by the parts that supply the other bodies (search, shell, tasks,
// sub-agents, web fetch, plan and questions); declared where they are built.
toolResult todoWrite(const toolInvocation& inv, const bj::object& args);
toolResult askUser(const toolInvocation& inv, const bj::object& args);
toolResult webFetch(const toolInvocation& inv, const bj::object& args);
toolResult runBash(const toolInvocation& inv, const bj::object& args);

// The static is initialised on the first call, once even if several threads arrive together, and
// later calls return the same vector. Callers may keep references to its entries while the program
// runs, as nothing changes the table afterwards. Entries stay in the order they are pushed.
const std::vector<tool>& builtinTools() {
  static const std::vector<tool> table = [] {
    std::vector<tool> t;
    // The one entry with the pages flag set. The schemas are raw strings with the delimiter J
    // because their text contains a closing parenthesis followed by a quote, as in "(optional)",
    // which would end a raw string without a delimiter.
    t.push_back(make(
        "read",
        "Read a file from the local file system. Returns the content with line numbers (`<n>\\t<line>`), "
        "at most 2000 lines per call — use offset/limit to page through long files. Images (png, jpg, "
        "gif, webp) come back as images when the model supports it. PDFs are returned as their text, "
        "page by page (on macOS). Use this instead of cat, head or tail in bash. Read a file before "
        "editing it.",
        R"J({"type":"object","properties":{"path":{"type":"string","description":"Absolute path, or relative to the working directory"},"offset":{"type":"integer","description":"1-based line number to start reading from (optional)"},"limit":{"type":"integer","description":"Maximum number of lines to read (optional, default 2000)"}},"required":["path"]})J",
        true, false, true, pathShow("Read", "read"), readTool));
    t.push_back(make(
        "write",
        "Write a file, creating parent directories as needed and overwriting any existing file. Prefer "
        "`edit` for changing part of an existing file. When overwriting an existing file, read it first.",
        R"J({"type":"object","properties":{"path":{"type":"string","description":"Absolute path, or relative to the working directory"},"content":{"type":"string","description":"The full content to write"}},"required":["path","content"]})J",
        false, false, false, pathShow("Write", "edit"), writeTool));
    t.push_back(make(
        "edit",
        "Replace an exact string in a file. old_string must match the file exactly (including whitespace "
        "and indentation) and be unique, unless replace_all is true. Include enough surrounding lines to "
        "make it unique. Read the file first.",
        R"J({"type":"object","properties":{"path":{"type":"string","description":"Absolute path, or relative to the working directory"},"old_string":{"type":"string","description":"The exact text to replace"},"new_string":{"type":"string","description":"The replacement text"},"replace_all":{"type":"boolean","description":"Replace every occurrence (default false)"}},"required":["path","old_string","new_string"]})J",
        false, false, false, pathShow("Edit", "edit"), editTool));
    t.push_back(make(
        "bash",
        "Run a shell command. The output is stdout and stderr combined, followed by the exit code. Each call is a "
        "fresh shell: `cd` does not persist, so use absolute paths or `cd dir && cmd`. Default timeout 120s (max "
        "600s). Do not use it to read or search files: use read, grep and glob. Avoid interactive commands (they get "
        "no stdin). Give a short description of what the command does.",
        R"J({"type":"object","properties":{"command":{"type":"string","description":"The command to run"},"description":{"type":"string","description":"Short description of what this command does (5-10 words)"},"timeout":{"type":"integer","description":"Timeout in seconds (default 120, max 600)"},"run_in_background":{"type":"boolean","description":"Run in the background and return immediately (dev servers, watchers, long builds). You are notified with the output when it finishes; check it with task_output, stop it with task_stop."}},"required":["command"]})J",
        false, false, false,
        [](const bj::object& a, const std::string&) { return fixed(oneLineArg(a, "command", 200), "execute"); },
        runBash));
    t.push_back(make(
        "grep",
        "Search file contents with a regular expression (ripgrep syntax). Respects .gitignore. output_mode \"files\" "
        "(the default) lists the matching files, \"content\" shows matching lines with line numbers, \"count\" shows "
        "the number of matches per file. Use this instead of grep or rg in bash.",
        R"J({"type":"object","properties":{"pattern":{"type":"string","description":"Regular expression to search for"},"path":{"type":"string","description":"File or directory to search (default: working directory)"},"glob":{"type":"string","description":"Only search files matching this glob, e.g. \"*.go\" or \"src/**/*.ts\""},"output_mode":{"type":"string","enum":["files","content","count"],"description":"What to return (default files)"},"ignore_case":{"type":"boolean","description":"Case-insensitive search"},"context":{"type":"integer","description":"Lines of context around each match (content mode only)"}},"required":["pattern"]})J",
        true, false, false,
        [](const bj::object& a, const std::string&) {
          std::string title = "Grep " + str(a, "pattern");
          // The path is added only when given: pattern "foo" with path "src" shows "Grep foo in
          // src", and without a path just "Grep foo".
          if (!str(a, "path").empty()) title += " in " + str(a, "path");
          return fixed(title, "search");
        },
        grepTool));
    t.push_back(make(
        "glob",
        "Find files by name with a glob pattern such as `**/*.go` or `src/**/*.test.ts`. A pattern without a slash "
        "matches only directly in the search directory (a lone `*` lists one level, `*.go` does not descend); use "
        "`**/` to search subdirectories. Respects .gitignore. Returns paths sorted by modification time (newest "
        "first), at most 100.",
        R"J({"type":"object","properties":{"pattern":{"type":"string","description":"Glob pattern"},"path":{"type":"string","description":"Directory to search in (default: working directory)"}},"required":["pattern"]})J",
        true, false, false,
        [](const bj::object& a, const std::string&) { return fixed("Glob " + str(a, "pattern"), "search"); },
        globTool));
    t.push_back(make(
        "todo_write",
        "Create or replace the task list shown to the user as a checklist. Use it for work of several steps: write "
        "all steps up front, keep exactly one in_progress, mark each completed as soon as it is done. Pass the full "
        "list every time.",
        R"J({"type":"object","properties":{"todos":{"type":"array","items":{"type":"object","properties":{"content":{"type":"string","description":"What to do"},"status":{"type":"string","enum":["pending","in_progress","completed"]}},"required":["content","status"]}}},"required":["todos"]})J",
        true, true, false, [](const bj::object&, const std::string&) { return fixed("Update todos", "think"); },
        todoWrite));
    t.push_back(make(
        "ask_user",
        "Ask the user one or more multiple-choice questions and wait for the answers. Only for decisions that are "
        "genuinely the user's (preferences, trade-offs, missing requirements), not to confirm what you can decide or "
        "verify yourself. 2-4 options per question; the user can always type their own answer.",
        R"J({"type":"object","properties":{"questions":{"type":"array","minItems":1,"maxItems":4,"items":{"type":"object","properties":{"question":{"type":"string","description":"The full question"},"header":{"type":"string","description":"Very short label (max 12 chars)"},"options":{"type":"array","items":{"type":"object","properties":{"label":{"type":"string","description":"Short option text"},"description":{"type":"string","description":"What choosing it means"}},"required":["label"]}},"multi_select":{"type":"boolean","description":"Allow choosing several options"}},"required":["question","options"]}}},"required":["questions"]})J",
        true, true, false, [](const bj::object&, const std::string&) { return fixed("Ask the user", "other"); },
        askUser));
    t.push_back(make(
        "task",
        "Launch a sub-agent for a self-contained task. It has the same tools as you except task and ask_user, starts "
        "with no context — so the prompt must contain everything it needs — and returns a single final report. "
        "Several task calls in one response run in parallel; run_in_background lets you keep working and you are "
        "notified with the report. Not for simple lookups you can do directly.",
        R"J({"type":"object","properties":{"description":{"type":"string","description":"A short (3-5 word) description of the task"},"prompt":{"type":"string","description":"The full task for the sub-agent, including all context it needs and what to report back"},"run_in_background":{"type":"boolean","description":"Return immediately and let it run in the background (default false)"}},"required":["description","prompt"]})J",
        true, false, false,
        [](const bj::object& a, const std::string&) {
          return fixed("Sub-agent: " + oneLineArg(a, "description", 80), "other");
        },
        runTask));
    t.push_back(make(
        "task_output",
        "Show the current output and status of a background task (a background bash command or sub-agent). You are "
        "notified automatically when a background task finishes, so only use this to check progress.",
        R"J({"type":"object","properties":{"id":{"type":"string","description":"The task id"}},"required":["id"]})J",
        true, false, false,
        [](const bj::object& a, const std::string&) { return fixed("Task output " + str(a, "id"), "read"); },
        taskOutput));
    t.push_back(make(
        "task_stop", "Stop a running background task by id.",
        R"J({"type":"object","properties":{"id":{"type":"string","description":"The task id"}},"required":["id"]})J",
        true, false, false,
        [](const bj::object& a, const std::string&) { return fixed("Stop task " + str(a, "id"), "other"); }, taskStop));
    t.push_back(make(
        "web_fetch",
        "Fetch an HTTP or HTTPS URL and return it as text. HTML pages are converted to Markdown-like text; JSON and "
        "plain text are returned as is. Long pages are cut at max_length characters — fetch again with start to read "
        "further.",
        R"J({"type":"object","properties":{"url":{"type":"string","description":"The URL to fetch"},"start":{"type":"integer","description":"Character offset to start from (for long pages, default 0)"},"max_length":{"type":"integer","description":"Maximum characters to return (default 20000, at most 30000)"}},"required":["url"]})J",
        false, false, false,
        [](const bj::object& a, const std::string&) {
          // The user is told when the address is one of this computer or its
          // private network: approving it lets the fetch reach that address.
          std::string title = "Fetch " + oneLineArg(a, "url", 160);
          // The test runs on the full argument, not on the title cut to 160, so shortening a long
          // URL can't change which host is judged.
          if (localURL(str(a, "url"))) title += i18n::T("（本机或内网地址）", " (a local or private network address)");
          return fixed(title, "fetch");
        },
        webFetch));
    (void)schema;
    return t;
  }();
  return table;
}

// Gives an error's text in English even when it was wrapped in text of a single language. A
// bilingual text supplies its English half directly; otherwise the cause's text is cut off the end
// and replaced by the cause's own English, recursively down the chain. For example "open a.txt:
// 不存在" with a cause shown as "不存在" and English "not found" becomes "open a.txt: not found".
std::string englishText(const base::Error& err) {
  const base::Text& t = err.text();
  if (t.bilingual) return pelmar::base::Rename(t.en);
  // A wrapped error holds its cause's text as shown when it was wrapped.
  if (const base::Error* cause = err.cause()) {
    const std::string shown = cause->Message();
    // An empty cause text would match the end of any string, so it is ruled out first. The size
    // test keeps the unsigned subtraction on the next line from wrapping round when the cause's
    // text is the longer one.
    if (!shown.empty() && t.zh.size() >= shown.size() &&
        t.zh.compare(t.zh.size() - shown.size(), shown.size(), shown) == 0)
      return t.zh.substr(0, t.zh.size() - shown.size()) + englishText(*cause);
  }
  // Reached when there is no cause, or when the text doesn't end with what the cause shows now; it
  // is returned unchanged.
  return t.zh;
}

// Null, numbers and other non-string values give the same result as a missing key, so callers
// can't tell "absent" from "empty".
std::string str(const bj::object& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// Accepts a number in any form the model may send it: 2.9 gives 2, -2.9 gives -2, and the string "
// 42 lines" gives 42. Zero stands for missing, unusable and a real 0 alike, so a caller with a
// non-zero default has to apply it when it sees 0.
int64_t num(const bj::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return 0;
  const bj::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  // Values above the signed range are capped, where a plain cast would turn them negative.
  if (v.is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v.get_uint64(), INT64_MAX));
  if (v.is_double()) {
    double d = std::trunc(v.get_double());
    // Casting a double outside the int64 range is undefined. The bound of 9e18 lies just below
    // 2^63, about 9.22e18, so whatever passes fits; NaN and infinities also give 0.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    std::string s(v.get_string());
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str() + i, &end, 10);
    // An unmoved end pointer means no digits were found. Overflow in a string gives 0, unlike the
    // capped unsigned case above.
    if (end == s.c_str() + i || errno == ERANGE) return 0;
    return n;
  }
  return 0;
}

// Besides a JSON true, only the exact string "true" counts; "True", "1" and the number 1 are all
// false.
bool flag(const bj::object& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return false;
  const bj::value& v = it->value();
  return (v.is_bool() && v.get_bool()) || (v.is_string() && v.get_string() == "true");
}

// Works on the text of the paths alone, without touching the disk or resolving symlinks. With base
// "/w", "/w/src/a.cc" becomes "src/a.cc", while "/etc/hosts" would become "../etc/hosts" and so is
// returned in full.
std::string rel(const std::string& path, const std::string& base) {
  std::string r = fs::path(path).lexically_relative(fs::path(base)).string();
  // The relative result is empty when one path is absolute and the other is not.
  if (r.empty() || r.rfind("..", 0) == 0) return path;
  return r;
}

// The returned function holds its own copies of title and kind, so it can live in the static table
// after this call ends.
std::function<toolShow(const bj::object&, const std::string&)> pathShow(std::string title, std::string kind) {
  return [title, kind](const bj::object& args, const std::string& cwd) {
    toolShow s;
    s.kind = kind;
    std::string p = str(args, "path");
    // Without a path the bare title is shown and no location is given. Returning here also means
    // p[0] below is a real character.
    if (p.empty()) {
      s.title = title;
      return s;
    }
    // The location gets the path joined to cwd while the title gets the short form: with cwd "/w",
    // "src/a.cc" gives the location "/w/src/a.cc" and the title "Read src/a.cc".
    if (p[0] != '/') p = (fs::path(cwd) / p).string();
    s.title = title + " " + rel(p, cwd);
    s.locs.push_back(bj::object{{"path", p}});
    return s;
  };
}

std::string abs(const toolInvocation& inv, const std::string& path) { return absPath(path, inv.r->s->cwd()); }

// Works out what an edit or write call would leave in the file and returns it as an array holding
// one diff object. Other tools give nullopt, as does an edit whose file has no old text or doesn't
// contain old_string.
std::optional<bj::array> previewDiff(const toolInvocation& inv, const std::string& name, const bj::object& args) {
  std::string p = abs(inv, str(args, "path"));
  std::optional<std::string> old = readOld(inv, p);
  std::string neu;
  if (name == "edit") {
    std::string os = str(args, "old_string"), ns = str(args, "new_string");
    // An empty search string would be found at position 0 and show new_string as an insertion at
    // the start, so it gives no preview.
    if (!old || os.empty()) return std::nullopt;
    size_t at = old->find(os);
    if (at == std::string::npos) return std::nullopt;
    neu = *old;
    if (flag(args, "replace_all")) {
      neu = replaceAll(neu, os, ns);
    } else {
      // The position found in the old text is valid here because neu is still an exact copy. Only
      // the first match changes: for "a b a" with "a" to "x" the preview is "x b a". Uniqueness of
      // old_string isn't tested in this function.
      neu.replace(at, os.size(), ns);
    }
  } else if (name == "write") {
    neu = str(args, "content");
  } else {
    return std::nullopt;
  }
  bj::object d{{"type", "diff"}, {"path", p}, {"newText", neu}};
  // The key is left out when readOld gives nothing, which keeps that case distinct from a file
  // whose old content is empty.
  if (old) d["oldText"] = *old;
  return bj::array{d};
}

// The filter runs last, over the finished environment, so entries passed in extra go through it
// too. Swapping the two steps would let extra bring back a name listed by KeyEnvs.
std::vector<std::string> shellEnv(const Options& opt, const Config& cfg, const std::vector<std::string>& extra) {
  return withoutVars(childEnv(opt, extra), KeyEnvs(cfg));
}

// Collects what decide needs from the session, the tool entry and the options. The record borrows
// rather than owns: it points at args and at the local data vector and its callback refers to the
// session, so it must not outlive this call.
std::pair<verdict, std::string> decideCall(session& s, const tool& t, const bj::object& args) {
  const Options& opt = s.a->options();
  permCall c;
  c.mode = s.mode();
  c.tool = t.name;
  c.readOnly = t.readOnly;
  c.args = &args;
  c.cwd = s.cwd();
  c.allowed = [&s](const std::string& rule) { return s.allowed(rule); };
  c.safe = opt.SafeCommand;
  c.memory = s.memory();
  // The read-only test looks programs up as the session's shell will.
  if (t.name == "bash")
    for (const std::string& kv : commandEnv(s, shell()))
      if (kv.rfind("PATH=", 0) == 0) c.path = kv.substr(5);
  // The path is set in every case, to an empty string for tools other than bash and for a shell
  // environment with no PATH entry.
  if (!c.path) c.path = "";
  std::vector<std::string> data;
  // An unset data directory is skipped, so the list handed on may be empty but holds no empty
  // path.
  if (!opt.DataDir.empty()) data.push_back(opt.DataDir);
  c.secretDirs = &data;
  // An unset callback counts as no, and testing it first avoids calling an empty function. It is
  // asked again for each decision, so a changed answer applies from the next call.
  c.allowPrivate = opt.AllowPrivate && opt.AllowPrivate();
  return decide(c);
}

}  // namespace hoxel::native
