// What the page compile asks of esbuild and how its outputs are read: one
// source file, given on standard input, compiled in bundle mode with every
// import kept as written, into out.js and out.js.map of a folder (never
// written: the outputs come back in memory) with its metadata. The C++ side
// then does what a resolve plug-in would (compileSource in modules.h). Pure
// functions apart from looking for the project's tsconfig.json.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "localsite/compile/modules.h"

namespace pelmar::localsite::compile {

// The loader of a file by its extension (case-sensitive): tsx, ts, jsx, json, else js.
std::string loaderFor(const std::string& file);

// The flags of one page compile whose outputs are named under outDir, run
// with outDir as its working folder; the project's tsconfig.json is named
// when it exists.
std::vector<std::string> pageCompileArgs(const std::string& root, const std::string& file, const std::string& outDir);

// The module text, map, imports (from the metadata's inputs, without glob
// patterns) and export names (of every output) of a compile that succeeded.
base::Result<Transformed> compileOutputs(std::string code, std::string map, std::string_view metaText);

}  // namespace pelmar::localsite::compile
