// run: a project's local functions listed, or one of them run on the target
// and its event stream followed; inside a clone, --dev sends the code changed
// here but not pushed yet for a trial run, and --undo plays back a committed
// trial run.
#include <filesystem>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "cli/checkout.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/target.h"
#include "i18n/i18n.h"

namespace pelmar::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The largest changed file a trial run carries; the server's copy is used
// for bigger ones.
constexpr size_t kDevFileLimit = 1u << 20;
// Both the starting capacity of the line buffer and the size of one read.
constexpr size_t kFirstLine = 64u << 10;
// Checked between reads, while no line end is buffered, so a line may pass the limit by up to one
// 64 KiB read and still be returned.
constexpr size_t kLongestLine = 16u << 20;

struct functionEntry {
  std::string name, file;
};
// The pointer argument is never read; its type picks the overload that ties JSON member names to
// fields. The other JSONMembers below work the same way.
constexpr auto JSONMembers(const functionEntry*) {
  using namespace base::json;
  return Members(Member("name", &functionEntry::name), Member("file", &functionEntry::file));
}
struct functionList {
  std::vector<functionEntry> list;
};
constexpr auto JSONMembers(const functionList*) {
  using namespace base::json;
  return Members(Member("list", &functionList::list));
}

struct undoAnswer {
  int64_t reverted = 0;
  std::vector<std::string> errors;
};
constexpr auto JSONMembers(const undoAnswer*) {
  using namespace base::json;
  return Members(Member("reverted", &undoAnswer::reverted), Member("errors", &undoAnswer::errors));
}

base::Status listFunctions(const Target& t) {
  PELMAR_ASSIGN(httpc::Opened answer, t.Do("GET", "local/functions"));
  functionList fl;
  // Decoded as far as it goes: an answer of another form lists nothing.
  if (auto body = ReadBody(answer); body.ok()) (void)base::json::Decode(*body, fl);
  if (fl.list.empty()) {
    Print(
        i18n::T("运营后台还没有本机函数（local/*.ts）\n", "The back office has no local functions yet (local/*.ts)\n"));
    return base::Ok();
  }
  for (const functionEntry& f : fl.list) {
    std::string name = f.name;
    // Pads to a 28-byte column: "geo.check" gets 19 spaces, then the separating one. A longer name
    // is printed whole and pushes its file to the right.
    if (name.size() < 28) name.append(28 - name.size(), ' ');
    Print(name + " " + f.file + "\n");
  }
  return base::Ok();
}

// The paths one git listing printed, one per line; nothing when it failed.
std::vector<std::string> listed(const std::string& root, const std::vector<std::string>& args) {
  GitOut r = gitIn(root, args);
  std::vector<std::string> out;
  if (r.error) return out;
  for (const std::string& l : base::Split(base::TrimSpace(r.output), "\n"))
    if (std::string p = base::TrimSpace(l); !p.empty()) out.push_back(p);
  return out;
}

// Collects the files for a trial run, keyed by the path git prints. The diff against the upstream
// branch covers unpushed commits and uncommitted edits at once; its filter drops deleted files,
// which have no text to send. An empty map is a valid result and still means a trial run.
base::Result<std::map<std::string, std::string>> devFiles(const Target& t) {
  if (!t.remote() || t.Dir.empty())
    return i18n::KindErrorf(base::Kind::kInvalid,
                            "--dev 是在 pelmar clone 下来的项目里试跑没推的代码；在本机的 Pelmar 里直接 pelmar run "
                            "就是现在的代码",
                            "--dev trial-runs unpushed code inside a project from pelmar clone; in Pelmar on this "
                            "computer, plain pelmar run already uses the current code");
  // The result is ignored: without the server the last known branch is used.
  (void)gitIn(t.Dir, {"fetch", "-q"});
  // Paths as they are, not quoted, so that names beyond ASCII can be read.
  std::vector<std::string> paths =
      listed(t.Dir, {"-c", "core.quotePath=false", "diff", "--name-only", "--diff-filter=d", "@{u}"});
  // New files that were never added to git are missing from a diff, so they are listed apart,
  // without the ignored ones.
  for (std::string& p : listed(t.Dir, {"-c", "core.quotePath=false", "ls-files", "-o", "--exclude-standard"}))
    paths.push_back(std::move(p));

  std::map<std::string, std::string> files;
  for (const std::string& p : paths) {
    // The clone's own settings stay on this computer and don't count as changed code.
    if (p == ".mcp.json" || base::HasPrefix(p, ".pelmar/")) continue;
    const fs::path file = fs::path(t.Dir) / fs::path(p).make_preferred();
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // The size is asked first so that a big file isn't loaded just to be dropped. Exactly 1048576
    // bytes still pass. A file gone since the listing is skipped too.
    if (ec || size > kDevFileLimit) continue;
    auto text = base::ReadFile(file);
    // Checked again on the text, as the file may have grown since its size was taken.
    if (!text.ok() || text->size() > kDevFileLimit) continue;
    // The key stays p, with git's forward slashes, whatever separator the local path uses; a path
    // listed twice ends up as one entry.
    files[p] = std::move(*text);
  }
  if (files.empty())
    PrintErr(i18n::T("  · 没有改过没推的文件：照服务器上的代码试跑\n",
                     "  · No unpushed changes: trial-running the server's code\n"));
  else
    PrintErr(i18n::Tf("  · 带上 %d 个改过的文件试跑\n", "  · Trial-running with %d changed files\n",
                      static_cast<int64_t>(files.size())));
  return files;
}

