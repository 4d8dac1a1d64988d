// Trial runs: the code copy, the scratch tables of a rolled-back run, the
// logged writes of a committed one, the hooks that keep a rolled-back run
// from changing things elsewhere, and the finishers with their report.
#include "server/runs/trial.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "auth/user.h"
#include "base/file.h"
#include "base/format.h"
#include "base/inside.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "server/project/functions.h"
#include "server/project/tables.h"
#include "server/runs/trial_changes.h"
#include "workfs/disk.h"
#include "workfs/fs.h"
#include "workfs/overlay.h"

namespace pelmar::server::runs {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::Error errNoBackOffice() {
  return i18n::New(
      "你的账号不能改后台，不能试跑没推的代码：找管理员在 设置 → 成员 里打开「能改后台」",
      "Your account can't change the back office, so it can't trial-run unpushed code: ask an admin to turn on "
      "\"Can change the back office\" in Settings → Members",
      base::Kind::kRefused);
}

base::Error errBadPath(const std::string& path) {
  return pairErrorf(base::Kind::kInvalid, "试跑带的文件路径不对：%s", "Invalid file path in the trial run: %s", path);
}

base::Error errTooMuchCode() {
  return i18n::New("试跑带的文件太多了（最多 8MB）：只带改过的函数代码",
                   "Too much code for a trial run (8MB max): bring only the changed function code",
                   base::Kind::kInvalid);
}

base::Error errOutside() {
  return i18n::New(
      "试跑（默认回滚）时不对外发会改东西的请求，也不开浏览器、不执行命令：这些撤不回。确认要真的发，加 "
      "--allow-external",
      "A trial run (rolled back by default) doesn't send requests that change things elsewhere, open a browser or "
      "run commands: those can't be undone. To really send them, add --allow-external",
      base::Kind::kRefused);
}

base::Error fsError(const std::error_code& ec, const std::string& what) {
  return base::IOError(what + ": " + ec.message());
}

// --- The code copy ------------------------------------------------------------------

// Makes the folders from root down to folder (mode 0755) inside the copy.
// Refuses a link on the way: a file written beyond it would land in the real
// project (a link of the copied trees, or a name that a file system which
// ignores letter case takes for a linked entry).
base::Status makeFolders(const fs::path& root, const fs::path& folder, const std::string& sent) {
  fs::path at = root;
  for (const fs::path& part : folder.lexically_relative(root)) {
    at /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (fs::is_symlink(st)) return errBadPath(sent);
    if (fs::is_directory(st)) continue;
    if (fs::exists(st)) return base::IOError(at.string() + ": not a folder");
    fs::create_directory(at, ec);
    if (ec) return fsError(ec, at.string());
    fs::permissions(at, fs::perms(0755), ec);
  }
  return base::Ok();
}

// Copies the folder from into to: folders with mode 0755, files byte for
// byte, links as links; node_modules folders and unreadable entries left out.
base::Status copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return fsError(ec, to.string());
  fs::permissions(to, fs::perms(0755), ec);
  fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
  if (ec) return base::Ok();  // an unreadable folder is copied empty
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the walk cannot go on: what was copied stays
    const fs::path rel = it->path().lexically_relative(from);
    const fs::path dest = to / rel;
    std::error_code st;
    const fs::file_status s = it->symlink_status(st);
    if (st) continue;  // unreadable: skipped
    if (fs::is_symlink(s)) {
      fs::copy_symlink(it->path(), dest, st);
      if (st) return fsError(st, dest.string());
    } else if (fs::is_directory(s)) {
      if (it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directory(dest, st);
      if (st) return fsError(st, dest.string());
      fs::permissions(dest, fs::perms(0755), st);
    } else if (fs::is_regular_file(s)) {
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) continue;  // unreadable: skipped
      std::ofstream out(dest, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      if (!out) return base::IOError(dest.string() + ": the copy could not be written");
    }
  }
  return base::Ok();
}

