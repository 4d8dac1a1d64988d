// New local projects: a folder of their own made from a template's newest
// version, an identity file and a repository.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "projects/projects.h"
#include "templates/templates.h"
#include "wsgit/git.h"
#include "wsgit/offline.h"

namespace pelmar::projects {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxName = 40;
// Covers listing the versions and fetching the files together, not each call on its own.
constexpr auto kFetchLimit = 120s;
constexpr int kIDTries = 8;

// The configured platform host, normalised, else the default one.
std::string configuredHost(const config::Config& cfg) {
  std::string h = lumbra::normHost(cfg.Current()->Lumbra);
  return h.empty() ? lumbra::DefaultHost() : h;
}

// Makes the folder of a new project id (never one that exists).
base::Result<std::pair<std::string, std::string>> makeFolder(const config::Config& cfg) {
  // mkdir below makes only the last level of a path, so the parent has to exist first.
  PELMAR_TRY(base::MkdirAll(fs::path(cfg.Dir) / "backends", 0755));
  for (int i = 0; i < kIDTries; ++i) {
    std::string id = newOfflineID();
    std::string dir = cfg.DirFor(id);
    // mkdir is both the test and the claim: of two creations that draw the same id, one gets the
    // folder and the other sees EEXIST and draws again. Other errors end the loop at once, as a
    // new id would not cure them.
    if (::mkdir(dir.c_str(), 0755) == 0) return std::make_pair(std::move(id), std::move(dir));
    if (errno != EEXIST) return base::FromErrno(errno, "mkdir " + dir);
  }
  return base::FromErrno(EEXIST, "mkdir " + fs::path(cfg.Dir).append("backends").string());
}

void removeFolder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // what is left of a failed creation; nothing lists it
}

}  // namespace

// Entries that may not be written are skipped without an error, so the rest of a template still
// arrives. A failed write stops the loop and leaves the files written so far, which the caller has
// to remove.
base::Status writeTemplateFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  fs::path root = fs::path(dir).lexically_normal();
  // A dir given as "/x/p/" has an empty last part after normalising; taking the parent gives
  // "/x/p", so that the prefix gets exactly one slash.
  if (root.filename().empty()) root = root.parent_path();
  // The closing slash matters: without it "/x/project-evil/a" would count as inside "/x/project".
  const std::string inside = root.string() + "/";
  for (const auto& [path, body] : files) {
    // The platform's files and the assistant's instructions stay out.
    const std::string rel = fs::path(path).lexically_normal().generic_string();
    // Compared after normalising, so "x/../AGENTS.md" is caught too. Only the top level is meant:
    // "docs/AGENTS.md" is written.
    if (rel == "AGENTS.md" || rel == ".lumbra" || base::HasPrefix(rel, ".lumbra/")) continue;
    // Only what lands inside the folder.
    const fs::path target = (root / path).lexically_normal();
    // An absolute path replaces root when joined and so fails the prefix test. An empty last part
    // means the entry names a folder, such as "pages/", or root itself.
    if (!base::HasPrefix(target.string(), inside) || target.filename().empty()) continue;
    PELMAR_TRY(base::MkdirAll(target.parent_path(), 0755));
    PELMAR_TRY(base::WriteFileAtomic(target, body, 0644));
  }
  return base::Ok();
}

base::Result<wsgit::Version> fetchTemplate(const base::Context& ctx, const std::string& dir,
                                           const wsgit::Template& source) {
  base::Context limit = base::Context::WithTimeout(ctx, kFetchLimit);
  auto versions = wsgit::Versions(limit, source);
  if (!versions.ok()) return versions.error();
  if (versions->empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "模板还没有发过版本", "The template has no published versions yet");
  // Relies on Versions listing the newest first. The version is returned so that the caller can
  // hand the same one to InitOffline.
  const wsgit::Version newest = versions->front();
  PELMAR_ASSIGN(auto files, wsgit::FilesAt(limit, source, newest.no));
  PELMAR_TRY(writeTemplateFiles(dir, files));
  return newest;
}

base::Result<lumbra::Workspace> newOfflineBackend(const config::Config& cfg, const base::Context& ctx,
                                                  const std::string& templateKey, const std::string& name) {
  // The name.
  std::string title = base::TrimSpace(name);
  if (title.empty()) title = i18n::T("我的项目", "My project");
  // Only the flag is wanted, not the shortened text. The limit counts characters rather than
  // bytes, so 40 Chinese characters pass although they take 120 bytes in UTF-8.
  bool longer = false;
  (void)base::FirstChars(title, kMaxName, &longer);
  if (longer)
    return i18n::KindErrorf(base::Kind::kInvalid, "项目名字最多 40 个字", "Project names are at most 40 characters");

  // The template among those offered on the host.
  const std::string host = configuredHost(cfg);
  const std::vector<templates::templateDef> offered = templates::templatesOn(host, ctx);
  if (offered.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "%s 上还没有模板，先切到别的 lumbra 区域新建项目",
                            "There are no templates on %s yet; switch to another lumbra region to create a project",
                            host);
  // Points into offered, which must therefore stay alive and unchanged until def is last used. An
  // empty key keeps this first template.
  const templates::templateDef* def = &offered.front();
  if (!templateKey.empty()) {
    def = nullptr;
    for (const templates::templateDef& d : offered)
      if (d.Key == templateKey) {
        def = &d;
        break;
      }
    if (!def) return i18n::KindErrorf(base::Kind::kNotExist, "没有这个模板：%s", "No such template: %s", templateKey);
  }
  // An empty Git marks a platform template, which needs a token for the host; git templates work
  // without one. Like the checks above, this runs before the folder is made, so a refusal has
  // nothing to clean up.
  if (def->Git.empty() && !lumbra::HasToken(host))
    return i18n::KindErrorf(base::Kind::kNotConnected, "「%s」是 lumbra 的模板：先在 设置 → 连接 里连接 lumbra",
                            "“%s” is a lumbra template: connect lumbra in Settings → Connections first", def->Name());

  // Its own folder.
  PELMAR_ASSIGN(auto made, makeFolder(cfg));
  const auto& [id, dir] = made;

  // The template's newest version.
  auto version = fetchTemplate(ctx, dir, def->wsgit(cfg.Dir));
  // From here on a folder exists, so a failed fetch, identity file or git setup removes it before
  // returning.
  if (!version.ok()) {
    removeFolder(dir);
    return i18n::Errorf("读不到模板的文件：%w", "Couldn't read the template's files: %w", version.error());
  }

  // The identity file.
  const std::string site = def->Site();
  if (auto st = lumbra::WriteProject(dir, id, title, site, base::RFC3339(std::chrono::system_clock::now(), false));
      !st.ok()) {
    removeFolder(dir);
    return st.error();
  }

  // The repository, when git is there.
  if (wsgit::gitBin().ok())
    if (auto st = wsgit::InitOffline(dir, *version, site); !st.ok()) {
      // A computer without git still gets a project, but a git that is there and fails undoes the
      // creation.
      removeFolder(dir);
      return i18n::Errorf("初始化项目的 git 失败：%w", "Failed to initialize the project's git: %w", st.error());
    }

  return lumbra::OpenWorkspaceOn(dir, host);
}

}  // namespace pelmar::projects
