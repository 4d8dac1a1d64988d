// Bundling one function file with esbuild, and the cache of bundles.
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include <boost/json/parse.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/inside.h"
#include "i18n/i18n.h"
#include "localfn/run/internal.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Bundles kept at most; the cache starts over beyond.
constexpr size_t kMaxBundles = 1000;

uint64_t hashOf(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ s.size();
}

// The hash of a file's content; 0 when it cannot be read.
uint64_t fileHash(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? hashOf(*r) : 0;
}

// The hash of a folder's sorted entry names: a file added beside an input
// can change how an import resolves.
uint64_t dirHash(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return 0;
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += n + "\n";
  return hashOf(all);
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

int64_t wallNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<Bundler::Sig> sigOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Bundler::Sig s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

// The settings files the bundler looks for in each folder and every folder
// above it, and the files a tsconfig.json there extends by path. Missing
// ones count too: one made later changes the bundle.
std::vector<std::string> settingsFiles(const std::set<std::string>& dirs) {
  static const char* kNames[] = {"tsconfig.json", "jsconfig.json", "package.json"};
  static const std::regex extendsRe(R"re("extends"\s*:\s*(\[[^\]]*\]|"[^"]*"))re");
  static const std::regex textRe(R"re("([^"]*)")re");
  std::set<std::string> out;
  std::set<fs::path> seen;
  for (const auto& d : dirs)
    for (fs::path at(d); seen.insert(at).second; at = at.parent_path()) {
      for (const char* n : kNames) out.insert((at / n).string());
      auto text = base::ReadFile(at / "tsconfig.json");
      std::smatch sm;
      if (text.ok() && std::regex_search(*text, sm, extendsRe)) {
        const std::string list = sm[1].str();
        for (std::sregex_iterator it(list.begin(), list.end(), textRe), end; it != end; ++it) {
          std::string target = (*it)[1].str();
          if (!base::HasPrefix(target, ".") && !base::HasPrefix(target, "/")) continue;  // a package's: below
          fs::path p = (at / target).lexically_normal();
          out.insert(p.string());
          if (p.extension() != ".json") out.insert(p.string() + ".json");
        }
      }
      if (at == at.parent_path()) break;
    }
  return {out.begin(), out.end()};
}

// The error of a bundle that took in file, which lies outside the project:
// it names the file that imports it and the import as written, or the
// function's own file (entry) when that is what leads outside.
base::Error outsideImport(const bj::object& inputs, const std::string& file, const std::string& entry) {
  for (const auto& kv : inputs) {
    const bj::value* imports = kv.value().is_object() ? kv.value().get_object().if_contains("imports") : nullptr;
    if (!imports || !imports->is_array()) continue;
    for (const auto& imp : imports->get_array()) {
      if (!imp.is_object()) continue;
      const bj::object& o = imp.get_object();
      const bj::value* p = o.if_contains("path");
      if (!p || !p->is_string() || p->get_string() != file) continue;
      const bj::value* orig = o.if_contains("original");
      const std::string written = orig && orig->is_string() ? std::string(orig->get_string()) : file;
      return i18n::KindErrorf(base::Kind::kRefused, "编译失败：%s: import %q 指到了项目目录外面",
                              "Compile failed: %s: import %q points outside the project",
                              baseName(std::string(kv.key())), written);
    }
  }
  return i18n::KindErrorf(base::Kind::kRefused, "编译失败：%s 指到了项目目录外面",
                          "Compile failed: %s points outside the project", entry);
}

}  // namespace

std::optional<base::Error> missingPlugin(const std::vector<esbuild::Message>& errors) {
  static const std::regex re(R"re(Could not resolve "(\.\./)+plugins/([a-z][a-z0-9]{1,19})/)re");
  for (const auto& m : errors) {
    std::smatch sm;
    if (!std::regex_search(m.text, sm, re)) continue;
    std::string id = sm[2].str();
    std::string file = m.line > 0 || !m.file.empty() ? baseName(m.file) : "";
    return i18n::KindErrorf(base::Kind::kNotExist, "%s 用到了插件 %s，这个项目还没装：到 设置 → 项目 → 插件 里装上 %s",
                            "%s uses the plugin %s, which this project hasn't installed: install %s in Settings → "
                            "Project → Plugins",
                            file, id, id);
  }
  return std::nullopt;
}

base::Error compileError(const std::vector<esbuild::Message>& errors) {
  if (auto mp = missingPlugin(errors)) return *mp;
  std::vector<std::string> parts;
  for (const auto& m : errors) {
    if (m.file.empty())
      parts.push_back(m.text);
    else
      parts.push_back(base::Format("%s:%d:%d ", baseName(m.file), m.line, m.column) + m.text);
  }
  std::string joined = base::Join(parts, i18n::T("；", "; "));
  return i18n::KindErrorf(base::Kind::kInvalid, "编译失败：%s", "Compile failed: %s", joined);
}

bool Bundler::fresh(Entry& e, bool* renewed) const {
  const std::vector<Watched>& deps = *e.deps;
  std::vector<std::optional<Sig>> sigs(deps.size());  // by the first dependency of each `at`
  const int64_t now = wallNs();
  for (size_t i = 0; i < deps.size(); i++) {
    const Watched& w = deps[i];
    Checked& c = e.checked[i];
    if (w.first == i) sigs[i] = sigOf(w.at);
    const std::optional<Sig>& sig = sigs[w.first];
    // Unchanged details tell nothing changed, unless the last change came so
    // close to the last check that a later one could carry the same times.
    if (sig && c.sig && *sig == *c.sig && sig->ctime < c.verified - racyNs) continue;
    switch (w.kind) {
      case Watched::Kind::kFile:
        if (fileHash(w.path) != w.hash) return false;
        break;
      case Watched::Kind::kDir:
        if (dirHash(w.path) != w.hash) return false;
        break;
      case Watched::Kind::kAbsent:
        if (fileHash(w.path) != 0) return false;
        break;
    }
    c.sig = sig;
    c.verified = now;
    *renewed = true;
  }
  return true;
}

std::optional<Bundler::Bundle> Bundler::Cached(const std::string& project, const std::string& path,
                                               const std::string& copyOf) {
  const std::string key = project + "\n" + path + "\n" + copyOf;
  std::unique_lock<std::mutex> lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  Entry e = it->second;  // shares the script and the list of dependencies
  lock.unlock();
  // Looking at the inputs again costs far less than a bundler process.
  bool renewed = false;
  if (!fresh(e, &renewed)) return std::nullopt;
  if (renewed) {
    lock.lock();
    if (auto now = cache_.find(key); now != cache_.end() && now->second.script == e.script)
      now->second.checked = e.checked;
  }
  return Bundle{e.script, e.hash};
}

base::Result<std::string> Bundler::Compile(const base::Context& ctx, const std::string& project,
                                           const std::string& path, const std::string& copyOf) {
  PELMAR_ASSIGN(Bundle b, Get(ctx, project, path, copyOf));
  return *b.script;
}

base::Result<Bundler::Bundle> Bundler::Get(const base::Context& ctx, const std::string& project,
                                           const std::string& path, const std::string& copyOf) {
  if (auto kept = Cached(project, path, copyOf)) return *kept;
  const std::string key = project + "\n" + path + "\n" + copyOf;

  // The bundler writes its metadata (the files it read) to a file of its own.
  std::string tmp = (fs::temp_directory_path() / ("pelmar-bundle-" + base::RandomHex(8))).string();
  PELMAR_TRY(base::MkdirAll(tmp, 0700));
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);  // a left-over temporary folder only costs space
    }
  } remove{tmp};
  std::string meta = tmp + "/meta.json";
  // The entry as it stands in the project, its links not followed.
  std::string rel = fs::path(path).lexically_relative(project).generic_string();
  if (rel.empty()) rel = path;
  std::vector<std::string> args = {rel,
                                   "--bundle",
                                   "--format=cjs",
                                   "--platform=neutral",
                                   "--target=es2017",
                                   "--external:quendor",
                                   "--external:quendor/*",
                                   "--metafile=" + meta,
                                   "--outfile=/dev/stdout"};
  // A copy's imports resolve from where its files stand in the copy, not
  // from where its links lead, or a sent file would lose to the project's.
  if (!copyOf.empty()) args.push_back("--preserve-symlinks");
  auto started = fs::file_time_type::clock::now();
  spawns_.fetch_add(1);
  PELMAR_ASSIGN(esbuild::Output out, esbuild::Run(ctx, args, project));
  if (!out.ok || !out.errors.empty()) return compileError(out.errors);
  if (out.out.empty()) return i18n::KindErrorf(base::Kind::kOther, "编译没有产物", "Compilation produced no output");

  // What the bundler took in, as paths from the project folder; without that
  // list nothing tells what the bundle holds, so it is not used.
  auto m = base::ReadFile(meta);
  boost::system::error_code jec;
  bj::value v = m.ok() ? bj::parse(*m, jec) : bj::value();
  const bj::value* inputs = !jec && v.is_object() ? v.as_object().if_contains("inputs") : nullptr;
  if (!inputs || !inputs->is_object() || inputs->get_object().empty())
    return i18n::KindErrorf(base::Kind::kOther, "编译失败：打包器没有给出它读过的文件",
                            "Compile failed: the bundler didn't list the files it read");
  const bj::object& in = inputs->get_object();
  std::vector<fs::path> roots = {project};
  if (!copyOf.empty()) roots.push_back(copyOf);
  for (const auto& kv : in) {
    const std::string file(kv.key());
    if (base::HasPrefix(file, "(disabled):")) continue;  // a module left out, nothing read
    auto inside = base::ResolveInside(roots, fs::path(project) / file);
    if (!inside.ok() && base::Is(inside.error(), base::Kind::kRefused)) return outsideImport(in, file, rel);
    if (!inside.ok())  // gone since the bundler read it
      return i18n::KindErrorf(base::Kind::kOther, "编译失败：%s", "Compile failed: %s", inside.error().Message());
  }

  Entry e;
  e.script = std::make_shared<const std::string>(out.out);
  e.hash = hashOf(*e.script);
  const Bundle made{e.script, e.hash};
  // What the bundle depends on, each noted with its details and its content
  // as they are now. A detail that moves while it is noted is noted again: a
  // folder above the project (the temporary folder, a home folder) may move
  // at any time for reasons of its own. One that keeps moving keeps the
  // bundle out of the cache.
  constexpr int kNoteTries = 3;
  bool steady = true;
  std::vector<Watched> deps;
  std::map<std::string, size_t> firstOf;  // the first dependency of each `at`
  auto note = [&](Watched::Kind kind, const std::string& path) {
    Watched w;
    w.kind = kind;
    w.path = path;
    w.at = kind == Watched::Kind::kAbsent ? fs::path(path).parent_path().string() : path;
    w.first = firstOf.emplace(w.at, deps.size()).first->second;
    Checked c;
    bool settled = false;
    for (int i = 0; i < kNoteTries && !settled; i++) {
      c.verified = wallNs();
      c.sig = sigOf(w.at);
      w.hash = kind == Watched::Kind::kDir ? dirHash(path) : fileHash(path);
      settled = sigOf(w.at) == c.sig;
    }
    if (!settled) steady = false;
    deps.push_back(std::move(w));
    e.checked.push_back(c);
  };
  std::set<std::string> dirs;
  for (const auto& kv : in) {
    const std::string file(kv.key());
    if (base::HasPrefix(file, "(disabled):")) continue;
    fs::path p = fs::path(project) / file;
    // A file changed while the bundler ran may differ from what it read.
    std::error_code tec;
    auto t = fs::last_write_time(p, tec);
    if (tec || t >= started) return made;
    note(Watched::Kind::kFile, p.string());
    dirs.insert(p.parent_path().lexically_normal().string());
  }
  for (const auto& d : dirs) note(Watched::Kind::kDir, d);
  // The settings that apply to those folders change how imports resolve
  // and how code compiles (paths, the JSX factory, a package's type).
  for (const std::string& f : settingsFiles(dirs)) {
    std::error_code sec;
    note(fs::exists(f, sec) || sec ? Watched::Kind::kFile : Watched::Kind::kAbsent, f);
  }
  if (!steady) return made;
  e.deps = std::make_shared<const std::vector<Watched>>(std::move(deps));
  std::lock_guard<std::mutex> lock(mu_);
  if (cache_.size() >= kMaxBundles) cache_.clear();
  cache_[key] = e;
  return made;
}

}  // namespace pelmar::localfn::run
