/*
 * Finds, downloads and installs newer versions of the program, and lets a local client steer this
 * over a token-guarded HTTP endpoint on 127.0.0.1. One state record under mu_ moves from available
 * to downloading, ready and installing; the timed checks, the endpoint and the automatic mode all
 * go through it. Downloads run on background threads without holding mu_, so the state can be read
 * meanwhile. A check may announce another version during a download, which therefore compares what
 * it fetched with what is on offer before it publishes the file. The destructor cancels ctx_
 * before it joins the threads.
 */
#include "desktop/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <regex>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/clock_sleep.h"
#include "base/codec.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "desktop/capped.h"
#include "http/http.h"
#include "httpc/client.h"
#include "version/version.h"

namespace pelmar::desktop {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run waits kFirstCheck before its first check and kCheckEvery between later ones.
constexpr auto kFirstCheck = 30s;
constexpr auto kCheckEvery = 4h;
constexpr auto kFeedLimit = 30s;
constexpr size_t kFeedBody = 1 << 20;
constexpr size_t kAutoBody = 1024;
constexpr char kShellFile[] = "desktop-shell.json";
constexpr char kPrefsFile[] = "update-prefs.json";
constexpr char kTokenHeader[] = "X-Pelmar-Shell-Token";

base::Error errNotHTTPS(std::string_view address) { return base::Errorf("更新地址不是 https：%s", address); }

// Redirects go only where a first address may.
httpc::Client updateClient(std::chrono::milliseconds timeout) {
  httpc::ClientOptions o;
  o.timeout = timeout;
  o.checkRedirect = [](const std::string& url) -> base::Status {
    if (AllowedURL(url)) return base::Ok();
    return errNotHTTPS(url);
  };
  return httpc::Client(o);
}

// The lower-case hexadecimal SHA-256 of a file.
base::Result<std::string> fileSHA(const std::string& path) {
  // Reads through one buffer of 1 MiB whatever the file's size; a read of 0 bytes is its end. An
  // open or read error is returned, which Fetch treats like a digest that doesn't match.
  PELMAR_ASSIGN(base::Fd f, base::Open(path, O_RDONLY | O_CLOEXEC));
  base::SHA256Stream h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    PELMAR_ASSIGN(size_t n, base::ReadSome(f.get(), buf.data(), buf.size()));
    if (n == 0) break;
    h.Add(std::string_view(buf.data(), n));
  }
  return h.Hex();
}

// The SHA-256 of a download, computed on a thread of its own so that it
// overlaps the network and the disk: the pieces are copied into blocks that
// the thread hashes in order. At most kBlocks blocks are in flight; Add waits
// for one when all are.
class hashBehind {
 public:
  hashBehind() : thread_([this] { hash(); }) {}
  // Fetch can leave early without asking for the digest. The thread is then ended and joined here,
  // since destroying a joinable std::thread terminates the process. After Hex it is already
  // joined.
  ~hashBehind() {
    if (thread_.joinable()) finish();
  }
  hashBehind(const hashBehind&) = delete;
  hashBehind& operator=(const hashBehind&) = delete;

  // Splits a piece at block borders: with no block begun, 2.5 MiB hands over two full blocks and
  // leaves 0.5 MiB in cur_ for the next call or for finish. hand leaves cur_ null, so another
  // block is taken only when bytes remain.
  void Add(std::string_view piece) {
    while (!piece.empty()) {
      if (!cur_) cur_ = take();
      const size_t k = std::min(piece.size(), kBlock - cur_->size());
      cur_->append(piece.data(), k);
      piece.remove_prefix(k);
      if (cur_->size() == kBlock) hand();
    }
  }
  // The digest of everything added, once the thread has hashed it.
  std::string Hex() {
    // finish joins the thread, so Hex can be called once, and nothing may be added after it.
    finish();
    return hex_;
  }

