// The steps of a move job: the bundle (pack, upload, import), the work-folder
// folders through fs push children, and the local files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/reader.h"
#include "chunkup/chunkup.h"
#include "config/config.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "lumbra/workdir.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/move/internal.h"
#include "server/project/fs_push.h"
#include "workfs/fs.h"
#include "workfs/ignore.h"

namespace pelmar::server::move {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kWriteBuffer = 1u << 20;
// The limit of one import status request; a failed one is asked again.
constexpr auto kStatusLimit = 60s;

// Sleeps d on the clock; false when ctx ended first.
bool waitFor(base::Clock& clock, const base::Context& ctx, base::Clock::Duration d) {
  // The sleep is a child context that ends either when the timer cancels it or when ctx itself
  // ends, so a stop wakes the job at once. The hour is just the length of one turn of the loop.
  const base::Context tick = base::Context::WithCancel(ctx);
  base::Timer timer = clock.AfterFunc(tick, d, [tick] { tick.Cancel(); });
  while (tick.Wait(1h)) {
  }
  // The child has ended in both cases, so only the parent's error can tell a finished wait from a
  // stop.
  return ctx.Err().ok();
}

// Token and project are captured by value, so the decorator doesn't depend on the caller's
// strings. The project header is left out when the id is empty, as in pushProject, where the
// import is not addressed to an existing project.
decorator bearer(const std::string& token, const std::string& project = "") {
  return [token, project](httpc::Request& r) {
    r.header.Set("Authorization", "Bearer " + token);
    if (!project.empty()) r.header.Set("X-Pelmar-Project", project);
  };
}

// Reads a descriptor it does not own.
class fdView : public base::Reader {
 public:
  explicit fdView(int fd) : fd_(fd) {}
  // Returns 0 at the end of the file and retries when a signal interrupts the read. It reads from
  // the descriptor's current offset, so the caller has to position the file first.
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t k = ::read(fd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::FromErrno(errno, "read");
      return static_cast<size_t>(k);
    }
  }

 private:
  int fd_;
};

// write may take fewer bytes than it was given. If it takes 4 of 10, the loop goes on with the
// remaining 6.
base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::FromErrno(errno, "write");
    data.remove_prefix(static_cast<size_t>(k));
  }
  return base::Ok();
}

// The temporary bundle file in <data folder>/cache, closed and removed when
// it goes.
struct tempBundle {
  int fd = -1;
  std::string path;
  // Runs on every way out of pushProject, so the bundle disappears after a success, an error or a
  // stop. The defaults of -1 and an empty path mean that there is nothing to clean up.
  ~tempBundle() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Status makeTemp(const std::string& cache, tempBundle& t) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // mkostemps replaces the X's in this string, so the name is built anew for each attempt. The 4
    // is the length of ".tar", the part after the X's.
    std::string name = cache + "/move-XXXXXX.tar";
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd >= 0) {
      t.fd = fd;
      t.path = name;
      return base::Ok();
    }
    // The first failure is taken to mean that the cache folder may be missing, so it is created
    // and the file tried once more. Errors from creating it are ignored, because the second
    // attempt reports the one that matters.
    if (attempt == 1) return base::FromErrno(errno, "create " + cache + "/move-*.tar");
    std::error_code ec;
    fs::create_directories(cache, ec);
    fs::permissions(cache, fs::perms(0755), ec);
  }
  return base::Ok();
}

// Whether x is p or lies under it.
bool within(const std::string& x, std::string p) {
  // The slash is dropped here and put back for the comparison, so "out/" contains "out/raw" but
  // not "outer".
  if (!p.empty() && p.back() == '/') p.pop_back();
  return x == p || base::HasPrefix(x, p + "/");
}

