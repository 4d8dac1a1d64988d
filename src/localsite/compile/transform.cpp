/*
 * Builds the esbuild flags for one page file and reads the results back into a Transformed;
 * running the compile is left to the caller. The two halves depend on each other: the flags ask
 * for metadata and leave imports external, and compileOutputs takes the import and export lists
 * from that metadata instead of parsing the code.
 */
#include "localsite/compile/transform.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/inside.h"
#include "base/json.h"

namespace pelmar::localsite::compile {

std::string loaderFor(const std::string& file) {
  // The dot is part of the match, so ".tsx" is not mistaken for ".ts". Extensions outside the
  // list, such as .mjs, fall through to js.
  for (const char* ext : {"tsx", "ts", "jsx", "json"})
    if (base::HasSuffix(file, std::string(".") + ext)) return ext;
  return "js";
}

std::vector<std::string> pageCompileArgs(const std::string& root, const std::string& file, const std::string& outDir) {
  const std::filesystem::path out(outDir);
  // Standard input has no file name, so the loader and source name are passed explicitly. esbuild
  // accepts externals only when bundling, so --bundle and --external:* belong together.
  std::vector<std::string> args{
      "--bundle",
      "--external:*",
      "--loader=" + loaderFor(file),
      "--format=esm",
      "--platform=browser",
      "--target=es2020",
      "--jsx=automatic",
      "--jsx-dev",
      "--define:process.env.NODE_ENV=\"development\"",
      "--define:process.env.RENDER_ENV=\"production\"",
      "--define:process.env.RENDER_MODE=\"production\"",
      "--sourcemap=external",
      "--sources-content=true",
      "--outfile=" + (out / "out.js").string(),
      "--metafile",
      "--sourcefile=" + file,
      "--log-level=silent",
      "--log-limit=0",
      "--color=false",
  };
  // Given so that a missing tsconfig.json reads as false instead of throwing; its value is not
  // looked at.
  std::error_code ec;
  const std::filesystem::path tsconfig = std::filesystem::path(root) / "tsconfig.json";
  // Only a settings file of the project itself, not one its link leads to.
  if (std::filesystem::is_regular_file(tsconfig, ec) && base::ResolveInside(root, tsconfig).ok())
    args.push_back("--tsconfig=" + tsconfig.string());
  return args;
}

base::Result<Transformed> compileOutputs(std::string code, std::string map, std::string_view metaText) {
  Transformed t;
  t.code = std::move(code);
  t.map = std::move(map);
  PELMAR_ASSIGN(boost::json::value meta, base::json::Parse(metaText));
  // Text such as "[1]" parses as JSON but has no fields to read, so it fails here.
  if (!meta.is_object()) return base::Invalid("the compile's metadata is not an object");
  // A missing "inputs" or "outputs" section is no error; its list just stays empty. Entries of an
  // unexpected shape are skipped in the same way.
  if (const auto* inputs = base::json::ObjectAt(meta.get_object(), "inputs")) {
    for (const auto& in : *inputs) {
      if (!in.value().is_object()) continue;
      const auto* imports = in.value().get_object().if_contains("imports");
      if (!imports || !imports->is_array()) continue;
      for (const auto& imp : imports->get_array()) {
        if (!imp.is_object()) continue;
        std::string path = base::json::StringAt(imp.get_object(), "path");
        // A template-literal import() becomes a glob pattern ("./t*"), never a file.
        if (path.empty() || path.find('*') != std::string::npos) continue;
        // Each metadata entry adds one import, in order and without removing duplicates. A kind
        // other than "dynamic-import" counts as static.
        t.imports.push_back({path, base::json::StringAt(imp.get_object(), "kind") == "dynamic-import"});
      }
    }
  }
  if (const auto* outputs = base::json::ObjectAt(meta.get_object(), "outputs")) {
    for (const auto& o : *outputs) {
      if (!o.value().is_object()) continue;
      const auto* exports = o.value().get_object().if_contains("exports");
      if (!exports || !exports->is_array()) continue;
      // Names from all outputs go into one list; the source map's entry, with an empty exports
      // array, adds nothing.
      for (const auto& e : exports->get_array())
        if (e.is_string()) t.exports.emplace_back(e.get_string());
    }
  }
  return t;
}

}  // namespace pelmar::localsite::compile
