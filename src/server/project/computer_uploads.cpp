/*
 * Turns a run's request for a work-folder path into a background task that calls the user's
 * computers, and keeps the outcome in memory. requestUpload checks the path, lists the computers,
 * stores a "running" state and starts the task; runRequest then works through that list, with
 * pushFrom making each call, and writes the final state. The hooks from uploadHooks lead into
 * requestUpload and uploadStateOf, so a run starts a push and then polls for its end. Task and
 * readers meet in one map behind uploadsMu, which is not held during a call to a computer.
 */
#include "server/project/computer_uploads.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/store.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "nodes/registry.h"
#include "relay/hub.h"
#include "server/family.h"
#include "workfs/fs.h"

namespace pelmar::server {

namespace {

// Used both as the lifetime of a lent token and as the timeout of the whole task, so computers
// tried in turn share the six hours.
constexpr auto kPushLimit = std::chrono::hours(6);

struct computerUploads {
  std::mutex uploadsMu;
  std::map<std::string, uploadState> states;  // by project, NUL, cleaned path; guarded by uploadsMu
};
computerUploads& uploadsOf(const Server& s) { return coreState(s).Get<computerUploads>(); }

// Without the NUL, project "p1" with path "x" and project "p" with path "1x" would share the key
// "p1x".
std::string keyOf(const std::string& project, const std::string& path) { return project + '\0' + path; }

base::Error errNotConnected() {
  return i18n::New("你的电脑没连着服务器：打开电脑上的 Pelmar，确认 设置 → 团队服务器 里这个服务器是连上的",
                   "Your computer isn't connected to the server: open Pelmar on your computer and check this server "
                   "is connected in Settings → Team servers",
                   base::Kind::kNotConnected);
}

std::string now(const Server& s) { return base::RFC3339(clockOf(s)->Now(), false); }

// The connected computers of user that offer "files", the longest connected
// first.
std::vector<relay::Node> computersOf(const Server& s, const std::string& user) {
  std::vector<relay::Node> out;
  const std::shared_ptr<relay::Hub>& hub = nodeHubOf(s);
  const std::shared_ptr<pelmar::nodes::Registry>& reg = nodeRegistryOf(s);
  if (!hub || !reg || user.empty()) return out;
  for (relay::Node& n : hub->Nodes()) {
    auto rec = reg->Get(n.ID);
    // The hub knows who is connected, the registry who owns it; a node without a record is
    // skipped. The hub's order is kept, as nothing sorts here.
    if (!rec || rec->owner != user) continue;
    if (std::find(n.Capabilities.begin(), n.Capabilities.end(), "files") == n.Capabilities.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// One computer's push: a token of its own for the user, the call, and the
// token deleted again whatever the call's outcome (a push that ended needs
// it no more, and a 6-hour token for everything is not left lying about).
base::Status pushFrom(const Server& s, const base::Context& ctx, const relay::Node& node, const std::string& user,
                      const std::string& project, const std::string& path) {
  const std::shared_ptr<accounts::Store>& store = accountsOf(s);
  if (!store) return errNotConnected();
  auto made = store->CreateToken(user, i18n::T("电脑上传文件", "Computer file upload"), kPushLimit);
  if (!made.ok()) return made.error();
  const boost::json::object args{{"project", project}, {"path", path}, {"token", made->text}};
  auto answer = nodeHubOf(s)->CallWith(ctx, node.ID, "files", "push", args, {});
  // A failed delete is only logged, so it can't turn a finished push into a failed one.
  if (auto st = store->DeleteToken(user, made->token.id); !st.ok())
    base::Logf("删除给电脑 %s 上传文件的令牌失败：%v", node.MachineName, st.error().Message());
  if (!answer.ok()) return answer.error();
  return base::Ok();
}

// The request's task: each qualifying computer in turn until one has pushed.
void runRequest(const Server& s, const base::Context& loops, const std::string& key, const std::string& user,
                const std::string& project, const std::string& path, const std::vector<relay::Node>& computers) {
  const base::Context ctx = base::Context::WithTimeout(loops, kPushLimit);
  computerUploads& u = uploadsOf(s);
  base::Status last = errNotConnected();
  for (const relay::Node& node : computers) {
    {
      // The lock ends before the push, which may take hours; readers would otherwise wait for it.
      std::lock_guard<std::mutex> lock(u.uploadsMu);
      u.states[key].machine = node.MachineName;
    }
    last = pushFrom(s, ctx, node, user, project, path);
    // Once the shared deadline has passed, the remaining computers are not tried and the last
    // error stands.
    if (last.ok() || ctx.Done()) break;
  }
  ctx.Cancel();
  std::lock_guard<std::mutex> lock(u.uploadsMu);
  uploadState& st = u.states[key];
  st.at = now(s);
  if (last.ok()) {
    st.state = "done";
    st.error.clear();
  } else {
    st.state = "failed";
    st.error = last.error().Message();
  }
}

localfn::Record recordOf(const uploadState& st) { return base::json::ToValue(st).as_object(); }

}  // namespace

base::Result<uploadState> requestUpload(const Server& s, const std::string& project, const std::string& user,
                                        const std::string& path) {
  auto clean = workfs::Clean(path);
  if (!clean.ok() || clean->empty()) return i18n::New("路径不对", "Invalid path", base::Kind::kInvalid);
  std::vector<relay::Node> computers = computersOf(s, user);
  if (computers.empty()) return errNotConnected();
  const std::string key = keyOf(project, *clean);
  computerUploads& u = uploadsOf(s);
  uploadState fresh;
  {
    std::lock_guard<std::mutex> lock(u.uploadsMu);
    // Test and insert share one lock, so two requests arriving together start one task. The key
    // holds no user: another user's request for the same path gets this state too.
    if (auto it = u.states.find(key); it != u.states.end() && it->second.state == "running") return it->second;
    fresh = uploadState{"running", computers.front().MachineName, "", now(s)};
    // Stored before the task starts, so a run that polls at once finds its request. The caller
    // gets the separate copy, which the task can't change.
    u.states[key] = fresh;
  }
  startTask(s, [key, user, project, path = *clean, computers = std::move(computers)](const Server& view,
                                                                                     const base::Context& loops) {
    runRequest(view, loops, key, user, project, path, computers);
  });
  return fresh;
}

// The path is looked up as given, so callers clean it first; the result is a copy, readable
// without the lock.
std::optional<uploadState> uploadStateOf(const Server& s, const std::string& project, const std::string& path) {
  computerUploads& u = uploadsOf(s);
  std::lock_guard<std::mutex> lock(u.uploadsMu);
  auto it = u.states.find(keyOf(project, path));
  if (it == u.states.end()) return std::nullopt;
  return it->second;
}

void uploadHooks(const Server& s, localfn::Host& h) {
  if (!configOf(s)->Server || !h.User) return;
  std::string user;
  if (const boost::json::value* id = h.User->if_contains("id"); id && id->is_string()) user = id->as_string();
  const std::string project = projectWS(s).ProjectID;
  // The hooks hold the server weakly, so a Host that is kept around doesn't keep the server alive.
  const WeakServer weak(s);
  h.UploadFolder = [weak, project, user](const std::string& path) -> base::Result<localfn::Record> {
    std::optional<Server> v = weak.Lock();
    if (!v) return base::Canceled("the service is shutting down");
    PELMAR_ASSIGN(uploadState st, requestUpload(*v, project, user, path));
    return recordOf(st);
  };
  h.UploadState = [weak, project](const std::string& path) -> std::optional<localfn::Record> {
    std::optional<Server> v = weak.Lock();
    auto clean = workfs::Clean(path);
    // A path that can't be cleaned reads as "no request" here, while UploadFolder answers it with
    // an error.
    if (!v || !clean.ok()) return std::nullopt;
    auto st = uploadStateOf(*v, project, *clean);
    if (!st) return std::nullopt;
    return recordOf(*st);
  };
}

}  // namespace pelmar::server