// Rows the server could not revert are printed as "!" lines, and the command still succeeds; only
// a failed call is returned as an error.
base::Status undoDevRun(const Target& t, const std::string& id) {
  PELMAR_ASSIGN(bj::value v, t.call("POST", "local/dev-runs/" + id + "/undo"));
  undoAnswer a;
  (void)base::json::Bind(v, a);  // a partial answer still reports what it names
  PrintErr(i18n::Tf("  ✓ 撤销了 %d 行\n", "  ✓ Reverted %d rows\n", a.reverted));
  for (const std::string& e : a.errors) PrintErr("  ! " + e + "\n");
  return base::Ok();
}

// The form of data depends on type, so it stays undecoded until runFunction has looked at the
// type.
struct runEvent {
  std::string type;
  bj::value data;
};
constexpr auto JSONMembers(const runEvent*) {
  using namespace base::json;
  return Members(Member("type", &runEvent::type), Member("data", &runEvent::data));
}
struct runError {
  std::string message, stack;
};
constexpr auto JSONMembers(const runError*) {
  using namespace base::json;
  return Members(Member("message", &runError::message), Member("stack", &runError::stack));
}
struct devChange {
  std::string table, op;
  // Kept as JSON because row ids may be strings or numbers: "a" prints as a, 7 as 7.
  bj::value id;
};
constexpr auto JSONMembers(const devChange*) {
  using namespace base::json;
  return Members(Member("table", &devChange::table), Member("op", &devChange::op), Member("id", &devChange::id));
}
struct devSummary {
  std::string mode, run_id;
  std::vector<devChange> changes;
  // Path to what was done with it, "write" or "delete".
  std::map<std::string, std::string> files;
};
constexpr auto JSONMembers(const devSummary*) {
  using namespace base::json;
  return Members(Member("mode", &devSummary::mode), Member("run_id", &devSummary::run_id),
                 Member("changes", &devSummary::changes), Member("files", &devSummary::files));
}

// A value as text: a string as it stands, anything else as JSON.
std::string plainText(const bj::value& v) {
  if (const bj::string* s = v.if_string()) return std::string(*s);
  return base::json::Write(v);
}

// Only the mode "rollback" is reported as undone; any other, a missing one included, gets the text
// for changes that were written, with the run id that --undo takes.
void printDev(const bj::value& data) {
  devSummary d;
  (void)base::json::Bind(data, d);  // what decodes is shown
  if (d.mode == "rollback")
    PrintErr(i18n::T("  ↺ 试跑已回滚，表和工作目录都没动。本来会改：\n",
                     "  ↺ Trial run rolled back; tables and the work folder are untouched. It would have changed:\n"));
  else
    PrintErr(i18n::Tf("  ✎ 已经写进去了（撤销：pelmar run --undo %s）：\n",
                      "  ✎ Written for real (undo: pelmar run --undo %s):\n", d.run_id));
  if (d.changes.empty() && d.files.empty()) PrintErr(i18n::T("    （什么都没改）\n", "    (nothing)\n"));
  for (const devChange& c : d.changes) {
    // An unknown op gets an empty mark but its line is still printed, so no change goes
    // unmentioned.
    const char* mark = c.op == "insert" ? "+" : c.op == "update" ? "~" : c.op == "delete" ? "-" : "";
    PrintErr(base::Format("    %s %s %s\n", mark, c.table, plainText(c.id)));
  }
  for (const auto& [path, op] : d.files) {
    const char* mark = op == "write" ? "~" : op == "delete" ? "-" : "";
    PrintErr(base::Format("    %s %s\n", mark, path));
  }
}

// The value goes to standard output and the timing to standard error, so a script can pipe the
// value alone. A null value prints "null", a missing one an empty line.
void printResult(const std::string& fn, const bj::value& data) {
  const bj::object* o = data.if_object();
  const bj::value* value = o ? o->if_contains("value") : nullptr;
  double ms = 0;
  // The kind is tested first because to_number fails on a value that isn't a number; ms then stays
  // 0. 1234 prints as 1.2 seconds.
  if (const bj::value* m = o ? o->if_contains("ms") : nullptr; m && m->is_number()) ms = m->to_number<double>();
  base::json::WriteOptions indent;
  indent.indent = 2;
  indent.escape_html = false;
  Print((value ? base::json::Write(*value, indent) : std::string()) + "\n");
  PrintErr(i18n::Tf("  ✓ %s 完成，用时 %.1f 秒\n", "  ✓ %s done in %.1fs\n", fn, ms / 1000));
}

