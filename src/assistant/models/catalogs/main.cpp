// models-catalogs: asks the command-line agents for their models the way the
// service does and prints what it read, for checks against the real programs:
//   models-catalogs --claude <program> --codex <program>
// Prints one JSON object: {"claude-code":{"default":…,"models":[…]} or null,
// "codex":{"models":[…]} or null}, null when no list could be read. The
// programs run with this program's environment.
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "assistant/models/cli_catalog.h"
#include "base/json_write.h"

namespace bj = boost::json;
using namespace pelmar;

namespace {

bj::value list(const std::vector<assistant::EngineModel>& models) {
  bj::array out;
  for (const auto& m : models) out.push_back(bj::object{{"id", m.id}, {"name", m.name}, {"window", m.window}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string claude, codex;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--claude")
      claude = argv[i + 1];
    else if (flag == "--codex")
      codex = argv[i + 1];
  }
  assistant::CLIHost host;
  host.find = [&](const std::string& program) {
    return program == "claude" ? claude : program == "codex" ? codex : "";
  };
  assistant::EngineCatalogs cats(host);
  auto limit = [] { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)); };
  bj::object out;
  if (auto c = cats.ClaudeCatalog(limit()))
    out["claude-code"] = bj::object{{"default", c->deflt}, {"models", list(c->models)}};
  else
    out["claude-code"] = nullptr;
  if (auto c = cats.CodexCatalog(limit()))
    out["codex"] = bj::object{{"models", list(*c)}};
  else
    out["codex"] = nullptr;
  std::printf("%s\n", base::json::Write(out).c_str());
  return 0;
}
