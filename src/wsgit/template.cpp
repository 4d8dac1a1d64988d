// The template branch of a project and the version folders of sources:
// snapshots of versions, their commits on refs/heads/template, the first
// base of a project that never had the branch, and the upgrade and switch
// merges.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <re2/re2.h>
#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "wsgit/git.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;

// Orders the filling and reading of version folders. A folder holds one version at a time, so the
// check of its marker, a refill and the read that depends on it belong under one hold. VersionDir,
// VersionMinAPI and snapshotTree lock it themselves, and a std::mutex is not recursive, so a
// caller that already held it would deadlock.
std::mutex versionMu;

namespace {

// Spelled out in full because refSHA uses the name as a path below .git and compares it with the
// names in packed-refs; the short name "template" would match neither.
constexpr char kTemplateRef[] = "refs/heads/template";
// How far bootstrap and advance look: commits compared, versions snapshotted.
constexpr int kCommitsCompared = 200;
// Each version tried may mean a pull into the version folder, a snapshot and a run of git diffs,
// so the number tried bounds the cost of an upgrade.
constexpr size_t kVersionsTried = 5;

// The trailers' patterns, compiled on first use rather than at every start.
const RE2& versionTrailer() {
  // The pattern must stay in step with templateCommitMessage. With (?m), ^ and $ match at line
  // ends, so the trailer is found on its own line anywhere in the message.
  static const RE2 re("(?m)^模板版本: (\\d+)$");
  return re;
}
const RE2& siteTrailer() {
  static const RE2 re("(?m)^模板站点: (\\S+)$");
  return re;
}

// Template-branch tip id → that commit's message. An id names one message
// for ever, so an entry never goes stale.
std::mutex msgMu;
// Filled and read by templateMsg, which keys it by the commit id and not by the project, so
// projects that share a tip share an entry.
std::unordered_map<std::string, std::string> msgCache;  // guarded by msgMu

base::Status gitErr(const Output& out) { return out.err; }

// The trimmed output of a command, or its error.
base::Result<std::string> gitLine(const std::string& project, const std::vector<std::string>& args) {
  // The command's error wins over its text, so a caller never takes partial output for an id. The
  // trim removes the newline that git prints after it.
  Output out = gitEnv(project, {}, args);
  if (!out.err.ok()) return out.err.error();
  return base::TrimSpace(out.text);
}

// The pointer refers into the caller's vector, which must outlive it and must not grow meanwhile.
// Null means that the number is not listed.
const Version* findVersion(const std::vector<Version>& versions, int64_t no) {
  for (const Version& v : versions)
    if (v.no == no) return &v;
  return nullptr;
}

// Makes sure t's folder holds version no; versionMu is held.
base::Status haveVersion(const base::Context& ctx, const Template& t, int64_t no) {
  // The folder's own marker decides. A folder without a readable marker counts as 0, so a request
  // for a published number such as 7 pulls it again.
  if (cachedVersion(t.Cache) == no) return base::Ok();
  return pullVersion(ctx, t, no);
}

// The "ours" strategy records the template tip as a parent but leaves the project's files as they
// are. From then on that snapshot is the common ancestor, so the next template merge brings in
// only what changed after it. Set unrelated when the tip shares no history with the project, as
// after bootstrap's root commit.
base::Status mergeOurs(const std::string& project, const std::string& message, bool unrelated) {
  std::vector<std::string> args = {"merge", "-s", "ours", "--no-ff"};
  if (unrelated) args.push_back("--allow-unrelated-histories");
  args.insert(args.end(), {"-m", message, kTemplateRef});
  return gitErr(gitEnv(project, {}, args));
}

// Merges the template tip (a new snapshot on it) into the project: the result
// with the changed or the unmerged paths, or the merge's error.
base::Result<UpgradeResult> mergeTemplate(const std::string& project, const std::string& headBefore,
                                          const std::string& message, UpgradeResult result) {
  // git compares three sides here: the last merged snapshot as ancestor, the project's HEAD, and
  // the new snapshot on the template ref. --no-ff keeps the merge visible as a commit of its own.
  Output merged = gitEnv(project, {}, {"merge", "--no-ff", "-m", message, kTemplateRef});
  if (merged.err.ok()) {
    // Comparing with the head from before the merge gives what the project gained, not the
    // difference between two template versions.
    result.files = splitZ(gitEnv(project, {}, {"diff", "--name-only", "-z", headBefore, "HEAD"}).text);
    result.status = "merged";
    return result;
  }
  // A failed merge has two meanings. Unmerged paths say that it stopped at conflicts, which is a
  // normal result for the caller; with none, git could not carry out the merge, so it is aborted
  // and its error returned.
  Output unmerged = gitEnv(project, {}, {"diff", "--name-only", "-z", "--diff-filter=U"});
  result.conflicts = splitZ(unmerged.text);
  if (!result.conflicts.empty()) {
    result.status = "conflict";  // left in progress for the assistant or TakeIncoming
    return result;
  }
  (void)gitEnv(project, {}, {"merge", "--abort"});  // the merge's own error is the one that matters
  return merged.err.error();
}

// Snapshots version v of t and commits it on top of the template tip.
base::Status snapshotOnTip(const base::Context& ctx, const std::string& project, const Template& t, const Version& v) {
  PELMAR_ASSIGN(std::string tree, snapshotTree(ctx, project, v.no, t));
  PELMAR_ASSIGN(std::string tip, gitLine(project, {"rev-parse", kTemplateRef}));
  auto made = commitTemplate(project, tree, tip, t.Site, v);
  if (!made.ok()) return made.error();
  return base::Ok();
}

}  // namespace

