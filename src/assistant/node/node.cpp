/*
 * Finds the engines installed on a computer, gathers skill files for a node, and keeps a git
 * checkout in step with the server's project. Around a turn, syncCheckout commits local edits and
 * pulls, and pushCheckout commits and pushes; both run git through gitRun, which puts the token
 * into the child's environment. The two share state only through the checkout itself: a rebase
 * that pushCheckout aborts is met again by the next syncCheckout, which leaves it paused and says
 * so. The keys built by ShippedSkills are the ones nodeSkillLinks turns back into files.
 */
#include "assistant/node/node.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/url.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::assistant::node {

namespace fs = std::filesystem;

namespace {

// Compares the text of the normalised paths, so nothing on disk is looked up and links aren't
// followed. The added slash keeps siblings out: /d/skills-old isn't inside /d/skills, and neither
// is /d/skills itself.
bool inside(const fs::path& child, const fs::path& parent) {
  std::string c = child.lexically_normal().string(), p = parent.lexically_normal().string();
  if (!p.empty() && p.back() != '/') p += '/';
  return base::HasPrefix(c, p);
}

std::string remoteOf(const std::string& server, const std::string& project) {
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/_pelmar/git/" + project + ".git";
}

bool blank(const GitOutput& r) { return base::TrimSpace(r.out).empty(); }

}  // namespace

// --- the node's engines ---

std::vector<std::string> NodeEngines(const FindProgram& find) {
  std::vector<std::string> out;
  for (const CLIAgent& a : CLIAgents())
    if (!find(a.cmd).empty()) out.push_back(a.id);
  return out;
}

std::vector<NodeEngineModels> NodeModelCatalog(EngineCatalogs& catalogs, const FindProgram& find,
                                               const std::function<void()>& pause) {
  auto wait = pause ? pause : [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  std::vector<NodeEngineModels> out;
  for (const CLIAgent& a : CLIAgents()) {
    if (find(a.cmd).empty()) continue;
    EngineModelList models = catalogs.EngineModels(a.id);
    // No list and an empty list both count as still loading. With the default pause an engine that
    // never answers costs 25 times 200 ms, 5 seconds, and the engines are taken one after another.
    for (int i = 0; i < 25 && (!models || models->empty()); i++) {
      wait();
      models = catalogs.EngineModels(a.id);
    }
    // The default is asked for after the wait, when a catalog that was loading may have it.
    NodeEngineModels e{a.id, a.name, catalogs.EngineDefault(a.id), {}};
    if (models)
      for (const EngineModel& m : *models) e.Models.push_back({m.id, m.name});
    out.push_back(std::move(e));
  }
  return out;
}

// --- shipped skills ---

std::map<std::string, std::string> ShippedSkills(const std::string& data,
                                                 const std::vector<skills::Skill>& sessionSkills) {
  std::map<std::string, std::string> out;
  fs::path installed = fs::path(data) / "skills";
  size_t total = 0;
  for (const skills::Skill& s : sessionSkills) {
    if (!inside(s.BaseDir, installed)) continue;
    // ec ends the walk of this skill when a folder can't be read; sec belongs to one file, which
    // is then skipped alone.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(s.BaseDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec)) continue;
      uintmax_t size = it->file_size(sec);
      // The total is tested before the file is added, so it can end above the limit. With 4194304
      // bytes gathered, one more file of 524288 still goes in, making 4718592; after that nothing
      // does.
      if (sec || size > kMaxShippedFile || total > kMaxShippedTotal) continue;
      auto content = base::ReadFile(it->path());
      if (!content.ok()) continue;  // unreadable files are left out
      total += content->size();
      std::string rel = fs::relative(it->path(), s.BaseDir, sec).generic_string();
      // Keys use forward slashes only, since nodeSkillLinks refuses one with a backslash.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      out[s.Name + "/" + rel] = std::move(*content);
    }
  }
  return out;
}

// --- checkout ---

std::string RemoteCheckout(const std::string& data, const std::string& server, const std::string& project) {
  std::string host = server;
  if (auto u = boost::urls::parse_uri(server); u && u->has_authority() && !u->encoded_host().empty())
    host = std::string(u->encoded_host_and_port());
  std::replace(host.begin(), host.end(), ':', '_');
  std::replace(host.begin(), host.end(), '/', '_');
  return (fs::path(data) / "remote" / host / project).string();
}

