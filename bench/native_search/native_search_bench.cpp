// Figures of the built-in search (the grep tool's way when neither ripgrep
// nor grep is installed), run by hand:
//   build/bench/native_search/native_search_bench [folder]   (default: the system's temporary folder)
// Over a tree of 50,000 small files (500 folders of 100):
// 1. a pattern that matches a line of every file, in content mode: the
//    search stops taking files once its output passes its limit, so it opens
//    far fewer files than the tree holds;
// 2. a pattern that matches nothing: every file is opened, for comparison.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hoxel/native/search.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFolders = 500, kFiles = 100;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The tree under root/tree, made once and kept for later runs.
void makeTree(const fs::path& root) {
  if (fs::exists(root / "done")) return;
  fs::remove_all(root / "tree");
  std::string body;
  for (int l = 0; l < 20; ++l) body += "line " + std::to_string(l) + " of some ordinary text in a source file\n";
  body += "the needle is here\n";
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / "tree" / ("d" + std::to_string(1000 + d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) std::ofstream(dir / ("f" + std::to_string(1000 + f) + ".txt")) << body;
  }
  std::ofstream(root / "done") << "";
}

void one(const char* what, const std::string& pattern, const std::string& root) {
  hoxel::native::grepStats st;
  auto t0 = Clock::now();
  auto r = hoxel::native::goGrep(pelmar::base::Context::Background(), pattern, root, "", "content", false, &st);
  auto t1 = Clock::now();
  std::printf("%s: %.1f ms, files taken %lld, opened %lld of %d, output %zu bytes\n", what, ms(t1 - t0),
              static_cast<long long>(st.seen), static_cast<long long>(st.opened), kFolders * kFiles,
              r.ok() ? r->size() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "native-search-bench";
  auto t0 = Clock::now();
  makeTree(root);
  std::printf("tree of %d files ready in %.1f ms\n", kFolders * kFiles, ms(Clock::now() - t0));
  const std::string tree = (root / "tree").string();
  one("saturating pattern", "needle", tree);
  one("pattern matching nothing", "no such thing", tree);
  one("saturating pattern, again", "needle", tree);
  return 0;
}