// --- version folders ----------------------------------------------------------------

int64_t cachedVersion(const std::string& dir) {
  auto body = base::ReadFile(fs::path(dir) / ".lumbra" / "state.json");
  if (!body.ok()) return 0;
  auto v = base::json::Parse(*body);
  if (!v.ok() || !v->is_object()) return 0;
  const boost::json::object* snap = base::json::ObjectAt(v->as_object(), "snapshot");
  if (snap == nullptr) return 0;
  auto it = snap->find("version_no");
  if (it == snap->end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  return 0;
}

// Fills t.Cache from the source that t.Site names, with the "git:" prefix as the only switch
// between the two kinds. The folder is created first, so a source never used before works too.
base::Status pullVersion(const base::Context& ctx, const Template& t, int64_t no) {
  PELMAR_TRY(base::MkdirAll(t.Cache, 0755));
  if (!base::HasPrefix(t.Site, "git:")) return pullVersionPublic(ctx, t, no);
  return pullVersionGit(ctx, t, no);
}

int MinAPI(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v.ok() || !v->is_object()) return 0;
  // Starting at 0 makes 0 the floor: a negative requirement or a value that is no number leaves it
  // unchanged. With 60 under one key and 68 under the other the result is 68.
  int best = 0;
  for (const char* key : {"min_velmont_api", "min_pelmar_api"}) {
    auto it = v->as_object().find(key);
    if (it == v->as_object().end()) continue;
    const boost::json::value& n = it->value();
    int64_t x = 0;
    // JSON numbers arrive as one of three kinds. Large integers are capped to the int range, a
    // fraction loses its decimals (67.9 becomes 67), and a double outside the range, or NaN, fails
    // the comparisons and counts as 0. Checking the range before the cast matters, since
    // converting an out-of-range double to an integer is undefined.
    if (n.is_int64())
      x = n.as_int64();
    else if (n.is_uint64())
      x = static_cast<int64_t>(std::min<uint64_t>(n.as_uint64(), INT32_MAX));
    else if (n.is_double() && n.as_double() > INT32_MIN && n.as_double() < INT32_MAX)
      x = static_cast<int64_t>(n.as_double());
    best = std::max(best, static_cast<int>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)));
  }
  return best;
}

