// Folders() and FolderByID on a work folder of 50,000 files in 500 folders,
// 50 of them artifact folders, with the index valid, stale (one entry points
// at a folder that moved) or missing. A stale or missing index costs a listing
// of the whole work folder and a record read per folder; the lookup rewrites
// the index, so each iteration puts the state back first (untimed).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "workfs/disk.h"
#include "workfs/folders.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;
constexpr int kArtifactEvery = 10;  // every 10th folder is an artifact folder

struct Tree {
  std::string root;
  std::string validIndex;
  std::string staleIndex;
  std::string someID;
};

const Tree& tree() {
  static const Tree* t = [] {
    auto* t = new Tree;
    std::string tmpl = (fs::temp_directory_path() / "pelmar-bench-workfs-XXXXXX").string();
    t->root = ::mkdtemp(tmpl.data());
    for (int i = 0; i < kFolders; ++i) {
      std::string dir = t->root + "/group" + std::to_string(i / 50) + "/d" + std::to_string(i);
      fs::create_directories(dir);
      for (int j = 0; j < kFilesPerFolder; ++j)
        std::ofstream(dir + "/file" + std::to_string(j) + ".txt") << "content " << j;
    }
    workfs::Disk d(t->root);
    auto ctx = base::Context::Background();
    for (int i = 0; i < kFolders; i += kArtifactEvery) {
      auto f = workfs::CreateFolder(ctx, d, "group" + std::to_string(i / 50) + "/d" + std::to_string(i), "", "");
      if (!f.ok()) abort();
      if (t->someID.empty() || i == kFolders / 2) t->someID = f->ID;
    }
    std::ifstream in(t->root + "/.pelmar/folders.json");
    t->validIndex.assign(std::istreambuf_iterator<char>(in), {});
    // The looked-up folder's entry names a path where no record lies, as
    // after a plain move.
    t->staleIndex = t->validIndex;
    size_t at = t->staleIndex.find("\"group", t->staleIndex.find(t->someID));
    t->staleIndex.replace(at, 1, "\"moved/");
    return t;
  }();
  return *t;
}

enum State { kValid, kStale, kNone };

void setIndex(State s) {
  std::string path = tree().root + "/.pelmar/folders.json";
  if (s == kNone) {
    fs::remove(path);
    return;
  }
  std::ofstream(path, std::ios::trunc) << (s == kValid ? tree().validIndex : tree().staleIndex);
}

void BM_Folders(benchmark::State& state) {
  State s = static_cast<State>(state.range(0));
  workfs::Disk d(tree().root);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    setIndex(s);
    state.ResumeTiming();
    auto all = workfs::Folders(ctx, d);
    if (!all.ok() || all->size() != kFolders / kArtifactEvery) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(all);
  }
}

void BM_FolderByID(benchmark::State& state) {
  State s = static_cast<State>(state.range(0));
  workfs::Disk d(tree().root);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    setIndex(s);
    state.ResumeTiming();
    auto f = workfs::FolderByID(ctx, d, tree().someID);
    if (!f.ok()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(f);
  }
}

BENCHMARK(BM_Folders)
    ->ArgName("valid0_stale1_none2")
    ->Arg(kValid)
    ->Arg(kStale)
    ->Arg(kNone)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderByID)
    ->ArgName("valid0_stale1_none2")
    ->Arg(kValid)
    ->Arg(kStale)
    ->Arg(kNone)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tree().root, ec);
  return 0;
}
