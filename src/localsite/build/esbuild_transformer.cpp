#include "localsite/build/esbuild_transformer.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "localfn/esbuild/esbuild.h"
#include "localsite/build/transform.h"

namespace pelmar::localsite::build {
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

// Removes the folder when it goes out of scope.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);  // a leftover only costs disk space
  }
};

}  // namespace

EsbuildTransformer::EsbuildTransformer(std::string version, std::chrono::seconds limit)
    : version_(version.empty() ? localfn::esbuild::Version() : std::move(version)), limit_(limit) {}

std::string EsbuildTransformer::Version() const { return "esbuild " + version_; }

base::Result<Transformed> EsbuildTransformer::Transform(const std::string& root, const std::string& file,
                                                        const std::string& source) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "pelmar-page-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::FromErrno(errno, "mkdtemp");
  TempFolder tmp{pattern};
  spawns_++;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), limit_);
  PELMAR_ASSIGN(localfn::esbuild::Output out,
                localfn::esbuild::Run(ctx, pageCompileArgs(root, file, tmp.path), tmp.path, source));
  if (!out.errors.empty() || !out.ok) {
    Transformed t;
    for (const auto& m : out.errors)
      t.errors.push_back(Message{m.text, m.line > 0 ? file : "", m.line, m.column, lineOf(source, m.line)});
    if (t.errors.empty()) t.errors.push_back(Message{"esbuild failed", "", 0, 0, ""});
    return t;
  }
  return readCompileOutputs(tmp.path);
}

}  // namespace pelmar::localsite::build
