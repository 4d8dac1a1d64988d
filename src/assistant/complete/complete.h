// Completions outside any chat: a one-shot completion (a system text and one
// prompt in, one answer text out), one step of a tool-calling conversation
// that the caller drives itself, and the connection test of the model
// settings. A one-shot completion runs on the built-in engine's one-shot
// completion with a configuration made for the one model, or, for a model of a
// command-line agent (provider `claude-code` or `codex`), by running that
// agent's program once with the prompt on standard input.
//
// The functions here start from a model record already chosen and resolved
// (the assistant does that under its lock and releases it before calling):
// they keep no state, take no lock of their own and may run any number at
// once from any thread. Each call through a provider's API that succeeds
// leaves one usage line; command-line runs and connection tests leave none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "assistant/usage/usage.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "config/config.h"
#include "hoxel/llm/llm.h"
#include "hoxel/native/config.h"
#include "platform/process.h"

namespace pelmar::assistant::complete {

namespace bj = boost::json;
namespace llm = hoxel::llm;

// One tool offered to the model; Params is the JSON Schema of its arguments.
struct ToolSpec {
  std::string Name;
  std::string Description;
  bj::object Params;
};
constexpr auto JSONMembers(const ToolSpec*) {
  using namespace base::json;
  return Members(Member("name", &ToolSpec::Name), Member("description", &ToolSpec::Description),
                 Member("params", &ToolSpec::Params));
}

// One message of a tool-calling conversation. Role is "user", "assistant" or
// "tool"; an assistant message carries the Raw of the step that produced it,
// unchanged; a tool message answers CallID (Name is carried, not sent).
struct ToolsMessage {
  std::string Role;
  std::string Text;
  std::string Raw;
  std::string CallID;
  std::string Name;
  bool Error = false;
};

// One tool call asked for by the model; Args is never absent.
struct ToolCallOut {
  std::string ID;
  std::string Name;
  bj::object Args;
};
constexpr auto JSONMembers(const ToolCallOut*) {
  using namespace base::json;
  return Members(Member("id", &ToolCallOut::ID), Member("name", &ToolCallOut::Name),
                 Member("args", &ToolCallOut::Args));
}

// The result of one tool-calling step. Raw is the model's whole reply as the
// JSON form of llm::Message, tool-call ids included; CacheWrite is always 0.
struct ToolsAnswer {
  std::string Text;
  std::vector<ToolCallOut> Calls;
  std::string Raw;
  std::string Model;
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
};

// The one error of a tool-calling step on a command-line agent's model;
// callers recognise it by identity (base::Is).
const base::Error& ErrNoToolCalls();

// The fixed texts.
inline constexpr const char* kDefaultSystem = "你是一个严谨的助手，直接给出答案，不要寒暄。";
inline constexpr const char* kTestSystem = "只回复两个字：好的";
inline constexpr const char* kTestPrompt = "测试连接";

// What completions use of the services around them. Every member but
// NativeConfig may be left empty for its default.
struct Env {
  // The built-in engine's configuration made for one model; its one provider
  // has the id "pelmar".
  std::function<hoxel::native::Config(const config::LLM&)> NativeConfig;
  // The engine's effort for a thinking level on that model (empty: the level
  // unchanged).
  std::function<std::string(const std::string& level, const config::LLM&)> NativeEffort;
  // The built-in engine's one-shot completion (hoxel::native::Complete).
  std::function<llm::StreamReply(const base::Context&, const hoxel::native::Config&, const std::string& key,
                                 const std::string& effort, llm::Request)>
      Complete;
  // The path of a program found by name, empty when not found.
  std::function<std::string(const std::string& program)> Find;
  // The environment of the command-line agents' runs (the process's own
  // when empty).
  std::function<std::vector<std::string>()> CliEnv;
  platform::Launcher* Launcher = nullptr;  // the real one when null
  std::string TempDir;                     // the system's temporary folder when empty
  // Receives the usage line of a priced call (the assistant adds its
  // workspace and appends it to the log).
  std::function<void(const usage::UsageRecord&)> Record;
  const base::Clock* Clock = nullptr;  // the system clock when null
};

// The counts and cost of one built-in completion as the usage log records
// them: input without the cache reads (never below 0), no cache writes, the
// cost by the model's prices when it carries them, its label as the model.
usage::UsageRecord UsageOf(const llm::Usage& u, const config::LLM& resolved);
// (input × Input + cacheRead × CachedInput + output × Output) / 1,000,000.
double CostOf(const config::Pricing& p, int64_t input, int64_t cacheRead, int64_t output);

// A one-shot completion on a resolved model: a command-line agent's model runs
// its program (the thinking level unused); any other model must be ready and
// runs on the built-in engine with the effort for the level (the engine's
// default when the level is empty). An empty system text gives the default.
base::Result<std::string> completeLLM(const base::Context& ctx, const Env& env, const config::LLM& resolved,
                                      std::string system, const std::string& prompt, const std::string& thinking);

// One tool-calling step: chosen is the model picked (its id names it in the
// answer), resolved the same model resolved. Fails with ErrNoToolCalls for a
// command-line agent's model.
base::Result<ToolsAnswer> CompleteAgentTools(const base::Context& ctx, const Env& env, const config::LLM& chosen,
                                             const config::LLM& resolved, const std::string& system,
                                             const std::vector<ToolsMessage>& messages,
                                             const std::vector<ToolSpec>& tools);

// The connection test of a model record whose protocol, address and key are
// filled in: the answer to "测试连接", thinking off; records no usage.
base::Result<std::string> TestLLM(const base::Context& ctx, const Env& env, const config::LLM& record);

// One run of a command-line agent ("claude-code" or "codex") with the prompt
// on standard input, in the temporary folder, ending with ctx.
base::Result<std::string> cliComplete(const base::Context& ctx, const Env& env, const std::string& engine,
                                      const std::string& model, const std::string& system, const std::string& prompt);
// One run of a command-line agent's program at path with input on standard
// input, in the temporary folder, with the agents' environment, ending with
// ctx: up to 16 MiB of standard output and 64 KiB of standard error kept, the
// output awaited at most 3 s after the program ended.
base::Result<platform::Output> cliRun(const base::Context& ctx, const Env& env, const std::string& path,
                                      std::vector<std::string> args, std::string input);
// The answer text in a command-line agent's output.
base::Result<std::string> cliOutput(const std::string& engine, std::string_view output);
// The reply's text trimmed, else its reasoning texts joined and trimmed.
std::string resultText(const llm::Result& result);
// The conversation as messages of the engine; the first bad message fails it.
base::Result<std::vector<llm::Message>> toolsMessages(const std::vector<ToolsMessage>& messages);

}  // namespace pelmar::assistant::complete
