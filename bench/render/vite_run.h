// Runs a Node script of bench/render, the Vite side of a benchmark, over a
// generated project: Vite's packages linked into the project (those of
// benchDir, or of the folder of benchDir given as packages), the list of its
// modules written beside them (modules.txt, one a line). The script prints
// one JSON object; a failure says what went wrong.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"
#include "platform/process.h"
#include "testkit/temp_dir.h"

namespace pelmar::bench {

// args come after the project and the module list.
inline base::Result<boost::json::object> runVite(const std::filesystem::path& benchDir, const testkit::TempDir& project,
                                                 const std::vector<std::string>& files, const std::string& script,
                                                 std::vector<std::string> args, const std::string& packages = "") {
  std::error_code ec;
  const std::filesystem::path link = project.path() / "node_modules";
  std::filesystem::remove(link, ec);
  std::filesystem::create_directory_symlink((packages.empty() ? benchDir : benchDir / packages) / "node_modules", link,
                                            ec);
  std::string list;
  for (const auto& f : files) list += f + "\n";
  project.Write("modules.txt", list);
  args.insert(args.begin(), {(benchDir / script).string(), project.str(), project.str("modules.txt")});
  auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(5)),
                           platform::RealLauncher(), platform::Command("node", std::move(args)));
  if (!out.ok()) return out.error();
  if (!out->status.Success()) return base::Other(out->err);
  auto v = base::json::Parse(out->out);
  if (!v.ok() || !v->is_object()) return base::Other("not a JSON object: " + out->out);
  return std::move(v->get_object());
}

}  // namespace pelmar::bench