// Takes the stricter of the two manifests when a folder has both, so neither can lower what the
// other asks for. The caller holds versionMu, or the folder could be refilled between the two
// reads.
int dirMinAPI(const std::string& dir) {
  int best = 0;
  for (const char* name : {"pelmar.json", "velmont.json"}) {
    auto body = base::ReadFile(fs::path(dir) / name);
    if (body.ok()) best = std::max(best, MinAPI(*body));  // unreadable files are skipped
  }
  return best;
}

base::Result<std::string> VersionDir(const base::Context& ctx, const Template& t, int64_t no) {
  std::lock_guard<std::mutex> lock(versionMu);
  PELMAR_TRY(haveVersion(ctx, t, no));
  return t.Cache;
}

// Filling and reading happen under one hold of the lock, so the number belongs to version no and
// not to one that another thread pulls meanwhile. The folder keeps that version, which saves a
// pull if the next request is for the same one.
base::Result<int> VersionMinAPI(const base::Context& ctx, const Template& t, int64_t no) {
  std::lock_guard<std::mutex> lock(versionMu);
  PELMAR_TRY(haveVersion(ctx, t, no));
  return dirMinAPI(t.Cache);
}

base::Result<std::vector<Version>> Versions(const base::Context& ctx, const Template& t) {
  if (base::HasPrefix(t.Site, "git:")) return versionsGit(ctx, t);
  return versionsPublic(ctx, t);
}

base::Result<std::map<std::string, std::string>> FilesAt(const base::Context& ctx, const Template& t, int64_t no) {
  if (base::HasPrefix(t.Site, "git:")) return filesGit(ctx, t, no);
  return filesPublic(ctx, t, no);
}

// --- the template branch -----------------------------------------------------------

std::string refSHA(const std::string& project, const std::string& ref) {
  const fs::path git = fs::path(project) / ".git";
  std::error_code ec;
  if (!fs::is_directory(git, ec)) {
    // A worktree's .git is a file naming the real folder: ask git.
    Output out = gitEnv(project, {}, {"rev-parse", "--verify", "-q", ref});
    std::string id = base::TrimSpace(out.text);
    return out.err.ok() && id.size() >= 40 ? id : "";
  }
  // The loose file comes first because git lets it override packed-refs, which may still list an
  // older id for the same ref.
  auto loose = base::ReadFile(git / fs::path(ref).make_preferred());
  if (loose.ok()) {
    std::string id = base::TrimSpace(*loose);
    // A SHA-1 id has 40 hex digits and a SHA-256 id has 64, so the lower bound accepts both and
    // turns away an empty or cut-off file.
    return id.size() >= 40 ? id : "";
  }
  auto packed = base::ReadFile(git / "packed-refs");
  if (!packed.ok()) return "";
  // An entry reads "<id> <ref>". Lines with the peeled id of a tag ("^<id>") have no blank and are
  // skipped, and the header line fails the comparison with ref.
  for (const std::string& raw : base::Split(*packed, "\n")) {
    std::string line = base::TrimSpace(raw);
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    if (line.substr(blank + 1) == ref && blank >= 40) return line.substr(0, blank);
  }
  return "";
}

// The commit that HEAD stands on, read from the files when possible. A worktree, an unborn branch
// or an unexpected HEAD text falls through to git, whose error then reaches the caller.
base::Result<std::string> headID(const std::string& project) {
  const fs::path git = fs::path(project) / ".git";
  std::error_code ec;
  if (fs::is_directory(git, ec)) {
    if (auto head = base::ReadFile(git / "HEAD"); head.ok()) {
      const std::string text = base::TrimSpace(*head);
      // HEAD holds either "ref: refs/heads/main", where the name starts after five characters, or
      // the bare id of a detached head.
      std::string id = base::HasPrefix(text, "ref: ") ? refSHA(project, base::TrimSpace(text.substr(5))) : text;
      if (id.size() >= 40 && id.find_first_not_of("0123456789abcdef") == std::string::npos) return id;
    }
  }
  return gitLine(project, {"rev-parse", "HEAD"});
}

