/*
 * Drives the git command line for tests and builds the repositories they work on. Commands go
 * through RunGit, which hands back the exit code and both outputs, and mostly through Git, which
 * turns a failing command into a failure of the running test; ImportTag alone starts its own
 * process, to stream into it. TemplateRepo and PluginRepo fill a RepoBuilder's work repository
 * step by step, and Tag marks whatever HEAD is, so each tag must follow its commit and precede the
 * final Publish. Failures are recorded, not thrown, so later steps still run after a failed one.
 */
#include "testkit/git.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/process.h"

namespace pelmar::testkit {

// The variables come first because Config runs `git config --global`, which finds its file through
// HOME. GIT_CONFIG_GLOBAL would take precedence over that file, and XDG_CONFIG_HOME names a second
// place git reads, so neither may keep an inherited value. Since env_ is declared after home_, it
// is destroyed before the folder is.
GitSandbox::GitSandbox(bool identity) {
  env_.Set("HOME", home_.str());
  env_.Set("XDG_CONFIG_HOME", home_.str(".config"));
  env_.Set("GIT_CONFIG_NOSYSTEM", "1");
  env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
  env_.Set("LC_ALL", "C");
  if (identity) {
    Config("user.name", "Test");
    Config("user.email", "test@example.com");
  }
}

void GitSandbox::Config(const std::string& key, const std::string& value) const {
  GitResult r = RunGit(home_.str(), {"config", "--global", key, value});
  EXPECT_EQ(r.code, 0) << "git config --global " << key << ": " << r.err;
}

// `--version` needs no repository, so any existing folder will do. A git that cannot be started
// leaves the code at -1 and the launcher's message in err, which becomes the reason.
std::string GitMissing() {
  GitResult r = RunGit(".", {"--version"});
  if (r.code == 0) return "";
  return "git is not installed: " + base::TrimSpace(r.err);
}

// A failing git is an ordinary result here and touches no test state, so use this where failure is
// expected. `-C dir` stands before args because git takes it only ahead of the subcommand.
GitResult RunGit(const std::string& dir, const std::vector<std::string>& args) {
  platform::Command cmd("git", {"-C", dir});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  GitResult r;
  auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), cmd);
  if (!out.ok()) {
    r.err = out.error().Message();
    return r;
  }
  r.code = out->status.code;
  r.out = std::move(out->out);
  r.err = std::move(out->err);
  return r;
}

// Only one line feed goes: "a\nb\n" gives "a\nb". An empty result can also mean success without
// output; a caller that must tell the two apart needs RunGit.
std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  GitResult r = RunGit(dir, args);
  if (r.code != 0) {
    ADD_FAILURE() << "git " << base::Join(args, " ") << " in " << dir << ": " << r.err;
    return "";
  }
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

namespace {

// `add -A` stages deletions as well as new and changed files. Without --allow-empty a commit with
// no changes would exit non-zero and fail the test; --no-verify skips the commit hooks.
void commitAll(const std::string& dir, const std::string& message) {
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "--no-verify", "--allow-empty", "-m", message});
}

}  // namespace

// Commits "base", then "theirs" on incoming and "ours" on the first branch, so each listed file
// differs in all three versions. With no conflicts listed and `deleted` false the merge would
// succeed and the check below would fail. The branch incoming must not exist yet.
void StartMerge(const std::string& dir, const std::vector<std::string>& conflicts, bool deleted) {
  namespace fs = std::filesystem;
  auto write = [&](const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(dir) / name, text).ok()) << name;
  };
  std::error_code ec;
  if (!fs::exists(fs::path(dir) / ".git", ec)) Git(dir, {"init", "-q"});
  for (const std::string& f : conflicts) write(f, "base\n");
  write("c.txt", "same\n");
  if (deleted) write("d.txt", "base\n");
  commitAll(dir, "base");
  // The first branch's name depends on git's settings or on the repository passed in, so it is
  // asked for; HEAD resolves only after the first commit.
  const std::string main = Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  Git(dir, {"checkout", "-q", "-b", "incoming"});
  for (const std::string& f : conflicts) write(f, "theirs\n");
  if (deleted) fs::remove(fs::path(dir) / "d.txt", ec);
  commitAll(dir, "theirs");
  Git(dir, {"checkout", "-q", main});
  for (const std::string& f : conflicts) write(f, "ours\n");
  if (deleted) write("d.txt", "ours\n");
  commitAll(dir, "ours");
  // RunGit, because Git would report the wanted non-zero exit as a failure.
  GitResult merged = RunGit(dir, {"merge", "-q", "incoming"});
  ASSERT_NE(merged.code, 0) << "the merge should conflict";
  // Git can exit non-zero for other reasons; MERGE_HEAD shows that a merge really is in progress.
  ASSERT_TRUE(fs::exists(fs::path(dir) / ".git" / "MERGE_HEAD", ec));
}

