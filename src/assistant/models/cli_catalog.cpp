/*
 * Starts the Claude Code and Codex programs, turns what they print into model lists, and keeps
 * those lists in a cache that callers read without waiting for a program. A read through
 * EngineModels may start a detached thread that runs State::load: it finds and runs the program,
 * parses the output, then takes `mu` just to store the result. CLIModels and LocalAgents build
 * their rows from the cached list and default name. Generation gives callers a cheap number to
 * compare before they ask for the rows again; it reads two atomics and does not take `mu`.
 */
#include "assistant/models/cli_catalog.h"
#include "assistant/models/json_fields.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "base/env.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::assistant {

namespace bj = boost::json;

namespace {

constexpr auto kLoadLimit = std::chrono::seconds(30);
// Compared with a strict "greater than" in both EngineModels and Generation, so a catalog exactly
// 600 s old is still fresh. The two must agree, or Generation would announce reloads that a read
// does not start.
constexpr auto kStaleAfter = std::chrono::seconds(600);
// Longer than a load may take, so that WaitIdle never waits without end.
constexpr auto kIdleLimit = std::chrono::seconds(45);

// Handed out as text in LocalAgent::Install; nothing here runs these commands.
const char kClaudeInstall[] = "curl -fsSL https://claude.ai/install.sh | bash";
const char kCodexInstall[] = "npm install -g @openai/codex";

using internal::TextField;

// Priorities may be negative: kept as read, within the range of an int.
int64_t priority(const bj::object& o) {
  // The range check comes before the cast because converting a double outside the target's range
  // is undefined. A priority of -1e30 becomes INT32_MIN and so sorts first.
  double d = internal::NumberField(o, "priority");
  return d < INT32_MIN ? INT32_MIN : d > INT32_MAX ? INT32_MAX : static_cast<int64_t>(d);
}

}  // namespace

const std::vector<CLIAgent>& CLIAgents() {
  // Built once and never changed, so references and the pointers from FindCLIAgent stay valid
  // while the program runs.
  static const std::vector<CLIAgent> agents = {
      {"claude-code", "claude", "Claude Code", 200000},
      {"codex", "codex", "Codex", 272000},
  };
  return agents;
}

const CLIAgent* FindCLIAgent(std::string_view id) {
  for (const auto& a : CLIAgents())
    if (a.id == id) return &a;
  return nullptr;
}

std::string Paren(std::string_view s) {
  return i18n::En() ? " (" + std::string(s) + ")" : "（" + std::string(s) + "）";
}

std::string DefaultModelName(std::string_view description) {
  constexpr std::string_view kCurrently = "(currently ";
  // "Use the default model (currently Opus 4.7) · $5/$25" gives "Opus 4.7". Without a closing
  // bracket the search falls through to the separator below: "(currently unclosed · x" gives
  // "(currently unclosed".
  if (size_t at = description.find(kCurrently); at != std::string_view::npos) {
    size_t from = at + kCurrently.size();
    if (size_t close = description.find(')', from); close != std::string_view::npos)
      return base::TrimSpace(description.substr(from, close - from));
  }
  // With no separator `dot` is npos, and substr then takes the whole text.
  size_t dot = description.find(" · ");
  return std::string(description.substr(0, dot));
}