base::Result<std::string> templateMsg(const std::string& project) {
  // Without a repository of its own, or without the branch, there is no
  // message, and no git is started: git would look for a repository in the
  // folders above, and a project list asks this of every project.
  std::error_code ec;
  // Looks at the entry itself without following a link, and accepts a file as well as a folder,
  // since a worktree has a .git file.
  const bool repo = fs::exists(fs::symlink_status(fs::path(project) / ".git", ec));
  const std::string tip = repo ? refSHA(project, kTemplateRef) : "";
  if (tip.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "项目没有模板分支", "The project has no template branch");
  {
    // The lock covers only the lookup, so a slow git run holds up no other project. Two threads
    // may both miss and run git, but they store the same text for the same id.
    std::lock_guard<std::mutex> lock(msgMu);
    auto it = msgCache.find(tip);
    if (it != msgCache.end()) return it->second;
  }
  // Asks for the id and not for the branch name. If the branch moves after refSHA, the text still
  // belongs to the id it is cached under.
  Output out = gitEnv(project, {}, {"log", "-1", "--format=%B", tip, "--"});
  if (!out.err.ok()) return out.err.error();
  std::lock_guard<std::mutex> lock(msgMu);
  msgCache[tip] = out.text;
  return out.text;
}

// Returns 0 for a project without a branch, for a tip without the trailer and for a number too
// large for int64. Upgrade and Switch take 0 as the sign to run bootstrap.
int64_t Base(const std::string& project) {
  auto msg = templateMsg(project);
  if (!msg.ok()) return 0;
  int64_t no = 0;
  if (!RE2::PartialMatch(*msg, versionTrailer(), &no)) return 0;
  return no;
}

std::string TemplateSite(const std::string& project) {
  auto msg = templateMsg(project);
  if (!msg.ok()) return "";
  std::string site;
  if (!RE2::PartialMatch(*msg, siteTrailer(), &site)) return "";
  return site;
}

// The trailers are the only record of the project's version and source: Base and TemplateSite read
// them back with versionTrailer and siteTrailer. A changed wording here would make existing
// projects unreadable or new commits unmatched. The trailer carries the plain number, such as
// 1002003, because its pattern accepts digits only; the label appears in the subject alone.
std::string templateCommitMessage(const std::string& source, const Version& v) {
  std::string msg = base::Format("模板 v%s", vlabel(source, v.no));
  if (!v.note.empty()) msg += "：" + v.note;
  msg += base::Format("\n\n模板版本: %d", v.no);
  if (!source.empty()) msg += "\n模板站点: " + source;
  return msg;
}

base::Result<std::string> snapshotTree(const base::Context& ctx, const std::string& project, int64_t no,
                                       const Template& t) {
  // Held until the tree is written, so that git add never reads a folder that another thread is
  // refilling.
  std::lock_guard<std::mutex> lock(versionMu);
  PELMAR_TRY(haveVersion(ctx, t, no));
  // The staging goes to an index of its own, so what the user has staged in the project stays as
  // it was.
  const ScratchIndex index(project, "velmont-template.index");
  const std::vector<std::string>& env = index.Env();
  // A fresh index holding exactly the version folder's files, ignore rules
  // included.
  Output added = gitEnv(project, env,
                        {"--work-tree=" + t.Cache, "add", "-A", "--force", "--", ".", ":(exclude).lumbra",
                         ":(exclude).git", ":(exclude)AGENTS.md"});
  if (!added.err.ok()) return added.err.error();
  // Stores the index as a tree object and prints its id. No commit or ref exists yet, so callers
  // such as same and changed can compare a version that is then not chosen, and the project's
  // history shows nothing of it.
  Output tree = gitEnv(project, env, {"write-tree"});
  if (!tree.err.ok()) return tree.err.error();
  return base::TrimSpace(tree.text);
}

// Builds the commit from a finished tree, without touching the project's files or its HEAD, and
// then points the template branch at it. The ref moves only after the commit exists. An empty
// parent makes a root commit, which only bootstrap wants.
base::Result<std::string> commitTemplate(const std::string& project, const std::string& tree, const std::string& parent,
                                         const std::string& source, const Version& v) {
  std::vector<std::string> args = {"commit-tree", tree, "-m", templateCommitMessage(source, v)};
  if (!parent.empty()) args.insert(args.end(), {"-p", parent});
  PELMAR_ASSIGN(std::string id, gitLine(project, args));
  PELMAR_TRY(gitErr(gitEnv(project, {}, {"update-ref", kTemplateRef, id})));
  return id;
}

