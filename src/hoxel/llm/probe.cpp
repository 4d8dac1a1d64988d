// hoxel-llm: makes one Stream call to a model provider and prints, one JSON
// object per line, every streamed Event ({"kind", "text", "index", "name"}),
// every retry notice ({"retry", "wait_ms", "error"}) and finally the Result
// ({"stop", "message", "usage"}; when the call failed, "stop" is "error" and
// "error" holds the failure, with "status" when the provider answered one). The exit
// status is 0 when the call succeeded, 1 when it failed, 2 for bad arguments.
//
// The API key is never taken from the command line: --key-env names the
// environment variable that holds it.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/env.h"
#include "base/json.h"
#include "hoxel/llm/llm.h"

namespace bj = boost::json;
namespace llm = hoxel::llm;
using pelmar::base::json::Write;

int main(int argc, char** argv) {
  CLI::App app("Makes one streaming model call and prints its events as JSON lines.", "hoxel-llm");
  std::string api = "chat", baseURL, keyEnv, model, prompt, system, effort, thinking, cacheKey;
  int maxTokens = 0;
  double idleSeconds = -1;
  app.add_option("--api", api, "dialect: anthropic, chat or responses")
      ->check(CLI::IsMember({"anthropic", "chat", "responses"}));
  app.add_option("--base-url", baseURL, "the provider's base address")->required();
  app.add_option("--model", model, "the model id")->required();
  app.add_option("--prompt", prompt, "the user message")->required();
  app.add_option("--system", system, "a system prompt");
  app.add_option("--effort", effort, "reasoning effort label (\"off\" turns thinking off)");
  app.add_option("--thinking", thinking, "thinking mode: adaptive, updates or deepseek");
  app.add_option("--cache-key", cacheKey, "conversation key (X-Session-Id)");
  app.add_option("--max-tokens", maxTokens, "output limit");
  app.add_option("--key-env", keyEnv, "environment variable holding the API key");
  app.add_option("--idle-timeout", idleSeconds, "seconds without a byte before the stream counts as broken");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  llm::Endpoint ep;
  ep.BaseURL = baseURL;
  if (!keyEnv.empty()) {
    std::string k = pelmar::base::Getenv(keyEnv);
    if (k.empty()) {
      std::cerr << "hoxel-llm: the variable " << keyEnv << " is empty or not set\n";
      return 2;
    }
    ep.APIKey = k;
  }
  llm::Request req;
  req.Model = model;
  req.System = system;
  req.Effort = effort;
  req.Thinking = thinking;
  req.CacheKey = cacheKey;
  req.MaxTokens = maxTokens;
  llm::Message user;
  user.Role = "user";
  user.Content.push_back(llm::TextPart(prompt));
  req.Messages.push_back(std::move(user));

  auto ctx = pelmar::base::Context::Background();
  if (idleSeconds >= 0) {
    llm::TransportOptions opts = llm::DefaultTransportOptions();
    opts.idleTimeout = std::chrono::milliseconds(static_cast<int64_t>(idleSeconds * 1000));
    ctx = llm::WithTransportOptions(ctx, opts);
  }
  ctx = llm::WithRetryNotice(ctx, [](const pelmar::base::Error& err, int retry, std::chrono::milliseconds wait) {
    std::cout << Write(bj::object{{"retry", retry}, {"wait_ms", wait.count()}, {"error", err.Message()}},
                       {.escape_html = false})
              << std::endl;
  });

  auto client = llm::New(api, ep);
  auto [res, err] = client->Stream(ctx, req, [](const llm::Event& ev) {
    bj::object o{{"kind", ev.Kind}};
    if (ev.Kind == "tool" || ev.Kind == "tool_args") o["index"] = ev.Index;
    if (ev.Kind == "tool")
      o["name"] = ev.Name;
    else
      o["text"] = ev.Text;
    std::cout << Write(o, {.escape_html = false}) << std::endl;
  });
  // A failed call says so ("error"), with the provider's status when it
  // answered one; "cancelled" is left for a call that was stopped.
  std::string stop = res.Stop;
  if (err && !pelmar::base::Is(*err, pelmar::base::Kind::kCanceled)) stop = "error";
  bj::object last{{"stop", stop}, {"message", llm::ToJSON(res.Message)}, {"usage", llm::ToJSON(res.Usage)}};
  if (err) {
    last["error"] = err->Message();
    if (int status = llm::HTTPStatusOf(*err)) last["status"] = status;
  }
  std::cout << Write(last, {.escape_html = false}) << std::endl;
  return err ? 1 : 0;
}
