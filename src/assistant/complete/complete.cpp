/*
 * Runs one-shot completions against a model, either through the built-in engine or by starting a
 * command-line agent. completeLLM picks the route by provider: cliComplete builds the arguments,
 * cliRun runs the program and cliOutput digs the answer out of its output, while RunNative serves
 * the other models. CompleteAgentTools takes only the native route, since it needs tool calls, and
 * TestLLM uses it for a fixed prompt. Env supplies optional hooks such as the clock, launcher and
 * usage recorder, most of which have a fallback when unset. Usage is recorded after successful
 * native calls, except by TestLLM.
 */
#include "assistant/complete/complete.h"

#include <filesystem>

#include "assistant/models/cli_catalog.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/text.h"
#include "hoxel/native/complete.h"
#include "i18n/i18n.h"

namespace pelmar::assistant::complete {

namespace {

// What is kept of a command-line run's output and error stream.
constexpr size_t kMaxOutput = 16 << 20;
constexpr size_t kMaxStderr = 64 << 10;

bool IsCli(const std::string& provider) { return FindCLIAgent(provider) != nullptr; }

const base::SentinelTag kNoToolCallsTag{"no tool calls"};

// At most the first n characters of s (code points, not bytes).
std::string FirstChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The count is compared before it grows, so the cut falls on the first byte of character n +
    // 1. For "一二三" and n = 2 that is byte 6, which keeps two whole characters.
    if (count++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpaceView(s)); }

int64_t NowMs(const Env& env) {
  const base::Clock& c = env.Clock ? *env.Clock : base::SystemClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

// An empty level means no effort was asked for and stays empty without reaching the hook.
// Otherwise the hook may translate the level for this model; without a hook it is passed on as it
// is.
std::string EffortFor(const Env& env, const std::string& level, const config::LLM& m) {
  if (level.empty()) return "";
  return env.NativeEffort ? env.NativeEffort(level, m) : level;
}

// Calls the built-in engine's one-shot completion with the configuration made
// for the model, as the model "pelmar/<model>".
base::Result<llm::Result> RunNative(const base::Context& ctx, const Env& env, const config::LLM& m,
                                    const std::string& effort, llm::Request req) {
  // Unlike the other hooks used here, this one has no fallback, so its absence is reported as an
  // error.
  if (!env.NativeConfig) return base::Error(base::Kind::kUnsupported, "no engine configuration for completions");
  hoxel::native::Config cfg = env.NativeConfig(m);
  const std::string key = "pelmar/" + m.Model;
  // A Complete hook replaces the engine call with the same arguments. req is moved in either
  // branch and must not be used afterwards.
  auto [res, err] = env.Complete ? env.Complete(ctx, cfg, key, effort, std::move(req))
                                 : hoxel::native::Complete(ctx, cfg, key, effort, std::move(req));
  if (err) return *err;
  return std::move(res);
}

void RecordUsage(const Env& env, const usage::UsageRecord& rec) {
  if (env.Record) env.Record(rec);  // the writer is silent on failure by design
}

llm::Message UserText(const std::string& text) {
  llm::Message m;
  m.Role = "user";
  m.Content.push_back(llm::TextPart(text));
  return m;
}

// The two fields read from the JSON object claude prints. IsError defaults to false, so an answer
// that lacks the flag is taken as a success.
struct ClaudeAnswer {
  std::string Result;
  bool IsError = false;
};
constexpr auto JSONMembers(const ClaudeAnswer*) {
  using namespace base::json;
  return Members(Member("result", &ClaudeAnswer::Result), Member("is_error", &ClaudeAnswer::IsError));
}

}  // namespace

const base::Error& ErrNoToolCalls() {
  // A function-local static is built once, on first use, and lives until the program ends, so the
  // returned reference stays valid.
  static const base::Error e = base::Error::Sentinel(&kNoToolCallsTag, base::Kind::kUnsupported,
                                                     base::Text::Plain("this model can't do tool calls"));
  return e;
}

// Prices are per million tokens, hence the division by 1e6: 1,000 input tokens at a price of 2
// cost 0.002. The input passed in must already exclude cached tokens, or they would be charged
// twice.
double CostOf(const config::Pricing& p, int64_t input, int64_t cacheRead, int64_t output) {
  return (static_cast<double>(input) * p.Input + static_cast<double>(cacheRead) * p.CachedInput +
          static_cast<double>(output) * p.Output) /
         1e6;
}

usage::UsageRecord UsageOf(const llm::Usage& u, const config::LLM& resolved) {
  usage::UsageRecord r;
  r.Chat = "local";
  r.Model = resolved.Label();
  // The engine's input count includes the cached tokens, so they are taken out here: 1,000 input
  // with 300 read from cache is recorded as 700 and 300. The floor of 0 covers a provider that
  // reports more cached tokens than input.
  r.Input = std::max<int64_t>(0, u.Input - u.CacheRead);
  r.Output = u.Output;
  r.CacheRead = u.CacheRead;
  r.CacheWrite = 0;  // the provider's cache-write count is not used here
  // Without pricing the cost is left at the record's default.
  if (resolved.Pricing) r.Cost = CostOf(*resolved.Pricing, r.Input, r.CacheRead, r.Output);
  return r;
}

// Falls back to the joined reasoning when the reply's text is blank, so a model that put
// everything in its thoughts still gives an answer. The result can be empty if both are.
std::string resultText(const llm::Result& result) {
  std::string text = Trim(result.Message.Text);
  if (!text.empty()) return text;
  std::string thoughts;
  for (const llm::Thought& t : result.Message.Reasoning) thoughts += t.Text;
  return Trim(thoughts);
}

// Reads the answer by engine. For claude-code the whole output must be one JSON object. Otherwise
// each line is tried as a separate JSON event, and the text of the last completed agent message is
// returned.
base::Result<std::string> cliOutput(const std::string& engine, std::string_view output) {
  if (engine == "claude-code") {
    ClaudeAnswer a;
    auto v = base::json::Parse(output);
    if (!v.ok() || !v->is_object() || !base::json::Bind(*v, a).ok())
      return base::Invalid("claude 的输出看不懂：" + FirstChars(output, 200));
    // The agent reports its own failure inside valid JSON, so its result text becomes the error
    // message.
    if (a.IsError) return base::Other(a.Result);
    return Trim(a.Result);
  }
  std::string last;
  size_t pos = 0;
  // The end is marked by pos = size + 1, which is why the comparison is <=. A last line without a
  // newline is still read, and a trailing newline just adds an empty line that fails to parse and
  // is skipped.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    auto v = base::json::Parse(line);
    if (!v.ok() || !v->is_object()) continue;  // progress lines and noise are skipped
    const bj::object& o = v->get_object();
    const bj::value* type = o.if_contains("type");
    const bj::value* item = o.if_contains("item");
    if (!type || !type->is_string() || type->get_string() != "item.completed" || !item || !item->is_object()) continue;
    const bj::value* itype = item->get_object().if_contains("type");
    const bj::value* text = item->get_object().if_contains("text");
    // Each match overwrites last, so earlier messages of the run are dropped. If none matches, the
    // answer is an empty string and not an error.
    if (itype && itype->is_string() && itype->get_string() == "agent_message" && text && text->is_string())
      last = std::string(text->get_string());
  }
  return Trim(last);
}

