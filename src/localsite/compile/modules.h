// Page modules: every source file a page reaches, compiled on its own into a
// browser ES module whose imports of project files point at versioned
// addresses under /_client/m/.
//
// A Transformer turns one file into module text (esbuild in the program, a
// fake in tests); compileSource resolves its local imports and records them;
// ModuleCache keeps compiled modules by content key in memory and under
// <cache>/modules/<2 hex>/<key>.json; buildGraph compiles everything a set of
// route files reaches (at most 8 compilations at once) and gives every module
// a version that changes with its own text and the versions of what it
// imports, shared by modules that import each other.
//
// ModuleCache is safe from any thread (its lock guards only the memory
// table); a Graph is made once and never changed, so any thread may read it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::localsite::compile {

// One compiled source file; also the form of a cache file.
struct Compiled {
  std::string Code;                  // imports of project files name "/@velmont-dep/<file>"
  std::string Map;                   // the source map (JSON text) of Code
  std::vector<std::string> Deps;     // project files imported statically, sorted, unique
  std::vector<std::string> Lazy;     // project files imported with import(), sorted, unique
  std::vector<std::string> Exports;  // export names
  bool ExportStar = false;           // the source has a line beginning with "export *"
  std::string Error;                 // why compiling failed; no usable code then
};
constexpr auto JSONMembers(const Compiled*) {
  using namespace pelmar::base::json;
  return Members(Member("code", &Compiled::Code), Member("map", &Compiled::Map),
                 Member("deps", &Compiled::Deps, kNullEmpty), Member("lazy", &Compiled::Lazy, kNullEmpty),
                 Member("exports", &Compiled::Exports, kNullEmpty), Member("export_star", &Compiled::ExportStar),
                 Member("error", &Compiled::Error, kOmitEmpty));
}

// A message of the transformer, with its place when it has one.
struct Message {
  std::string text;
  std::string file;  // empty: no location
  int line = 0;
  int column = 0;
  std::string lineText;  // the source line
};

// "<file>:<line>:<column>: <text>\n    <source line trimmed>", or the text
// alone without a location.
std::string formatMessage(const Message& m);

// What the transformer makes of one file, before local imports are resolved.
struct Transformed {
  std::string code;  // every import kept as written
  std::string map;
  struct Import {
    std::string path;  // the specifier as written
    bool dynamic = false;
  };
  std::vector<Import> imports;
  std::vector<std::string> exports;
  std::vector<Message> errors;  // not empty: the file did not compile
};

// Compiles one source file on its own. Implementations are safe to call from
// several threads at once.
class Transformer {
 public:
  virtual ~Transformer() = default;
  // Names the transformer and its version; part of every cache key, so an
  // upgrade never serves modules compiled by the one before.
  virtual std::string Version() const = 0;
  // `file` is relative to `root`; a failure to run at all is an error, the
  // file's own faults are Transformed::errors.
  virtual base::Result<Transformed> Transform(const std::string& root, const std::string& file,
                                              const std::string& source) = 0;
};

// Compiles and resolves: never fails, failures are in Compiled::Error (the
// transformer's messages joined by a blank line, else the resolution errors
// joined by a line feed). Each local import becomes "/@velmont-dep/<file>" in
// the code and is listed in Deps or Lazy; packages stay as written.
Compiled compileSource(Transformer& tr, const std::string& root, const std::string& file, const std::string& source);

// The cache key: 32 hexadecimal digits of the SHA-256 over the transformer's
// version, the file path and the source bytes.
std::string moduleKey(const std::string& transformerVersion, const std::string& file, const std::string& source);

class ModuleCache {
 public:
  explicit ModuleCache(std::string dir) : dir_(std::move(dir)) {}
  ModuleCache(const ModuleCache&) = delete;
  ModuleCache& operator=(const ModuleCache&) = delete;

  // The entry in memory, else the decoded cache file (then kept in memory);
  // false when neither is there or the file does not decode.
  bool get(const std::string& key, Compiled& out);
  // Stores a record without Error: in memory (emptied first once it holds
  // more than 4000 entries) and, with persist, in its cache file, written
  // whole through a temporary file (a failure leaves it in memory only).
  void put(const std::string& key, const Compiled& c, bool persist);
  // Empties the memory table; the files stay.
  void drop();
  // The cache file of a key.
  std::string path(const std::string& key) const;

 private:
  const std::string dir_;
  std::mutex mu;
  std::map<std::string, Compiled> mem;  // guarded by mu
};

// Reads <root>/<file> and compiles it through the cache; a read failure is
// the error. Records with Error are not stored, so they compile again.
base::Result<Compiled> compileFile(ModuleCache& cache, Transformer& tr, const std::string& root,
                                   const std::string& file);

struct Graph {
  std::map<std::string, Compiled> mods;                       // every reached file
  std::map<std::string, std::vector<std::string>> importers;  // file -> sorted importers
  std::map<std::string, std::string> version;                 // file -> 12 hex digits
  std::vector<std::string> errs;                              // sorted Error texts
};

// Compiles every file the route files reach through static and dynamic
// imports, each at most once, at most 8 at a time.
Graph buildGraph(ModuleCache& cache, Transformer& tr, const std::string& root, const std::vector<std::string>& routes);

// Fills g.version: the SHA-256 over each strongly connected component's
// members (path and Code) and the versions of the files it imports outside
// itself; modules of one import cycle share a version.
void computeVersions(Graph& g);

// The module as served: every "/@velmont-dep/<dep>" literal becomes
// "/_client/m/<dep>?v=<version>", then a sourceMappingURL line naming
// "<base name>.map?v=<own version>".
std::string link(const Graph& g, const std::string& file);

// True when the module exports only components (.tsx or .jsx, no export *,
// every export "default" or capitalised), so React Refresh can swap it.
bool boundary(const Compiled& c, const std::string& file);

// Sorts and removes repeats.
std::vector<std::string> uniq(std::vector<std::string> list);

}  // namespace pelmar::localsite::compile