GitOutput gitRun(const Git& g, const std::string& dir, const std::vector<std::string>& args, const std::string& token) {
  platform::Command cmd(g.program, args);
  cmd.dir = dir;
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    // The header's entries replace any configuration given the same way.
    bool given = base::HasPrefix(e, "GIT_CONFIG_COUNT=") || base::HasPrefix(e, "GIT_CONFIG_KEY_") ||
                 base::HasPrefix(e, "GIT_CONFIG_VALUE_");
    // Without a token the environment passes unchanged. With one, inherited entries are dropped,
    // since the count set below is 1 and a second entry 0 would compete with the header's.
    if (token.empty() || !given) env.push_back(std::move(e));
  }
  // git fails at once instead of waiting for a password at a terminal.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  if (!token.empty()) {
    env.push_back("GIT_CONFIG_COUNT=1");
    env.push_back("GIT_CONFIG_KEY_0=http.extraHeader");
    env.push_back("GIT_CONFIG_VALUE_0=Authorization: Bearer " + token);
  }
  cmd.env = std::move(env);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), g.limit);
  auto r = platform::Run(ctx, *g.launcher, cmd);
  GitOutput out;
  std::string what = "git " + base::Join(args, " ");
  if (!r.ok()) {
    out.err = base::Errorf("%s: %s", what, r.error().Message());
    return out;
  }
  out.out = r->out + r->err;
  // Masking comes before the error text is built from out.out below.
  if (!token.empty()) {
    // git does not echo the header, but no answer may ever carry it.
    for (size_t at; (at = out.out.find(token)) != std::string::npos;) out.out.replace(at, token.size(), "***");
  }
  if (!r->status.Success()) out.err = base::Errorf("%s: %s", what, base::TrimSpace(out.out));
  return out;
}

base::Result<std::string> syncCheckout(const Git& g, const std::string& checkout, const std::string& server,
                                       const std::string& token, const std::string& project) {
  std::string remote = remoteOf(server, project);
  std::error_code ec;
  fs::path dir(checkout);
  if (!fs::exists(dir / ".git", ec)) {
    if (auto m = base::MkdirAll(dir.parent_path()); !m.ok()) return m.error();
    // The checkout doesn't exist yet, so git runs in its parent and gets the bare folder name as
    // the target. The -- ends the options, so a remote beginning with a dash is still taken as an
    // address.
    GitOutput c = gitRun(g, dir.parent_path().string(), {"clone", "-q", "--", remote, dir.filename().string()}, token);
    if (c.err)
      return i18n::Errorf("从服务器拉项目代码失败：%v", "Failed to clone the project code from the server: %v", *c.err);
    // The identity only labels commits made on this computer.
    (void)gitRun(g, checkout, {"config", "user.name", "Pelmar"});
    (void)gitRun(g, checkout, {"config", "user.email", "assistant@pelmar.localhost"});
    return std::string();
  }
  (void)gitRun(g, checkout, {"remote", "set-url", "origin", remote});  // a failure keeps the old address
  // git keeps this folder while a rebase is paused. The return must come before add -A, which
  // would mark conflicted files as resolved with the conflict markers still in them.
  if (fs::exists(dir / ".git" / "rebase-merge", ec))
    return i18n::T(
        "项目代码在这台电脑上还停在一次没解决完的合并（rebase）里：先解决冲突（git status 看哪些文件），git rebase "
        "--continue，再接着做。",
        "The project code on this computer is stuck in an unfinished rebase: resolve the conflicts first (git "
        "status shows which files), git rebase --continue, then carry on.");
  // Local edits are committed so the pull can rebase them; failures leave
  // them staged for the next attempt.
  (void)gitRun(g, checkout, {"add", "-A"});
  if (!blank(gitRun(g, checkout, {"diff", "--cached", "--name-only"})))
    (void)gitRun(
        g, checkout,
        {"commit", "-q", "--no-verify", "-m", i18n::T("这台电脑上没推的改动", "Unpushed changes on this computer")});
  GitOutput pull = gitRun(g, checkout, {"pull", "--rebase", "-q"}, token);
  if (!pull.err) return std::string();
  // Unmerged files tell a conflict from other failures, such as a server out of reach. The
  // conflict is a note and not an error, and the rebase stays open for the assistant to finish.
  std::string files = base::TrimSpace(gitRun(g, checkout, {"diff", "--name-only", "--diff-filter=U"}).out);
  if (!files.empty())
    return i18n::T(
               "这台电脑上没推的代码改动和服务器上的冲突了，停在 rebase 里。这一轮先解决这些文件的冲突、git add、git "
               "rebase --continue：",
               "Unpushed code changes on this computer conflict with the server's; the rebase is paused. First "
               "resolve these files, git add, git rebase --continue:") +
           "\n" + files;
  return i18n::Errorf("拉服务器上的项目代码失败：%v", "Failed to pull the project code from the server: %v", *pull.err);
}