std::vector<std::string> changed(const std::string& project, const std::string& a, const std::string& b) {
  std::vector<std::string> args = {"diff", "--name-only", "-z", a, b, "--"};
  // The same path list as in same(), so that "identical" and "number of changed paths" are judged
  // over the same files.
  args.insert(args.end(), kComparePaths.begin(), kComparePaths.end());
  Output out = gitEnv(project, {}, args);
  if (!out.err.ok()) return {};  // an unreadable difference counts as none
  return splitZ(out.text);
}

// True when the tree equals one of the commits over the compared paths; it stops at the first
// match. diff --quiet reports a difference through its exit code, so a failed git run also reads
// as "not the same".
bool same(const std::string& project, const std::string& tree, const std::vector<std::string>& commits) {
  for (const std::string& c : commits) {
    std::vector<std::string> args = {"diff", "--quiet", tree, c, "--"};
    args.insert(args.end(), kComparePaths.begin(), kComparePaths.end());
    if (gitEnv(project, {}, args).err.ok()) return true;
  }
  return false;
}

// Finds the version that a project without a template branch most likely started from, makes it
// the branch's root commit and records it as merged. An exact match with a listed commit wins at
// once; otherwise the version with the fewest changed paths does. The caller holds the repository
// lock and has committed open edits, so HEAD shows the project's present content.
base::Result<int64_t> bootstrap(const base::Context& ctx, const std::string& project,
                                const std::vector<Version>& versions, const Template& t) {
  Output listed = gitEnv(project, {}, {"rev-list", "--max-count=" + std::to_string(kCommitsCompared), "HEAD"});
  // rev-list prints the newest commit first, so front() is HEAD and back() the oldest one listed.
  // In a longer history that is the 200th commit and not the first.
  const std::vector<std::string> commits = base::Fields(listed.text);
  const base::Error noCommits =
      i18n::New("项目的 git 还没有提交", "The project's git has no commits yet", base::Kind::kPrecondition);
  if (!listed.err.ok()) {
    // An unborn branch makes rev-list fail; that is the same as no commits.
    if (!gitEnv(project, {}, {"rev-parse", "--verify", "-q", "HEAD"}).err.ok()) return noCommits;
    return listed.err.error();
  }
  if (commits.empty()) return noCommits;
  // A version's distance is the fewer changed paths against the oldest
  // listed commit (where the project started) and against the head (what it
  // holds now). The oldest alone can be a commit made before any template
  // file arrived (the first commit of a folder attached empty, holding only
  // .gitignore): against it every version counts all of its files, and the
  // tie rule then records the newest version on a project that holds an
  // older one, whose changes it never gets.
  const std::string& reference = commits.back();
  const std::string& head = commits.front();
  auto distance = [&](const std::string& tree) {
    size_t n = changed(project, tree, reference).size();
    // A project with a single commit has the same reference and head, so the second diff is
    // skipped. With 40 paths changed against the oldest commit and 3 against the head, the
    // distance is 3.
    if (head != reference) n = std::min(n, changed(project, tree, head).size());
    return n;
  };

  const Version* chosen = nullptr;
  std::string chosenTree;
  size_t fewest = 0;
  for (size_t i = 0; i < versions.size() && i < kVersionsTried; ++i) {
    PELMAR_ASSIGN(std::string tree, snapshotTree(ctx, project, versions[i].no, t));
    // The versions run newest first, so of several that match, the newest one tried is taken.
    if (same(project, tree, commits)) {
      chosen = &versions[i];
      chosenTree = tree;
      break;
    }
    const size_t n = distance(tree);
    // With distances 12, 3 and 3 for versions 9, 8 and 7, version 9 is taken first, 8 replaces it,
    // and 7 does not because 3 is not less than 3.
    if (chosen == nullptr || n < fewest) {  // ties keep the newer version
      chosen = &versions[i];
      chosenTree = tree;
      fewest = n;
    }
  }
  const Version none;
  const Version& v = chosen != nullptr ? *chosen : none;
  PELMAR_TRY(commitTemplate(project, chosenTree, "", t.Site, v));
  // The new root commit shares no ancestor with the project, and git refuses such a merge unless
  // told to allow it.
  PELMAR_TRY(mergeOurs(project, base::Format("记录模板基准：v%s", vlabel(t.Site, v.no)), true));
  return v.no;
}