 private:
  static constexpr size_t kBlock = 1 << 20, kBlocks = 4;
  // Allocates until kBlocks blocks exist, then reuses them. Add calls it only while cur_ is null,
  // so by then all of them are queued, being hashed or free, and the wait ends as soon as the
  // thread returns one.
  std::unique_ptr<std::string> take() {
    std::unique_lock<std::mutex> lk(mu_);
    if (made_ < kBlocks) {
      ++made_;
      auto b = std::make_unique<std::string>();
      b->reserve(kBlock);
      return b;
    }
    cv_.wait(lk, [&] { return !free_.empty(); });
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void hand() {
    std::lock_guard<std::mutex> lk(mu_);
    full_.push_back(std::move(cur_));
    cv_.notify_all();
  }
  void finish() {
    // The partly filled last block goes into the queue before ended_ is set. In the other order
    // the thread could find the queue empty and leave without hashing it.
    if (cur_ && !cur_->empty()) hand();
    {
      std::lock_guard<std::mutex> lk(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void hash() {
    base::SHA256Stream h;
    for (;;) {
      std::unique_ptr<std::string> b;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !full_.empty() || ended_; });
        // ended_ alone doesn't stop the thread: blocks still queued are hashed first, and only an
        // empty queue ends the loop.
        if (full_.empty()) break;
        b = std::move(full_.front());
        full_.pop_front();
      }
      // Hashed without the lock, so that the caller can queue and take blocks meanwhile.
      h.Add(*b);
      b->clear();
      std::lock_guard<std::mutex> lk(mu_);
      free_.push_back(std::move(b));
      cv_.notify_all();
    }
    hex_ = h.Hex();
  }

  std::unique_ptr<std::string> cur_;  // the caller's: the block being filled
  std::mutex mu_;
  // Shared by both waits, the caller's for a free block and the thread's for a full one or the
  // end.
  std::condition_variable cv_;
  size_t made_ = 0;                                 // guarded by mu_
  std::deque<std::unique_ptr<std::string>> full_;   // guarded by mu_: to hash, in order
  std::vector<std::unique_ptr<std::string>> free_;  // guarded by mu_
  bool ended_ = false;                              // guarded by mu_
  std::string hex_;                                 // the thread's, read after the join
  // Declared last: members are built in this order, and the thread uses those above as soon as it
  // starts.
  std::thread thread_;
};

// update-prefs.json as an object; none when it is missing or isn't one.
std::optional<bj::object> readPrefs(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Returns once ctx has ended.
void waitEnd(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // The callback holds mu while it notifies, so the wait below can't return and destroy cv before
  // notify_all is done.
  ctx.OnCancel([&] {
    std::lock_guard<std::mutex> lk(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return ended; });
}

}  // namespace

// Three numbers and an optional fourth after a dash, with surrounding space trimmed: "1.2.3-4"
// gives {1, 2, 3, 4} and "1.2.3" gives {1, 2, 3, 0}. Anything else, such as "v1.2.3", gives none.
std::optional<std::array<uint64_t, 4>> ParseVersion(std::string_view v) {
  static const std::regex kForm(R"(^(\d+)\.(\d+)\.(\d+)(?:-(\d+))?$)");
  const std::string text = base::TrimSpace(v);
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return std::nullopt;
  std::array<uint64_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (!m[i + 1].matched) continue;
    const std::string part = m[i + 1].str();
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;  // beyond 64 bits
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  // Arrays compare from the left and by number, so 1.10.0 is newer than 1.9.9, and 1.2.3-1 newer
  // than 1.2.3. Equal versions give false, and so does one that doesn't parse.
  return x && y && *x > *y;
}

// Any https address passes; plain http passes only to this machine. The host is compared as
// written, without the port, so http to "LOCALHOST" is refused. The feed, the installer and their
// redirects all go through this rule.
bool AllowedURL(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return false;
  const std::string scheme = base::ToLower(u->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string host(u->encoded_host());
  return host == "127.0.0.1" || host == "localhost";
}

std::string PlatformKey() {
#if defined(__aarch64__)
  return "linuxArm64";
#else
  return "linuxAmd64";
#endif
}

// The last part of the address's path, used as a file name in the updates folder:
// "/dl/pelmar-1.2.run" gives "pelmar-1.2.run". The pattern wants a letter or digit first and no
// slash, so ".." or an empty name (a path ending in "/") becomes "update.run".
std::string InstallerName(std::string_view address) {
  static const std::regex kPlain("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  auto u = boost::urls::parse_uri(address);
  if (!u) return "update.run";
  const std::string path = u->path();
  const std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (!std::regex_match(last, kPlain)) return "update.run";
  return last;
}

Updater::Updater(const Edition& ed, std::string dataDir, std::string bundle, base::Clock& clock)
    : feed_([&] {
        // The environment setting goes before the edition's feed. "off" from either becomes an
        // empty feed, which makes Enabled false.
        std::string f = brand::Env("UPDATE_URL");
        if (f.empty()) f = ed.UpdateFeed;
        return f == "off" ? std::string() : f;
      }()),
      dataDir_(std::move(dataDir)),
      name_(ed.Name),
      bundle_(std::move(bundle)),
      clock_(clock),
      ctx_(base::Context::WithCancel(base::Context::Background())) {
  st_.Current = version::Version();
  st_.Auto = ReadAuto();
}

Updater::~Updater() {
  // Cancelling comes first, so that a Fetch running on ctx_ can end early instead of holding up
  // the joins below.
  ctx_.Cancel();
  if (server_) server_->Shutdown(2s);
  if (serving_.joinable()) serving_.join();
  std::vector<task> tasks;
  {
    std::lock_guard<std::mutex> lk(tasksMu_);
    // From here background starts nothing, so the swapped list is complete. The joins happen after
    // the lock is released.
    stopping_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

// The running version must parse too: Newer would be false for every feed otherwise.
bool Updater::Enabled() const { return !bundle_.empty() && !feed_.empty() && ParseVersion(version::Version()); }

void Updater::background(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lk(tasksMu_);
    if (stopping_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Each call collects the threads that have finished, so the list doesn't grow with every
      // task. A thread sets done as its last step, which keeps the joins at the end short; they
      // are made without tasksMu_.
      if (it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  for (auto& t : ended) t.join();
}

UpdateState Updater::State() const {
  std::lock_guard<std::mutex> lk(mu_);
  return st_;
}

void Updater::Run(webview::App& app, const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lk(appMu_);
    app_ = &app;
  }
  // A failure here is only logged: the timed checks work without the endpoint.
  if (auto st = Serve(); !st.ok()) base::Logf("更新接口：%v", st.error());
  if (!Enabled()) {
    base::Logf("不检查更新（bundle %q，地址 %q，版本 %s）", bundle_, feed_, version::Version());
  } else if (base::SleepFor(clock_, ctx, kFirstCheck)) {
    do {
      if (auto c = Check(ctx); c.err) base::Logf("检查更新：%v", *c.err);
    } while (base::SleepFor(clock_, ctx, kCheckEvery));
  }
  // The endpoint stays up with the process; an install started from it
  // needs the application until the run ends.
  waitEnd(ctx);
  // Install holds appMu_ for as long as it uses the application, so this waits for a hand-over in
  // progress. A later Install finds null and reports a failure.
  std::lock_guard<std::mutex> lk(appMu_);
  app_ = nullptr;
}

base::Status Updater::Serve() {
  PELMAR_ASSIGN(std::unique_ptr<http::Listener> l, http::Listen("127.0.0.1", 0));
  // Set before the serving thread starts and not changed by it, so handle reads it without a lock.
  token_ = base::RandomHex(24);
  const std::string url = "http://127.0.0.1:" + std::to_string(l->Port());
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { handle(w, r); });
  serving_ = std::thread([this, l = std::move(l)]() mutable {
    if (auto st = server_->Serve(std::move(l)); !st.ok()) base::Logf("更新接口：%v", st.error());
  });
  // Tells a client of the same user where the endpoint is and which token to send, as port 0 lets
  // the system choose a different port for each run. The listener exists before the file is
  // written.
  const bj::object file{{"token", token_}, {"url", url}, {"version", version::Version()}};
  return base::WriteFileAtomic(fs::path(dataDir_) / kShellFile, base::json::Write(file), 0600);
}

void Updater::handle(http::ResponseWriter& w, http::Request& r) {
  // Every request needs the token, and only /state may come with a method other than POST.
  if (!base::ConstantTimeEqual(r.header.Get(kTokenHeader), token_) || (r.method != "POST" && r.path != "/state"))
    return http::Error(w, "forbidden", 403);
  UpdateState st;
  if (r.path == "/state") {
    st = State();
  } else if (r.path == "/check") {
    // The check runs within the request, and its error goes into this answer's copy of the state
    // only, not into st_. Downloads and installs run in the background, so their answers may still
    // show the state from before.
    Checked c = Check(r.ctx);
    st = std::move(c.state);
    if (c.err) st.Error = c.err->Message();
  } else if (r.path == "/download") {
    background([this] { Download(); });
    st = State();
  } else if (r.path == "/install") {
    background([this] { Install(); });
    st = State();
  } else if (r.path == "/auto") {
    // A body that can't be read, isn't an object or has no boolean "on" counts as off.
    bool on = false;
    if (auto body = r.ReadBody(kAutoBody); body.ok())
      if (auto v = base::json::Parse(*body); v.ok() && v->is_object())
        if (const bj::value* flag = base::json::FindFold(v->as_object(), "on"); flag && flag->is_bool())
          on = flag->as_bool();
    SetAuto(on);
    st = State();
  } else {
    return http::NotFound(w, r);
  }
  w.header().Set("Content-Type", "application/json");
  w.Write(base::json::Write(base::json::ToValue(st)) + "\n");
}

Updater::Checked Updater::Check(const base::Context& ctx) {
  // Nothing to check, or not from there.
  if (!Enabled()) return {State(), std::nullopt};
  if (!AllowedURL(feed_)) return {State(), errNotHTTPS(feed_)};

  // The feed: at most 1 MiB of it, whatever the status.
  httpc::Request req;
  req.url = feed_;
  std::string text;
  // An error is returned only while the text is below the cap. At the cap, the text goes on to the
  // decoder in spite of the error.
  if (auto got = updateClient(kFeedLimit).Stream(ctx, req, CappedBody(text, kFeedBody));
      !got.ok() && text.size() < kFeedBody)
    return {State(), got.error()};
  Feed feed;
  if (auto st = base::json::Decode(text, feed); !st.ok()) return {State(), base::Errorf("update.json：%w", st.error())};

  // A newer version, with a sound installer for this platform.
  if (!Newer(feed.Version, version::Version())) return {State(), std::nullopt};
  // Lower case only, since Fetch compares the digest as text with the lower-case one it computes.
  static const std::regex kDigest("^[0-9a-f]{64}$");
  auto it = feed.Downloads.find(PlatformKey());
  if (it == feed.Downloads.end() || !AllowedURL(it->second.URL) || !std::regex_match(it->second.SHA256, kDigest) ||
      it->second.Bytes < 1)
    return {State(), base::Errorf("update.json 里没有 %s 的安装包", PlatformKey())};
  const Asset& asset = it->second;

  // A version not known yet replaces what was known.
  bool start = false;
  UpdateState now;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A version already known keeps its state, so a repeated check doesn't disturb a download or a
    // ready file. The comparison is with the announced version, not by age: any other version
    // newer than the running one replaces it.
    if (st_.Version != feed.Version || st_.State == "idle") {
      const bool autoOn = st_.Auto;
      st_ = UpdateState{};
      st_.State = "available";
      st_.Current = version::Version();
      st_.Kind = "app";
      st_.Auto = autoOn;
      st_.Version = feed.Version;
      st_.Notes = feed.Notes;
      st_.NotesI18n = feed.NotesI18n;
      st_.Bytes = asset.Bytes;
      asset_ = asset;
      file_.clear();
    }
    // Also true for a known version whose download failed and went back to "available", so in
    // automatic mode each check tries it again.
    start = st_.Auto && st_.State == "available";
    now = st_;
  }
  // Said, and fetched at once in automatic mode.
  base::Logf("有新版本 %s：%s", feed.Version, asset.URL);
  if (start) background([this] { Download(); });
  return {now, std::nullopt};
}

void Updater::Download() {
  Asset asset;
  std::string version;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // One download at a time. If a newly announced version finds busy_ set, its own Download
    // returns here, and the running one starts over for it at its end.
    if (busy_ || st_.State != "available") return;
    busy_ = true;
    asset = asset_;
    version = st_.Version;
    st_.State = "downloading";
    st_.Error.clear();
    st_.Received = 0;
  }
  // Progress counts toward this version only: a check may have announced
  // another one meanwhile.
  auto progress = [&](int64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    if (st_.Version == version && st_.State == "downloading") st_.Received += n;
  };
  auto path = Fetch(ctx_, asset.URL, asset.SHA256, asset.Bytes, progress);
  if (!path.ok()) base::Logf("下载更新 %s：%v", version, path.error());
  bool install = false, stale = false, again = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Another version announced while this one came in: what came is not
    // what the state now offers.
    stale = st_.Version != version || asset_.SHA256 != asset.SHA256 || asset_.Bytes != asset.Bytes;
    // A stale result leaves the state alone, as it describes the new version; a failed old
    // download doesn't put its error there either.
    if (stale) {
      // busy_ stays set until the file is gone, so that no download of the
      // new version writes the same name meanwhile.
    } else if (!path.ok()) {
      busy_ = false;
      st_.State = "available";
      st_.Error = path.error().Message();
    } else {
      busy_ = false;
      file_ = *path;
      st_.State = "ready";
      // Set outright, because Fetch reports no progress when the installer was already in the
      // folder.
      st_.Received = asset.Bytes;
      install = base::Getenv("PELMAR_UPDATE_YES") == "1";
    }
  }
  if (stale) {
    // The old installer goes; the new one's download is due.
    std::error_code ec;
    if (path.ok()) fs::remove(*path, ec);
    std::lock_guard<std::mutex> lk(mu_);
    busy_ = false;
    // Read after busy_ is cleared and under the same lock, so the call below isn't turned away by
    // this download's own mark.
    again = st_.Auto && st_.State == "available";
  }
  if (path.ok() && !stale) base::Logf("新版本 %s 下好了：%s", version, *path);
  if (install) Install();
  if (again) Download();
}

base::Result<std::string> Updater::Fetch(const base::Context& ctx, const std::string& address,
                                         const std::string& digest, int64_t size,
                                         const std::function<void(int64_t)>& progress) {
  // The folder holds this installer and nothing else.
  const fs::path dir = fs::path(dataDir_) / "updates";
  PELMAR_TRY(base::MkdirAll(dir, 0700));
  const std::string name = InstallerName(address);
  std::error_code ec;
  // A .part file left by an earlier attempt has another name than the installer, so it goes here
  // too.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code gone;
    if (e.path().filename() != name) fs::remove_all(e.path(), gone);  // what stays is overwritten or ignored
  }
  const std::string target = (dir / name).string(), part = target + ".part";

  // Already here.
  if (fs::exists(target, ec))
    if (auto sum = fileSHA(target); sum.ok() && *sum == digest) return target;

  // The download, at most one byte beyond its size, hashed as it comes.
  // The file is its owner's to run.
  httpc::Request req;
  req.url = address;
  base::Fd out;
  hashBehind hash;
  int64_t got = 0;
  // Keeps the exact error of the callbacks, which is returned in preference to whatever Stream
  // makes of it.
  std::optional<base::Error> failed;
  httpc::BodySink sink;
  sink.onHead = [&](const httpc::Response& resp) -> base::Status {
    if (resp.status != 200) {
      const std::string reason = resp.reason.empty() ? http::StatusText(resp.status) : resp.reason;
      failed = base::Errorf("下载 %s：%d %s", address, resp.status, reason);
      return *failed;
    }
    auto f = base::Open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (!f.ok()) {
      failed = f.error();
      return *failed;
    }
    out = std::move(*f);
    return base::Ok();
  };
  sink.onData = [&](std::string_view piece) -> base::Status {
    // With size 100 and 90 bytes received, a piece of 50 is cut to 11. That makes got 101, which
    // is enough to show that the body is too long, and the callback stops the transfer.
    piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(0, size + 1 - got)));
    if (auto st = base::WriteAll(out.get(), piece); !st.ok()) {
      failed = st.error();
      return *failed;
    }
    hash.Add(piece);
    got += static_cast<int64_t>(piece.size());
    if (progress) progress(static_cast<int64_t>(piece.size()));
    if (got > size) return base::Error(base::Kind::kTooLarge, "longer than its size");
    return base::Ok();
  };
  auto sent = updateClient(std::chrono::milliseconds(0)).Stream(ctx, req, sink);
  if (failed) return *failed;
  // A transfer stopped for its length is no network error: it falls through to the size check,
  // which removes the part file.
  if (!sent.ok() && got <= size) return sent.error();
  out.reset();