std::optional<ClaudeModels> ParseClaudeCatalog(std::string_view output) {
  for (const auto& line : base::Split(output, "\n")) {
    // Parsing with an error code does not throw on bad syntax, so lines that are not JSON are
    // passed over like other message types.
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object() || TextField(v.as_object(), "type") != "control_response") continue;
    ClaudeModels out;
    const bj::value* models = nullptr;
    if (const bj::value* r = v.as_object().if_contains("response"); r && r->is_object())
      if (const bj::value* rr = r->as_object().if_contains("response"); rr && rr->is_object())
        models = rr->as_object().if_contains("models");
    if (models && models->is_array())
      for (const auto& m : models->as_array()) {
        if (!m.is_object()) continue;
        const bj::object& o = m.as_object();
        std::string value = TextField(o, "value");
        if (value.empty()) continue;
        // The "default" entry is not listed as a model: its description yields the default's name,
        // and CLIModels and LocalAgents add their own default row in front.
        if (value == "default") {
          out.deflt = base::TrimSpace(DefaultModelName(TextField(o, "description")));
          continue;
        }
        std::string name = TextField(o, "displayName");
        // The marker may stand in the model's value or in what it resolves to; either gives a
        // window of 1000000. Otherwise the window stays 0, and CLIModels puts in the agent's own,
        // 200000 for Claude Code.
        bool wide =
            value.find("[1m]") != std::string::npos || TextField(o, "resolvedModel").find("[1m]") != std::string::npos;
        out.models.push_back({value, name.empty() ? value : name, wide ? 1000000 : 0});
      }
    // The first control_response line decides. An answer without models still returns an empty
    // list, which load stores, whereas nullopt makes load keep the old one.
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<EngineModel>> ParseCodexCatalog(std::string_view output) {
  boost::system::error_code ec;
  bj::value v = bj::parse(output, ec);
  if (ec) return std::nullopt;
  const bj::array* list = nullptr;
  if (v.is_array())
    list = &v.as_array();
  else if (v.is_object())
    if (const bj::value* m = v.as_object().if_contains("models"); m && m->is_array()) list = &m->as_array();
  if (!list) return std::nullopt;
  // Pointers into `v`, so that sorting moves no JSON objects; `v` must outlive this vector.
  std::vector<const bj::object*> rows;
  for (const auto& e : *list)
    if (e.is_object()) rows.push_back(&e.as_object());
  // Stable, so models of equal priority keep the program's order: b(2), a(1), c(1) becomes a, c,
  // b.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const bj::object* a, const bj::object* b) { return priority(*a) < priority(*b); });
  std::vector<EngineModel> out;
  for (const bj::object* o : rows) {
    std::string slug = TextField(*o, "slug");
    if (slug.empty() || TextField(*o, "visibility") != "list") continue;
    std::string name = TextField(*o, "display_name");
    out.push_back({slug, name.empty() ? slug : name, internal::CountField(*o, "context_window")});
  }
  return out;
}

// --- The cache ---------------------------------------------------------------

struct EngineCatalogs::State {
  // Filled in by the constructor and only read afterwards, which is why it is used without `mu`.
  // Load threads may call its functions at the same time as readers do.
  CLIHost host;

  struct Catalog {
    // Never null, so callers may dereference it at once. A load replaces the pointer and leaves
    // the old vector alone, so a caller can go on using a list it already holds without the lock.
    EngineModelList list = std::make_shared<const std::vector<EngineModel>>();
    std::string deflt;
    std::optional<std::chrono::steady_clock::time_point> at;  // when the last load ended
    // Set by EngineModels before it starts a thread, so that later readers do not start another;
    // cleared by load.
    bool loading = false;
  };
  std::mutex mu;
  std::map<std::string, Catalog> catalogs;  // guarded by mu
  int running = 0;                          // background loads under way; guarded by mu
  std::atomic<uint64_t> gen{1};             // moves with every catalog stored, after it is stored
  // A reload is due once the monotonic time (count since the clock's epoch)
  // is past this: the earliest end of freshness of a catalog not loading
  // (the lowest value for one never loaded), the highest value when none.
  // Stored under mu whenever a catalog is stored or starts loading.
  std::atomic<int64_t> dueAfter{INT64_MAX};

  // Works dueAfter out again; mu is held.
  void noteDueLocked() {
    // With catalogs last loaded at 100 s and 400 s, the result stands for 700 s. A loading catalog
    // is skipped because a read would not start a second load for it.
    int64_t due = INT64_MAX;
    for (const auto& [id, c] : catalogs) {
      if (c.loading) continue;
      due = std::min(due, c.at ? (*c.at + kStaleAfter).time_since_epoch().count() : INT64_MIN);
    }
    // Pairs with the acquire load in Generation, which reads this without the lock.
    dueAfter.store(due, std::memory_order_release);
  }
  // Signalled under `mu` when `running` falls to 0; WaitIdle waits on it.
  std::condition_variable idle;

  std::vector<std::string> env(std::vector<std::string> extra) const {
    // A path already set in the service's environment wins, and gitBash is then not asked.
    // Otherwise the entry goes in front of the caller's, which keep their order.
    if (!base::LookupEnv("CLAUDE_CODE_GIT_BASH_PATH"))
      if (std::string bash = host.gitBash(); !bash.empty())
        extra.insert(extra.begin(), "CLAUDE_CODE_GIT_BASH_PATH=" + bash);
    return host.env(extra);
  }

  // Runs the program with the arguments in the temporary folder; none when it
  // could not run, or failed and printed nothing.
  std::optional<std::string> run(const base::Context& ctx, const std::string& path, std::vector<std::string> args,
                                 std::string input, bool needSuccess) const {
    // A program that ends before reading its input must fail the write, not end the service.
    static const bool pipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipeIgnored;
    platform::Command cmd(path, std::move(args));
    cmd.env = env({});
    cmd.dir = host.tempDir;
    auto out = platform::Run(ctx, *host.launcher, std::move(cmd), std::move(input));
    if (!out.ok()) return std::nullopt;
    // A failing exit status is fatal for Codex, which passes needSuccess. For Claude Code any
    // output is kept, and the parser decides whether it holds an answer.
    if (!out->status.Success() && (needSuccess || out->out.empty())) return std::nullopt;
    return std::move(out->out);
  }

  std::optional<ClaudeModels> claude(const base::Context& ctx) const {
    std::string path = host.find("claude");
    if (path.empty()) return std::nullopt;
    auto out = run(
        ctx, path,
        {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--strict-mcp-config",
         "--tools", "", "--no-session-persistence", "--settings", R"({"disableAllHooks":true})"},
        R"({"type":"control_request","request_id":"velmont-models","request":{"subtype":"initialize"}})"
        "\n",
        false);
    if (!out) return std::nullopt;
    return ParseClaudeCatalog(*out);
  }

  std::optional<std::vector<EngineModel>> codex(const base::Context& ctx) const {
    std::string path = host.find("codex");
    if (path.empty()) return std::nullopt;
    std::vector<std::string> args = {"debug", "models"};
    // Each feature adds two arguments, such as "-c" and "features.plugins=false".
    for (const char* f : {"plugins", "apps", "browser_use", "browser_use_external", "in_app_browser", "computer_use"}) {
      args.emplace_back("-c");
      args.push_back(std::string("features.") + f + "=false");
    }
    auto out = run(ctx, path, std::move(args), "", true);
    if (!out) return std::nullopt;
    return ParseCodexCatalog(*out);
  }

  // Runs in the calling thread and must be entered without `mu`: the program may take up to
  // kLoadLimit, and the lock is taken here only once the outcome is known.
  void load(const std::string& id) {
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kLoadLimit);
    std::optional<ClaudeModels> got;
    if (id == "codex") {
      // Codex's list travels in the same struct with an empty default name, so its default entry
      // is plainly "Codex".
      if (auto list = codex(ctx)) got = ClaudeModels{std::move(*list), ""};
    } else if (id == "claude-code") {
      got = claude(ctx);
    }
    std::lock_guard<std::mutex> lock(mu);
    Catalog& c = catalogs[id];
    if (got) {
      c.list = std::make_shared<const std::vector<EngineModel>>(std::move(got->models));
      c.deflt = std::move(got->deflt);
    }
    // Set after a failed load too, so a program that keeps failing is tried again after 600 s and
    // not at every read.
    c.at = host.clock->Monotonic();
    c.loading = false;
    noteDueLocked();
    // Moves even when the load failed and the old list stayed; callers then ask again and get the
    // same rows.
    gen.fetch_add(1, std::memory_order_release);
  }
};

