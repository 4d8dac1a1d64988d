#include "workfs/s3.h"

#include <curl/curl.h>  // curl_getdate
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <boost/url/parse.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "http/content.h"
#include "httpc/client.h"
#include "i18n/i18n.h"

namespace pelmar::workfs {

using base::Error;
using base::Result;
using base::Status;
namespace fsys = std::filesystem;

namespace {

// The copy buffer of spooling and the download cache.
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kErrorBody = 65536;
constexpr int kPageKeys = 1000;

Error unreachable(const std::string& endpoint, const std::string& why) {
  return i18n::KindErrorf(base::Kind::kIO, "连不上对象存储（%s）：%v", "Can't reach the object storage (%s): %v",
                          endpoint, why);
}

// A transport failure as the backend reports it: the caller's own end as it
// is, anything else as an unreachable store.
Error transportError(const std::string& endpoint, const Error& e) {
  if (base::Is(e, base::Kind::kCanceled) || base::Is(e, base::Kind::kTimeout)) return e;
  return unreachable(endpoint, e.Message());
}

// The client every store request goes through: no address policy (the user
// named the store, often on their own network), proxies as for any request,
// and redirects are answers (a signature holds for one address only).
const httpc::Client& storeClient() {
  static const httpc::Client* c = [] {
    httpc::ClientOptions o;
    o.followRedirects = false;
    return new httpc::Client(std::move(o));
  }();
  return *c;
}

// Reads the body of an answer; holds the exchange open until destroyed.
class BodyReader : public Reader {
 public:
  BodyReader(std::unique_ptr<base::Reader> body, std::string endpoint)
      : body_(std::move(body)), endpoint_(std::move(endpoint)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = body_->Read(buf, n);
    if (!got.ok()) return transportError(endpoint_, got.error());
    return got;
  }