  // Exactly the size and the digest.
  if (got == size && hash.Hex() == digest) {
    // The target name appears only after size and digest have matched, so an incomplete download
    // stays under .part. The rename also replaces an old target with another digest.
    if (::rename(part.c_str(), target.c_str()) != 0) return base::FromErrno(errno, "rename " + part);
    return target;
  }
  fs::remove(part, ec);  // a file that stays is removed by the next download
  return base::Other("下载的安装包大小或 sha256 对不上");
}

void Updater::Install() {
  std::string file, version;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (st_.State != "ready" || file_.empty()) return;
    // Leaving "ready" under the lock makes a second Install return above. mu_ is released before
    // appMu_ is taken, and is taken again only inside it; keep that order to avoid a deadlock.
    st_.State = "installing";
    file = file_;
    version = st_.Version;
  }
  std::lock_guard<std::mutex> app(appMu_);
  base::Status handed = base::Other("窗口已经关了");
  if (app_) handed = app_->HandOff(file);
  if (!handed.ok()) {
    base::Logf("安装更新失败：%v", handed.error());
    std::lock_guard<std::mutex> lk(mu_);
    st_.State = "ready";
    st_.Error = handed.error().Message();
    return;
  }
  base::Logf("新版本 %s 退出后换上", version);
  // app_ is not null here, since handed starts as an error and only a HandOff can replace it.
  // appMu_ is still held, so Run can't clear the pointer in between.
  app_->Quit();
}