EngineCatalogs::EngineCatalogs(CLIHost host) : s_(std::make_shared<State>()) {
  // The lookup and its generation are replaced together: localcmd's counter says nothing about a
  // caller's own `find`.
  if (!host.find) {
    host.find = [](const std::string& program) { return localcmd::Find(program); };
    host.findGeneration = [] { return localcmd::Generation(); };
  }
  if (!host.env) host.env = [](const std::vector<std::string>& entries) { return localcmd::Env(entries); };
  if (!host.gitBash) host.gitBash = [] { return localcmd::GitBash(); };
  if (!host.launcher) host.launcher = &platform::RealLauncher();
  if (!host.clock) host.clock = &base::SystemClock();
  if (host.tempDir.empty()) {
    std::error_code ec;
    host.tempDir = std::filesystem::temp_directory_path(ec).string();
    if (ec) host.tempDir = "/tmp";
  }
  s_->host = std::move(host);
}

// Background loads keep the state alive and end within their own limit.
EngineCatalogs::~EngineCatalogs() = default;

EngineModelList EngineCatalogs::EngineModels(const std::string& id) {
  std::lock_guard<std::mutex> lock(s_->mu);
  const size_t had = s_->catalogs.size();
  State::Catalog& c = s_->catalogs[id];
  // A new entry has never loaded, so dueAfter has to be worked out again; the load started just
  // below takes it out of the reckoning.
  if (s_->catalogs.size() != had) s_->noteDueLocked();
  if (!c.loading && (!c.at || s_->host.clock->Monotonic() - *c.at > kStaleAfter)) {
    // Flag and count change under the lock before the thread exists, so a second reader sees the
    // load under way and WaitIdle cannot miss it.
    c.loading = true;
    s_->noteDueLocked();
    ++s_->running;
    std::thread([s = s_, id] {
      // load takes `mu` itself, and the mutex is not recursive, so the lock for the count comes
      // after it returns.
      s->load(id);
      std::lock_guard<std::mutex> lock(s->mu);
      if (--s->running == 0) s->idle.notify_all();
    }).detach();
  }
  return c.list;
}