// Both commands run in the parent folder, since neither repository exists for `-C` to enter.
RepoBuilder::RepoBuilder() {
  Git(dir_.str(), {"init", "-q", "--bare", Bare()});
  Git(dir_.str(), {"init", "-q", Work()});
}

void RepoBuilder::Write(const std::string& rel, const std::string& text) const {
  namespace fs = std::filesystem;
  const fs::path p = fs::path(Work()) / rel;
  std::error_code ec;
  // An error here is left to the write below, which then fails and names the file.
  fs::create_directories(p.parent_path(), ec);
  ASSERT_TRUE(base::WriteFileAtomic(p, text, 0644).ok()) << rel;
}

void RepoBuilder::Remove(const std::string& rel) const {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Work()) / rel, ec);
}

std::string RepoBuilder::Commit(const std::string& message) const {
  commitAll(Work(), message);
  return Git(Work(), {"rev-parse", "HEAD"});
}

void RepoBuilder::Tag(const std::string& name, const std::string& message) const {
  if (message.empty())
    Git(Work(), {"tag", "-f", name});
  else
    Git(Work(), {"tag", "-f", "-a", name, "-m", message});
}

// No branch is pushed, so a commit that no tag reaches stays out of the bare repository.
void RepoBuilder::Publish() const {
  if (Git(Work(), {"tag", "-l"}).empty()) return;  // nothing to push: the bare repository stays without tags
  Git(Work(), {"push", "-q", "--force", Bare(), "refs/tags/*:refs/tags/*"});
}

// Each version is the complete set of files, with paths relative to the template's own folder:
// "shop/2.0.0" lists pages/index.tsx, and TemplateRepo adds the shop/ prefix. An unknown version
// fails the test and gives an empty map.
std::map<std::string, std::string> TemplateFiles(const std::string& version) {
  std::map<std::string, std::string> v100 = {
      {"pages/index.tsx", "export default function Index() {\n  return <h1>Shop</h1>;\n}\n"},
      {"pages/a.tsx", "export const a = 1;\n"},
      {"pages/b.tsx", "export const b = 1;\n"},
      {"pelmar.json", R"({"name":{"zh":"商店","en":"Shop"},"description":"A shop"})"},
      {".gitignore", "node_modules/\n"},
  };
  if (version == "1.0.0") return v100;
  if (version == "1.1.0") {
    auto v = v100;
    v["pages/index.tsx"] = "export default function Index() {\n  return <h1>Shop</h1>;\n}\nexport const v = 2;\n";
    v["pages/new.tsx"] = "export const fresh = true;\n";
    v["changelog.yaml"] =
        "- version: v1.1.0\n  zh: 新的页面\n  en: A new page\n"
        "- version: 1.0.0\n  zh: 第一版\n";
    return v;
  }
  if (version == "shop/2.0.0")
    return {
        {"pages/index.tsx", "export default function Shop() {\n  return <h1>Shop 2</h1>;\n}\n"},
        {"pelmar.json", R"({"name":"Shop two"})"},
        {"changelog.yaml", "- version: 2.0.0\n  zh: 商店第二版\n  en: Shop, second edition\n"},
    };
  ADD_FAILURE() << "no template version " << version;
  return {};
}