// Raises the base when the project already holds the content of a later version, for example
// because its files were copied in by hand. Recording that version first spares the following
// merge changes the project already has. Returns the new base, or the old one when nothing
// matches.
base::Result<int64_t> advance(const base::Context& ctx, const std::string& project,
                              const std::vector<Version>& versions, int64_t base, int64_t target, const Template& t) {
  Output listed =
      gitEnv(project, {},
             {"rev-list", "--max-count=" + std::to_string(kCommitsCompared), "HEAD", std::string("^") + kTemplateRef});
  if (!listed.err.ok()) return listed.err.error();
  const std::vector<std::string> commits = base::Fields(listed.text);
  // Excluding what the template branch reaches leaves only the project's own commits. Without one
  // there is nothing to compare.
  if (commits.empty()) return base;
  size_t tried = 0;
  for (const Version& v : versions) {
    if (v.no <= base || v.no > target) continue;
    // Only versions above base and up to target count as tried. With base 3, target 9 and versions
    // 10 down to 1, it looks at 9, 8, 7, 6 and 5 and stops at 4.
    if (tried++ == kVersionsTried) break;
    PELMAR_ASSIGN(std::string tree, snapshotTree(ctx, project, v.no, t));
    if (!same(project, tree, commits)) continue;
    PELMAR_ASSIGN(std::string tip, gitLine(project, {"rev-parse", kTemplateRef}));
    PELMAR_TRY(commitTemplate(project, tree, tip, t.Site, v));
    PELMAR_TRY(
        mergeOurs(project, base::Format("记录模板基准：v%s（项目里已经有这一版的内容）", vlabel(t.Site, v.no)), false));
    // The list is newest first, so the first match is the highest and older ones need no look.
    return v.no;
  }
  return base;
}

base::Result<UpgradeResult> Upgrade(const base::Context& ctx, const std::string& project, int64_t target,
                                    const Template& t) {
  PELMAR_TRY(Ensure(project));
  // Held until the function returns, since the steps below read the branch tip and then build on
  // it.
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  // Checked before the commit below, which must not run on top of a half-finished merge.
  if (mergeInProgress(project))
    return i18n::New("上一次模板升级还有冲突没解决完：让助手解决冲突后再升级",
                     "The last template upgrade still has unresolved conflicts: have the assistant resolve them, "
                     "then upgrade",
                     base::Kind::kPrecondition);
  PELMAR_ASSIGN(std::vector<Version> versions, Versions(ctx, t));
  if (versions.empty())
    return i18n::New("模板还没有发过版本", "The template has no published versions yet", base::Kind::kNotExist);
  if (target == 0) target = versions.front().no;
  const Version* want = findVersion(versions, target);
  if (want == nullptr)
    return i18n::KindErrorf(base::Kind::kNotExist, "模板没有版本 %d", "The template has no version %d", target);
  // Comes before the first commit, so a refusal for a too old service adds nothing to the
  // project's history. Reading the requirement may already fill the version folder.
  if (t.API > 0) {
    PELMAR_ASSIGN(int need, VersionMinAPI(ctx, t, target));
    if (t.API < need)
      return i18n::KindErrorf(base::Kind::kUnsupported,
                              "模板 v%s 需要能力版本 %d 的 Pelmar，这台电脑上的是 %d：先更新 Pelmar 再升级",
                              "Template v%s needs Pelmar capability version %d; this computer has %d. Update "
                              "Pelmar first, then upgrade",
                              vlabel(t.Site, target), need, t.API);
  }
  // Open edits become part of HEAD. The merge then weighs them as the project's side, and
  // bootstrap and advance see them when they compare commits with versions.
  PELMAR_TRY(commit(project, "升级模板前的改动"));
  int64_t base = Base(project);
  if (base == 0) {
    PELMAR_ASSIGN(base, bootstrap(ctx, project, versions, t));
  }
  PELMAR_ASSIGN(base, advance(ctx, project, versions, base, target, t));

  UpgradeResult result;
  result.from = base;
  result.to = target;
  // Covers a base above the target, such as 5 against 3, and a base that advance has just raised
  // to the target itself.
  if (base >= target) {
    result.status = "up_to_date";  // an older target never downgrades
    return result;
  }
  PELMAR_TRY(snapshotOnTip(ctx, project, t, *want));
  // Read after the commits that the steps above may have made, so that result.files lists only
  // what this merge changes.
  PELMAR_ASSIGN(std::string head, gitLine(project, {"rev-parse", "HEAD"}));
  return mergeTemplate(project, head, base::Format("升级模板：v%s → v%s", vlabel(t.Site, base), vlabel(t.Site, target)),
                       std::move(result));
}