std::string pushCheckout(const Git& g, const std::string& checkout, const std::string& /*server*/,
                         const std::string& token, const std::string& sessionID, bool canPush) {
  (void)gitRun(g, checkout, {"add", "-A"});
  if (!blank(gitRun(g, checkout, {"diff", "--cached", "--name-only"})))
    (void)gitRun(g, checkout,
                 {"commit", "-q", "--no-verify", "-m",
                  i18n::T("助手的改动（对话 ", "Assistant changes (conversation ") + sessionID + ")"});
  // Counts every commit the upstream lacks, including those syncCheckout made before the turn: one
  // from each gives 2. Zero, or no upstream to compare with, ends the call without a note.
  GitOutput ahead = gitRun(g, checkout, {"rev-list", "--count", "@{u}..HEAD"});
  if (ahead.err || base::TrimSpace(ahead.out) == "0") return "";
  // The commit is already made at this point, so the work is kept and a later call that may push
  // takes it along.
  if (!canPush)
    return i18n::T("这一轮改了项目代码，但你的账号不能改后台，改动留在你电脑上（",
                   "This turn changed the project code, but your "
                   "account can't change the back office, so the changes stay on your computer (") +
           checkout +
           i18n::T("），没有推到服务器。要用上找管理员打开「能改后台」。",
                   ") and weren't pushed. Ask an admin to turn on \"Can change the back office\".");
  GitOutput push = gitRun(g, checkout, {"push", "-q"}, token);
  if (!push.err)
    return i18n::T("改的项目代码已经推到服务器，全团队马上用上。",
                   "The code changes were pushed to the server; the whole team has them now.");
  auto conflict = [](const base::Error& e) {
    return i18n::T("改的项目代码没能推到服务器（和别人刚推的冲突了），改动留在你电脑上，下一轮会先处理冲突：",
                   "The code changes couldn't be pushed (they conflict with what someone just pushed); they stay on "
                   "your computer and the next turn will resolve the conflict first: ") +
           e.Message();
  };
  if (gitRun(g, checkout, {"pull", "--rebase", "-q"}, token).err) {
    (void)gitRun(g, checkout, {"rebase", "--abort"});  // the next sync meets the conflict again
    // Reports the refused push, not the failed pull.
    return conflict(*push.err);
  }
  GitOutput again = gitRun(g, checkout, {"push", "-q"}, token);
  if (again.err) return conflict(*again.err);
  return i18n::T("改的项目代码已经推到服务器（先合了服务器上别人刚推的）。",
                 "The code changes were pushed to the server (after merging what others had just pushed).");
}

std::vector<skills::SkillLink> nodeSkillLinks(const std::string& data, const std::string& home,
                                              const std::string& checkout,
                                              const std::map<std::string, std::string>& shipped) {
  std::vector<skills::SkillLink> links;
  fs::path own = fs::path(data) / "skills";
  for (const skills::Skill& s : skills::sessionSkills({data, checkout, home}))
    if (!inside(s.BaseDir, own)) links.push_back({s.Name, s.BaseDir});
  if (shipped.empty()) return links;
  // For .../h/demo this is .../h/.skills-demo. Outside the checkout, the files aren't picked up by
  // add -A.
  fs::path folder = fs::path(checkout).parent_path() / (".skills-" + fs::path(checkout).filename().string());
  std::error_code ec;
  fs::remove_all(folder, ec);  // rewritten whole; leftovers are overwritten below
  std::set<std::string> names;
  for (const auto& [key, content] : shipped) {
    std::string name = key.substr(0, key.find('/'));
    fs::path target = (folder / key).lexically_normal();
    // good/../../x.md has a valid name but normalises to a path outside .skills-demo/good. For
    // ../escape.md the name check is what counts: its own folder, .., normalises to the parent,
    // and the target does lie in there. A key without a slash names the folder itself, which isn't
    // inside itself.
    if (!skills::ValidName(name) || key.find('\\') != std::string::npos || !inside(target, folder / name))
      continue;  // a key that would leave its skill's folder writes nothing
    if (!base::MkdirAll(target.parent_path()).ok()) continue;
    (void)base::WriteFileAtomic(target, content, 0644);  // a failed file leaves the skill without it
    // A skill with several files is linked once.
    if (names.insert(name).second) links.push_back({name, (folder / name).string()});
  }
  return links;
}

}  // namespace pelmar::assistant::node