// Turns "/photos/x.jpg/" into "photos/x.jpg", and a string of nothing but slashes into an empty
// one.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The id under which the server knows the project, taken from the record of its move. Without a
// record, or with one that has no id, the local id is used.
std::string remoteProjectID(const Server& s, const std::string& id) {
  auto moved = projects::movedTo(*configOf(s), id);
  return moved && !moved->project_id.empty() ? moved->project_id : id;
}

// Collects the export's pieces into writes of 1 MiB and reports the running total after each
// write. It leaves the descriptor's offset at the end of the bundle, which pushProject uses to
// learn the size.
base::Status writeBundle(const base::Context& ctx, const projectExport& plan, int fd,
                         const std::function<void(int64_t)>& progress) {
  std::string buf;
  buf.reserve(kWriteBuffer);
  int64_t sum = 0;
  auto flush = [&]() -> base::Status {
    if (buf.empty()) return base::Ok();
    if (auto st = writeAll(fd, buf); !st.ok()) return st;
    sum += static_cast<int64_t>(buf.size());
    buf.clear();
    if (progress) progress(sum);
    return base::Ok();
  };
  base::Status st = plan.write(ctx, [&](std::string_view data) -> base::Status {
    while (!data.empty()) {
      // Never 0 here, because a full buffer is flushed at once. With 1,000,000 bytes held and a
      // piece of 100,000, 48,576 fill the buffer and go out, and 51,424 start the next one.
      const size_t room = kWriteBuffer - buf.size();
      buf.append(data.substr(0, room));
      data.remove_prefix(std::min(room, data.size()));
      if (buf.size() == kWriteBuffer)
        if (auto e = flush(); !e.ok()) return e;
    }
    return base::Ok();
  });
  if (!st.ok()) return st;
  // Writes the last part, which didn't fill the buffer. Without it the bundle would be cut short.
  return flush();
}

// Packs the project, uploads the bundle in chunks, starts the import and polls until the server
// reports its end. On success it returns the server's result and the pairs for linkLocalFiles.
base::Result<std::pair<bj::object, linkPairs>> pushProject(const Server& s, const base::Context& ctx, moveJob& job,
                                                           const moveParams& p) {
  auto plan = newExport(s, p.meta, p.dir, p.localFiles, p.paths, p.skip);
  if (!plan.ok()) return plan.error();
  job.startPhase("pack", plan->total);

  tempBundle file;
  if (auto st = makeTemp(configOf(s)->Dir + "/cache", file); !st.ok()) return st.error();
  if (auto st = writeBundle(ctx, *plan, file.fd, [&job](int64_t n) { job.progress(n); }); !st.ok()) return st.error();
  // The offset after writing is the exact size, while the total of the pack phase came from the
  // plan. The file then has to be rewound, or the reader would start at its end and send nothing.
  const off_t size = ::lseek(file.fd, 0, SEEK_CUR);
  if (size < 0 || ::lseek(file.fd, 0, SEEK_SET) < 0) return base::FromErrno(errno, "seek " + file.path);

  auto token = nodePAT(ctx, p.server, p.nodeToken);
  if (!token.ok()) return token.error();
  const decorator dec = bearer(*token);

  job.startPhase("upload", size);
  chunkup::Client up;
  up.Base = p.server + "/_pelmar/api/";
  up.Decorate = dec;
  fdView reader(file.fd);
  auto upload = up.Upload(ctx, reader, size, [&job](int64_t n) { job.progress(n); });
  if (!upload.ok())
    return i18n::Errorf("传到 %s 失败：%v", "Upload to %s failed: %v", p.server, upload.error().Message());

  job.startPhase("import", size);
  // The import reports no bytes, so its phase is shown as complete from the start and its end is
  // learned from the polls alone.
  job.progress(size);
  const bj::value start{{"chunk", *upload}, {"replace", p.replace}};
  bj::value started;
  if (auto st = moveCall(ctx, p.server, dec, "POST", "setup/import", &start, &started); !st.ok()) return st.error();
  const bj::value* jobID = started.is_object() ? started.as_object().if_contains("job") : nullptr;
  if (!jobID || !jobID->is_string() || jobID->as_string().empty())
    return i18n::New("服务器的回答看不懂（两边的 Pelmar 版本不一样？都更新到最新）",
                     "The server's answer makes no sense (different Pelmar versions? update both)");
  // The id comes from the server's answer, so it is escaped before it goes into a query.
  const std::string statusPath = "setup/import/status?job=" + http::QueryEscape(std::string(jobID->as_string()));

  for (;;) {
    // Waits before the first poll too. This is also where a stop ends the loop: a request broken
    // off by the cancelled context just continues to here.
    if (!waitFor(*clockOf(s), ctx, 2s)) return ctx.Err().error();
    bj::value answer;
    if (!moveCall(ctx, p.server, dec, "GET", statusPath, nullptr, &answer, kStatusLimit).ok()) continue;
    if (!answer.is_object()) continue;
    const bj::object& a = answer.as_object();
    const bj::value* state = a.if_contains("state");
    if (!state || !state->is_string()) continue;
    if (state->as_string() == "done") {
      bj::object result;
      if (const bj::value* r = a.if_contains("result"); r && r->is_object()) result = r->as_object();
      // Set after the copy, so the address this job used replaces any "server" in the answer.
      result["server"] = p.server;
      return std::make_pair(std::move(result), plan->linkLater);
    }
    if (state->as_string() == "failed") {
      // The server's own message is passed on unchanged, and the general one is used only when it
      // is missing, empty or not a string.
      const bj::value* e = a.if_contains("error");
      if (e && e->is_string() && !e->as_string().empty()) return base::Other(std::string(e->as_string()));
      return i18n::New("服务器上导入失败", "The import failed on the server");
    }
  }
}