// --- Outside effects of a rolled-back run ------------------------------------------

bool readingMethod(std::string_view method) {
  const std::string m = base::ToLower(method);
  return m.empty() || m == "get" || m == "head";
}

// The browser host of a rolled-back run: it opens nothing.
class blockedBrowser : public localfn::BrowserHost {
 public:
  base::Result<std::shared_ptr<localfn::BrowserPage>> Open(const base::Context&,
                                                           const localfn::BrowserOptions&) override {
    return errOutside();
  }
  base::Result<std::string> ProfileID(const std::string&) override { return std::string(); }
};

// Keeps the run to reading from the outside world: requests other than GET
// and HEAD, tool calls, browsers, commands, uploads, opening with the
// system and managed-connection requests are refused.
void onlyReading(localfn::Host& host) {
  auto fetch = host.Fetch;
  host.Fetch = [fetch](const base::Context& ctx,
                       const localfn::FetchRequest& req) -> base::Result<localfn::FetchResponse> {
    if (!readingMethod(req.Method)) return errOutside();
    return fetch(ctx, req);
  };
  if (host.LLMFetch) {
    auto llmFetch = host.LLMFetch;
    host.LLMFetch = [llmFetch](const base::Context& ctx, const std::string& provider,
                               const localfn::FetchRequest& req) -> base::Result<localfn::FetchResponse> {
      if (!readingMethod(req.Method)) return errOutside();
      return llmFetch(ctx, provider, req);
    };
  }
  host.MCP = [](const base::Context&, const std::string&, const std::string&,
                const std::optional<localfn::Record>&) -> base::Result<localfn::Value> { return errOutside(); };
  host.Browser = std::make_shared<blockedBrowser>();
  host.NoExec = true;
  host.Upload = [](const base::Context&, const std::string&, const std::string&,
                   const std::string&) -> base::Result<localfn::Record> { return errOutside(); };
  host.Open = [](const std::string&, bool) -> base::Status { return errOutside(); };
  if (host.ConnectionsRequest)
    host.ConnectionsRequest = [](const base::Context&, const std::string&,
                                 const localfn::Record&) -> base::Result<localfn::Value> { return errOutside(); };
}

// --- The temporary folder -------------------------------------------------------------

// A new folder "pelmar-dev-<random>" in the system's temporary folder, mode 0700.
base::Result<fs::path> makeTempDir() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fsError(ec, "temporary folder");
  for (int i = 0; i < 8; ++i) {
    fs::path dir = tmp / ("pelmar-dev-" + base::RandomHex(8));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::FromErrno(errno, dir.string());
  }
  return base::IOError("no free name for a trial run's temporary folder in " + tmp.string());
}

void removeTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) base::Logf("试跑的临时文件夹 %s 删不掉：%s", dir.string(), ec.message());
}

std::string userName(const localfn::Host& host) {
  if (!host.User) return "";
  const bj::value* name = host.User->if_contains("name");
  return name && name->is_string() ? std::string(name->get_string()) : "";
}

bj::value changeList(const std::vector<devChange>& changes) {
  if (changes.empty()) return nullptr;
  bj::array out;
  for (const devChange& c : changes) out.push_back(c.value());
  return out;
}

// The work folder of the run as a file system, when it has one.
std::shared_ptr<workfs::FS> workFolder(const localfn::Host& host) {
  if (host.WorkFS) return host.WorkFS;
  if (!host.WorkFiles.empty()) return workfs::NewDisk(host.WorkFiles);
  return nullptr;
}

}  // namespace

// --- The request ---------------------------------------------------------------------