// Lines of a body up to a length limit; the buffer grows from a small start.
class lineReader {
 public:
  // Holds a reference: the reader must outlive this object.
  explicit lineReader(base::Reader& r) : r_(r) { buf_.reserve(kFirstLine); }
  // The next line without its line end; none at the end of the body, on a
  // read error or past the limit.
  std::optional<std::string> Next() {
    for (;;) {
      // Starts where the last search ended, so a long line arriving in many reads is searched
      // once, not again from its start after each read.
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // What follows the line stays buffered, and since it may already hold further lines the
        // search begins at 0 again.
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // A caller gets the same empty answer for the end, a failed read and an overlong line, and
      // can't tell them apart.
      if (done_ || buf_.size() > kLongestLine) return std::nullopt;
      char chunk[kFirstLine];
      auto n = r_.Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) {
        done_ = true;
        // After a failed read the unfinished tail is dropped, as it may be cut short. At a plain
        // end it is returned as the last line, and the next call finds done_ set and returns none.
        if (buf_.empty() || !n.ok()) return std::nullopt;
        return std::exchange(buf_, std::string());
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  base::Reader& r_;
  std::string buf_;
  size_t scanned_ = 0;
  bool done_ = false;
};

// Posts the call, then prints events as they arrive until a "result" or "error" decides the
// outcome. Without dev, commit and allowExternal are not sent at all.
base::Status runFunction(const Target& t, const std::string& fn, const bj::value& input,
                         const std::optional<std::map<std::string, std::string>>& dev, bool commit,
                         bool allowExternal) {
  bj::object body{{"fn", fn}, {"input", input}, {"chat_id", brand::Env("CHAT_ID")}};
  // Tests for the presence of the map, not its contents: an empty one still sends a "dev" object
  // and so asks for a trial run.
  if (dev) {
    bj::object files;
    for (const auto& [path, text] : *dev) files[path] = text;
    body["dev"] = bj::object{{"files", std::move(files)}, {"commit", commit}, {"allow_external", allowExternal}};
  }
  PELMAR_ASSIGN(httpc::Opened answer, t.Do("POST", "local/run", bj::value(std::move(body))));
  if (answer.body) {
    lineReader lines(*answer.body);
    while (std::optional<std::string> line = lines.Next()) {
      // Blank lines between events and comment lines starting with ":" are passed over here.
      if (!base::HasPrefix(*line, "data: ")) continue;
      runEvent ev;
      // Skips the 6 characters of "data: ". A line that doesn't decode is ignored, not taken as
      // the end of the stream.
      if (!base::json::Decode(std::string_view(*line).substr(6), ev).ok()) continue;
      // Doesn't end the loop: the changes are a report, and the outcome still has to follow.
      if (ev.type == "dev") {
        printDev(ev.data);
      } else if (ev.type == "progress" || ev.type == "log") {
        // Without a message the whole data is shown instead, so progress of 0.5 prints as "  ·
        // 0.5".
        const bj::object* o = ev.data.if_object();
        const bj::value* m = o ? o->if_contains("message") : nullptr;
        if (m)
          PrintErr(base::Format("  %s %s\n", ev.type == "log" ? "›" : "·", plainText(*m)));
        else
          PrintErr("  · " + base::json::Write(ev.data) + "\n");
      } else if (ev.type == "error") {
        runError e;
        (void)base::json::Bind(ev.data, e);  // whatever part of it there is
        if (!e.stack.empty()) PrintErr(e.stack + "\n");
        // The stack has gone to standard error by now; the message travels in the returned status
        // for the caller to show.
        return i18n::Errorf("%s 失败：%s", "%s failed: %s", fn, e.message);
      } else if (ev.type == "result") {
        printResult(fn, ev.data);
        // Returns without reading on, so events after the result are not printed.
        return base::Ok();
      }
    }
  }
  // Reached whenever no outcome was seen: no body, an early end, a failed read or a line over the
  // limit. Changes printed by printDev may already be written by then.
  return i18n::KindErrorf(base::Kind::kIO, "连接断了，没拿到结果", "The connection dropped before a result came back");
}

}  // namespace

// The order of the checks sets which option wins: undo comes before everything, and a missing
// function name means a listing, so neither looks at --dev or the input. Files and input are
// prepared before anything is posted, so bad JSON never starts a run.
base::Status Run(const RunOptions& o) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  if (!o.undo.empty()) return undoDevRun(t, o.undo);
  if (o.fn.empty()) return listFunctions(t);
  std::optional<std::map<std::string, std::string>> dev;
  if (o.dev) {
    PELMAR_ASSIGN(auto files, devFiles(t));
    dev = std::move(files);
  }
  std::string text = o.input;
  // "@args.json" stands for the contents of that file, taken relative to the current folder.
  if (base::HasPrefix(text, "@")) {
    PELMAR_ASSIGN(text, base::ReadFile(text.substr(1)));
  }
  // Starts as null, and that is what the function receives when no input, or an empty file, was
  // given.
  bj::value input;
  if (!text.empty()) {
    auto v = base::json::Parse(text);
    if (!v.ok()) return i18n::Errorf("--input 不是合法 JSON：%w", "--input isn't valid JSON: %w", v.error());
    input = std::move(*v);
  }
  return runFunction(t, o.fn, input, dev, o.commit, o.allowExternal);
}

}  // namespace pelmar::cli
