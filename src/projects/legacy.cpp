// Moving a platform-only folder in: its tables are copied from the platform
// into this computer's records store, then its identity file is written, after
// which it is a local project whose code stays linked to its platform site.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "projects/internal.h"
#include "projects/projects.h"
#include "templates/templates.h"
#include "wsgit/git.h"
#include "wsgit/offline.h"

namespace pelmar::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Held for the whole of one move-in, its platform calls included.
std::mutex moveInMu;

std::string configuredHost(const config::Config& cfg) {
  std::string host = lumbra::normHost(cfg.Current()->Lumbra);
  return host.empty() ? lumbra::DefaultHost() : host;
}

// The platform name this computer remembers for a project (the service's
// project-names.json); empty when none.
std::string rememberedName(const config::Config& cfg, const std::string& id) {
  auto text = base::ReadFile(fs::path(cfg.Dir) / "project-names.json");
  if (!text.ok()) return "";
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return "";
  const boost::json::value* name = v->as_object().if_contains(id);
  return name && name->is_string() ? std::string(name->as_string()) : "";
}

}  // namespace

base::Result<std::shared_ptr<localdb::DB>> openRecords(const config::Config& cfg, const std::string& projectID) {
  // The id names a folder or a database partition: only valid ids do.
  if (!lumbra::ValidProjectID(projectID))
    return i18n::KindErrorf(base::Kind::kInvalid, "项目 id 不对：%q", "Invalid project id: %q", projectID);
  if (!cfg.DatabaseURL.empty()) return localdb::OpenPostgres(cfg.DatabaseURL, projectID);
  return localdb::Open((fs::path(cfg.Dir) / "workspaces" / projectID / "data.db").string());
}

base::Result<lumbra::Workspace> moveIn(const config::Config& cfg, const base::Context& ctx, const std::string& dir) {
  std::lock_guard<std::mutex> lock(moveInMu);
  // A folder in another layout is simply opened.
  if (!lumbra::IsLegacyDir(dir)) return lumbra::OpenWorkspaceOn(dir, configuredHost(cfg));

  // The linked site and its host.
  PELMAR_ASSIGN(auto remote, lumbra::ReadRemote(dir));
  const auto& [site, host] = remote;
  const std::string id = site.substr(0, site.find('/'));

  // Signed in on that host.
  if (!lumbra::ReadToken(host).ok())
    return i18n::KindErrorf(
        base::Kind::kNotConnected,
        "这个项目的数据还在 lumbra（%s）上：先在 设置 → 连接 里连接 lumbra，打开时会把数据搬到这台电脑",
        "This project's data is still on lumbra (%s): connect lumbra in Settings → Connections "
        "first, and it will be moved to this computer when you open it",
        host);

  // One time limit for every platform call.
  const base::Context limited = base::Context::WithTimeout(ctx, 600s);
  const lumbra::Client client = lumbra::NewClient(host);

  // The user's platform projects; the host's templates warmed.
  auto listed = client.OpsProjects(limited);
  if (!listed.ok())
    return i18n::Errorf("读 lumbra 上的项目失败：%w", "Failed to read the project on lumbra: %w", listed.error());
  (void)templates::templatesOn(host, limited);  // only warms the host's catalogue

  // Name, template and creation time: the platform record's when there is one.
  std::string name = id, templateSite;
  std::string created = base::RFC3339(projectsClock().Now());
  for (const lumbra::ProjectInfo& p : *listed) {
    if (p.id != id) continue;
    if (!p.name.empty()) name = p.name;
    if (!p.created_at.empty()) created = p.created_at;
    if (auto t = templates::templateFor(dir, p, limited)) templateSite = t->Site();
    break;
  }
  if (name == id) {
    std::string remembered = rememberedName(cfg, id);
    if (!remembered.empty()) name = remembered;
  }

  // The platform project's tables, sorted.
  auto keys = client.TableKeys(limited, id);
  if (!keys.ok())
    return i18n::Errorf("读 lumbra 上的表失败：%w", "Failed to read the tables on lumbra: %w", keys.error());

  // The project's records store.
  PELMAR_ASSIGN(std::shared_ptr<localdb::DB> db, openRecords(cfg, id));

  // Every table's records, replacing any an earlier attempt copied.
  size_t records = 0;
  for (const std::string& key : *keys) {
    PELMAR_ASSIGN(std::string table, client.TableID(limited, id, key));
    auto rows = client.ListRecords(limited, id, table, {});
    if (!rows.ok()) return i18n::Errorf("读表 %s 失败：%w", "Failed to read table %s: %w", key, rows.error());
    if (auto st = db->ImportRecords(key, *rows); !st.ok())
      return i18n::Errorf("写表 %s 失败：%w", "Failed to write table %s: %w", key, st.error());
    records += rows->size();
  }

  // The identity file, last: a move-in that failed before it leaves the
  // folder as it was, and the next attempt copies everything again.
  PELMAR_TRY(lumbra::WriteProject(dir, id, name, templateSite, created));

  // The platform's files and the identity folders stay out of git.
  if (wsgit::gitBin().ok())
    if (auto st = wsgit::ExcludeLocal(dir); !st.ok()) base::Logf("项目 %s 的 git 排除规则没写上：%v", id, st.error());

  // Said, and opened.
  base::Logf("项目 %s（%s）搬到本机：%d 张表、%d 条数据", name, id, keys->size(), records);
  return lumbra::OpenWorkspaceOn(dir, configuredHost(cfg));
}

