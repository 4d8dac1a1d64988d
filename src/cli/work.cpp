/*
 * Carries out file operations on a project's work folder through the service's work routes. The Fs
 * functions resolve the target, settle the destination name and print the result; the work
 * functions below them do the transfers. Reads go through workOpen, which hands back an unread
 * body and its ETag, while workUpload chooses between a direct address, the file route and chunks.
 * That ETag, passed back as ifMatch, lets the service refuse to overwrite a version the caller
 * hasn't seen, and the refusal comes back as an error IsConflict recognises. Which folders offer
 * no direct address is remembered for the life of the process.
 */
#include "cli/work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "chunkup/chunkup.h"
#include "cli/localfile.h"
#include "cli/output.h"
#include "http/http.h"
#include "i18n/i18n.h"

namespace pelmar::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Larger files go to a server in chunks when it hands out no direct address;
// exactly this size still goes in one request.
constexpr int64_t kOneRequestMax = 8388608;
// Limit for reading the body of a refused upload, which is only wanted for an error message.
constexpr size_t kRefusalRead = 4096;
// Hops 0 to 9 are followed; a redirect at hop 10 is handled as a failed answer, so a loop ends
// after 11 requests.
constexpr int kMaxRedirects = 10;

// Turns "abc" in quotes into abc, the form ifMatch takes. The length test keeps a lone quote from
// counting as both ends, and a weak tag such as W/"abc" stays whole because it doesn't begin with
// a quote.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The client of file reads: redirects are followed here, by hand, so the
// version a redirect carries is seen and the credentials stay behind.
const httpc::Client& readClient() {
  static const httpc::Client client([] {
    httpc::ClientOptions o;
    o.followRedirects = false;
    o.headerTimeout = std::chrono::minutes(10);
    return o;
  }());
  return client;
}

// Shortens an address for error messages; one that doesn't parse is returned whole.
std::string hostOf(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  return u ? std::string(u->encoded_host_and_port()) : address;
}

// The address a redirect's Location names, resolved against the address that
// answered; empty when either does not parse.
std::string resolveLocation(const std::string& from, const std::string& location) {
  // The base must be absolute, whereas a Location may be relative: "c" answered from path /a/b
  // leads to /a/c on the same host.
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return "";
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return "";
  return std::string(dest.buffer());
}

// Copies until the reader returns 0, through a fixed buffer, so the file's size doesn't affect
// memory use. The descriptor stays open and belongs to the caller.
base::Status writeBody(base::Reader& body, int fd) {
  char buf[64 * 1024];
  for (;;) {
    PELMAR_ASSIGN(size_t n, body.Read(buf, sizeof buf));
    if (n == 0) return base::Ok();
    // write may accept fewer bytes than offered, so the rest is offered again from at. An
    // interrupted call wrote nothing and is repeated unchanged.
    for (size_t at = 0; at < n;) {
      ssize_t w = ::write(fd, buf + at, n - at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "write");
      }
      at += static_cast<size_t>(w);
    }
  }
}

// A local file sent as a request body that remembers why it stopped: a read
// that fails, or an end before the size it had when it was opened (the file
// shrank meanwhile). Its fresh copies for a request sent again share that.
class sentFile : public base::Reader {
 public:
  // Held jointly by the readers and workUpload, which looks here after the request has ended, when
  // the reader itself is out of its reach.
  struct Stop {
    std::optional<base::Error> err;
  };
  sentFile(base::Fd fd, int64_t size, std::shared_ptr<Stop> stop)
      : file_(std::move(fd)), size_(size), stop_(std::move(stop)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = file_.Read(buf, n);
    if (!r.ok()) {
      stop_->err = r.error();
    } else if (*r == 0 && got_ < size_) {
      stop_->err = i18n::KindErrorf(base::Kind::kIO, "文件在传的时候变短了（少了 %d 字节）",
                                    "the file got shorter while it was being sent (%d bytes missing)", size_ - got_);
    }
    if (r.ok()) got_ += static_cast<int64_t>(*r);
    return r;
  }

 private:
  fileReader file_;
  int64_t size_;
  // Bytes read by this copy; a copy made for a resend starts again from 0.
  int64_t got_ = 0;
  std::shared_ptr<Stop> stop_;
};

