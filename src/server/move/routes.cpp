// The desktop's move routes: setup/move (the job's state and its actions),
// setup/move/estimate and setup/move/open; the moved record and its status
// part.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workdir.h"
#include "nodes/address.h"
#include "server/handler_names.h"
#include "server/move/internal.h"
#include "server/move/move.h"
#include "server/project/media.h"
#include "workfs/fs.h"

namespace pelmar::server::move {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Body of the POST to setup/move. An action of "stop" uses nothing else in it; "check", "upload"
// and a move also need a linked server and a project on this computer. The lists may stay empty:
// without paths no folder upload runs, and without local_files an "upload" skips that step.
struct moveRequest {
  std::string action;
  std::string project_id;
  std::string server;
  std::string replace;
  std::vector<std::string> paths;
  std::vector<std::string> skip;
  std::vector<std::string> local_files;
};
constexpr auto JSONMembers(const moveRequest*) {
  using namespace base::json;
  using R = moveRequest;
  return Members(Member("action", &R::action), Member("project_id", &R::project_id), Member("server", &R::server),
                 Member("replace", &R::replace), Member("paths", &R::paths), Member("skip", &R::skip),
                 Member("local_files", &R::local_files));
}

// Either path, relative to the project's work folder, or name, a file kept under the project's
// files folder. When both are given, path wins and name is not checked.
struct openRequest {
  std::string project_id;
  std::string name;
  std::string path;
  bool reveal = false;
};
constexpr auto JSONMembers(const openRequest*) {
  using namespace base::json;
  using R = openRequest;
  return Members(Member("project_id", &R::project_id), Member("name", &R::name), Member("path", &R::path),
                 Member("reveal", &R::reveal));
}

// The family's state in the core.
struct moveState {
  moveJob job;
};
// The request handlers and the background task both come through here, so they share one job. That
// single job is what limits the core to one move at a time, whichever project it is for.
moveState& stateOf(const Server& s) { return coreState(s).Get<moveState>(); }

base::Error errInvalidPath() { return i18n::New("路径不对", "Invalid path", base::Kind::kInvalid); }
base::Error errNotHere() {
  return i18n::New("这台电脑上没有这个项目", "This project isn't on this computer", base::Kind::kNotExist);
}

// Matches the whole name: 32 lowercase hex digits, then at most one extension of 1 to 6 lowercase
// letters or digits. With ".png" after the digits it passes; an uppercase digit, a second dot or a
// slash fails, so a match names an entry directly in the folder it is joined to.
bool localFileName(const std::string& name) {
  static const std::regex re("^[0-9a-f]{32}(\\.[a-z0-9]{1,6})?$");
  return std::regex_match(name, re);
}

// A GET answers with the job's state. A POST stops the job, checks the server, or validates
// everything first and then starts a background task; the answer is a snapshot, so the client
// follows progress through later GETs.
void apiMoveProject(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  moveState& st = stateOf(s);
  if (r.method == "GET") return writeJSON(w, bj::value(st.job.snapshot()));
  moveRequest req;
  if (auto read = readJSON(r, req); !read.ok()) return fail(w, 400, read.error());

  if (req.action == "stop") {
    // The cancel runs outside the job's lock: it ends children and requests.
    std::function<void()> cancel;
    // The cancel function is copied under the lock, since the task clears it when it ends. With no
    // job running the copy stays empty and the request just answers with the current state.
    // "stopping" lasts until the task itself writes the final phase.
    st.job.set([&](moveJob& j) {
      if (j.running && j.cancel) {
        cancel = j.cancel;
        j.phase = "stopping";
      }
    });
    if (cancel) cancel();
    return writeJSON(w, bj::value(st.job.snapshot()));
  }

  // The request's URL is normalized and then compared exactly, so a configured server is found
  // only if its stored URL has the same normalized form. An entry without a token counts as not
  // connected.
  const std::string want = nodes::normServerURL(req.server);
  std::optional<config::NodeConfig> link;
  for (const config::NodeConfig& n : configOf(s)->Current()->Nodes)
    if (n.URL == want) {
      link = n;
      break;
    }
  if (!link || link->Token.empty())
    return fail(w, 400,
                i18n::New("先在 设置 → 团队服务器 里连上这个服务器",
                          "Connect this server in Settings → Team servers first", base::Kind::kInvalid));

  auto meta = localProject(s, req.project_id);
  if (!meta.ok()) return fail(w, 404, meta.error());

  moveParams p;
  p.meta = *meta;
  p.dir = configOf(s)->DirFor(req.project_id);
  p.server = link->URL;
  p.nodeToken = link->Token;
  p.replace = req.replace;
  p.localFiles.insert(req.local_files.begin(), req.local_files.end());
  // Paths outside the work folder are refused before anything runs.
  for (auto* list : {&req.paths, &req.skip}) {
    for (const std::string& raw : *list) {
      auto clean = workfs::Clean(raw);
      if (!clean.ok() || clean->empty())
        return fail(w, 400, i18n::KindErrorf(base::Kind::kInvalid, "路径不对：%s", "Invalid path: %s", raw));
      (list == &req.paths ? p.paths : p.skip).push_back(*clean);
    }
  }

  // An upload adds files to a project that was already moved, so the moved record must exist and
  // name this same server. The record is written as soon as the project itself is pushed, which
  // lets an upload follow a move whose folder step failed.
  if (req.action == "upload") {
    auto moved = projects::movedTo(*configOf(s), req.project_id);
    if (!moved || moved->server != link->URL)
      return fail(
          w, 400,
          i18n::KindErrorf(base::Kind::kInvalid, "这个项目没有搬到 %s", "This project wasn't moved to %s", link->URL));
  }

  // Runs within the request and never touches the job, so it also answers while a move is running.
  // A failure here comes from asking the other server, hence 502.
  if (req.action == "check") {
    auto answer = moveCheck(r.ctx, link->URL, link->Token, meta->project_id, meta->name);
    if (!answer.ok()) return fail(w, 502, answer.error());
    return writeJSON(w, bj::value(std::move(*answer)));
  }

  // "stop" and "check" have returned by now, so each action except "upload" runs as a move.
  const std::string kind = req.action == "upload" ? "upload" : "move";
  // Derived from the server's loops and not from the request's context, because the work goes on
  // after this request has been answered.
  const base::Context ctx = base::Context::WithCancel(loopsOf(s));
  bool busy = false;
  // Testing and setting running under one lock means that of two requests arriving together only
  // one starts; the other gets 409 and leaves the running job's fields alone. The reset also
  // clears the last job's error and result, so a new job never shows them.
  st.job.set([&](moveJob& j) {
    if (j.running) {
      busy = true;
      return;
    }
    j.running = true;
    j.kind = kind;
    j.project = req.project_id;
    j.server = link->URL;
    j.cancel = [ctx] { ctx.Cancel(); };
    j.phase = "prepare";
    j.current.clear();
    j.done = j.total = 0;
    j.speed = 0;
    j.error.clear();
    j.result.reset();
    j.clock = clockOf(s);
    j.phaseStart = j.clock->Monotonic();
  });
  if (busy)
    return fail(w, 409,
                i18n::New("正在搬另一个项目，等它搬完", "Another project is being moved; wait for it to finish",
                          base::Kind::kExist));

  // The task outlives the request, so it captures copies of the context, kind and parameters, and
  // reaches the job through the server it is handed.
  startTask(s, [ctx, kind, p](const Server& view, const base::Context&) {
    moveJob& job = stateOf(view).job;
    bj::object result;
    linkPairs pairs;
    base::Status failed;
    if (kind == "move") {
      auto got = pushProject(view, ctx, job, p);
      if (got.ok()) {
        // Recorded before the folders are sent: the project is on the other server from here on,
        // even if a later step fails or is stopped.
        setMovedTo(view, p.meta.project_id, p.server, p.meta.project_id, clockOf(view)->Now());
        result = std::move(got->first);
        pairs = std::move(got->second);
      } else {
        failed = got.error();
      }
    } else {
      result = bj::object{{"project_id", p.meta.project_id}, {"server", p.server}};
      if (!p.localFiles.empty()) {
        auto sent = uploadLocalFiles(view, ctx, job, p);
        if (sent.ok()) {
          result["local_files"] = sent->first;
          pairs = std::move(sent->second);
        } else {
          failed = sent.error();
        }
      }
    }
    // Folders go last and only if the step before succeeded. Links are made after the folders have
    // arrived, and only when there are pairs from the local files; a failure there fails the whole
    // job.
    if (failed.ok() && !p.paths.empty()) {
      auto pushed = uploadFolders(view, ctx, job, p);
      if (pushed.ok()) {
        bj::array list;
        for (const std::string& path : *pushed) list.emplace_back(path);
        result["folders"] = std::move(list);
        if (!pairs.empty()) failed = linkLocalFiles(view, ctx, p, pairs);
      } else {
        failed = pushed.error();
      }
    }
    job.set([&](moveJob& j) {
      j.running = false;
      j.cancel = nullptr;
      // The stop is tested first because a cancelled step also reports an error, which would
      // otherwise be shown as a failure. On a real failure the phase is left alone, so it still
      // tells which step was under way.
      if (!ctx.Err().ok()) {
        j.phase = "stopped";
        j.error.clear();
      } else if (!failed.ok()) {
        j.error = failed.error().Message();
      } else {
        j.phase = "done";
        j.result = std::move(result);
      }
    });
    // Must come after the update above: cancelled any earlier, the context would make a finished
    // job read as "stopped".
    ctx.Cancel();
  });
  writeJSON(w, bj::value(st.job.snapshot()));
}

// Builds the same kind of export plan as a move but sends nothing, then reports its total, its
// parts and the local files, largest first.
void apiMoveEstimate(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const std::string id = r.Query().Get("project_id");
  auto meta = localProject(s, id);
  if (!meta.ok()) return fail(w, 404, meta.error());
  auto plan = newExport(s, *meta, configOf(s)->DirFor(id), {}, {}, {});
  if (!plan.ok()) return fail(w, 400, plan.error());
  struct item {
    std::string name, path, twin;
    int64_t size = 0;
    std::vector<std::string> refs;
  };
  std::vector<item> items;
  int64_t size = 0;
  for (const exportFile& f : plan->locals) {
    item it;
    // The plan's refs and twins are keyed by the bare name, so the 6 characters of "files/" are
    // cut first: "files/ab.png" is looked up as "ab.png".
    it.name = base::HasPrefix(f.name, "files/") ? f.name.substr(6) : f.name;
    it.path = f.path;
    struct stat st {};
    // A file that can't be read here stays in the list with size 0.
    if (::stat(f.path.c_str(), &st) == 0) it.size = st.st_size;
    if (auto refs = plan->localRefs.find(it.name); refs != plan->localRefs.end()) it.refs = refs->second;
    if (auto twin = plan->localTwin.find(it.name); twin != plan->localTwin.end()) it.twin = twin->second;
    size += it.size;
    items.push_back(std::move(it));
  }
  // Stable, so files of equal size keep the plan's order.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.size > b.size; });
  bj::array list;
  for (const item& it : items) {
    bj::array refs;
    for (const std::string& ref : it.refs) refs.emplace_back(ref);
    list.emplace_back(bj::object{
        {"name", it.name}, {"size", it.size}, {"refs", std::move(refs)}, {"path", it.path}, {"twin", it.twin}});
  }
  bj::object parts;
  for (const auto& [k, v] : plan->parts) parts[k] = v;
  writeJSON(w, bj::value{{"total", plan->total},
                         {"parts", std::move(parts)},
                         {"local_files", bj::object{{"count", static_cast<int64_t>(items.size())},
                                                    {"size", size},
                                                    {"items", std::move(list)}}}});
}

void apiMoveOpen(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  openRequest req;
  // The id is checked before anything else because both branches below build a folder path from
  // it.
  if (!readJSON(r, req).ok() || !validProjectID(req.project_id)) return fail(w, 400, errInvalidPath());
  const std::shared_ptr<config::Config>& cfg = configOf(s);
  std::string file;
  if (!req.path.empty()) {
    auto clean = workfs::Clean(req.path);
    // The metadata is needed for the project's name, which is part of what locates the work
    // folder.
    auto meta = lumbra::ReadProject(cfg->DirFor(req.project_id));
    if (!clean.ok() || clean->empty() || !meta.ok()) return fail(w, 400, errInvalidPath());
    const std::string work = lumbra::WorkFilesDir(cfg->Dir, cfg->Server, meta->name, req.project_id);
    if (work.empty()) return fail(w, 400, errInvalidPath());
    file = work + "/" + *clean;
  } else {
    if (!localFileName(req.name)) return fail(w, 400, errInvalidPath());
    file = cfg->Dir + "/files/" + req.project_id + "/" + req.name;
  }
  std::error_code ec;
  // The error code overload doesn't throw; a lookup that fails is answered as not found.
  if (!fs::exists(file, ec))
    return fail(w, 404,
                i18n::KindErrorf(base::Kind::kNotExist, "文件不存在：%s", "File not found: %s", req.name + req.path));
  if (auto st = openInSystem(s, file, req.reveal); !st.ok()) return fail(w, 500, st.error());
  writeJSON(w, bj::value{{"ok", true}});
}

}  // namespace