 private:
  std::unique_ptr<base::Reader> body_;
  std::string endpoint_;
};

// Reads the whole of r, refusing more than max bytes (then *over is set).
Result<std::string> readUpTo(Reader& r, size_t max, bool* over = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    PELMAR_ASSIGN(size_t k, r.Read(buf, sizeof buf));
    if (k == 0) break;
    out.append(buf, k);
    if (out.size() > max) {
      out.resize(max);
      if (over) *over = true;
      break;
    }
  }
  return out;
}

struct s3Error {
  std::string Code;
  std::string Message;
};

s3Error parseError(const std::string& body) {
  s3Error e;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return e;
  pugi::xml_node root = doc.child("Error");
  e.Code = root.child("Code").text().as_string();
  e.Message = root.child("Message").text().as_string();
  return e;
}

std::string statusText(long status, const std::string& reason) {
  if (!reason.empty()) return std::to_string(status) + " " + reason;
  static const std::map<long, const char*> names{
      {400, "Bad Request"},           {401, "Unauthorized"},      {403, "Forbidden"},
      {405, "Method Not Allowed"},    {409, "Conflict"},          {411, "Length Required"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"},       {502, "Bad Gateway"},       {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = names.find(status);
  return std::to_string(status) + (it == names.end() ? "" : std::string(" ") + it->second);
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

int64_t parseSize(const std::string* s) {
  if (!s || s->empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s->c_str(), &end, 10);
  if (errno || *end != '\0' || v < 0) return 0;
  return v;
}

// Any of the three date forms of HTTP; the zero time when none fits.
Time parseHTTPDate(const std::string* s) {
  if (!s) return Time{};
  std::time_t t = curl_getdate(s->c_str(), nullptr);
  if (t < 0) return Time{};
  return std::chrono::system_clock::from_time_t(t);
}

Entry entryFrom(const std::string& path, const httpc::Response& r) {
  auto field = [&](const char* name) -> std::optional<std::string> {
    if (!r.header.Has(name)) return std::nullopt;
    return r.header.Get(name);
  };
  Entry e;
  e.Path = path;
  auto size = field("content-length");
  e.Size = parseSize(size ? &*size : nullptr);
  auto modified = field("last-modified");
  e.MTime = parseHTTPDate(modified ? &*modified : nullptr);
  if (auto tag = field("etag")) e.ETag = unquote(*tag);
  return e;
}

Entry fileEntry(const std::string& path, const s3Object& o) {
  Entry e;
  e.Path = path;
  e.Size = o.Size;
  if (auto t = base::ParseRFC3339(o.LastModified); t.ok()) e.MTime = *t;
  e.ETag = unquote(o.ETag);
  return e;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string lastSegment(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string localStamp(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

Error isDirectory(std::string_view path) { return i18n::Errorf("%s 是目录", "%s is a directory", std::string(path)); }

// A temporary file that is gone from the folder as soon as it is made, so no
// way out of the caller leaves it behind.
Result<base::Fd> anonymousTemp(const std::string& dir, const std::string& pattern) {
  std::string tmpl = dir + "/" + pattern + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return OSError(errno, "create", tmpl);
  ::unlink(tmpl.c_str());
  return base::Fd(fd);
}

Status writeAll(int fd, const char* p, size_t n, const std::string& name) {
  if (int e = base::WriteAllErrno(fd, p, n)) return OSError(e, "write", name);
  return {};
}

// Copies all of r into fd; returns the byte count.
Result<int64_t> copyToFile(const base::Context& ctx, Reader& r, int fd, const std::string& name) {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err().error();
    PELMAR_ASSIGN(size_t k, r.Read(buf.data(), buf.size()));
    if (k == 0) return total;
    PELMAR_TRY(writeAll(fd, buf.data(), k, name));
    total += static_cast<int64_t>(k);
  }
}

}  // namespace

// The answer of one request: status, headers and the body as it arrives.
struct s3Response {
  long status = 0;
  httpc::Response head;
  std::unique_ptr<Reader> body;

  Result<std::string> ReadAll(size_t max) { return readUpTo(*body, max); }
};

Status Valid(const S3Config& cfg) {
  if (cfg.Endpoint.empty() || cfg.Bucket.empty() || cfg.AccessKey.empty() || cfg.SecretKey.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "要填地址（endpoint）、bucket、Access Key 和 Secret Key",
                            "Endpoint, bucket, access key and secret key are required");
  auto u = boost::urls::parse_uri(cfg.Endpoint);
  std::string scheme = u ? base::ToLower(std::string(u->scheme())) : "";
  if (!u || u->encoded_host().empty() || (scheme != "http" && scheme != "https"))
    return i18n::KindErrorf(base::Kind::kInvalid, "地址不对：%s（写成 https://s3.eu-central-1.amazonaws.com 这样）",
                            "Invalid endpoint: %s (use something like https://s3.eu-central-1.amazonaws.com)",
                            cfg.Endpoint);
  return {};
}

S3::S3(S3Config cfg, std::string_view prefix, std::string cache)
    : cfg_(normalizeS3Config(std::move(cfg))), cache_(std::move(cache)) {
  std::vector<std::string> parts;
  for (std::string_view p : {std::string_view(cfg_.Prefix), prefix}) {
    std::string t = trimSlashes(p);
    if (!t.empty()) parts.push_back(std::move(t));
  }
  prefix_ = base::Join(parts, "/");
}

S3::~S3() = default;

std::shared_ptr<S3> NewS3(S3Config cfg, std::string_view prefix, std::string cache) {
  return std::make_shared<S3>(std::move(cfg), prefix, std::move(cache));
}

std::string S3::Where() const { return "s3://" + cfg_.Bucket + "/" + prefix_; }

std::string S3::keyOf(const std::string& cleaned) const {
  if (prefix_.empty()) return cleaned;
  if (cleaned.empty()) return prefix_;
  return prefix_ + "/" + cleaned;
}

std::string S3::listPrefix(const std::string& cleaned) const {
  std::string key = keyOf(cleaned);
  return key.empty() ? key : key + "/";
}

Result<std::unique_ptr<s3Response>> S3::doRequest(const base::Context& ctx, std::string_view method,
                                                  const std::string& key, const s3Query& query,
                                                  const s3Headers& headers, Reader* body, int64_t size) {
  // 1-2. The address, the canonical query (set by signing) and the headers.
  s3Request req;
  req.method = std::string(method);
  PELMAR_ASSIGN(req.url, s3ObjectURL(cfg_, key));
  req.query = query;
  req.headers = headers;
  // 3-4. Content length from the size (0 without a body); sign with now.
  s3Sign(cfg_, req, std::chrono::system_clock::now());
  httpc::Request hr;
  hr.method = req.method;
  hr.url = req.url.String();
  hr.header.Set("Host", req.url.host);
  for (const auto& [k, v] : req.headers) hr.header.Add(k, v);
  if (body && size > 0) {
    // The caller's reader, not owned: every caller that sends a body ends the
    // exchange before its reader goes.
    hr.bodyReader = std::shared_ptr<Reader>(std::shared_ptr<void>(), body);
    hr.bodySize = size;
  }
  // A transport failure.
  Result<httpc::Opened> opened = storeClient().Open(ctx, hr);
  if (!opened.ok()) return transportError(cfg_.Endpoint, opened.error());
  auto resp = std::make_unique<s3Response>();
  resp->status = opened->response.status;
  resp->head = std::move(opened->response);
  std::string reason = resp->head.reason;
  resp->body = std::make_unique<BodyReader>(std::move(opened->body), cfg_.Endpoint);
  // A 2xx answer stays unread.
  if (resp->status >= 200 && resp->status < 300) return resp;
  // Map the failure.
  std::string text;
  if (method != "HEAD") {
    auto got = resp->ReadAll(kErrorBody);
    if (got.ok()) text = std::move(*got);
  }
  s3Error e = parseError(text);
  long st = resp->status;
  resp.reset();
  if (st == 404) return ErrNotExist();
  if (st == 412 || e.Code == "ConditionalRequestConflict" || e.Code == "PreconditionFailed") return ErrPrecondition();
  if (st == 304) return ErrPrecondition();
  std::string detail = e.Code;
  if (!e.Message.empty()) detail += "：" + e.Message;
  if (detail.empty()) detail = statusText(st, reason);
  return i18n::KindErrorf(base::Kind::kIO, "对象存储返回错误（%s %s）：%s",
                          "The object storage returned an error (%s %s): %s", std::string(method), key, detail);
}

Result<std::vector<s3Object>> S3::list(const base::Context& ctx, const std::string& cleaned, const std::string& token,
                                       int maxKeys, std::string* next) {
  // 1-2. GET the bucket with the listing query; no delimiter, so every depth.
  s3Query q{{"list-type", {"2"}}, {"prefix", {listPrefix(cleaned)}}};
  if (!token.empty()) q["continuation-token"] = {token};
  if (maxKeys > 0) q["max-keys"] = {std::to_string(maxKeys)};
  auto resp = doRequest(ctx, "GET", "", q, {}, nullptr, 0);
  // A missing bucket.
  if (!resp.ok()) {
    if (base::Is(resp.error(), ErrNotExist()))
      return i18n::Errorf("对象存储里没有 bucket %s", "The object storage has no bucket %s", cfg_.Bucket);
    return resp.error();
  }
  // Decode the page.
  bool over = false;
  PELMAR_ASSIGN(std::string body, readUpTo(*(*resp)->body, 64 << 20, &over));
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  pugi::xml_node root = doc.child("ListBucketResult");
  if (over || !parsed || !root)
    return i18n::KindErrorf(base::Kind::kIO, "对象存储的列表看不懂：%s", "Can't read the object storage's listing: %s",
                            over ? std::string("too large") : std::string(parsed.description()));
  std::vector<s3Object> out;
  for (pugi::xml_node c : root.children("Contents")) {
    s3Object o;
    o.Key = c.child("Key").text().as_string();
    o.LastModified = c.child("LastModified").text().as_string();
    o.ETag = c.child("ETag").text().as_string();
    o.Size = c.child("Size").text().as_llong();
    out.push_back(std::move(o));
  }
  next->clear();
  if (root.child("IsTruncated").text().as_bool()) *next = root.child("NextContinuationToken").text().as_string();
  return out;
}

Result<std::vector<s3Object>> S3::all(const base::Context& ctx, const std::string& cleaned) {
  std::vector<s3Object> out;
  std::string token;
  do {
    std::string next;
    PELMAR_ASSIGN(std::vector<s3Object> page, list(ctx, cleaned, token, kPageKeys, &next));
    for (auto& o : page) out.push_back(std::move(o));
    token = std::move(next);
  } while (!token.empty());
  return out;
}

Status S3::Check(const base::Context& ctx) {
  std::string next;
  PELMAR_TRY(list(ctx, "", "", 1, &next));
  return {};
}

Result<Entry> S3::statClean(const base::Context& ctx, const std::string& cleaned) {
  // A file: HEAD of its key.
  if (!cleaned.empty()) {
    auto resp = doRequest(ctx, "HEAD", keyOf(cleaned), {}, {}, nullptr, 0);
    if (resp.ok()) return entryFrom(cleaned, (*resp)->head);
    if (!base::Is(resp.error(), ErrNotExist())) return resp.error();
  }
  // A folder: any key below it (the root is always one).
  std::string next;
  PELMAR_ASSIGN(std::vector<s3Object> page, list(ctx, cleaned, "", 1, &next));
  if (page.empty() && !cleaned.empty()) return ErrNotExist();
  Entry e;
  e.Path = cleaned;
  e.Dir = true;
  return e;
}

Result<Entry> S3::Stat(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  return statClean(ctx, p);
}

Result<bool> S3::exists(const base::Context& ctx, const std::string& cleaned) {
  auto e = statClean(ctx, cleaned);
  if (e.ok()) return true;
  if (base::Is(e.error(), ErrNotExist())) return false;
  return e.error();
}

Result<std::vector<Entry>> S3::List(const base::Context& ctx, std::string_view folder, int limit) {
  PELMAR_ASSIGN(std::string dir, Clean(folder));
  // Every object first.
  PELMAR_ASSIGN(std::vector<s3Object> objects, all(ctx, dir));
  std::string lp = listPrefix(dir);
  std::vector<Entry> out;
  std::set<std::string> folders;
  for (const auto& o : objects) {
    // The key relative to the folder; a trailing "/" marks a folder.
    if (!base::HasPrefix(o.Key, lp)) continue;
    std::string rel = o.Key.substr(lp.size());
    bool marker = !rel.empty() && rel.back() == '/';
    if (marker) rel.pop_back();
    if (rel.empty()) continue;
    // Hidden: a dot segment, or node_modules naming a folder.
    std::vector<std::string> segs = base::Split(rel, "/");
    bool hidden = false;
    for (size_t i = 0; i < segs.size(); i++) {
      bool last = i + 1 == segs.size();
      if (base::HasPrefix(segs[i], ".") || (segs[i] == "node_modules" && (!last || marker))) {
        hidden = true;
        break;
      }
    }
    if (hidden) continue;
    // The folders above it, then the object itself.
    std::string above;
    for (size_t i = 0; i + 1 < segs.size(); i++) {
      above += (i ? "/" : "") + segs[i];
      if (folders.insert(above).second) {
        Entry d;
        d.Path = above;
        d.Dir = true;
        out.push_back(std::move(d));
      }
    }
    if (marker) {
      if (folders.insert(rel).second) {
        Entry d;
        d.Path = rel;
        d.Dir = true;
        out.push_back(std::move(d));
      }
      continue;
    }
    out.push_back(fileEntry(rel, o));
    // The limit is tested after file entries only.
    if (limit > 0 && static_cast<int>(out.size()) >= limit) return out;
  }
  return out;
}

Result<std::vector<Entry>> S3::AllFiles(const base::Context& ctx, std::string_view folder) {
  PELMAR_ASSIGN(std::string dir, Clean(folder));
  PELMAR_ASSIGN(std::vector<s3Object> objects, all(ctx, dir));
  std::string lp = listPrefix(dir);
  std::vector<Entry> out;
  for (const auto& o : objects) {
    if (!base::HasPrefix(o.Key, lp)) continue;
    std::string rel = o.Key.substr(lp.size());
    if (rel.empty() || rel.back() == '/') continue;
    out.push_back(fileEntry(rel, o));
  }
  return out;
}

Result<Opened> S3::Open(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  if (p.empty()) return isDirectory(path);
  auto resp = doRequest(ctx, "GET", keyOf(p), {}, {}, nullptr, 0);
  if (!resp.ok()) {
    if (!base::Is(resp.error(), ErrNotExist())) return resp.error();
    auto st = statClean(ctx, p);
    if (st.ok() && st->Dir) return isDirectory(path);
    return resp.error();
  }
  Opened o;
  o.entry = entryFrom(p, (*resp)->head);
  o.reader = std::move((*resp)->body);
  return o;
}

Result<Entry> S3::Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size, const Cond& cond) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  // The root is no file.
  if (p.empty()) return i18n::Errorf("要给文件路径", "A file path is required");
  // An untold size: spool to a temporary file first.
  Reader* body = &r;
  std::unique_ptr<base::FdReader> spool;
  if (size < 0) {
    std::string dir = fsys::temp_directory_path().string();
    PELMAR_ASSIGN(base::Fd tmp, anonymousTemp(dir, "pelmar-s3-"));
    const int fd = tmp.get();
    spool = std::make_unique<base::FdReader>(std::move(tmp), [](int e) { return OSError(e, "read", ""); });
    PELMAR_ASSIGN(size, copyToFile(ctx, r, fd, dir));
    if (::lseek(fd, 0, SEEK_SET) < 0) return OSError(errno, "seek", dir);
    body = spool.get();
  }
  // The conditions and the type.
  s3Headers h;
  if (!cond.IfMatch.empty()) h.emplace_back("If-Match", "\"" + cond.IfMatch + "\"");
  if (cond.IfNoneMatch) h.emplace_back("If-None-Match", "*");
  if (std::string type = http::MimeOf(p); !type.empty()) h.emplace_back("Content-Type", type);
  // 4-5. PUT (an empty body for size 0).
  PELMAR_ASSIGN(auto resp, doRequest(ctx, "PUT", keyOf(p), {}, h, size > 0 ? body : nullptr, size));
  Entry e;
  e.Path = p;
  e.Size = size;
  e.MTime = std::chrono::system_clock::now();
  if (resp->head.header.Has("etag")) e.ETag = unquote(resp->head.header.Get("etag"));
  return e;
}

Status S3::deleteKey(const base::Context& ctx, const std::string& key) {
  PELMAR_TRY(doRequest(ctx, "DELETE", key, {}, {}, nullptr, 0));
  return {};
}

Status S3::Remove(const base::Context& ctx, std::string_view path, const Cond& cond) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  // Never the root.
  if (p.empty()) return i18n::Errorf("不能删整个工作目录", "Can't delete the whole work folder");
  // The condition, tested here (the store has no conditional delete).
  auto cur = statClean(ctx, p);
  if (!cur.ok() && !base::Is(cur.error(), ErrNotExist())) return cur.error();
  if (!cond.empty()) {
    if (!cur.ok() && !cond.IfMatch.empty()) return ErrPrecondition();
    if (cur.ok() && cond.IfNoneMatch) return ErrPrecondition();
    if (cur.ok() && !cond.IfMatch.empty() && cur->ETag != cond.IfMatch) return ErrPrecondition();
  }
  if (!cur.ok()) return cur.error();
  // A file: exactly one object. A folder (a DELETE of its key would name
  // nothing): only an empty one goes, with its marker, as on disk.
  if (!cur->Dir) return deleteKey(ctx, keyOf(p));
  std::string next;
  PELMAR_ASSIGN(std::vector<s3Object> below, list(ctx, p, "", 2, &next));
  std::string marker = listPrefix(p);
  if (below.size() == 1 && below[0].Key == marker) return deleteKey(ctx, marker);
  return i18n::KindErrorf(base::Kind::kInvalid, "文件夹 %s 不是空的，删不了",
                          "The folder %s is not empty, so it can't be removed", std::string(path));
}

Status S3::copyObject(const base::Context& ctx, const std::string& srcKey, const std::string& dstKey) {
  s3Headers h{{"x-amz-copy-source", "/" + cfg_.Bucket + "/" + uriEncode(srcKey, false)}};
  PELMAR_ASSIGN(auto resp, doRequest(ctx, "PUT", dstKey, {}, h, nullptr, 0));
  // A 2xx answer can still carry an error.
  std::string body;
  if (auto got = resp->ReadAll(kErrorBody); got.ok()) body = std::move(*got);
  s3Error e = parseError(body);
  if (!e.Code.empty())
    return i18n::KindErrorf(base::Kind::kIO, "对象存储复制失败：%s %s", "The object storage failed to copy: %s %s",
                            e.Code, e.Message);
  return {};
}

Status S3::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  PELMAR_ASSIGN(std::string src, Clean(from));
  PELMAR_ASSIGN(std::string dst, Clean(to));
  // Never the root.
  if (src.empty()) return i18n::Errorf("不能挪整个工作目录", "Can't move the whole work folder");
  PELMAR_TRY(CheckMoveTarget(src, dst));
  // A taken target.
  PELMAR_ASSIGN(bool taken, exists(ctx, dst));
  if (taken) return ErrExist();
  // The source.
  PELMAR_ASSIGN(Entry e, statClean(ctx, src));
  // A file: copy, then delete the old object.
  if (!e.Dir) {
    PELMAR_TRY(copyObject(ctx, keyOf(src), keyOf(dst)));
    return deleteKey(ctx, keyOf(src));
  }
  // A folder: copy every object, stopping at the first failure with
  // nothing deleted; then delete the old objects.
  PELMAR_ASSIGN(std::vector<s3Object> objects, all(ctx, src));
  std::string from_ = listPrefix(src), to_ = listPrefix(dst);
  for (const auto& o : objects) {
    if (!base::HasPrefix(o.Key, from_)) continue;
    PELMAR_TRY(copyObject(ctx, o.Key, to_ + o.Key.substr(from_.size())));
  }
  int failed = 0;
  std::optional<Error> first;
  for (const auto& o : objects) {
    if (!base::HasPrefix(o.Key, from_)) continue;
    Status st = deleteKey(ctx, o.Key);
    if (!st.ok()) {
      failed++;
      if (!first) first = st.error();
    }
  }
  // Every object now has its copy; old ones left behind are reported, so that
  // the caller does not take the folder for moved cleanly.
  if (failed > 0)
    return i18n::KindErrorf(base::Kind::kIO, "已复制到 %s，但有 %d 个旧对象没删掉：%v",
                            "Copied to %s, but %d of the old objects could not be deleted: %v", std::string(to), failed,
                            *first);
  return {};
}

Status S3::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  PELMAR_ASSIGN(std::string src, Clean(from));
  PELMAR_ASSIGN(std::string dst, Clean(to));
  PELMAR_ASSIGN(bool taken, exists(ctx, dst));
  if (taken) return ErrExist();
  PELMAR_ASSIGN(Entry e, statClean(ctx, src));
  if (e.Dir) return i18n::Errorf("只能复制文件，不能复制目录", "Only files can be copied, not folders");
  return copyObject(ctx, keyOf(src), keyOf(dst));
}

