// Plugin branches: reading their trailers, a version's plugin.json, and the
// install, upgrade and removal of a plugin through its branch.
#include "wsgit/plugins.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <re2/re2.h>

#include "base/format.h"
#include "i18n/i18n.h"
#include "wsgit/git.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;

namespace {

// The trailers' patterns, compiled on first use rather than at every start.
const RE2& pluginVersionTrailer() {
  // (?m) makes ^ and $ match at each line of the message, so the trailer is found below the
  // subject and must fill its line.
  static const RE2 re("(?m)^插件版本: (\\d+)$");
  return re;
}
const RE2& pluginSourceTrailer() {
  static const RE2 re("(?m)^插件来源: (\\S+)$");
  return re;
}

// The full ref name, so that a tag called plugin/<id> can't be taken for the branch; update-ref
// needs this form too.
std::string branchOf(const std::string& id) { return "refs/heads/plugin/" + id; }

// The full message of the branch tip; empty when there is no branch.
std::string branchMessage(const std::string& project, const std::string& id) {
  // The id is checked before it becomes part of a ref name. A bad one reads as a plugin without a
  // branch, so PluginBase gives 0 and PluginSource an empty text.
  if (!plugin::ValidID(id)) return "";
  Output out = gitEnv(project, {}, {"log", "-1", "--format=%B", branchOf(id), "--"});
  return out.err.ok() ? out.text : "";
}

base::Error badID(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kInvalid, "插件 id 不对：%q", "Invalid plugin id: %q", id);
}

// Trims git's final newline, because the hashes read here go straight into the arguments of later
// commands.
base::Result<std::string> gitLine(const std::string& project, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {}) {
  Output out = gitEnv(project, env, args);
  if (!out.err.ok()) return out.err.error();
  return base::TrimSpace(out.text);
}

// For seo at 1001000 with the note "Faster sitemaps" the subject is "插件 seo v1.1.0：Faster
// sitemaps"; without a note it ends after the version. PluginBase and PluginSource read the
// trailers back, so their wording and the two patterns must change together.
std::string pluginCommitMessage(const std::string& id, const Template& t, const Version& v) {
  std::string msg = base::Format("插件 %s %s", id, VersionLabel(t.Site, v.no));
  if (!v.note.empty()) msg += "：" + v.note;
  msg += base::Format("\n\n插件版本: %d\n插件来源: %s", v.no, t.Site);
  return msg;
}

}  // namespace

// Builds the moved tree in a scratch index, so neither the project's own index nor its working
// files change. UpgradePlugin calls it with the repository lock held, which matters because the
// scratch file's name is fixed.
base::Result<std::string> prefixTree(const std::string& project, const std::string& tree, const std::string& prefix) {
  const ScratchIndex index(project, "pelmar-plugin.index");
  const std::vector<std::string>& env = index.Env();
  PELMAR_TRY(gitEnv(project, env, {"read-tree", "--prefix=" + prefix, tree}).err);
  return gitLine(project, {"write-tree"}, env);
}

int64_t PluginBase(const std::string& project, const std::string& id) {
  int64_t no = 0;
  // A number too large for int64_t fails the match as well and gives 0, the same answer as no
  // branch.
  if (!RE2::PartialMatch(branchMessage(project, id), pluginVersionTrailer(), &no)) return 0;
  return no;
}

std::string PluginSource(const std::string& project, const std::string& id) {
  std::string site;
  if (!RE2::PartialMatch(branchMessage(project, id), pluginSourceTrailer(), &site)) return "";
  return site;
}

base::Result<std::string> PluginID(std::string_view site) {
  auto [repo, dir] = ParseGitSite(site);
  std::string name = dir;
  if (name.empty()) {
    name = repo;
    if (base::HasSuffix(name, ".git")) name.resize(name.size() - 4);
  }
  if (size_t cut = name.find_last_of("/:"); cut != std::string::npos) name = name.substr(cut + 1);
  if (!plugin::ValidID(name))
    return i18n::KindErrorf(base::Kind::kInvalid, "插件目录名 %q 不能当插件 id：只能用小写字母和数字，2~20 个字",
                            "The plugin directory name %q can't be a plugin id: lowercase letters and digits "
                            "only, 2–20 characters",
                            name);
  return name;
}