base::Result<UpgradeResult> Switch(const base::Context& ctx, const std::string& project, int64_t target,
                                   const Template& current, const Template& next) {
  // Compares the source texts only; moving to another version of the same source is Upgrade's
  // work.
  if (next.Site == current.Site)
    return i18n::New("已经是这个模板了", "The project already uses this template", base::Kind::kInvalid);
  PELMAR_TRY(Ensure(project));
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  if (mergeInProgress(project))
    return i18n::New("上一次模板合并还有冲突没解决完：让助手解决冲突后再换模板",
                     "The last template merge still has unresolved conflicts: have the assistant resolve them first",
                     base::Kind::kPrecondition);
  PELMAR_ASSIGN(std::vector<Version> versions, Versions(ctx, next));
  if (versions.empty())
    return i18n::New("新模板还没有发过版本", "The new template has no published versions yet", base::Kind::kNotExist);
  if (target == 0) target = versions.front().no;
  const Version* want = findVersion(versions, target);
  if (want == nullptr)
    return i18n::KindErrorf(base::Kind::kNotExist, "新模板没有版本 %d", "The new template has no version %d", target);
  if (next.API > 0) {
    PELMAR_ASSIGN(int need, VersionMinAPI(ctx, next, target));
    if (next.API < need)
      return i18n::KindErrorf(base::Kind::kUnsupported,
                              "新模板 v%s 需要能力版本 %d 的 Pelmar，这台电脑上的是 %d：先更新 Pelmar",
                              "The new template v%s needs Pelmar capability version %d; this computer has %d. "
                              "Update Pelmar first",
                              vlabel(next.Site, target), need, next.API);
  }
  PELMAR_TRY(commit(project, "换模板前的改动"));
  int64_t base = Base(project);
  // The starting point is sought among the versions of the current template, not the next one. Its
  // snapshot becomes the merge's ancestor, so files of the old template that the project left
  // untouched can go, while the project's own edits are kept or reported as conflicts.
  if (base == 0) {
    PELMAR_ASSIGN(std::vector<Version> old, Versions(ctx, current));
    PELMAR_ASSIGN(base, bootstrap(ctx, project, old, current));
  }
  // The new template's snapshot goes on top of the old one's, on the same branch. There is no
  // advance and no comparison of base with target here, because the numbers of two sources have no
  // common order.
  PELMAR_TRY(snapshotOnTip(ctx, project, next, *want));
  UpgradeResult result;
  // from counts in the current template's numbering and to in the next one's, so to may be the
  // smaller number.
  result.from = base;
  result.to = target;
  PELMAR_ASSIGN(std::string head, gitLine(project, {"rev-parse", "HEAD"}));
  return mergeTemplate(project, head,
                       base::Format("换模板：%s v%s → %s v%s", current.Site, vlabel(current.Site, base), next.Site,
                                    vlabel(next.Site, target)),
                       std::move(result));
}

}  // namespace pelmar::wsgit