std::unique_ptr<RepoBuilder> TemplateRepo() {
  auto repo = std::make_unique<RepoBuilder>();
  // Only adds and overwrites; a file dropped from a later version would need a Remove before its
  // commit.
  auto put = [&](const std::string& prefix, const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) repo->Write(prefix + path, text);
  };
  put("", TemplateFiles("1.0.0"));
  repo->Commit("first");
  repo->Tag("v1.0.0");
  put("", TemplateFiles("1.1.0"));
  repo->Commit("second");
  repo->Tag("v1.1.0",
            "Release 1.1.0\n\n-----BEGIN PGP SIGNATURE-----\n\niQEzBAABCAAdFiEEexample\n=abcd\n"
            "-----END PGP SIGNATURE-----\n");
  put("shop/", TemplateFiles("shop/2.0.0"));
  repo->Commit("shop");
  repo->Tag("shop/v2.0.0", "Shop 2.0.0");
  repo->Publish();
  return repo;
}

std::unique_ptr<RepoBuilder> PluginRepo() {
  auto repo = std::make_unique<RepoBuilder>();
  repo->Write("seo/plugin.json", R"({"name":{"zh":"搜索优化","en":"SEO"},"description":"Search","min_pelmar_api":1})");
  repo->Write("seo/tables/pages.json", "{\"fields\":[]}\n");
  repo->Write("seo/README.md", "SEO\n");
  repo->Write("chat/plugin.json", R"({"name":"Chat"})");
  repo->Commit("seo 1.0.0");
  // Tag takes an empty message to mean a lightweight tag, so this one is made with git directly.
  Git(repo->Work(), {"tag", "-f", "-a", "seo/v1.0.0", "-m", ""});  // annotated, with an empty note
  repo->Tag("chat/v1.0.0");
  repo->Write("seo/README.md", "SEO, faster\n");
  repo->Write("seo/functions/sitemap.ts", "export function sitemap() { return 1; }\n");
  repo->Commit("seo 1.1.0");
  repo->Tag("seo/v1.1.0", "Faster sitemaps");
  repo->Publish();
  return repo;
}

// Writes a fast-import stream in which `data N` announces exactly N bytes: "export default 1;" and
// its line feed make 18, so changing a text means changing its count. The commit names no parent,
// and --force lets a second call replace the import branch all the same.
void RepoBuilder::ImportTag(const std::string& name, uint64_t zeros, size_t files) const {
  platform::Command cmd("git", {"-C", Bare(), "fast-import", "--quiet", "--force"});
  cmd.in = platform::Stdio::kPipe;
  cmd.out = platform::Stdio::kNull;
  cmd.err = platform::Stdio::kInherit;
  auto started = platform::RealLauncher().Start(cmd);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<platform::Process> proc = std::move(*started);
  const int in = proc->Stdin().get();
  auto send = [&](std::string_view text) { ASSERT_TRUE(platform::WriteToChild(in, text).ok()); };
  if (zeros > 0) {
    send(base::Format("blob\nmark :1\ndata %d\n", zeros));
    const std::string block(1 << 20, '\0');
    // One block of 1 MiB is sent again and again: 2,500,000 zeros go out as 1,048,576 twice and
    // then 402,848.
    for (uint64_t left = zeros; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      send(std::string_view(block).substr(0, n));
      left -= n;
    }
    send("\n");
  }
  send("blob\nmark :2\ndata 2\nx\n\n");
  send("commit refs/heads/import\ncommitter Test <test@example.com> 1700000000 +0000\ndata 6\nimport\n");
  send("M 100644 inline pages/index.tsx\ndata 18\nexport default 1;\n\n");
  if (zeros > 0) send("M 100644 :1 zeros.bin\n");
  // Every small file points at the same blob, mark :2, so a higher count adds tree entries but no
  // contents.
  for (size_t i = 0; i < files; ++i) send(base::Format("M 100644 :2 many/%d.txt\n", i));
  send("\nreset refs/tags/" + name + "\nfrom refs/heads/import\n\n");
  // Closing the pipe ends the stream; without it git would go on reading and Wait would not
  // return. The descriptor in `in` is not valid after this.
  proc->Stdin().reset();
  auto status = proc->Wait(base::Context::Background());
  ASSERT_TRUE(status.ok() && status->Success()) << "git fast-import failed";
}

}  // namespace pelmar::testkit