std::string EngineCatalogs::EngineDefault(const std::string& id) {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->catalogs.find(id);
  return it == s_->catalogs.end() ? std::string() : it->second.deflt;
}

void EngineCatalogs::LoadCatalog(const std::string& id) { s_->load(id); }

void EngineCatalogs::RefreshCLIModels() {
  // One thread per installed agent, so the wait is that of the slowest load and not the sum. These
  // loads are not counted in `running`, so WaitIdle does not wait for them.
  std::vector<std::thread> loads;
  for (const auto& a : CLIAgents())
    if (!Installed(a).empty()) loads.emplace_back([s = s_, id = a.id] { s->load(id); });
  for (auto& t : loads) t.join();
}

std::string EngineCatalogs::Installed(const CLIAgent& a) const { return s_->host.find(a.cmd); }

uint64_t EngineCatalogs::Generation() {
  // The lookups' own value only grows, as does gen: their sum moves when
  // either does.
  if (!s_->host.findGeneration) return s_->gen.fetch_add(1, std::memory_order_acq_rel) + 1;
  uint64_t found = s_->host.findGeneration();
  if (s_->host.clock->Monotonic().time_since_epoch().count() > s_->dueAfter.load(std::memory_order_acquire))
    return s_->gen.fetch_add(1, std::memory_order_acq_rel) + 1 + found;  // a reload is due
  return s_->gen.load(std::memory_order_acquire) + found;
}

std::vector<config::LLM> EngineCatalogs::CLIModels() {
  std::vector<config::LLM> out;
  for (const auto& a : CLIAgents()) {
    if (Installed(a).empty()) continue;
    // This call may start a reload, but the list it returns is the one cached before;
    // EngineDefault merely reads.
    EngineModelList list = EngineModels(a.id);
    std::string deflt = EngineDefault(a.id);
    config::LLM d;
    d.ID = "cli:" + a.id;
    d.Name = deflt.empty() ? a.name : a.name + " · " + i18n::T("默认", "Default") + Paren(deflt);
    d.Provider = a.id;
    // The default entry carries the agent's id in place of a model's, as in "claude-code", while
    // the entries below carry the catalog's id, as in "sonnet".
    d.Model = a.id;
    d.ContextWindow = a.window;
    d.Images = true;
    d.Reasoning = true;
    out.push_back(std::move(d));
    for (const auto& m : *list) {
      config::LLM e;
      e.ID = "cli:" + a.id + "/" + m.id;
      e.Name = a.name + " · " + m.name;
      e.Provider = a.id;
      e.Model = m.id;
      // A window of 0 means the program named none: sonnet gets the agent's 200000, while opus[1m]
      // keeps 1000000.
      e.ContextWindow = m.window > 0 ? static_cast<int>(m.window) : a.window;
      e.Images = true;
      e.Reasoning = true;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<LocalAgent> EngineCatalogs::LocalAgents() {
  std::vector<LocalAgent> out;
  for (const auto& a : CLIAgents()) {
    LocalAgent row;
    row.ID = a.id;
    row.ModelID = "cli:" + a.id;
    row.Name = a.name;
    row.Path = Installed(a);
    row.Install = a.id == "codex" ? kCodexInstall : kClaudeInstall;
    // An agent that is not installed keeps its row with the install command, but its catalog is
    // not asked for, so no load starts for it.
    if (!row.Path.empty()) {
      EngineModelList list = EngineModels(a.id);
      std::string deflt = EngineDefault(a.id);
      std::string name = i18n::T("默认", "Default");
      if (!deflt.empty()) name += Paren(deflt);
      row.Models.push_back({row.ModelID, name});
      for (const auto& m : *list) row.Models.push_back({row.ModelID + "/" + m.id, m.name});
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> EngineCatalogs::CLIEnv(std::vector<std::string> extra) const {
  return s_->env(std::move(extra));
}

std::optional<ClaudeModels> EngineCatalogs::ClaudeCatalog(const base::Context& ctx) const { return s_->claude(ctx); }

std::optional<std::vector<EngineModel>> EngineCatalogs::CodexCatalog(const base::Context& ctx) const {
  return s_->codex(ctx);
}

void EngineCatalogs::WaitIdle() {
  std::unique_lock<std::mutex> lock(s_->mu);
  // Gives up after kIdleLimit without telling the caller, so a return does not prove that the
  // loads have ended.
  s_->idle.wait_for(lock, kIdleLimit, [&] { return s_->running == 0; });
}

}  // namespace pelmar::assistant
