// The function-runtime seam: what one run of a project's function receives
// (`Host`, its folders and hooks), the records that cross it, the interfaces
// its callers implement (`DB`, `BrowserHost`, `BrowserPage`, `AgentSession`)
// and the runtime itself (`Runtime`: list, bundle, run).
//
// The caller fills a Host for each run: the open project on this computer, a
// trial run that wraps those hooks, or a run sent to a user's computer whose
// hooks call back to the server. The runtime copies it at the start of the
// run, keeps it unchanged until the run ends and only calls its hooks. The
// required hooks (DB, Secret, Fetch, LLM) are called without a check; an
// empty optional hook makes the matching ctx member fail with a message
// naming it. All hooks are called on the run's thread, one at a time, except
// Fetch, which up to four workers may call at once; hooks must honour the
// context they get.
//
// The program gives the core its runtime (localfn/null.h is this build's);
// localfn/fake.h is a recording runtime for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"
#include "cond/cond.h"

namespace pelmar::workfs {
class FS;
}

namespace pelmar::httpc {
struct FetchRequest;
struct FetchResponse;
}  // namespace pelmar::httpc

namespace pelmar::localfn {

using Record = boost::json::object;  // a map of text keys to dynamic values
using Value = boost::json::value;    // a dynamic value
using Cond = cond::Cond;
using Query = cond::Query;

// --- Records ------------------------------------------------------------------

// A run event: the runtime's "log" ({level, message}) and "progress"; the run
// API adds "start", "result", "error" and "dev".
struct Event {
  std::string Type;  // JSON "type"
  Value Data;        // JSON "data"
};
// The event sink of a run; may be empty.
using EventSink = std::function<void(const Event&)>;

// One listed function.
struct Fn {
  std::string Name;  // JSON "name": "file.export" or "plugin/file.export"
  std::string File;  // JSON "file": relative to the project, e.g. "local/geo.ts"
};

// The outbound web request and answer of a run: the outbound client's
// records (httpc/policy_fetch.h), which callers that fill or read them include.
using FetchRequest = httpc::FetchRequest;
using FetchResponse = httpc::FetchResponse;

// A model request with a provider, a model or web search.
struct LLMAsk {
  std::string System;
  std::string Prompt;
  std::string Provider;
  std::string Model;
  bool WebSearch = false;
};

struct LLMSource {
  std::string URL;    // JSON "url"
  std::string Title;  // JSON "title", left out when empty
};

struct LLMSearch {
  std::string Type;                  // JSON "type"
  std::vector<std::string> Queries;  // JSON "queries"
  std::string URL;                   // JSON "url", left out when empty
  std::vector<std::string> Sources;  // JSON "sources"
};

struct LLMAnswer {
  std::string Text;                 // JSON "text"
  std::vector<LLMSource> Sources;   // JSON "sources"
  std::vector<LLMSearch> Searches;  // JSON "searches"
  int Tokens = 0;                   // JSON "tokens"
  std::string Model;                // JSON "model"
};

// The answer of AgentCurrent.
struct AgentModel {
  std::string ID, Name, Provider, Model;  // JSON "id", "name", "provider", "model"
  bool Ready = false;                     // JSON "ready"
  std::string Error;                      // JSON "error"
};

struct AgentTool {
  std::string Name;         // JSON "name"
  std::string Description;  // JSON "description"
  Record Params;            // JSON "params": the parameter schema
};

struct AgentMessage {
  std::string Role;    // JSON "role"
  std::string Text;    // JSON "text"; this and the next three left out when empty
  std::string Raw;     // JSON "raw"
  std::string CallID;  // JSON "call_id"
  std::string Name;    // JSON "name"
  bool Error = false;  // JSON "error", left out when false
};

struct AgentCall {
  std::string ID;    // JSON "id"
  std::string Name;  // JSON "name"
  Record Args;       // JSON "args"
};

struct AgentUsage {
  std::string Model;                                         // JSON "model"
  int Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;  // "input", "output", "cache_read", "cache_write"
};

struct AgentReply {
  std::string Text;              // JSON "text"
  std::vector<AgentCall> Calls;  // JSON "calls"
  AgentUsage Usage;              // JSON "usage"
  std::string Raw;               // JSON "raw"
};

struct MCPServer {
  std::string Name;
  std::string Status;
};

// What ctx.browser.open hands to BrowserHost::Open.
struct BrowserOptions {
  std::string Profile;  // a named browser profile; empty: the default one
  std::string URL;      // the address opened first
  bool Show = false;    // a visible window
  bool Offscreen = false;
  bool KeepOpen = false;  // left open after the run; only with Show
  bool Login = false;
};

// One tool call of an agent session; Reply answers it.
struct SessionCall {
  std::string ID;
  std::string Name;
  Record Args;
  std::function<void(const std::string& answer, bool isError)> Reply;
};

// The error of a failed script: what its thrown value's message and stack
// properties held. ScriptError makes a base::Error whose text is Message
// (kind kOther) carrying the record; AsScriptError finds it again, also
// through wrapping.
struct Error {
  std::string Message;
  std::string Stack;
};
base::Error ScriptError(Error e);
const Error* AsScriptError(const base::Error& e);

// The errors that cross the interfaces, compared by identity (base::Is): the
// agent-session hook and the agent-tools hook cannot be offered here.
const base::Error& ErrNoAgentSession();  // "no agent session"
const base::Error& ErrNoToolCalls();     // "no tool calls"

// The error of an agent session once the agent has finished: its last words
// and the error it ended with, if any. Its text is the error's text when set,
// else "the local agent ended: " followed by the last words.
base::Error SessionEnded(const std::string& text, std::optional<base::Error> err = std::nullopt);
// The last words of a SessionEnded error; none for any other error.
std::optional<std::string> SessionEndedText(const base::Error& e);

// --- Interfaces the callers implement ----------------------------------------

// A run's table access. Every method takes the run's context and a table
// name; errors reach the script unchanged.
class DB {
 public:
  virtual ~DB() = default;
  struct Aggregated {
    std::vector<Record> rows;
    bool truncated = false;
  };
  // spec is the script's aggregation request without its "filter" key.
  virtual base::Result<Aggregated> Aggregate(const base::Context& ctx, const std::string& table, const Record& spec,
                                             const std::vector<Cond>& conds) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& table, const std::string& id) = 0;
  // None: no such row.
  virtual base::Result<std::optional<Record>> Get(const base::Context& ctx, const std::string& table,
                                                  const std::string& id) = 0;
  virtual base::Result<Record> Insert(const base::Context& ctx, const std::string& table, const Record& row) = 0;
  struct Page {
    std::vector<Record> rows;
    std::string next;   // empty: no further page
    int64_t total = 0;  // negative: not counted (the runtime reports rows plus offset)
  };
  virtual base::Result<Page> Query(const base::Context& ctx, const std::string& table, const localfn::Query& q) = 0;
  // The runtime does not use the returned row.
  virtual base::Result<Record> Update(const base::Context& ctx, const std::string& table, const std::string& id,
                                      const Record& changes) = 0;
};