base::Result<plugin::Meta> PluginVersionMeta(const base::Context& ctx, const Template& t, const std::string& id,
                                             int64_t no) {
  // Held over the check, the fetch and the read: t.Cache holds one version at a time, and another
  // thread could otherwise put a different one there before plugin.json is read.
  std::lock_guard<std::mutex> lock(versionMu);
  if (cachedVersion(t.Cache) != no) PELMAR_TRY(pullVersion(ctx, t, no));
  plugin::Meta meta;
  base::Status read = plugin::ReadMeta(t.Cache, id, &meta);
  if (!read.ok()) {
    // Only a missing plugin.json means "not a plugin"; other read errors go back unchanged.
    if (base::Is(read.error(), base::Kind::kNotExist))
      return i18n::KindErrorf(base::Kind::kInvalid, "%s 的 v%s 里没有 %s：不是插件",
                              "%s v%s has no %s: it isn't a plugin", t.Site, vlabel(t.Site, no), "plugin.json");
    return read.error();
  }
  return meta;
}

// The version and capability checks come before the first commit, so a refusal there adds nothing
// to the project's history. After them the steps build on each other: commit pending edits, put
// the version's tree on the plugin branch, then merge that branch.
base::Result<UpgradeResult> UpgradePlugin(const base::Context& ctx, const std::string& project, const std::string& id,
                                          int64_t no, const Template& t) {
  if (!plugin::ValidID(id)) return badID(id);
  PELMAR_TRY(Ensure(project));
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  // Git starts no second merge while one is open, and the commit of pending edits below could
  // record half-merged files.
  if (mergeInProgress(project))
    return i18n::New("上一次升级还有冲突没解决完：让助手解决冲突后再装插件",
                     "The last upgrade still has unresolved conflicts: have the assistant resolve them, then "
                     "install the plugin",
                     base::Kind::kPrecondition);
  PELMAR_ASSIGN(std::vector<Version> versions, Versions(ctx, t));
  if (versions.empty())
    return i18n::New("插件还没有发过版本", "The plugin has no published versions yet", base::Kind::kNotExist);
  // Relies on Versions listing the newest first.
  if (no == 0) no = versions.front().no;
  // Points into versions, which has to stay alive and unchanged until the commit message is built
  // from it.
  const Version* want = nullptr;
  for (const Version& v : versions)
    if (v.no == no) want = &v;
  if (want == nullptr)
    return i18n::KindErrorf(base::Kind::kNotExist, "插件没有版本 %s", "The plugin has no version %s",
                            VersionLabel(t.Site, no));
  PELMAR_ASSIGN(plugin::Meta meta, PluginVersionMeta(ctx, t, id, no));
  // An API of 0 turns the check off. With 68 here and a MinAPI of 70 the install is refused.
  if (t.API > 0 && t.API < meta.MinAPI)
    return i18n::KindErrorf(base::Kind::kUnsupported,
                            "插件 %s %s 需要能力版本 %d 的 Pelmar，这台电脑上的是 %d：先更新 Pelmar",
                            "Plugin %s %s needs Pelmar capability version %d; this computer has %d. Update Pelmar "
                            "first",
                            id, VersionLabel(t.Site, no), meta.MinAPI, t.API);
  // Committed edits take part in the merge as the project's side. This runs before the version
  // comparison, so an "up_to_date" answer may still have added this commit.
  PELMAR_TRY(commit(project, "装插件前的改动"));

  const int64_t base = PluginBase(project, id);
  UpgradeResult result;
  result.from = base;
  result.to = no;
  if (base == no) {
    result.status = "up_to_date";
    return result;
  }
  PELMAR_ASSIGN(std::string tree, snapshotTree(ctx, project, no, t));
  // Moves README.md to plugins/seo/README.md and so on, so that the merge touches nothing outside
  // the plugin's folder.
  PELMAR_ASSIGN(std::string rooted, prefixTree(project, tree, "plugins/" + id + "/"));
  const std::string ref = branchOf(id);
  Output tipOut = gitEnv(project, {}, {"rev-parse", "--verify", "-q", ref});
  const std::string tip = tipOut.err.ok() ? base::TrimSpace(tipOut.text) : "";
  std::vector<std::string> args = {"commit-tree", rooted, "-m", pluginCommitMessage(id, t, *want)};
  // The parent gives the merge a common ancestor, the version held before; that is how git tells
  // the project's edits from the plugin's changes. A first install, or a branch without a readable
  // version trailer, starts from a parentless commit.
  if (base != 0 && !tip.empty()) args.insert(args.end(), {"-p", tip});
  PELMAR_ASSIGN(std::string made, gitLine(project, args));
  if (base == 0 && gitEnv(project, {}, {"merge-base", "--is-ancestor", made, "HEAD"}).err.ok()) {
    // A reinstall within a second of its removal gives the very commit the
    // project already merged (same tree, message and time), and merging it
    // again would change nothing: a later committer time makes a new one.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 1;
    // Only the committer date is set, which is enough to give the commit a different hash.
    PELMAR_ASSIGN(made, gitLine(project, args, {base::Format("GIT_COMMITTER_DATE=%d +0000", secs)}));
  }
  // The ref has to move before the merge, which names it as its source.
  PELMAR_TRY(gitEnv(project, {}, {"update-ref", ref, made}).err);

  // Noted after the pending edits were committed, so the list of changed files holds only what the
  // merge brought.
  PELMAR_ASSIGN(std::string head, gitLine(project, {"rev-parse", "HEAD"}));
  std::vector<std::string> merge = {"merge", "--no-ff"};
  std::string message;
  if (base == 0) {
    // A parentless commit shares no history with the project, and git refuses such a merge without
    // this flag.
    merge.push_back("--allow-unrelated-histories");
    message = base::Format("安装插件 %s %s", id, VersionLabel(t.Site, no));
  } else {
    message = base::Format("升级插件 %s：%s → %s", id, VersionLabel(t.Site, base), VersionLabel(t.Site, no));
  }
  merge.insert(merge.end(), {"-m", message, ref});
  Output merged = gitEnv(project, {}, merge);
  if (!merged.err.ok()) {
    // A conflict and any other failure both end git with an error; the unmerged paths tell them
    // apart. With -z the paths come unquoted, also those with non-ASCII characters.
    result.conflicts = splitZ(gitEnv(project, {}, {"diff", "--name-only", "-z", "--diff-filter=U"}).text);
    if (result.conflicts.empty()) {
      (void)gitEnv(project, {}, {"merge", "--abort"});  // the merge's own error is the one that matters
      return merged.err.error();
    }
    result.status = "conflict";  // left in progress for the assistant
    return result;
  }
  result.files = splitZ(gitEnv(project, {}, {"diff", "--name-only", "-z", head, "HEAD"}).text);
  result.status = "merged";
  return result;
}