// The id is validated before it is turned into a folder. Metadata that can't be read or that
// carries another id gives the same "not here" error, so callers can answer 404 for each case.
base::Result<lumbra::ProjectMeta> localProject(const Server& s, const std::string& id) {
  if (!validProjectID(id)) return errNotHere();
  auto meta = lumbra::ReadProject(configOf(s)->DirFor(id));
  if (!meta.ok() || meta->project_id != id) return errNotHere();
  return meta;
}

// Keeps one record per project, so a later move replaces the earlier one. Errors are dropped: a
// record that can't be written doesn't turn a finished move into a failed one.
void setMovedTo(const Server& s, const std::string& id, const std::string& server, const std::string& remoteID,
                std::chrono::system_clock::time_point at) {
  const fs::path dir = fs::path(configOf(s)->Dir) / "workspaces" / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set explicitly, since the mode of a newly created folder depends on the process's umask.
  fs::permissions(dir, fs::perms(0755), ec);
  const projects::movedInfo info{server, remoteID, base::RFC3339(at, false)};
  (void)base::WriteFileAtomic(dir / "moved.json", base::json::WriteFile(base::json::ToValue(info)), 0644);
}

void registerMove(Registry& r) {
  r.api[kApiMoveProject] = apiMoveProject;
  r.api[kApiMoveEstimate] = apiMoveEstimate;
  r.api[kApiMoveOpen] = apiMoveOpen;
  registerMoveFolders(r);
  // Looks up the project open in this server's workspace and gives nullopt when it has no moved
  // record.
  r.status[kMovedTo] = [](const Server& s, const http::Request&) -> std::optional<bj::value> {
    auto moved = projects::movedTo(*configOf(s), projectWS(s).ProjectID);
    if (!moved) return std::nullopt;
    return base::json::ToValue(*moved);
  };
}

}  // namespace pelmar::server::move