base::Result<platform::Output> cliRun(const base::Context& ctx, const Env& env, const std::string& path,
                                      std::vector<std::string> args, std::string input) {
  platform::Command cmd(path, std::move(args));
  if (env.CliEnv) cmd.env = env.CliEnv();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  cmd.dir = env.TempDir.empty() ? std::filesystem::temp_directory_path(ec).string() : env.TempDir;
  platform::Launcher& launcher = env.Launcher ? *env.Launcher : platform::RealLauncher();
  platform::RunLimits limits;
  limits.maxOut = kMaxOutput;
  limits.maxErr = kMaxStderr;
  limits.drain = std::chrono::seconds(3);  // what the agent left running may hold its output open
  return platform::RunLimited(ctx, launcher, std::move(cmd), std::move(input), limits);
}

// Looks up the agent's program, builds its command line, runs it and reads the answer. The prompt
// goes in through standard input for both agents, which keeps long text clear of the limits on
// argument length.
base::Result<std::string> cliComplete(const base::Context& ctx, const Env& env, const std::string& engine,
                                      const std::string& model, const std::string& system, const std::string& prompt) {
  // The agent's program.
  const CLIAgent* agent = FindCLIAgent(engine);
  // An unknown engine, a missing Find hook and a program that is not installed all leave path
  // empty and end in the same error.
  std::string path = agent && env.Find ? env.Find(agent->cmd) : std::string();
  if (path.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "本机没找到 %s", "%s wasn't found on this computer", engine);

  // Arguments and standard input.
  std::vector<std::string> args;
  std::string input;
  if (engine == "codex") {
    // The run is kept to answering: a read-only sandbox, no saved session, no MCP servers and the
    // listed features off. With --json the output is the line-by-line events that cliOutput reads.
    args = {"exec",      "--json", "--skip-git-repo-check",          "--ephemeral", "-s",
            "read-only", "-c",     "model_reasoning_effort=\"low\"", "-c",          "mcp_servers={}"};
    for (const char* f : {"plugins", "apps", "browser_use", "browser_use_external", "in_app_browser", "computer_use"}) {
      args.push_back("-c");
      args.push_back(std::string("features.") + f + "=false");
    }
    if (!model.empty()) {
      args.push_back("-m");
      args.push_back(model);
    }
    // The dash tells codex to take the prompt from standard input, and it must come after the
    // options. The system text has no option of its own here, so it is put in front of the prompt
    // with a blank line between.
    args.push_back("-");
    input = system.empty() ? prompt : system + "\n\n" + prompt;
  } else {
    // The empty string after --tools is an argument of its own and must stay, or the next option
    // would be taken as its value. JSON output is needed because cliOutput parses a single object.
    args = {"-p",
            "--output-format",
            "json",
            "--tools",
            "",
            "--strict-mcp-config",
            "--no-session-persistence",
            "--effort",
            "low",
            "--settings",
            "{\"disableAllHooks\":true}"};
    if (!system.empty()) {
      args.push_back("--system-prompt");
      args.push_back(system);
    }
    if (!model.empty()) {
      args.push_back("--model");
      args.push_back(model);
    }
    input = prompt;
  }

  // The run, in the temporary folder, ending with ctx.
  auto out = cliRun(ctx, env, path, std::move(args), std::move(input));

  // Failures.
  if (!out.ok()) return out.error();
  // A failed exit is explained by the error stream first, then by the exit status if there was no
  // output either. When only output exists it goes on to cliOutput, where claude's is_error result
  // can supply the message.
  if (!out->status.Success()) {
    std::string err = Trim(out->err);
    if (!err.empty()) return base::Other(engine + "：" + err);
    if (out->out.empty()) return base::Other(out->status.String());
  }
  // The answer.
  return cliOutput(engine, out->out);
}