// Returns bytes and file count of what a push of this path would send. A path that can't be read
// gives {0, 0}, and a single file counts as one without regard to any rules.
std::pair<int64_t, int64_t> pushSize(const std::string& full) {
  std::error_code ec;
  const fs::file_status st = fs::status(full, ec);
  if (ec) return {0, 0};
  if (!fs::is_directory(st)) {
    const auto size = fs::file_size(full, ec);
    return {ec ? 0 : static_cast<int64_t>(size), 1};
  }
  workfs::Ignore rules;
  // Rules are read from the top of the given folder alone, and paths are matched relative to it.
  // Without the file, the empty rules match nothing.
  if (auto text = base::ReadFile(fs::path(full) / ".pelmarignore"); text.ok()) rules = workfs::ParseIgnore(*text);
  int64_t bytes = 0, files = 0;
  fs::recursive_directory_iterator it(full, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = it->path().lexically_relative(full).generic_string();
    std::error_code sec;
    // A link to a folder isn't entered. It falls through to the file branch and counts as one
    // entry of 0 bytes.
    if (it->is_directory(sec) && !it->is_symlink(sec)) {
      // A made-up child is matched because a rule such as "/raw/" covers what lies in the folder.
      // For raw the path tested is "raw/x", and a match keeps the walk from going in.
      if (name[0] == '.' || rules.Match(rel + "/x")) it.disable_recursion_pending();
      continue;
    }
    if (name[0] == '.' || rules.Match(rel)) continue;
    const auto size = it->is_regular_file(sec) ? it->file_size(sec) : 0;
    bytes += sec ? 0 : static_cast<int64_t>(size);
    ++files;
  }
  return {bytes, files};
}

