// Bundling one function file with esbuild, and the cache of bundles.
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include <boost/json/parse.hpp>

#include "base/file.h"
#include "base/format.h"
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

}  // namespace

std::optional<base::Error> missingPlugin(const std::vector<esbuild::Message>& errors) {
  static const std::regex re(R"re(Could not resolve "(\.\./)+plugins/([a-z][a-z0-9]{1,19})/)re");
  for (const auto& m : errors) {
    std::smatch sm;
    if (!std::regex_search(m.text, sm, re)) continue;
    std::string id = sm[2].str();
    std::string file = m.line > 0 || !m.file.empty() ? baseName(m.file) : "";
    return i18n::KindErrorf(base::Kind::kNotExist,
                            "%s 用到了插件 %s，这个项目还没装：到 设置 → 项目 → 插件 里装上 %s",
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
    if (m.file.empty()) parts.push_back(m.text);
    else parts.push_back(base::Format("%s:%d:%d ", baseName(m.file), m.line, m.column) + m.text);
  }
  std::string joined = base::Join(parts, i18n::T("；", "; "));
  return i18n::KindErrorf(base::Kind::kInvalid, "编译失败：%s", "Compile failed: %s", joined);
}

bool Bundler::fresh(const Entry& e) const {
  for (const auto& [p, h] : e.files)
    if (fileHash(p) != h) return false;
  for (const auto& [d, h] : e.dirs)
    if (dirHash(d) != h) return false;
  return true;
}

base::Result<std::string> Bundler::Compile(const base::Context& ctx, const std::string& project,
                                           const std::string& path) {
  std::string key = project + "\n" + path;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry e = it->second;
      lock.unlock();
      // Reading the inputs again costs far less than a bundler process.
      if (fresh(e)) return e.script;
    }
  }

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
  std::error_code ec;
  std::string rel = fs::relative(path, project, ec).generic_string();
  if (ec || rel.empty()) rel = path;
  std::vector<std::string> args = {rel,
                                   "--bundle",
                                   "--format=cjs",
                                   "--platform=neutral",
                                   "--target=es2017",
                                   "--external:quendor",
                                   "--external:quendor/*",
                                   "--metafile=" + meta,
                                   "--outfile=/dev/stdout"};
  auto started = fs::file_time_type::clock::now();
  spawns_.fetch_add(1);
  PELMAR_ASSIGN(esbuild::Output out, esbuild::Run(ctx, args, project));
  if (!out.ok || !out.errors.empty()) return compileError(out.errors);
  if (out.out.empty()) return i18n::KindErrorf(base::Kind::kOther, "编译没有产物", "Compilation produced no output");

  Entry e;
  e.script = out.out;
  std::set<std::string> dirs;
  if (auto m = base::ReadFile(meta); m.ok()) {
    boost::system::error_code jec;
    bj::value v = bj::parse(*m, jec);
    if (!jec && v.is_object())
      if (const bj::value* inputs = v.as_object().if_contains("inputs"); inputs && inputs->is_object())
        for (const auto& kv : inputs->get_object()) {
          fs::path p = fs::path(project) / std::string(kv.key());
          // A file changed while the bundler ran may differ from what it read.
          std::error_code tec;
          auto t = fs::last_write_time(p, tec);
          if (tec || t >= started) return e.script;
          e.files.push_back({p.string(), fileHash(p.string())});
          dirs.insert(p.parent_path().string());
        }
  }
  // Without the list of inputs the bundle is not kept.
  if (e.files.empty()) return e.script;
  for (const auto& d : dirs) e.dirs.push_back({d, dirHash(d)});
  std::lock_guard<std::mutex> lock(mu_);
  if (cache_.size() >= kMaxBundles) cache_.clear();
  cache_[key] = e;
  return e.script;
}

}  // namespace pelmar::localfn::run
