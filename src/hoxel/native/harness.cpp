// hoxel-native-acp --dir D --config cfg.json: the built-in engine as a
// program, speaking the agent protocol on standard input and output, for
// tests and by-hand checks. The configuration file (the Config JSON form) is
// read again whenever it changed (ConfigFile), so it may change while the
// engine runs; a file that does not read gives an empty configuration. Ends
// when standard input ends.
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "hoxel/acp/conn.h"
#include "hoxel/llm/llm.h"
#include "hoxel/native/internal.h"

int main(int argc, char** argv) {
  CLI::App app("The built-in engine over the agent protocol on standard input and output.", "hoxel-native-acp");
  std::string dir, cfgPath;
  int64_t maxEdge = 0, maxTokens = 0, maxBytes = 0;
  app.add_option("--dir", dir, "folder of the engine's own files (sessions)")->required();
  app.add_option("--config", cfgPath, "model configuration (JSON)");
  app.add_option("--image-edge", maxEdge, "longest image side sent to a model (0: no limit)");
  app.add_option("--image-tokens", maxTokens, "image-token budget (0: no limit)");
  app.add_option("--image-bytes", maxBytes, "encoded image size limit (0: no limit)");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  pelmar::base::InitLog();

  hoxel::native::Options opt;
  opt.Dir = dir;
  opt.Images = {maxEdge, maxTokens, maxBytes};
  auto cfgFile = std::make_shared<hoxel::native::ConfigFile>(cfgPath);
  opt.Config = [cfgFile] { return cfgFile->Get(); };
  // Web fetches may reach private addresses under the service's own setting.
  opt.AllowPrivate = [] { return hoxel::llm::PrivateFetchAllowedByEnv(); };
  hoxel::native::Agent agent(std::move(opt));
  {
    hoxel::acp::AgentSideConnection conn(&agent, hoxel::jsonrpc::StdioStream(),
                                         hoxel::acp::ConnOptions{.name = "hoxel-native"});
    conn.WaitClosed(pelmar::base::Context::Background());
    agent.Close();
  }
  return 0;
}