// Converts the caller's history into engine messages and stops at the first bad one; the position
// in the error counts from 0.
base::Result<std::vector<llm::Message>> toolsMessages(const std::vector<ToolsMessage>& messages) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const ToolsMessage& m = messages[i];
    if (m.Role == "user") {
      out.push_back(UserText(m.Text));
    } else if (m.Role == "tool") {
      llm::Message t;
      t.Role = "tool";
      t.Content.push_back(llm::TextPart(m.Text));
      t.CallID = m.CallID;
      t.IsError = m.Error;
      out.push_back(std::move(t));
    } else if (m.Role == "assistant") {
      llm::Message a;
      auto v = base::json::Parse(m.Raw);
      // An assistant turn comes back as the JSON that CompleteAgentTools returned in Raw, so its
      // tool calls and their ids survive the round trip. The role is checked as well, since other
      // message JSON could parse too.
      if (!v.ok() || !llm::FromJSON(*v, a).ok() || a.Role != "assistant")
        return base::Invalid(base::Format("message %d is not an assistant reply", static_cast<int64_t>(i)));
      out.push_back(std::move(a));
    } else {
      return base::Invalid(base::Format("message %d: unknown role %q", static_cast<int64_t>(i), m.Role));
    }
  }
  return out;
}

base::Result<std::string> completeLLM(const base::Context& ctx, const Env& env, const config::LLM& resolved,
                                      std::string system, const std::string& prompt, const std::string& thinking) {
  // Filled in before the routes part, so command-line agents and the built-in engine get the same
  // default.
  if (system.empty()) system = kDefaultSystem;
  if (IsCli(resolved.Provider)) {
    // A model named the same as its provider stands for no particular choice. It is passed as
    // empty, and cliComplete then leaves out the model option so the agent uses its own default.
    std::string m = !resolved.Model.empty() && resolved.Model != resolved.Provider ? resolved.Model : "";
    return cliComplete(ctx, env, resolved.Provider, m, system, prompt);
  }
  // Checked only on the native route; a command-line agent returns above without it and without a
  // usage record.
  PELMAR_TRY(resolved.Ready());
  llm::Request req;
  req.System = system;
  req.Messages.push_back(UserText(prompt));
  PELMAR_ASSIGN(llm::Result res, RunNative(ctx, env, resolved, EffortFor(env, thinking, resolved), std::move(req)));
  usage::UsageRecord rec = UsageOf(res.Usage, resolved);
  rec.TS = NowMs(env);
  RecordUsage(env, rec);
  return resultText(res);
}