// Turns each skipped path into a line of the .pelmarignore in the chosen folder above it, where
// pushSize picks it up. The rules stay on disk after the job.
void applySkips(const std::string& workDir, const std::vector<std::string>& paths,
                const std::vector<std::string>& skips) {
  for (const std::string& skip : skips) {
    const std::string s = trimSlashes(skip);
    for (const std::string& path : paths) {
      const std::string p = trimSlashes(path);
      // Passes over skips that aren't strictly below this folder, including the folder itself,
      // since there would be no path left to write a rule for.
      if (p.empty() || !base::HasPrefix(s, p + "/") || s.size() == p.size() + 1) continue;
      const std::string rest = s.substr(p.size() + 1);
      std::error_code ec;
      const fs::path target = fs::path(workDir) / s;
      // A file gets a rule without a trailing slash. A target that doesn't exist is treated like a
      // folder.
      const bool file = fs::exists(target, ec) && !fs::is_directory(target, ec);
      const std::string rule = "/" + rest + (file ? "" : "/");
      const fs::path ignore = fs::path(workDir) / p / ".pelmarignore";
      std::string content;
      if (auto text = base::ReadFile(ignore); text.ok()) content = *text;
      // The newlines on both sides compare whole lines, so an existing "/a/raw/" isn't taken for
      // "/raw/", and repeating a move adds no duplicates.
      if (("\n" + content).find("\n" + rule + "\n") != std::string::npos) continue;
      if (content.empty()) {
        content = i18n::T("# 不同步的（写法照 .gitignore）", "# Not synced (.gitignore-style)") + "\n";
      } else if (content.back() != '\n') {
        content += '\n';
      }
      content += rule + "\n";
      (void)base::WriteFileAtomic(ignore, content, 0644);
    }
  }
}

base::Result<std::vector<std::string>> uploadFolders(const Server& s, const base::Context& ctx, moveJob& job,
                                                     const moveParams& p) {
  const std::shared_ptr<config::Config>& cfg = configOf(s);
  const std::string remote = remoteProjectID(s, p.meta.project_id);
  const std::string work = lumbra::WorkFilesDir(cfg->Dir, cfg->Server, p.meta.name, p.meta.project_id);
  std::vector<std::string> paths;
  // All paths are checked before a rule is written or a token requested, so one invalid path ends
  // the step with nothing changed. An empty path, which would mean the whole work folder, is
  // refused too.
  for (const std::string& raw : p.paths) {
    auto clean = workfs::Clean(raw);
    if (!clean.ok() || clean->empty() || work.empty())
      return i18n::KindErrorf(base::Kind::kInvalid, "路径不对：%s", "Invalid path: %s", raw);
    paths.push_back(*clean);
  }
  // Has to come before the sizes are added up and the folders pushed, or the total would include
  // the skipped parts.
  applySkips(work, paths, p.skip);
  int64_t total = 0;
  for (const std::string& path : paths) total += pushSize(work + "/" + path).first;
  job.startPhase("files", total);
  auto token = nodePAT(ctx, p.server, p.nodeToken);
  if (!token.ok()) return token.error();
  std::vector<std::string> pushed;
  int64_t sum = 0;
  for (const std::string& path : paths) {
    job.set([&](moveJob& j) { j.current = path; });
    auto st = pushOne(
        ctx, p.server, *token, remote,
        [&](int64_t n) {
          // The push reports increments, so they are added up here across all folders. The upload
          // callbacks elsewhere in the job already report totals.
          sum += n;
          job.progress(sum);
        },
        work + "/" + path, path);
    if (!st.ok()) {
      // A stop also makes the push fail. Returning the context's error keeps it from being
      // reported as a failed push.
      if (!ctx.Err().ok()) return ctx.Err().error();
      return i18n::Errorf("推 %s 失败：%v", "Pushing %s failed: %v", path, st.error().Message());
    }
    pushed.push_back(path);
  }
  job.set([](moveJob& j) { j.current.clear(); });
  return pushed;
}