Status S3::Mkdir(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  if (p.empty()) return {};
  PELMAR_TRY(doRequest(ctx, "PUT", keyOf(p) + "/", {}, {}, nullptr, 0));
  return {};
}

Status S3::Trash(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  // Never the root.
  if (p.empty()) return i18n::Errorf("不能删整个工作目录", "Can't delete the whole work folder");
  // 2-3. The target, with a time stamp when the plain name is taken (an
  // error of the check counts as free; Move checks again).
  std::string base = lastSegment(p);
  std::string target = ".trash/" + base;
  auto taken = exists(ctx, target);
  if (taken.ok() && *taken) {
    auto dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    std::string name = base.substr(0, base.size() - ext.size());
    target = ".trash/" + name + " " + localStamp("%Y%m%d-%H%M%S") + ext;
  }
  // Move it there.
  return Move(ctx, p, target);
}

Result<std::string> S3::Local(const base::Context& ctx, std::string_view path) {
  // A file.
  PELMAR_ASSIGN(std::string p, Clean(path));
  PELMAR_ASSIGN(Entry e, statClean(ctx, p));
  if (e.Dir) return isDirectory(path);
  // The cache name: bucket, key and ETag, and a short extension.
  std::string digest = sha256Hex(cfg_.Bucket + "/" + keyOf(p) + "@" + e.ETag);
  std::string name = digest.substr(0, 24);
  std::string seg = lastSegment(p);
  if (auto dot = seg.rfind('.'); dot != std::string::npos && seg.size() - dot <= 8)
    name += base::ToLower(seg.substr(dot));
  std::string file = cache_ + "/" + name;
  // Already downloaded.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == e.Size) return file;
  // Download into a temporary file and rename it into place.
  PELMAR_TRY(base::MkdirAll(cache_, 0700));
  std::string tmp = cache_ + "/.dl-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return OSError(errno, "create", tmp);
  struct Cleanup {
    int fd;
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } guard{fd, tmp};
  PELMAR_ASSIGN(Opened o, Open(ctx, p));
  PELMAR_TRY(copyToFile(ctx, *o.reader, fd, tmp));
  int rc = ::close(fd);
  guard.fd = -1;
  if (rc != 0) return OSError(errno, "close", tmp);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return OSError(errno, "rename", file);
  guard.keep = true;
  return file;
}

Result<std::string> S3::PresignGet(const base::Context&, std::string_view path, std::chrono::seconds ttl) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  return s3Presign(cfg_, "GET", keyOf(p), ttl, {}, std::chrono::system_clock::now());
}

Result<Presigned> S3::PresignPut(const base::Context&, std::string_view path, std::chrono::seconds ttl,
                                 const Cond& cond) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  Presigned out;
  if (!cond.IfMatch.empty()) out.headers["If-Match"] = "\"" + cond.IfMatch + "\"";
  if (cond.IfNoneMatch) out.headers["If-None-Match"] = "*";
  PELMAR_ASSIGN(out.url, s3Presign(cfg_, "PUT", keyOf(p), ttl, out.headers, std::chrono::system_clock::now()));
  return out;
}

}  // namespace pelmar::workfs