base::Status RemovePlugin(const std::string& project, const std::string& id) {
  // Also guards remove_all below: an empty id or ".." would otherwise reach beyond one plugin's
  // folder.
  if (!plugin::ValidID(id)) return badID(id);
  PELMAR_TRY(Ensure(project));
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  if (mergeInProgress(project))
    return i18n::New("升级还有冲突没解决完：先解决冲突再卸载插件",
                     "An upgrade still has unresolved conflicts: resolve them before removing the plugin",
                     base::Kind::kPrecondition);
  // Keeps edits of the plugin's files in the history before the folder is deleted.
  PELMAR_TRY(commit(project, "卸载插件前的改动"));
  const fs::path plugins = fs::path(project) / "plugins";
  std::error_code ec;
  // A folder that doesn't exist is no error here, so the removal carries on.
  fs::remove_all(plugins / id, ec);
  if (ec) return base::FromErrno(ec.value(), "remove " + (plugins / id).string());
  fs::remove(plugins, ec);  // only an empty folder goes; a failure means others are left
  // The branch goes only after this commit succeeded. Once it is gone PluginBase gives 0, and a
  // later install starts from a parentless commit.
  PELMAR_TRY(commit(project, "卸载插件 " + id));
  (void)gitEnv(project, {}, {"update-ref", "-d", branchOf(id)});  // a missing branch is no error
  return base::Ok();
}

}  // namespace pelmar::wsgit
