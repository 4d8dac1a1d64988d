// The page build against Vite's dev server on one generated project of 200
// page modules: a cold build (every module compiled and linked), a restart
// (the disk cache serves everything: no compiler process may start) and a
// one-file edit; beside it, Vite serving the same modules to a first visit,
// after a restart, and the edited module.
//
// Run by hand after `npm ci` in bench/render:  render_bench [rounds]
#include <filesystem>
#include <iostream>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "localsite/compile/esbuild_transformer.h"
#include "localsite/compile/modules.h"
#include "platform/process.h"
#include "testkit/temp_dir.h"
#include "vite_run.h"

namespace {

using namespace pelmar;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kSections = 10;
// With the ten sections, pages/index.tsx and lib/util.ts this makes 188 + 10 + 2 = 200 modules,
// the number main checks after the cold build; change the two constants and that check together.
constexpr int kComponents = 188;

// Writes the project; returns every module's path.
std::vector<std::string> generate(const testkit::TempDir& dir) {
  std::vector<std::string> files{"pages/index.tsx", "lib/util.ts"};
  dir.Write("lib/util.ts",
            "export function helper(label: string, k: number): string {\n"
            "  return `${label}-${k}`.toUpperCase();\n}\n");
  std::vector<std::vector<int>> bySection(kSections);
  for (int i = 0; i < kComponents; i++) {
    // Dealt out in turn: component 13 goes to section 3. As 188 = 18 * 10 + 8, sections 0 to 7 get
    // 19 components and sections 8 and 9 get 18.
    bySection[i % kSections].push_back(i);
    const std::string n = std::to_string(i);
    // Each component imports lib/util, so that module has 188 importers. The sections pass only a
    // label, so n falls back to the component's number: C5 lists "ITEM 5-5", "ITEM 5-6" and "ITEM
    // 5-7".
    dir.Write("components/C" + n + ".tsx",
              "import { helper } from \"../lib/util\";\n\n"
              "type Props = { label: string; n?: number };\n\n"
              "export function C" +
                  n + "({ label, n = " + n +
                  " }: Props) {\n"
                  "  const items = Array.from({ length: 3 }, (_, k) => helper(label, k + n));\n"
                  "  return (\n"
                  "    <section className=\"rounded-lg border p-4\">\n"
                  "      <h2 className=\"text-lg font-semibold\">{label}</h2>\n"
                  "      <ul>{items.map((t) => <li key={t}>{t}</li>)}</ul>\n"
                  "    </section>\n"
                  "  );\n}\n\nexport default C" +
                  n + ";\n");
    files.push_back("components/C" + n + ".tsx");
  }
  std::string index;
  std::string body;
  for (int s = 0; s < kSections; s++) {
    const std::string n = std::to_string(s);
    std::string src, jsx;
    for (int c : bySection[s]) {
      src += "import C" + std::to_string(c) + " from \"../components/C" + std::to_string(c) + "\";\n";
      jsx += "      <C" + std::to_string(c) + " label=\"item " + std::to_string(c) + "\" />\n";
    }
    src += "\nexport default function S" + n + "() {\n  return (\n    <div className=\"grid gap-4\">\n" + jsx +
           "    </div>\n  );\n}\n";
    dir.Write("sections/S" + n + ".tsx", src);
    files.push_back("sections/S" + n + ".tsx");
    index += "import S" + n + " from \"../sections/S" + n + "\";\n";
    body += "      <S" + n + " />\n";
  }
  // The page imports each section and the sections import each component, so the whole project is
  // reachable from this one entry, the only one buildOnce names.
  index += "\nexport default function Home() {\n  return (\n    <main>\n" + body + "    </main>\n  );\n}\n";
  dir.Write("pages/index.tsx", index);
  return files;
}

// The figures of one build. The two counters come from a transformer made for that build, so they
// never add up across builds.
struct Ours {
  double ms = 0;
  uint64_t compiles = 0;
  uint64_t spawns = 0;
  size_t modules = 0;
};

// Without keep the build starts from a new ModuleCache and shares only cacheDir with earlier
// builds; with keep it goes on with the caller's cache object, whatever that already holds.
Ours buildOnce(const std::string& root, const std::string& cacheDir, localsite::compile::ModuleCache* keep = nullptr) {
  localsite::compile::EsbuildTransformer tr;
  localsite::compile::ModuleCache fresh(cacheDir);
  localsite::compile::ModuleCache& cache = keep ? *keep : fresh;
  // The clock starts after the transformer and the cache are constructed, so their setup is not in
  // the figure.
  auto t0 = Clock::now();
  localsite::compile::Graph g = localsite::compile::buildGraph(cache, tr, root, {"pages/index.tsx"});
  size_t bytes = 0;
  // Linking is part of the measured time: each module of the graph is linked once, not just the
  // entry.
  for (const auto& [file, _] : g.mods) bytes += localsite::compile::link(g, file).size();
  Ours o{ms(Clock::now() - t0), tr.compiles(), tr.spawns(), g.mods.size()};
  // Only the first error is printed, and the figures are still returned, so a row of the table can
  // come from a build that had errors.
  if (!g.errs.empty()) std::cerr << "build errors: " << g.errs[0] << "\n";
  (void)bytes;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1 round; no argument gives 3.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path benchDir = RENDER_BENCH_DIR;
  const std::filesystem::path vite = benchDir / "node_modules/vite/bin/vite.js";
  const bool haveVite = std::filesystem::exists(vite);
  if (!haveVite) std::cerr << "Vite is missing: run `npm ci` in " << benchDir.string() << " for its figures\n";

  std::cout << "round  ours cold ms (compiles/processes)  ours restart ms (c/p)  ours edit ms (c/p)  |  vite cold ms  "
               "vite restart ms  vite edit ms\n";
  for (int r = 0; r < rounds; r++) {
    // New folders in each round, so the cold build does not meet modules cached by the round
    // before.
    testkit::TempDir project("pelmar-render-bench");
    testkit::TempDir data("pelmar-render-data");
    std::vector<std::string> files = generate(project);
    const std::string cacheDir = data.str("render/modules");

    Ours cold = buildOnce(project.str(), cacheDir);
    // Same cacheDir but a new cache object, as after a restart: what the cold build left on disk
    // is all that carries over.
    Ours warm = buildOnce(project.str(), cacheDir);
    localsite::compile::ModuleCache live(cacheDir);
    // Run for its effect on live; its figures are dropped. Without it the edit build would also
    // pay for filling that cache.
    buildOnce(project.str(), cacheDir, &live);  // the running renderer's memory table
    const std::string edited = project.str("components/C5.tsx");
    // Kept to put the file back after the edit build, so that Vite starts from the unedited
    // project.
    std::string text = *base::ReadFile(edited);
    (void)base::WriteFileAtomic(edited, text + "\nexport const edited = \"ours\";\n");
    // The added export changes the file's text but none of its imports, so the graph keeps its
    // shape.
    Ours edit = buildOnce(project.str(), cacheDir, &live);
    (void)base::WriteFileAtomic(edited, text);

    std::string viteLine = "(not run)";
    if (haveVite) {
      auto v =
          bench::runVite(benchDir, project, files, "vite_peer.mjs", {"components/C5.tsx", "vite-" + std::to_string(r)});
      // A failed Vite run takes the place of its figures in this row only; our own are still
      // printed and the next round runs.
      if (!v.ok()) {
        viteLine = "failed: " + v.error().Message();
      } else {
        // at throws on a missing key, so the script's object must hold all five names read below.
        auto num = [&](const char* k) { return v->at(k).to_number<double>(); };
        viteLine = base::Format("%.0f (start %.0f)  %.0f (start %.0f)  %.0f", num("cold_total"), num("cold_start"),
                                num("warm_total"), num("warm_start"), num("edit"));
      }
    }
    // For example, 200 compiles by one process print as "200/1".
    auto counts = [](const Ours& o) { return std::to_string(o.compiles) + "/" + std::to_string(o.spawns); };
    std::cout << base::Format("%d  %.0f (%s)  %.0f (%s)  %.0f (%s)  |  %s\n", r + 1, cold.ms, counts(cold), warm.ms,
                              counts(warm), edit.ms, counts(edit), viteLine)
              << std::flush;
    // A different count means the graph did not cover the generated project; it is reported, but
    // the exit status stays 0.
    if (cold.modules != 200) std::cerr << "expected 200 modules, built " << cold.modules << "\n";
  }
  return 0;
}