void moveInAll(const config::Config& cfg) {
  for (const backendInfo& row : offlineBackends(cfg)) {
    if (!row.Legacy) continue;
    auto remote = lumbra::ReadRemote(row.Dir);
    if (!remote.ok() || !lumbra::ReadToken(remote->second).ok()) continue;
    auto moved = moveIn(cfg, base::Context::Background(), row.Dir);
    if (!moved.ok()) base::Logf("把项目 %s 搬到本机失败（打开时再试）：%v", row.ProjectID, moved.error());
  }
}

}  // namespace pelmar::projects

namespace pelmar::projects {

void ensureIgnore(const std::string& file, const std::string& line) {
  std::string text;
  if (auto got = base::ReadFile(file); got.ok()) text = std::move(*got);  // a missing file counts as empty
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (base::TrimSpace(std::string_view(text).substr(start, end - start)) == line) return;
    start = end + 1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line + "\n";
  (void)base::WriteFileAtomic(file, text, 0644);  // the Part's own choice: write errors are ignored
}

base::Result<std::string> addCodeRemote(const base::Context& ctx, const std::string& dir, const std::string& host) {
  // The project.
  PELMAR_ASSIGN(lumbra::ProjectMeta meta, lumbra::ReadProject(dir));

  // The platform template to copy: the project's own when it is one of
  // this host's, else the host's "trade", else its first.
  std::optional<templates::templateDef> from;
  if (std::string recorded = wsgit::TemplateSite(dir); !recorded.empty())
    if (auto t = templates::templateBySite(recorded, ctx); t && t->Git.empty() && lumbra::normHost(t->Host) == host)
      from = t;
  if (!from) {
    std::vector<templates::templateDef> offered = templates::lumbraTemplatesOn(host, ctx);
    if (offered.empty())
      return i18n::Errorf("%s 上没有模板，建不了代码远端：先切到 lumbra 的默认区域再试",
                          "%s has no templates, so no code remote can be made there: switch to lumbra's default "
                          "region and try again",
                          regionName(host));
    from = offered.front();
    for (const templates::templateDef& t : offered)
      if (t.Key == "trade") from = t;
  }

  // The new platform project.
  const lumbra::Client client = lumbra::NewClient(host);
  std::string projectID, siteID;
  if (auto st = client.CopyProject(ctx, from->ProjectID, meta.name, &projectID, &siteID); !st.ok())
    return i18n::Errorf("在 lumbra 上建项目失败：%w", "Failed to create the lumbra project: %w", st.error());

  // From here on a failure first undoes the link.
  auto undo = [&](const base::Error& err) -> base::Error {
    std::error_code ec;
    fs::remove_all(fs::path(dir) / ".lumbra", ec);
    if (auto st = client.DeleteProject(base::Context::WithTimeout(base::Context::Background(), 30s), projectID);
        !st.ok())
      base::Logf("建代码远端失败，删掉建了一半的项目 %s 也失败了：%v", projectID, st.error());
    return err;
  };

  // A temporary folder, removed however this ends.
  std::string pattern = (fs::temp_directory_path() / "pelmar-remote-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return undo(base::FromErrno(errno, "mkdtemp"));
  struct removeAll {
    std::string path;
    ~removeAll() {
      std::error_code ec;
      fs::remove_all(path, ec);  // a temporary folder: nothing to do about a failure
    }
  } temp{pattern};
  const std::string pulled = (fs::path(temp.path) / "site").string();
  const wsgit::Progress discard = [](std::string_view) {};

  // The new site.
  const std::string site = projectID + "/" + siteID;
  if (auto st = wsgit::PullSite(ctx, host, site, pulled, discard); !st.ok())
    return undo(i18n::Errorf("拉取新项目失败：%w", "Failed to pull the new project: %w", st.error()));

  // The project's pending changes, recorded before the code goes out.
  if (wsgit::gitBin().ok()) {
    if (auto st = wsgit::ExcludeLocal(dir); !st.ok()) base::Logf("项目 %s 的 git 排除规则没写上：%v", dir, st.error());
    (void)wsgit::Commit(dir, "同步到代码远端前的改动");  // its outcome does not matter here
  }

  // The link.
  std::error_code ec;
  fs::rename(fs::path(pulled) / ".lumbra", fs::path(dir) / ".lumbra", ec);
  if (ec) return undo(base::FromErrno(ec.value(), "move .lumbra into " + dir));

  // Site sync leaves the assistant's instructions alone.
  ensureIgnore((fs::path(dir) / ".lumbraignore").string(), "AGENTS.md");

  // The code to the new site, whatever it holds.
  if (auto st = wsgit::NewSyncEngine()->PushRemote(ctx, dir, discard, true, true); !st.ok())
    return undo(i18n::Errorf("把代码推到 lumbra 失败：%w", "Failed to push the code to lumbra: %w", st.error()));

  // The linked site as the folder now records it.
  PELMAR_ASSIGN(auto linked, lumbra::ReadRemote(dir));
  resetOpsCache();
  base::Logf("项目 %s 的代码同步到了 lumbra 项目 %s", meta.project_id, linked.first);
  return linked.first;
}

}  // namespace pelmar::projects
