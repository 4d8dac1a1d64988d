/*
 * Turns one page file's source into a module and its source map by sending it to an
 * EsbuildService. The service and its version are made together on first use, behind a once flag,
 * so construction makes a temporary folder but starts no process. Transform reports the input's
 * own faults inside a successful result and keeps failed results for trouble with the service, the
 * folder or the outputs.
 */
#include "localsite/compile/esbuild_transformer.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "localfn/esbuild/esbuild.h"
#include "localsite/compile/transform.h"

namespace pelmar::localsite::compile {
namespace {

// Line n (from 1) of the text; empty when there is none.
std::string lineOf(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 1; i < n; i++) {
    start = text.find('\n', start);
    if (start == std::string::npos) return "";
    start++;
  }
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A new empty folder under the temporary folder; empty when none can be made.
std::string makeOutDir() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "pelmar-page-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so on success pattern holds the folder's real
  // name.
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace

EsbuildTransformer::EsbuildTransformer(std::string version, std::chrono::seconds limit)
    : limit_(limit), outDir_(makeOutDir()), version_(std::move(version)) {}

EsbuildService& EsbuildTransformer::service() const {
  // Callers that arrive together wait here until both members are set, which is why they can be
  // read later without a lock.
  std::call_once(made_, [this] {
    if (version_.empty()) version_ = localfn::esbuild::Version();
    service_ = std::make_unique<EsbuildService>(localfn::esbuild::Program(), version_);
  });
  return *service_;
}

// Making the service object starts no service process, so this is 0 until a compile is sent.
uint64_t EsbuildTransformer::spawns() const { return service().starts(); }

EsbuildTransformer::~EsbuildTransformer() {
  std::error_code ec;
  if (!outDir_.empty()) std::filesystem::remove(outDir_, ec);  // a leftover only costs an inode
}

std::string EsbuildTransformer::Version() const {
  // Called for its effect: version_ may be empty until the service has been made.
  service();
  return "esbuild " + version_;
}

base::Result<Transformed> EsbuildTransformer::Transform(const std::string& root, const std::string& file,
                                                        const std::string& source) {
  if (outDir_.empty()) return base::IOError("esbuild: no temporary folder for the compiles");
  compiles_++;
  // The clock starts before service(), so a first compile's limit also covers making the service.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), limit_);
  EsbuildService::Request req{pageCompileArgs(root, file, outDir_), source, outDir_, outDir_};
  PELMAR_ASSIGN(EsbuildService::Result out, service().Build(ctx, req));
  if (!out.errors.empty()) {
    Transformed t;
    // Without a line the file stays empty, and formatMessage then prints the text alone.
    for (const auto& m : out.errors)
      t.errors.push_back(Message{m.text, m.line > 0 ? file : "", m.line, m.column, lineOf(source, m.line)});
    return t;
  }
  std::string code, map;
  bool haveCode = false, haveMap = false;
  // The flags, not the texts, tell whether an output came, since a module may compile to empty
  // code.
  for (auto& f : out.outputs) {
    if (base::HasSuffix(f.path, ".map")) {
      map = std::move(f.contents);
      haveMap = true;
    } else if (base::HasSuffix(f.path, ".js")) {
      code = std::move(f.contents);
      haveCode = true;
    }
  }
  if (!haveCode || !haveMap) return base::IOError("esbuild: the compile gave no module or no source map");
  return compileOutputs(std::move(code), std::move(map), out.metafile);
}

}  // namespace pelmar::localsite::compile
