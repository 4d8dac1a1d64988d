#include "testkit/git.h"

#include <gtest/gtest.h>

#include "base/context.h"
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

}  // namespace pelmar::testkit
