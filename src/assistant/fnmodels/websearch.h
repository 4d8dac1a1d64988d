// Web search answers for a project's functions: a question answered by a
// command-line agent that searches and reads pages itself (Claude Code,
// Codex), or by a provider's OpenAI Responses endpoint with its built-in
// `web_search` tool; either way with the answer text, the sources it cites,
// the search steps taken and a token count. llmAsk answers a function's
// ctx.llm request that names a provider, a model or web search.
//
// Nothing here keeps state or takes a lock; any number of searches may run at
// once from any thread. Nothing of a web search is written to the usage log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/complete/complete.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "localfn/localfn.h"

namespace pelmar::assistant::fnmodels {

struct WebSource {
  std::string URL;
  std::string Title;  // empty when none is known
};

struct WebSearch {
  std::string Type;  // "search", "open_page", or the action type as named
  std::vector<std::string> Queries;
  std::string URL;                   // the page of a page action
  std::vector<std::string> Sources;  // at most 15
};

struct WebAnswer {
  std::string Text;
  std::vector<WebSource> Sources;  // no repeats, in order of first appearance
  std::vector<WebSearch> Searches;
  int64_t Tokens = 0;
};

// The sources of an answer: the known ones, then Markdown links, then bare
// addresses of the text, each address without trailing punctuation and kept
// once (a later title fills an empty one).
std::vector<WebSource> SourcesInText(std::string_view text, const std::vector<WebSource>& known);

// One agent's output read (stream-json lines of Claude Code, `exec --json`
// lines of Codex).
base::Result<WebAnswer> parseClaudeSearch(std::string_view output);
base::Result<WebAnswer> parseCodexSearch(std::string_view output);

// A web search by a command-line agent's program (record.Provider is
// claude-code or codex), found and run as env says, ending with ctx.
base::Result<WebAnswer> CLIWebSearch(const base::Context& ctx, const complete::Env& env, const config::LLM& record,
                                     const std::string& system, const std::string& question);

// Sends a streamed request to a provider's API (llmFetch bound to the run).
using ProviderFetch = std::function<base::Result<localfn::FetchResponse>(
    const base::Context&, const std::string& provider, const localfn::FetchRequest&)>;
// Waits before the one retry; false when ctx ended first. Empty: ctx.Wait.
using RetryWait = std::function<bool(const base::Context&, std::chrono::milliseconds)>;

// A web search through the provider's Responses endpoint ("/responses"),
// retried once after 4 s when the first answer is 429 or 500 and above.
base::Result<WebAnswer> responsesSearch(const base::Context& ctx, const ProviderFetch& fetch, const config::LLM& record,
                                        const std::string& system, const std::string& question,
                                        const RetryWait& wait = {});

// What llmAsk uses of the assistant.
struct AskEnv {
  // The model for a request naming a provider and a model.
  std::function<base::Result<config::LLM>(const base::Context&, const std::string& provider, const std::string& model)>
      ModelFor;
  // A one-shot completion on that record, no thinking level.
  std::function<base::Result<std::string>(const base::Context&, const std::string& system, const std::string& prompt,
                                          const config::LLM&)>
      Complete;
  // Searches by a command-line agent and through the Responses endpoint.
  std::function<base::Result<WebAnswer>(const base::Context&, const config::LLM&, const std::string&system,
                                        const std::string&question)>
      CLISearch, ResponsesSearch;
};

// A function's question answered: plainly, or with web search; the answer's
// model is the record's id, and its lists are never absent.
base::Result<localfn::LLMAnswer> llmAsk(const base::Context& ctx, const AskEnv& env, const localfn::LLMAsk& ask);

}  // namespace pelmar::assistant::fnmodels