bool readDevRequest(const bj::value& v, devRequest& dev) {
  if (!v.is_object()) return false;
  const bj::object& o = v.get_object();
  if (const bj::value* files = base::json::FindFold(o, "files"); files && !files->is_null()) {
    if (!files->is_object()) return false;
    for (const auto& kv : files->get_object()) {
      if (!kv.value().is_string()) return false;
      dev.files[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  for (auto [key, flag] : {std::pair{"commit", &dev.commit}, std::pair{"allow_external", &dev.allow_external}}) {
    const bj::value* b = base::json::FindFold(o, key);
    if (!b || b->is_null()) continue;
    if (!b->is_bool()) return false;
    *flag = b->get_bool();
  }
  return true;
}

// --- The code copy -------------------------------------------------------------------

base::Status devCodeDir(const std::string& projectDir, const std::string& copyDir,
                        const std::map<std::string, std::string>& files) {
  // Every path clean and outside .git, the contents within the limit.
  std::set<std::string> touched;
  struct sentFile {
    std::string clean;
    const std::string* sent;  // the path as sent
    const std::string* content;
  };
  std::vector<sentFile> cleaned;
  size_t total = 0;
  for (const auto& [path, content] : files) {
    auto clean = workfs::Clean(path);
    if (!clean.ok() || clean->empty() || *clean == ".git" || base::HasPrefix(*clean, ".git/")) return errBadPath(path);
    touched.insert(clean->substr(0, clean->find('/')));
    cleaned.push_back({*clean, &path, &content});
    total += content.size();
  }
  if (total > kMaxTrialCode) return errTooMuchCode();

  // The project's entries: linked, or copied when touched.
  const fs::path root(copyDir);
  std::error_code ec;
  fs::directory_iterator it(projectDir, ec);
  if (ec) return fsError(ec, projectDir);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fsError(ec, projectDir);
    const std::string name = it->path().filename().string();
    if (name == ".git") continue;
    const fs::path dest = root / name;
    if (!touched.count(name)) {
      fs::create_symlink(fs::absolute(it->path()), dest, ec);
      if (ec) return fsError(ec, dest.string());
      continue;
    }
    std::error_code st;
    if (it->is_directory(st)) {
      // A linked folder is copied from where it points when that lies in the
      // project; one that leads outside is not copied in (the copy would
      // make what lies there count as the project's): only the sent files
      // stand in its place.
      if (!it->is_symlink(st) || base::ResolveInside(projectDir, it->path()).ok()) {
        PELMAR_TRY(copyTree(it->path(), dest));
      } else {
        PELMAR_TRY(makeFolders(root, dest, name));
      }
    }
    // A touched plain file (or link) is left out: the sent content replaces it.
  }

  // The sent files, each replacing whatever stands at its place.
  for (const auto& [path, sent, content] : cleaned) {
    const fs::path dest = root / fs::path(path).make_preferred();
    PELMAR_TRY(makeFolders(root, dest.parent_path(), *sent));
    fs::remove(dest, ec);
    if (ec && fs::is_directory(fs::symlink_status(dest))) return fsError(ec, dest.string());
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    out.write(content->data(), static_cast<std::streamsize>(content->size()));
    out.close();
    if (!out) return base::IOError(dest.string() + ": the sent file could not be written");
    fs::permissions(dest, fs::perms(0644), ec);
  }
  return base::Ok();
}

bool sameJSON(std::string_view a, std::string_view b) {
  auto canon = [](std::string_view text) {
    auto v = base::json::Parse(text);
    base::json::WriteOptions opts;
    opts.sort_keys = true;
    return base::json::Write(v.ok() ? *v : bj::value(), opts);
  };
  return canon(a) == canon(b);
}

std::string devRunFile(const Server& s, const std::string& runID) {
  return (fs::path(configOf(s)->Dir) / "dev-runs" / projectWS(s).ProjectID / (runID + ".json")).string();
}

// --- Setting up -------------------------------------------------------------------------

base::Result<devFinisher> devHost(const Server& s, const http::Request& r, localfn::Host& host, const devRequest& dev,
                                  const std::string& runID) {
  // In a server deployment only an account that may change the back office
  // runs code it has not pushed.
  if (configOf(s)->Server) {
    const auth::User* user = auth::UserOf(r);
    if (!user || !auth::MayChangeBackOffice(*user)) return errNoBackOffice();
  }

  // The code copy, which the function is compiled from.
  PELMAR_ASSIGN(fs::path temp, makeTempDir());
  const fs::path code = temp / "project";
  std::error_code ec;
  fs::create_directory(code, ec);
  if (!ec) fs::permissions(code, fs::perms(0755), ec);
  if (ec) {
    removeTree(temp);
    return fsError(ec, code.string());
  }
  if (auto st = devCodeDir(projectWS(s).Dir, code.string(), dev.files); !st.ok()) {
    removeTree(temp);
    return st.error();
  }
  host.WorkDir = code.string();
  host.CopyOf = projectWS(s).Dir;

  // The project's table view and the user's name.
  projectDB view = cur(s);
  const std::string user = userName(host);

  // Committed: the real tables, every write logged.
  if (dev.commit) {
    auto log = std::make_shared<undoStore>(view.c);
    view.c = log;
    host.DB = runTables(localDB(view));
    const std::string file = devRunFile(s, runID);
    return devFinisher([temp, log, runID, user, file](const base::Context&, const std::string& fn) -> bj::value {
      removeTree(temp);
      std::vector<devChange> changes = log->changes();
      bj::object report;
      report["mode"] = "commit";
      report["run_id"] = runID;
      report["changes"] = changeList(changes);
      if (!changes.empty()) {
        devRunLog rec;
        rec.id = runID;
        rec.fn = fn;
        rec.user = user;
        rec.at = base::RFC3339(std::chrono::system_clock::now(), true);
        rec.changes = std::move(changes);
        // The report is made whatever happens to the file.
        if (auto st = writeDevRunLog(file, rec); !st.ok())
          base::Logf("试跑 %s 的改动记录写不下：%v", runID, st.error());
      }
      return report;
    });
  }

  // Rolled back: scratch copies of the tables, no data-change notices.
  const std::string scratchPath = (temp / "scratch.db").string();
  auto scratchDB = localdb::Open(scratchPath);
  if (!scratchDB.ok()) {
    removeTree(temp);
    return scratchDB.error();
  }
  std::shared_ptr<localdb::DB> baseDB = localData(s);  // the store behind view.c, when it could be opened
  auto scratch = std::make_shared<scratchStore>(view.c, view.projectID, *scratchDB, baseDB);
  view.c = scratch;
  view.tids = std::make_shared<tableIDs>();
  view.onWrite = nullptr;
  host.DB = runTables(localDB(view));

  // The work folder: changes land in a scratch folder on top. Local
  // copies of work files (ctx.fs.toLocal) are made beside it, so that none
  // of the run's files reach the project's local files.
  std::shared_ptr<workfs::Overlay> overlay;
  if (auto base = workFolder(host)) {
    overlay = workfs::NewOverlay(base, workfs::NewDisk((temp / "work").string()));
    host.WorkFS = overlay;
  }
  if (!host.FilesDir.empty()) host.NewFilesDir = (temp / "files").string();

  // Only reading from the outside world, unless allowed.
  if (!dev.allow_external) onlyReading(host);

  // At the end: the report of what changed, then the scratch copy goes.
  return devFinisher(
      [temp, scratch, scratchPath, overlay, runID](const base::Context& ctx, const std::string&) -> bj::value {
        bj::object report;
        report["mode"] = "rollback";
        report["run_id"] = runID;
        report["changes"] = changeList(scratch->changes(ctx));
        if (overlay) {
          bj::object files;
          for (const auto& [path, what] : overlay->Changes()) files[path] = what;
          report["files"] = std::move(files);
        }
        if (auto st = localdb::Close(scratchPath); !st.ok())
          base::Logf("试跑的临时表关不掉：%v", st.error());  // the folder goes all the same
        removeTree(temp);
        return report;
      });
}

}  // namespace pelmar::server::runs
