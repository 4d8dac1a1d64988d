#include "testkit/git.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/process.h"

namespace pelmar::testkit {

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

std::string GitMissing() {
  GitResult r = RunGit(".", {"--version"});
  if (r.code == 0) return "";
  return "git is not installed: " + base::TrimSpace(r.err);
}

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

void commitAll(const std::string& dir, const std::string& message) {
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "--no-verify", "--allow-empty", "-m", message});
}

}  // namespace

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
  const std::string main = Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  Git(dir, {"checkout", "-q", "-b", "incoming"});
  for (const std::string& f : conflicts) write(f, "theirs\n");
  if (deleted) fs::remove(fs::path(dir) / "d.txt", ec);
  commitAll(dir, "theirs");
  Git(dir, {"checkout", "-q", main});
  for (const std::string& f : conflicts) write(f, "ours\n");
  if (deleted) write("d.txt", "ours\n");
  commitAll(dir, "ours");
  GitResult merged = RunGit(dir, {"merge", "-q", "incoming"});
  ASSERT_NE(merged.code, 0) << "the merge should conflict";
  ASSERT_TRUE(fs::exists(fs::path(dir) / ".git" / "MERGE_HEAD", ec));
}

}  // namespace pelmar::testkit