// Tries a model record with a fixed system text and prompt, with thinking asked to be "off". It
// returns the reply without writing a usage record.
base::Result<std::string> TestLLM(const base::Context& ctx, const Env& env, const config::LLM& record) {
  PELMAR_TRY(record.Ready());
  llm::Request req;
  req.System = kTestSystem;
  req.Messages.push_back(UserText(kTestPrompt));
  PELMAR_ASSIGN(llm::Result res, RunNative(ctx, env, record, EffortFor(env, "off", record), std::move(req)));
  return resultText(res);
}

base::Result<ToolsAnswer> CompleteAgentTools(const base::Context& ctx, const Env& env, const config::LLM& chosen,
                                             const config::LLM& resolved, const std::string& system,
                                             const std::vector<ToolsMessage>& messages,
                                             const std::vector<ToolSpec>& tools) {
  // A model that can take tools.
  if (IsCli(resolved.Provider)) return ErrNoToolCalls();
  PELMAR_TRY(resolved.Ready());
  // Tools and messages.
  llm::Request req;
  req.System = system;
  for (const ToolSpec& t : tools)
    req.Tools.push_back(llm::Tool{t.Name, t.Description, base::json::Write(bj::value(t.Params))});
  // The messages are converted before the model is called, so a malformed history fails without
  // spending tokens.
  PELMAR_ASSIGN(req.Messages, toolsMessages(messages));
  // The call and its usage line.
  PELMAR_ASSIGN(llm::Result res, RunNative(ctx, env, resolved, EffortFor(env, "off", resolved), std::move(req)));
  usage::UsageRecord rec = UsageOf(res.Usage, resolved);
  const int64_t now = NowMs(env);
  rec.TS = now;
  RecordUsage(env, rec);
  // The answer's model and counts.
  ToolsAnswer ans;
  // Reports the id of the model the caller chose, and falls back to the resolved model name if the
  // choice has no id.
  ans.Model = chosen.ID.empty() ? resolved.Model : chosen.ID;
  ans.Input = rec.Input;
  ans.Output = rec.Output;
  ans.CacheRead = rec.CacheRead;
  ans.CacheWrite = 0;
  // The calls, each with an id that the reply carries too.
  for (size_t j = 0; j < res.Message.ToolCalls.size(); ++j) {
    // A reference, not a copy: an id filled in here must also reach res.Message, which is
    // serialized into Raw after the loop. Otherwise a later tool message's CallID would match
    // nothing in the reply.
    llm::ToolCall& call = res.Message.ToolCalls[j];
    // The time and the index together keep ids distinct within one reply, as in call_1000_0 and
    // call_1000_1.
    if (call.ID.empty()) call.ID = "call_" + std::to_string(now) + "_" + std::to_string(j);
    ToolCallOut out{call.ID, call.Name, {}};
    if (!base::TrimSpaceView(call.Args).empty()) {
      auto v = base::json::Parse(call.Args);
      if (v.ok() && v->is_object()) out.Args = std::move(v->get_object());  // unreadable arguments give {}
    }
    // Calls with blank or unreadable arguments are still handed over, with an empty object, so
    // Calls keeps the number and order of the reply's calls.
    ans.Calls.push_back(std::move(out));
  }
  // The reply as the caller hands it back, and its text.
  ans.Raw = base::json::Write(llm::ToJSON(res.Message));
  ans.Text = resultText(res);
  return ans;
}

}  // namespace pelmar::assistant::complete
