/*
 * Decides under which name, port, scheme and data folder the process runs, and answers the
 * questions that depend on it. Settings come from the environment at each call, while the edition,
 * the computed data folder and the system version are made once and published through atomic
 * pointers. The data folder depends on the edition, so asking for it may load the edition first.
 * Loading also installs the renaming of texts, which reads the edition back.
 */
#include "brand/brand.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/lang.h"
#include "base/log.h"
#include "platform/platform.h"
#include "version/version.h"

namespace pelmar::brand {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "Pelmar";

std::string getenvText(const std::string& name) { return base::Getenv(name); }

// The once-only decisions. Values are published through atomics for the fast
// path; a replaced value (tests only) is kept alive, so references handed out
// earlier stay valid.
// Each decision has its own lock, so one may use another while it is made.
std::mutex g_editionMu, g_dataDirMu, g_osVersionMu;
std::atomic<const Edition*> g_edition{nullptr};
std::atomic<const std::string*> g_dataDir{nullptr};
std::atomic<const std::string*> g_osVersion{nullptr};

// The first load avoids the lock once a value exists; the second catches a thread that waited
// while another made it. Release and acquire pair up, so whoever sees the pointer sees a finished
// value. If make throws, the slot stays null and the next call tries again. make must not ask for
// the same slot, because mu is not recursive.
template <typename T, typename F>
const T& once(std::mutex& mu, std::atomic<const T*>& slot, F make) {
  if (const T* v = slot.load(std::memory_order_acquire)) return *v;
  std::lock_guard<std::mutex> lock(mu);
  if (const T* v = slot.load(std::memory_order_acquire)) return *v;
  const T* v = new T(make());  // kept for the process
  slot.store(v, std::memory_order_release);
  return *v;
}

// The accepted text goes into the User-Agent, so it is held to 32 plain characters:
// "6.8.0-45-generic" passes, while a space or a '+' rejects the whole value.
bool validOSVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr const char* processorName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

std::string Env(std::string_view name) {
  std::string v = getenvText("PELMAR_" + std::string(name));
  // A variable that is set but empty counts as unset, so an empty PELMAR_ entry does not hide a
  // VELMONT_ one.
  if (!v.empty()) return v;
  return getenvText("VELMONT_" + std::string(name));
}

std::string EnvName(std::string_view name) {
  std::string p = "PELMAR_" + std::string(name);
  if (!getenvText(p).empty()) return p;
  return "VELMONT_" + std::string(name);
}

std::vector<std::string> ChildEnv(std::string_view name, std::string_view value) {
  std::string tail = std::string(name) + "=" + std::string(value);
  return {"VELMONT_" + tail, "PELMAR_" + tail};
}

bool AllowPrivateFetch() { return Env("FETCH_ALLOW_PRIVATE") == "1"; }

std::string CanonicalPath(std::string_view path) {
  if (path == "/_pelmar") return "/_velmont";
  // The 9 characters dropped include the slash, so "/_pelmar/a" becomes "/_velmont/a" while
  // "/_pelmarx" stays as it is.
  if (base::HasPrefix(path, "/_pelmar/")) return "/_velmont/" + std::string(path.substr(9));
  return std::string(path);
}

bool HasCloudMarker(std::string_view text) {
  return base::HasPrefix(text, "// velmont:cloud ") || base::HasPrefix(text, "// pelmar:cloud ");
}

base::Status DecodeEdition(std::string_view text, Edition& out) { return base::json::Decode(text, out); }

Edition LoadEdition(const std::string& dir) {
  Edition ed;
  if (dir.empty()) return ed;
  auto text = base::ReadFile(fs::path(dir) / "edition.json");
  if (!text.ok()) {
    base::Logf("读发行版 %s 失败，按 Pelmar 运行：%v", dir, text.error());
    return Edition{};
  }
  if (auto st = DecodeEdition(*text, ed); !st.ok()) {
    base::Logf("发行版 %s 的 edition.json 格式不对，按 Pelmar 运行：%v", dir, st.error());
    // Returns a fresh edition, since ed may already hold members decoded before the failure.
    return Edition{};
  }
  // Set only after a successful load, so EditionFile finds nothing for an edition that was
  // rejected.
  ed.Dir = dir;
  if (base::TrimSpace(ed.Name).empty()) ed.Name = std::string(kDefaultName);
  return ed;
}

std::string EditionDir() {
  // A folder named by the setting is not checked here; if edition.json cannot be read there,
  // LoadEdition logs it. The folder beside the program is optional, so its absence yields "" and
  // no log line.
  if (std::string d = Env("EDITION"); !d.empty()) return d;
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return "";
  // For a program at /opt/p/bin/x this gives /opt/p/edition.
  fs::path dir = (fs::path(*exe).parent_path() / ".." / "edition").lexically_normal();
  std::error_code ec;
  auto st = fs::status(dir / "edition.json", ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return "";
  std::string s = dir.string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

const Edition& CurrentEdition() {
  bool loaded = false;
  const Edition& ed = once(g_editionMu, g_edition, [&] {
    loaded = true;
    return LoadEdition(EditionDir());
  });
  // Only the thread that did the loading installs the hook, and only after once() has filled the
  // slot and let go of g_editionMu. Rebrand calls CurrentEdition, so running it during the load
  // would lock that mutex twice on one thread.
  if (loaded) base::SetRenameHook([](std::string_view text) { return Rebrand(text); });
  return ed;
}

int DefaultPort() {
  int p = CurrentEdition().Port;
  return p >= 1 && p <= 65535 ? p : 7799;
}

std::string Product() { return CurrentEdition().Name; }

bool WorkspaceMode() { return CurrentEdition().Workspace; }

std::string Rebrand(std::string_view text) {
  // Comes first so that a text without the name never causes the edition to be loaded.
  if (text.find(kDefaultName) == std::string_view::npos) return std::string(text);
  const std::string& name = CurrentEdition().Name;
  if (name == kDefaultName) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The search moves on in the source text, not in the output, so a new name that contains the old
  // one is not replaced again: with "Pelmar Pro", "Pelmar up" becomes "Pelmar Pro up".
  for (size_t at; (at = text.find(kDefaultName, pos)) != std::string_view::npos; pos = at + kDefaultName.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(name);
  }
  out.append(text.substr(pos));
  return out;
}

std::string Scheme() {
  const auto& p = CurrentEdition().Protocols;
  // Only the first entry counts; if it is empty, later ones are not tried.
  if (!p.empty() && !p.front().empty()) return p.front();
  return "pelmar";
}

std::string EditionFile(std::string_view rel) {
  const std::string& dir = CurrentEdition().Dir;
  if (dir.empty()) return "";
  fs::path p = fs::path(dir) / fs::path(std::string(rel));
  std::error_code ec;
  if (!fs::exists(p, ec)) return "";
  return p.string();
}

std::string UserAgent() {
  // An unusable version is kept as an empty string, so it is not asked for again and the " os/"
  // part is left out.
  const std::string& osv = once(g_osVersionMu, g_osVersion, [] {
    std::string v = base::TrimSpace(platform::OSVersion());
    return validOSVersion(v) ? v : std::string();
  });
  std::string ua = Scheme() + "/" + version::Version() + " (linux; " + processorName() + ")";
  if (!osv.empty()) ua += " os/" + osv;
  return ua;
}

namespace {

std::atomic<uint64_t> g_resets{0};  // ResetForTest calls

std::string dataDirNow() {
  if (std::string d = Env("DIR"); !d.empty()) return d;
  // Fetched before once() takes g_dataDirMu, so the edition is not loaded under that lock.
  const Edition& ed = CurrentEdition();
  return once(g_dataDirMu, g_dataDir, [&] {
    std::string home = platform::HomeDir();
    // An edition with its own folder name skips the migration, leaving any former folder
    // untouched.
    if (!ed.DataDir.empty()) return (fs::path(home) / ed.DataDir).string();
    return MigrateDataDir(home);
  });
}

}  // namespace

const std::string& DataDirRef() {
  // Every token and sign-in read asks. The answer comes from the
  // environment and the once-only decisions, so each thread keeps it until
  // either may have changed.
  struct kept {
    bool made = false;
    uint64_t env = 0, resets = 0;
    std::string dir;
  };
  thread_local kept k;
  // Both counters are read before the folder is worked out. If either moves meanwhile, the copy is
  // stored under the old number and the next call computes it again, instead of keeping a stale
  // path as current.
  const uint64_t env = base::EnvGeneration(), resets = g_resets.load(std::memory_order_acquire);
  if (k.made && k.env == env && k.resets == resets) return k.dir;
  std::string dir = dataDirNow();
  k = kept{true, env, resets, std::move(dir)};
  return k.dir;
}

std::string DataDir() { return DataDirRef(); }

std::string MigrateDataDir(const std::string& home) {
  std::string newDir = (fs::path(home) / ".pelmar").string();
  std::string oldDir = (fs::path(home) / ".velmont").string();
  struct stat st;
  // Anything already at the new path wins, so nothing is moved over it. This is also the way out
  // on runs after a migration.
  if (::stat(newDir.c_str(), &st) == 0) return newDir;
  // lstat does not follow links, so a link at the former path is not moved. In that case, or when
  // nothing is there, the new path is returned without being created.
  if (::lstat(oldDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return newDir;
  if (::rename(oldDir.c_str(), newDir.c_str()) != 0) {
    base::Logf("数据目录没能从 %s 迁到 %s，接着用老的：%v", oldDir, newDir,
               base::FromErrno(errno, "rename " + oldDir + " " + newDir));
    return oldDir;
  }
  // The data has moved by now, so a failed link is only logged and the new folder is used
  // regardless.
  if (auto link = platform::MakeDirLink(oldDir, newDir); !link.ok())
    base::Logf("在 %s 留指向 %s 的链接失败（老路径不再能用）：%v", oldDir, newDir, link.error());
  return newDir;
}

void ResetForTest() {
  // Takes all three locks together without risk of deadlock, so no decision is being made while
  // the slots are cleared.
  std::scoped_lock lock(g_editionMu, g_dataDirMu, g_osVersionMu);
  g_edition.store(nullptr);
  g_dataDir.store(nullptr);
  g_osVersion.store(nullptr);
  // The next load must run without the hook, as the first one did, or a text renamed during it
  // could ask for the edition while g_editionMu is held.
  base::SetRenameHook(nullptr);
  // Makes the copy each thread keeps in DataDirRef out of date; clearing g_dataDir alone would not
  // reach those.
  g_resets.fetch_add(1, std::memory_order_release);
}

}  // namespace pelmar::brand