// One open browser page. Durations of zero mean the page's own default.
class BrowserPage {
 public:
  virtual ~BrowserPage() = default;
  using Duration = std::chrono::nanoseconds;
  // Clicks the element of the selector, or the one showing text when text is
  // given (one of the two is empty).
  virtual base::Status Click(const base::Context& ctx, const std::string& selector, const std::string& text,
                             Duration timeout) = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<Value> Eval(const base::Context& ctx, const std::string& script) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& selector) = 0;
  // wait empty or "load" waits for the page load; anything else is a selector.
  virtual base::Status Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                            Duration timeout) = 0;
  // The markup or visible text of the element, or of the page for "".
  virtual base::Result<std::string> HTML(const base::Context& ctx, const std::string& selector) = 0;
  virtual void Listen(const std::string& pattern) = 0;
  virtual base::Status Press(const base::Context& ctx, const std::string& key) = 0;
  // Waits until at least min recorded responses match the pattern.
  virtual base::Result<std::vector<Record>> Responses(const base::Context& ctx, const std::string& pattern, int min,
                                                      Duration timeout) = 0;
  // PNG bytes; "" takes the viewport, or the whole page when fullPage.
  virtual base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& selector,
                                               bool fullPage) = 0;
  virtual base::Status SetContent(const base::Context& ctx, const std::string& markup) = 0;
  virtual base::Result<std::string> Text(const base::Context& ctx, const std::string& selector) = 0;
  virtual base::Status Type(const base::Context& ctx, const std::string& selector, const std::string& text, bool clear,
                            Duration timeout) = 0;
  virtual base::Result<std::string> URL(const base::Context& ctx) = 0;
  virtual base::Status Upload(const base::Context& ctx, const std::string& selector,
                              const std::vector<std::string>& paths, Duration timeout) = 0;
  virtual base::Status WaitFor(const base::Context& ctx, const std::string& selector, bool visible,
                               Duration timeout) = 0;
  // A failed run leaves a page answering true open for the user.
  virtual bool KeepForUser() { return false; }
  // Brings the page's window to the front; none: the page cannot.
  virtual std::optional<base::Status> Reveal(const base::Context&) { return std::nullopt; }
  // Moves the mouse onto the first match of the selector; none: the page
  // cannot.
  virtual std::optional<base::Status> Hover(const base::Context&, const std::string&) { return std::nullopt; }
};