// An upload that stopped because its local file could not be read.
base::Error unreadable(const std::string& local, const base::Error& cause) {
  return i18n::KindErrorf(base::Kind::kIO, "读不了 %s，没有传上去：%w", "Couldn't read %s, so it wasn't uploaded: %w",
                          local, cause);
}

// The work folders of this command that hand out no direct upload address
// (those on disk): asked once, their later uploads go to the file route
// straight away, one request per file.
std::set<std::string>& plainWorkFolders() {
  // workUpload adds keys here and nothing removes them, so a folder counts as plain until the
  // process ends.
  static std::set<std::string> known;
  return known;
}

// The conditions of a write, used both when asking for an upload address and when finishing a
// chunked upload, so the two routes can't drift apart. An empty ifMatch is sent as it is.
bj::object condBody(const std::string& path, const std::string& ifMatch, bool isNew) {
  return bj::object{{"path", path}, {"if_match", ifMatch}, {"new", isNew}};
}

base::Error conflictOf(const std::string& path) {
  return ConflictErr(path +
                     i18n::T(" 在服务器上已经被别人改了（或者已经有了），没有覆盖",
                             " was already changed on the server (or already exists), so it wasn't overwritten"));
}

}  // namespace

// The detail object marks the error as a conflict, so callers needn't examine a message that
// changes with the language.
base::Error ConflictErr(const std::string& msg) {
  return base::Error(base::Kind::kPrecondition, msg).WithDetail(conflictError{msg});
}

// Looks for the detail, not the kind: another kPrecondition error isn't taken for a conflict.
bool IsConflict(const base::Error& err) { return base::DetailOf<conflictError>(err) != nullptr; }

