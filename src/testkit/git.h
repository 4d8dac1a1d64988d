// Git for tests: a sandbox in which git reads none of the machine's or the
// user's configuration, and a runner of plain git commands (the test's own
// view of a repository, beside what the code under test does to it).
//
// A GitSandbox points HOME at a temporary folder and sets
// GIT_CONFIG_NOSYSTEM=1 and LC_ALL=C for its life (through ScopedEnv, so the
// code under test and every child see it). Use from the test's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::testkit {

class GitSandbox {
 public:
  // identity: give the sandbox's global configuration a user name and e-mail.
  explicit GitSandbox(bool identity = true);
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  // The sandbox's home folder (its .gitconfig is the global configuration).
  std::string Home() const { return home_.str(); }
  // Sets a value of the global configuration; fails the calling test when it
  // cannot.
  void Config(const std::string& key, const std::string& value) const;

 private:
  TempDir home_{"git-home"};
  ScopedEnv env_;
};

// Why git can't be run here (empty when it can); for PELMAR_NEED_PART.
std::string GitMissing();

struct GitResult {
  int code = -1;    // exit code; -1 when git did not start or end normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `git -C dir args…`.
GitResult RunGit(const std::string& dir, const std::vector<std::string>& args);

// Its standard output without the last line feed; a failure fails the calling
// test (with git's error) and gives "".
std::string Git(const std::string& dir, const std::vector<std::string>& args);

// Leaves a merge of branch "incoming" in progress in dir (made a repository
// first when it is not one; needs an identity): every file of `conflicts`
// changed on both sides, so that it holds conflict markers, and, with
// `deleted`, d.txt deleted on the incoming side and changed on ours; c.txt is
// the same on both sides. Check with ASSERT_NO_FATAL_FAILURE.
void StartMerge(const std::string& dir, const std::vector<std::string>& conflicts, bool deleted = false);

// A repository built for a test: a work repository in a temporary folder of
// its own, whose commits and tags Publish pushes (tags only) to a bare
// repository beside it, the address tests hand to the code as a remote. Needs
// a GitSandbox with an identity; failures fail the calling test.
class RepoBuilder {
 public:
  RepoBuilder();
  RepoBuilder(const RepoBuilder&) = delete;
  RepoBuilder& operator=(const RepoBuilder&) = delete;

  // The bare repository's path (its address).
  std::string Bare() const { return dir_.str("bare.git"); }
  // The work repository.
  std::string Work() const { return dir_.str("work"); }

  // Writes (creating folders) or removes a file of the work tree.
  void Write(const std::string& rel, const std::string& text) const;
  void Remove(const std::string& rel) const;
  // Commits every change (also when nothing changed); the commit's id.
  std::string Commit(const std::string& message) const;
  // Tags the last commit: lightweight without a message, annotated with one.
  void Tag(const std::string& name, const std::string& message = "") const;
  // Pushes every tag to the bare repository (moved tags overwritten); with no
  // tag it leaves the bare repository as it is.
  void Publish() const;
  // Makes tag `name` straight in the bare repository (git fast-import, so
  // nothing large is written out or held in memory): a tree of
  // pages/index.tsx, then `zeros` zero bytes as zeros.bin when above 0, and
  // `files` small files many/<n>.txt. A gigabyte of zeros costs about a
  // megabyte of repository.
  void ImportTag(const std::string& name, uint64_t zeros, size_t files) const;

 private:
  TempDir dir_{"git-repo"};
};

// The files of each version of TemplateRepo, by version ("1.0.0", "1.1.0",
// "shop/2.0.0"): what a project made from that version holds.
std::map<std::string, std::string> TemplateFiles(const std::string& version);

// The template repository most versioning tests use, published:
//   v1.0.0      lightweight root tag: pages/index.tsx, pages/a.tsx,
//               pages/b.tsx, pelmar.json, .gitignore
//   v1.1.0      annotated root tag whose message holds an armoured signature
//               block; pages/index.tsx changed, pages/new.tsx added, and
//               changelog.yaml (1.1.0 in zh and en, 1.0.0 in zh only)
//   shop/v2.0.0 a folder tag: shop/pages/index.tsx, shop/pelmar.json and
//               shop/changelog.yaml (2.0.0 in zh and en)
// TemplateFiles gives each version's files.
std::unique_ptr<RepoBuilder> TemplateRepo();

// The plugins repository of plugin tests, published:
//   seo/v1.0.0  annotated with an empty message: seo/plugin.json (name 搜索优化 / SEO, min_pelmar_api 1),
//               seo/tables/pages.json, seo/README.md
//   seo/v1.1.0  annotated "Faster sitemaps": seo/README.md changed,
//               seo/functions/sitemap.ts added
// and chat/v1.0.0: chat/plugin.json (name Chat).
std::unique_ptr<RepoBuilder> PluginRepo();

}  // namespace pelmar::testkit