// Browser opening for a run. Every page opened belongs to the run until it ends.
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  virtual base::Result<std::shared_ptr<BrowserPage>> Open(const base::Context& ctx, const BrowserOptions& opts) = 0;
  // An empty id makes ctx.browser.profile answer null.
  virtual base::Result<std::string> ProfileID(const std::string& profile) = 0;
  // The user's own browser profiles reached through the extension; none:
  // this host has none to offer (ctx.browser.user() lists no profiles).
  virtual std::optional<Value> UserBrowsers() { return std::nullopt; }
};

// A browser assistant driven by a local agent session.
class AgentSession {
 public:
  virtual ~AgentSession() = default;
  virtual void Close() = 0;
  // A call the agent wants run, none when nothing arrived within wait (1 to
  // 60 s), or a SessionEnded error once the agent has finished.
  virtual base::Result<std::optional<SessionCall>> Next(const base::Context& ctx, std::chrono::milliseconds wait) = 0;
  // The name of the engine behind the session; empty when unknown.
  virtual std::string EngineName() { return ""; }
};

// A run's outbound request (the Fetch hook's form).
using FetchHook = std::function<base::Result<FetchResponse>(const base::Context&, const FetchRequest&)>;

// What runs use of their project's assistant beyond plain completions:
// models named by provider, web search, requests to a provider's own API, and
// the browser assistant's tool steps and sessions. The assistant offers it
// (agent::Agent::FunctionModels); any thread, any number at once.
class FunctionModels {
 public:
  virtual ~FunctionModels() = default;
  // ctx.llm with a provider, a model or web search.
  virtual base::Result<LLMAnswer> Ask(const base::Context& ctx, const LLMAsk& ask) = 0;
  // ctx.llm.fetch: the request sent through send, with the provider's
  // address and key put in.
  virtual base::Result<FetchResponse> ProviderFetch(const base::Context& ctx, const std::string& provider,
                                                    const FetchRequest& req, const FetchHook& send) = 0;
  // One tool-calling step of the browser assistant; ErrNoToolCalls when the
  // model cannot call tools.
  virtual base::Result<AgentReply> Tools(const base::Context& ctx, const std::string& system,
                                         const std::vector<AgentMessage>& messages,
                                         const std::vector<AgentTool>& tools) = 0;
  // A browser session of a command-line agent; ErrNoAgentSession when the
  // browser assistant's model is not one.
  virtual base::Result<std::shared_ptr<AgentSession>> Session(const base::Context& ctx, const std::string& system,
                                                              const std::string& task,
                                                              const std::vector<AgentTool>& tools) = 0;
};

// --- The run's host --------------------------------------------------------------

using LLMHook = std::function<base::Result<std::string>(const base::Context&, const std::string& system,
                                                        const std::string& prompt)>;