base::Result<std::pair<int64_t, linkPairs>> uploadLocalFiles(const Server& s, const base::Context& ctx, moveJob& job,
                                                             const moveParams& p) {
  // Made without any selection, because only its list of local files and their twins is used. No
  // bundle is written from this plan.
  auto plan = newExport(s, p.meta, p.dir, {}, {}, {});
  if (!plan.ok()) return plan.error();
  const std::string remote = remoteProjectID(s, p.meta.project_id);
  auto token = nodePAT(ctx, p.server, p.nodeToken);
  if (!token.ok()) return token.error();
  const decorator dec = bearer(*token, remote);

  linkPairs pairs;
  std::vector<exportFile> send;
  int64_t total = 0;
  for (const exportFile& f : plan->locals) {
    // The chosen names and the twin map use bare names, so the "files/" prefix, 6 characters long,
    // is cut off before either is consulted.
    const std::string name = base::HasPrefix(f.name, "files/") ? f.name.substr(6) : f.name;
    if (!p.localFiles.count(name)) continue;
    const auto twin = plan->localTwin.find(name);
    if (twin != plan->localTwin.end()) {
      bool inPath = false, skipped = false;
      for (const std::string& path : p.paths) inPath = inPath || within(twin->second, path);
      for (const std::string& sk : p.skip) skipped = skipped || within(twin->second, sk);
      // The twin already goes up with its folder, so a link on the server replaces a second
      // upload. With paths {out} and skip {out/raw}, a twin at out/report.pdf is paired, while one
      // at out/raw/scan.bin is uploaded as a file of its own.
      if (inPath && !skipped) {
        pairs.emplace_back(name, twin->second);
        continue;
      }
    }
    std::error_code ec;
    if (const auto size = fs::file_size(f.path, ec); !ec) total += static_cast<int64_t>(size);
    send.push_back({name, f.path});
  }

  job.startPhase("local", total);
  chunkup::Client up;
  up.Base = p.server + "/_pelmar/api/";
  up.Decorate = dec;
  int64_t before = 0, count = 0;
  for (const exportFile& f : send) {
    job.set([&](moveJob& j) { j.current = f.name; });
    auto fd = base::Open(f.path, O_RDONLY | O_CLOEXEC);
    // A file that can't be opened any more is left out and not counted, and the rest still go up.
    if (!fd.ok()) continue;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) continue;
    fdView reader(fd->get());
    // n starts again at 0 for each file, so the bytes of the finished ones are added. After a file
    // of 100 bytes, 30 bytes of the next show as 130.
    auto id = up.Upload(ctx, reader, st.st_size, [&](int64_t n) { job.progress(before + n); });
    if (!id.ok()) return i18n::Errorf("传 %s 失败：%v", "Uploading %s failed: %v", f.name, id.error().Message());
    const bj::value body{{"chunk", *id}, {"name", f.name}};
    // The upload alone leaves a chunk on the server. This call makes it a local file under its
    // name, in the project given by the decorator's header.
    if (auto done = moveCall(ctx, p.server, dec, "POST", "local/files/from-chunk", &body, nullptr); !done.ok())
      return done.error();
    before += st.st_size;
    ++count;
  }
  job.set([](moveJob& j) { j.current.clear(); });
  return std::make_pair(count, std::move(pairs));
}

// Expects the folders to be on the server already, since each pair names a work file there. The
// first failure ends the loop, and links made before it remain.
base::Status linkLocalFiles(const Server& s, const base::Context& ctx, const moveParams& p, const linkPairs& pairs) {
  const std::string remote = remoteProjectID(s, p.meta.project_id);
  auto token = nodePAT(ctx, p.server, p.nodeToken);
  if (!token.ok()) return token.error();
  const decorator dec = bearer(*token, remote);
  for (const auto& [name, path] : pairs) {
    const bj::value body{{"name", name}, {"path", path}};
    if (auto st = moveCall(ctx, p.server, dec, "POST", "local/files/link", &body, nullptr); !st.ok())
      return i18n::Errorf("在服务器上生成 %s 失败：%v", "Failed to create %s on the server: %v", name,
                          st.error().Message());
  }
  return base::Ok();
}

}  // namespace pelmar::server::move