bool Updater::ReadAuto() const {
  auto prefs = readPrefs(fs::path(dataDir_) / kPrefsFile);
  // Automatic mode is the default: only a readable "auto": false turns it off.
  if (!prefs) return true;
  const bj::value* v = base::json::FindFold(*prefs, "auto");
  return !v || !v->is_bool() || v->as_bool();
}

void Updater::SetAuto(bool on) {
  const fs::path path = fs::path(dataDir_) / kPrefsFile;
  std::optional<bj::object> prefs = readPrefs(path);
  std::error_code ec;
  // readPrefs gives none both for a missing file and for a broken one; only the second exists and
  // is moved.
  if (!prefs && fs::exists(path, ec)) {
    // What can't be read isn't overwritten: it is kept beside.
    const std::string aside = path.string() + ".broken";
    fs::rename(path, aside, ec);
    base::Logf("%s 读不了，挪到 %s", path.string(), aside);
  }
  bj::object o = prefs ? std::move(*prefs) : bj::object();
  // ReadAuto finds the key in any letter case, so every spelling is removed before the new one is
  // set. {"Auto": true, "x": 1} turned off becomes "x": 1 and "auto": false; other settings stay.
  for (auto it = o.begin(); it != o.end();) it = base::EqualFold(it->key(), "auto") ? o.erase(it) : it + 1;
  o["auto"] = on;
  (void)base::WriteFileAtomic(path, base::json::Write(o), 0600);  // the choice holds for this run either way
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    st_.Auto = on;
    // Turning it on fetches a version that is already announced instead of waiting for the next
    // check. Turning it off doesn't stop a download under way.
    start = on && st_.State == "available";
  }
  if (start) background([this] { Download(); });
}

}  // namespace pelmar::desktop