// The folders and hooks of one run, in their order; see the header comment
// for required and optional hooks.
struct Host {
  // The run's time: ctx.sleep, the waits of the browser assistants and the
  // script's Date follow it (a test's ManualClock); null: the system clock.
  base::Clock* Clock = nullptr;
  std::string LogDir;   // the run's JSON Lines log; empty: no log
  std::string RunID;    // names the log; empty: "r" and the Unix time in nanoseconds
  std::string WorkDir;  // the project folder (required)
  // When WorkDir is a code copy whose entries link to a project folder (a
  // trial run): that folder. The function is then bundled along the copy's
  // own paths, so that files put into the copy replace the project's, and
  // files reached through its links count as inside. Empty otherwise.
  std::string CopyOf;
  std::optional<Record> Workspace;  // ctx.workspace; none: null
  std::string ChatID;
  std::optional<Record> User;  // ctx.user; its "name" marks artifact folders
  std::function<base::Result<Record>(const std::string& folder)> UploadFolder;
  std::function<std::optional<Record>(const std::string& folder)> UploadState;
  std::shared_ptr<localfn::DB> DB;                                                              // required
  std::function<std::optional<std::string>(const std::string& name)> Secret;                    // required
  std::function<base::Result<FetchResponse>(const base::Context&, const FetchRequest&)> Fetch;  // required; concurrent
  // Saves a web resource to a local file; gives its content type.
  std::function<base::Result<std::string>(const base::Context&, const std::string& url, const std::string& dest)>
      Download;
  std::function<base::Result<Record>(const base::Context&, const std::string& name, const std::string& contentType,
                                     const std::string& bytes)>
      Upload;
  LLMHook LLM;  // required
  std::function<base::Result<LLMAnswer>(const base::Context&, const localfn::LLMAsk&)> LLMAsk;
  std::function<std::vector<Record>(const base::Context&)> LLMProviders;
  std::function<base::Result<FetchResponse>(const base::Context&, const std::string& provider, const FetchRequest&)>
      LLMFetch;
  std::function<base::Result<Value>(const base::Context&, const std::string& server, const std::string& tool,
                                    const std::optional<Record>& args)>
      MCP;
  std::function<std::vector<MCPServer>()> MCPServers;
  std::function<AgentModel()> AgentCurrent;
  std::function<base::Result<std::string>(const base::Context&, const std::string& provider,
                                          const std::string& account)>
      OAuth;
  std::function<base::Result<std::vector<std::string>>(const std::string& provider)> OAuthAccounts;
  // Managed connections, in the JSON form the connection store gives them.
  std::function<base::Result<std::vector<Value>>(const base::Context&, const std::string& provider)> ConnectionsList;
  // request: connection_id, asset_id, operation, operation_id, input.
  std::function<base::Result<Value>(const base::Context&, const std::string& provider, const Record& request)>
      ConnectionsRequest;
  std::shared_ptr<BrowserHost> Browser;
  LLMHook BrowserLLM;  // the page stepper's model calls
  // One model turn of the browser assistant with tools; ErrNoToolCalls when
  // it cannot be offered.
  std::function<base::Result<AgentReply>(const base::Context&, const std::string& lead,
                                         const std::vector<AgentMessage>&, const std::vector<AgentTool>&)>
      AgentTools;
  // A browser assistant driven by a local agent session; ErrNoAgentSession
  // when it cannot be offered. Both texts are passed through unchanged.
  std::function<base::Result<std::shared_ptr<localfn::AgentSession>>(
      const base::Context&, const std::string& system, const std::string& task, const std::vector<AgentTool>&)>
      AgentSession;
  LLMHook AgentLLM;  // empty: LLM, then BrowserLLM
  std::function<bool()> BrowserDebug;
  std::string ActCache;     // the page stepper's action cache file
  std::string SnapshotDir;  // failure snapshots
  std::string FilesDir;     // the project's local files
  // Where ctx.fs.toLocal puts the files it makes, looked in before FilesDir
  // for local: names; empty: FilesDir itself.
  std::string NewFilesDir;
  std::string WorkFiles;  // the work folder on disk, used when WorkFS is empty
  std::shared_ptr<workfs::FS> WorkFS;
  std::function<base::Status(const std::string& path, bool reveal)> Open;
  std::function<base::Status(const base::Context&, const std::string& ref, const std::string& dest)> LocalFile;
  bool NoExec = false;  // true: no ctx.exec
};

// --- The runtime ----------------------------------------------------------------

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Every exported function of every function file of the project folder,
  // sorted by name.
  virtual base::Result<std::vector<Fn>> List(const std::string& projectDir) = 0;
  // The bundle of the file that holds the function ("file.export").
  virtual base::Result<std::string> Bundle(const std::string& projectDir, const std::string& name) = 0;
  // Whether one of the function file's exported lists named in lists (in
  // that order; "node", "readonly", "cloud") holds the export's name. A
  // name without "." answers false.
  virtual base::Result<bool> Listed(const std::string& projectDir, const std::string& name,
                                    const std::vector<std::string>& lists) = 0;
  // Deletes the generated cloud copies in backend/func/local/ (files that
  // begin with "// velmont:cloud " or "// pelmar:cloud "), and the folder when
  // that left it empty; answers how many were deleted.
  virtual int RemoveCloud(const std::string& projectDir) = 0;
  // Bundles the function's file from Host.WorkDir and calls the export with
  // the input and the run's ctx; the result made plain.
  virtual base::Result<Value> Run(const base::Context& ctx, const std::string& name, const Value& input, EventSink sink,
                                  const Host& host) = 0;
  // The same for a script bundled elsewhere (a run sent to a node).
  virtual base::Result<Value> RunCode(const base::Context& ctx, const std::string& name, const std::string& script,
                                      const Value& input, EventSink sink, const Host& host) = 0;
  // Returns once the run logs of every run that has returned are whole on
  // disk (they are written off the runs' way). For readers of the logs.
  virtual void SyncLogs() {}
};

}  // namespace pelmar::localfn
