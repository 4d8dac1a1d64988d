#include "server/git/git.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/roles.h"
#include "auth/user.h"
#include "base/format.h"
#include "base/log.h"
#include "config/config.h"
#include "http/cgi.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "wsgit/git.h"

namespace pelmar::server::git {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "/_velmont/git/";
constexpr std::string_view kReceivePack = "git-receive-pack";

// The last element of a path below the repository.
std::string_view lastElement(std::string_view rest) {
  size_t slash = rest.rfind('/');
  return slash == std::string_view::npos ? rest : rest.substr(slash + 1);
}

// Names outside the repository, or ones git would read otherwise than we
// check them: refused before git runs.
bool hostileRest(std::string_view rest) {
  return rest.find("..") != std::string_view::npos || rest.find('\\') != std::string_view::npos ||
         rest.find('\0') != std::string_view::npos;
}

// Whether the request belongs to git's push service. http-backend takes the
// last of several service values and serves git-receive-pack at any path
// ending in it, so every value and the last element are looked at.
bool isPush(const http::Request& r, std::string_view rest) {
  if (lastElement(rest) == kReceivePack) return true;
  const http::Values query = r.Query();
  const auto& all = query.All();
  auto it = all.find("service");
  if (it == all.end()) return false;
  for (const std::string& v : it->second)
    if (v == kReceivePack) return true;
  return false;
}

// The project's uncommitted changes as a commit, made under the repository
// lock, which is handed back held (none when it could not be taken); *made
// tells whether there was anything to commit. A failure is logged only: the
// push goes on, and git may then refuse to update the checked-out branch in
// its own words.
std::optional<wsgit::RepoLock> commitServerChanges(const std::string& dir, bool* made) {
  *made = false;
  auto failed = [](const base::Error& e) { base::Logf("推送前提交服务器上的改动失败：%s", e.Message()); };
  auto lock = wsgit::Lock(dir);
  if (!lock.ok()) {
    failed(lock.error());
    return std::nullopt;
  }
  const std::string message =
      i18n::T("服务器上的改动（推送前自动提交）", "Changes on the server (committed before a push)");
  if (auto c = wsgit::commit(dir, message); !c.ok())
    failed(c.error());
  else
    *made = *c;
  return std::move(*lock);
}

// The git program, looked up again while it is missing.
base::Result<std::string> findGit() {
  if (auto git = wsgit::gitBin(); git.ok()) return git;
  (void)wsgit::Recheck();  // the answer is gitBin's below
  return wsgit::gitBin();
}

void refuse(http::ResponseWriter& w, std::string_view text, int status) { http::Error(w, text, status); }

void handleProjectGit(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Only a server deployment serves project code.
  if (!configOf(s)->Server) return http::NotFound(w, r);

  // An account that came with an access token, or the command line on the
  // server machine; a browser session alone does not open it.
  const auth::User* user = auth::UserOf(r);
  if (!user || (auth::BearerToken(r).empty() && !auth::IsCLI(user))) {
    w.header().Set("WWW-Authenticate", "Bearer realm=\"pelmar\"");
    return refuse(w, i18n::T("要用访问令牌：先 pelmar login", "An access token is required: run pelmar login first"),
                  401);
  }

  // The repository name and what git asks for in it.
  if (!base::HasPrefix(r.path, kPrefix)) return http::NotFound(w, r);
  const std::string tail = r.path.substr(kPrefix.size());
  const size_t slash = tail.find('/');
  const std::string name = tail.substr(0, slash);
  const std::string rest = slash == std::string::npos ? "" : tail.substr(slash + 1);
  if (name.size() <= 4 || !base::HasSuffix(name, ".git")) return http::NotFound(w, r);
  const std::string id = name.substr(0, name.size() - 4);
  if (!validProjectID(id) || hostileRest(rest)) return http::NotFound(w, r);

  // The project, opened when it is not open yet.
  auto view = projectView(s, id);
  if (!view.ok()) return refuse(w, i18n::Tf("服务器上没有项目 %s", "The server has no project %s", id), 404);
  const std::string dir = projectWS(*view).Dir;

  // Pushing needs the right to change the back office, already at the
  // discovery request.
  const bool pusher = auth::MayChangeBackOffice(*user);  // the command line here is an admin
  const bool push = isPush(r, rest);
  if (push && !pusher)
    return refuse(w,
                  i18n::T("你的账号不能改后台，推不了代码：找管理员在 设置 → 成员 里打开「能改后台」",
                          "Your account can't change the back office, so it can't push code: ask an admin to turn on "
                          "\"Can change the back office\" in Settings → Members"),
                  403);

  auto git = findGit();
  if (!git.ok()) return refuse(w, i18n::T("服务器上没有 git", "git isn't installed on the server"), 500);

  // A project opened just now gets its repository in the background: the
  // request waits for it.
  if (auto st = wsgit::Ensure(dir); !st.ok()) base::Logf("初始化项目的 git 失败：%s", st.error().Message());

  // Before a push the server's own changes are committed, so that the push
  // builds on them: already at its discovery request, whose answer then
  // shows the client that commit before it sends anything, and again when
  // the objects arrive, under the lock held until git has taken them. A
  // commit made only then leaves the client's update of the checked-out
  // branch based on an older commit, and git would rewrite the working
  // files before it found out: that branch is then refused instead.
  const bool receive = lastElement(rest) == kReceivePack;
  bool committed = false;
  std::optional<wsgit::RepoLock> lock;
  if (push) lock = commitServerChanges(dir, &committed);
  if (!receive) lock.reset();
  const char* currentBranch = receive && committed ? "refuse" : "updateInstead";

  const fs::path folder(dir);
  http::Request req = r;
  req.path = "/" + folder.filename().string() + "/.git/" + rest;
  http::CGI cgi;
  cgi.program = *git;
  cgi.args = {"http-backend"};
  cgi.dir = dir;
  // Hooks and file-system monitors of the repository never run: a project
  // (or what was pushed into it) could have planted them. Only objects that
  // history reaches are served.
  cgi.env = {"GIT_PROJECT_ROOT=" + folder.parent_path().string(),
             "GIT_HTTP_EXPORT_ALL=1",
             "REMOTE_USER=" + user->name,
             "GIT_CONFIG_COUNT=5",
             "GIT_CONFIG_KEY_0=receive.denyCurrentBranch",
             std::string("GIT_CONFIG_VALUE_0=") + currentBranch,
             "GIT_CONFIG_KEY_1=http.receivepack",
             std::string("GIT_CONFIG_VALUE_1=") + (pusher ? "true" : "false"),
             "GIT_CONFIG_KEY_2=uploadpack.allowReachableSHA1InWant",
             "GIT_CONFIG_VALUE_2=true",
             "GIT_CONFIG_KEY_3=core.hooksPath",
             "GIT_CONFIG_VALUE_3=/dev/null",
             "GIT_CONFIG_KEY_4=core.fsmonitor",
             "GIT_CONFIG_VALUE_4=false"};
  http::ServeCGI(cgi, w, req);
  lock.reset();
  if (receive) base::Logf("%s 推送了项目 %s 的代码", user->name, id);
}

}  // namespace

void registerGit(Registry& r) {
  r.paths[kHandleGit] = [](const Server& s) -> http::Handler {
    return [weak = WeakServer(s)](http::ResponseWriter& w, http::Request& req) {
      std::optional<Server> v = weak.Lock();
      if (!v) return failGone(w);
      handleProjectGit(*v, w, req);
    };
  };
}

}  // namespace pelmar::server::git