// Units are powers of 1024: 1023 gives "1023B", 1536 gives "1.5K" and 1048576 gives "1.0M".
std::string humanSize(int64_t n) {
  if (n >= (int64_t{1} << 30)) return base::Format("%.1fG", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return base::Format("%.1fM", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return std::to_string(n) + "B";
  return base::Format("%.1fK", static_cast<double>(n) / 1024);
}

// Takes the bytes added since the last report, not a running total. The line goes to standard
// error, which keeps it out of a command's real output.
void reportSent(int64_t bytes) {
  if (bytes > 0 && base::Getenv("PELMAR_PROGRESS") == "1") PrintErr("@sent " + std::to_string(bytes) + "\n");
}

// An answer without a list, or with a null one, gives an empty vector; a list of the wrong shape
// is an error.
base::Result<std::vector<workEntry>> workList(const Target& t, const std::string& dir) {
  PELMAR_ASSIGN(bj::value v, t.call("GET", "work/list?dir=" + http::QueryEscape(dir)));
  std::vector<workEntry> list;
  if (const bj::object* o = v.if_object())
    if (const bj::value* l = o->if_contains("list"); l && !l->is_null()) {
      PELMAR_TRY(base::json::Bind(*l, list));
    }
  return list;
}

// Returns as soon as the headers are in, leaving the body for the caller to stream. The same
// request is reused for each hop, with its address replaced and the service's own headers removed.
base::Result<openedWork> workOpen(const Target& t, const std::string& path) {
  httpc::Request req;
  req.url = t.api("work/file?path=" + http::QueryEscape(path));
  req.header.Set("X-Pelmar", "1");
  t.decorate(req.header);
  std::string etag;
  for (int hop = 0;; ++hop) {
    auto r = readClient().Open(base::Context::Background(), req);
    if (!r.ok()) return base::Error(base::Kind::kNotConnected, t.unreachable(req.url).text(), r.error());
    const int status = r->response.status;
    const std::string location = r->response.header.Get("Location");
    if (status >= 300 && status < 400 && !location.empty() && hop < kMaxRedirects) {
      // The first ETag found along the redirects wins over that of the final answer, which may
      // come from a store with its own tags.
      if (etag.empty()) etag = unquote(r->response.header.Get("ETag"));
      std::string next = resolveLocation(req.url, location);
      if (next.empty()) return AnswerError(*r);
      // Updated before the next round, so a further relative Location is resolved against the
      // address that sent it.
      req.url = next;
      // The token and the project stay with the service.
      req.header.Del("Authorization");
      req.header.Del("X-Pelmar-Project");
      req.header.Del("X-Pelmar-Token");
      continue;
    }
    // Only 200 counts as success, so a partial answer or a redirect without a Location ends up
    // here too.
    if (status != 200) return AnswerError(*r);
    if (etag.empty()) etag = unquote(r->response.header.Get("ETag"));
    return openedWork{std::move(r->body), etag};
  }
}

// Writes beside the destination and renames at the end, so an existing file is replaced in one
// step and stays untouched if the transfer fails. Returns the version's ETag.
base::Result<std::string> workDownload(const Target& t, const std::string& path, const std::string& local) {
  PELMAR_ASSIGN(openedWork w, workOpen(t, path));
  const fs::path target(local);
  // A bare name like a.txt has no parent, and there is no folder to create.
  if (target.has_parent_path()) PELMAR_TRY(base::MkdirAll(target.parent_path(), 0755));
  const std::string part = local + ".pelmar-part";
  // O_TRUNC discards what an interrupted download may have left under the same name.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::FromErrno(errno, "open " + part);
  base::Fd file(fd);
  base::Status st = w.body ? writeBody(*w.body, fd) : base::Ok();
  // The file is closed even after a failed write, and a close error counts because some file
  // systems report a lost write only then. The earlier error takes precedence.
  if (base::Status closed = file.Close(); st.ok() && !closed.ok()) st = closed;
  if (!st.ok()) {
    ::unlink(part.c_str());
    return st.error();
  }
  if (::rename(part.c_str(), local.c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int e = errno;
    ::unlink(part.c_str());
    return base::FromErrno(e, "rename " + part);
  }
  return w.etag;
}

// Sends one local file under optional conditions: ifMatch names the version to replace, without
// quotes, and isNew demands that nothing exists there yet. The service is asked for a direct
// address first; without one, a large file for a remote target goes in chunks and the rest in a
// single PUT.
base::Result<workEntry> workUpload(const Target& t, const std::string& local, const std::string& path,
                                   const std::string& ifMatch, bool isNew) {
  PELMAR_ASSIGN(openFile f, openChecked(local));
  // Service address and project together identify a folder; the line break keeps the two parts
  // from running into each other.
  const std::string folderKey = t.api("") + "\n" + t.Project;
  bj::value where;
  // For a folder known to be plain, where stays null, which leads to an empty url below.
  if (!plainWorkFolders().count(folderKey)) {
    PELMAR_ASSIGN(where, t.call("POST", "work/upload-url", bj::value(condBody(path, ifMatch, isNew))));
  }
  std::string url;
  const bj::object* headers = nullptr;
  if (const bj::object* o = where.if_object()) {
    url = base::json::StringAt(*o, "url");
    // Points into where, which therefore has to stay alive until the headers are copied into the
    // request.
    headers = base::json::ObjectAt(*o, "headers");
  }
  if (url.empty()) plainWorkFolders().insert(folderKey);
  auto stop = std::make_shared<sentFile::Stop>();
  // A file of 8388608 bytes still takes the single request and one of 8388609 goes in chunks. A
  // local target gets one request at any size.
  if (url.empty() && t.remote() && f.size > kOneRequestMax) {
    sentFile body(std::move(f.fd), f.size, stop);
    auto e = workUploadChunked(t, body, f.size, path, ifMatch, isNew);
    // Checked before the upload's own error, which would describe a broken transfer instead of the
    // file that caused it.
    if (!e.ok() && stop->err) return unreadable(local, *stop->err);
    return e;
  }

  httpc::Request req;
  req.method = "PUT";
  if (!url.empty()) {
    // The address carries its own conditions and credentials.
    req.url = url;
    if (headers)
      for (const auto& [k, v] : *headers)
        if (const bj::string* s = v.if_string()) req.header.Set(std::string(k), std::string(*s));
  } else {
    req.url = t.api("work/file?path=" + http::QueryEscape(path));
    req.header.Set("X-Pelmar", "1");
    t.decorate(req.header);
    // The ETag was stripped of its quotes on reading and the header needs them back.
    if (!ifMatch.empty()) req.header.Set("If-Match", "\"" + ifMatch + "\"");
    if (isNew) req.header.Set("If-None-Match", "*");
  }
  const int64_t size = f.size;
  // An empty file gets no reader and no resend function, so the request has no body.
  if (size > 0) {
    req.bodySize = size;
    req.bodyReader = std::make_shared<sentFile>(std::move(f.fd), size, stop);
    req.reopenBody = [local, size, stop]() -> std::shared_ptr<base::Reader> {
      auto again = openChecked(local);
      if (!again.ok()) {
        // Recorded so that the failure below is reported against the local file instead of the
        // connection.
        stop->err = again.error();
        return nullptr;
      }
      // The new copy starts from the beginning, so an error of the previous one no longer applies;
      // left in place, it would blame the file for a later network failure.
      stop->err.reset();
      return std::make_shared<sentFile>(std::move(again->fd), size, stop);
    };
  }
  auto r = Client().Open(base::Context::Background(), req);
  // The request was cut short on this side: the service is not to blame.
  if (!r.ok() && stop->err) return unreadable(local, *stop->err);
  // Only the host is named, since a direct address has credentials in it.
  if (!r.ok()) return base::Error(base::Kind::kNotConnected, t.unreachable(hostOf(req.url)).text(), r.error());
  const int status = r->response.status;
  if (status == 412) return conflictOf(path);
  if (status == 200) {
    // Counted once the bytes are stored: a failed upload moved nothing.
    reportSent(size);
    // A direct store doesn't answer with an entry, so one is put together from what is known here,
    // with the ETag from the header and no modification time.
    if (!url.empty()) return workEntry{path, false, size, 0, unquote(r->response.header.Get("ETag"))};
    workEntry e;
    if (auto text = ReadBody(*r); text.ok()) {
      // An answer that does not decode leaves the entry empty.
      (void)base::json::Decode(*text, e);
    }
    return e;
  }
  std::string text;
  if (r->body)
    if (auto got = base::ReadAllFrom(*r->body, kRefusalRead); got.ok()) text = std::move(*got);
  // An "error" text from the service is preferred. Otherwise the message is built from the status,
  // its reason and the trimmed body.
  if (auto v = base::json::Parse(text); v.ok() && v->is_object())
    if (std::string e = base::json::StringAt(v->as_object(), "error"); !e.empty()) return base::Other(e);
  // HTTP/2 answers carry no reason phrase, so the standard one stands in.
  const std::string reason = r->response.reason.empty() ? http::StatusText(status) : r->response.reason;
  return base::Other(base::Format("%d %s %s", status, reason, std::string(base::TrimSpace(text))));
}

// Works in two steps: the chunks are stored under an id, then the service makes the file at path
// from that id. The conditions go only with the second call, so a conflict shows up after the
// bytes have been sent.
base::Result<workEntry> workUploadChunked(const Target& t, base::Reader& file, int64_t size, const std::string& path,
                                          const std::string& ifMatch, bool isNew) {
  chunkup::Client c;
  c.Base = t.api("");
  c.Decorate = [&t](httpc::Request& r) { t.decorate(r.header); };
  int64_t reported = 0;
  // The callback gets a running total while reportSent wants the difference: totals of 5 and then
  // 8 are reported as 5 and 3.
  PELMAR_ASSIGN(std::string id, c.Upload(base::Context::Background(), file, size, [&reported](int64_t stored) {
    reportSent(stored - reported);
    reported = stored;
  }));
  bj::object body = condBody(path, ifMatch, isNew);
  body["chunk"] = id;
  auto v = t.call("POST", "work/from-chunk", bj::value(std::move(body)));
  if (!v.ok()) {
    const std::string text = v.error().Message();
    // The conflict is recognised by words in the message, in either language, so this test depends
    // on the service's wording.
    if (text.find("changed") != std::string::npos || text.find("改了") != std::string::npos) return ConflictErr(text);
    return v.error();
  }
  workEntry e;
  PELMAR_TRY(base::json::Bind(*v, e));
  return e;
}

// Trailing slashes are ignored: "a/b/" gives "b". An empty path gives "." and a path of slashes
// alone gives "/".
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A destination ending in a slash, or ".", means a folder and receives the local name: for a.txt,
// "docs/" gives "docs/a.txt" and "." gives "a.txt". Other text is taken as the full file name,
// without asking the service whether a folder of that name exists.
std::string putDestination(const std::string& local, const std::string& dest) {
  std::string d = dest;
  if (base::HasSuffix(d, "/") || d == ".") {
    if (base::HasSuffix(d, ".")) d.pop_back();
    if (base::HasSuffix(d, "/")) d.pop_back();
    d += "/" + baseName(local);
    // From "." or "/" nothing is left before the added slash, which would otherwise turn the name
    // into a rooted path.
    if (base::HasPrefix(d, "/")) d.erase(0, 1);
  }
  return d;
}

// No local name means the current folder, an existing folder receives the file under its own name,
// and anything else is the file name to write.
std::string getDestination(const std::string& path, const std::string& local) {
  const std::string name = lastElement(path);
  if (local.empty()) return name;
  std::error_code ec;
  // With the error_code form, a path that doesn't exist yet is simply not a folder, and nothing is
  // thrown.
  if (fs::is_directory(local, ec)) return (fs::path(local) / name).string();
  return local;
}

base::Status FsList(const std::string& dir, bool json) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  PELMAR_ASSIGN(auto list, workList(t, dir));
  if (json) {
    base::json::WriteOptions w;
    w.indent = 2;
    Print(base::json::Write(base::json::ToValue(list), w) + "\n");
    return base::Ok();
  }
  std::string out;
  for (const workEntry& e : list) {
    if (e.Dir) {
      // The empty size column is as wide as the one for files, so the names line up.
      out += base::Format("%-10s %s/\n", "", e.Path);
      continue;
    }
    // MTime is in milliseconds: 1700000000000 becomes 1700000000 seconds.
    const std::time_t secs = static_cast<std::time_t>(e.MTime / 1000);
    std::tm tm{};
    char when[32] = "";
    // Shown in this computer's time zone and without the year; when stays empty if the conversion
    // fails.
    if (::localtime_r(&secs, &tm)) std::strftime(when, sizeof when, "%m-%d %H:%M", &tm);
    out += base::Format("%10s %s  %s\n", humanSize(e.Size), e.Path, std::string(when));
  }
  Print(out);
  return base::Ok();
}

base::Status FsCat(const std::string& path) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  PELMAR_ASSIGN(openedWork w, workOpen(t, path));
  // Written straight to standard output, so binary content arrives byte for byte.
  if (w.body) PELMAR_TRY(writeBody(*w.body, 1));
  return base::Ok();
}

base::Status FsGet(const std::string& path, const std::string& local) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  const std::string dest = getDestination(path, local);
  PELMAR_ASSIGN(std::string etag, workDownload(t, path, dest));
  // The version shown is what FsPut accepts as ifMatch, so a later put can refuse to overwrite
  // someone else's change. It goes to standard error as a notice.
  PrintErr(i18n::Tf("  ✓ %s → %s（版本 %s）\n", "  ✓ %s → %s (version %s)\n", path, dest, etag));
  return base::Ok();
}

base::Status FsPut(const std::string& local, const std::string& path, const std::string& ifMatch, bool isNew) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  const std::string dest = putDestination(local, path);
  PELMAR_ASSIGN(workEntry e, workUpload(t, local, dest, ifMatch, isNew));
  PrintErr(i18n::Tf("  ✓ %s → %s（版本 %s）\n", "  ✓ %s → %s (version %s)\n", local, dest, e.ETag));
  return base::Ok();
}

namespace {
// Common path of the commands that only need to know whether the call worked; the content of the
// answer is dropped.
base::Status bodyRoute(const std::string& route, bj::object body) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  PELMAR_TRY(t.call("POST", route, bj::value(std::move(body))));
  return base::Ok();
}
}  // namespace

base::Status FsMove(const std::string& from, const std::string& to) {
  return bodyRoute("work/move", bj::object{{"from", from}, {"to", to}});
}
base::Status FsCopy(const std::string& from, const std::string& to) {
  return bodyRoute("work/copy", bj::object{{"from", from}, {"to", to}});
}
base::Status FsTrash(const std::string& path) { return bodyRoute("work/trash", bj::object{{"path", path}}); }
base::Status FsMkdir(const std::string& path) { return bodyRoute("work/mkdir", bj::object{{"path", path}}); }

// days is passed on as a fraction if given so: half a day is sent as 0.5.
base::Status FsLink(const std::string& path, double days) {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  PELMAR_ASSIGN(bj::value v, t.call("POST", "work/link", bj::value(bj::object{{"path", path}, {"days", days}})));
  std::string url;
  if (const bj::object* o = v.if_object()) url = base::json::StringAt(*o, "url");
  // The link stands alone on standard output, ready for a script to capture.
  Print(url + "\n");
  return base::Ok();
}

}  // namespace pelmar::cli
