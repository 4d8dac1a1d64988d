// Files of a run: any file reference turned into a local file (fileOf), the
// run's numbered temporary files, the extension and name rules of downloads,
// ctx.file (a description of a file that can also be sent as a request body)
// and ctx.upload (a web file copied into the service's asset store).
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "http/content.h"
#include "http/http.h"
#include "http/sniff.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "localfn/run/ctx_members.h"
#include "workfs/folders.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// 200 << 20 is 209,715,200 bytes. The same constant shifted back by 20 gives the 200 MB shown in
// the error text, so the limit and its message change together.
constexpr int64_t kUploadMax = 200 << 20;
// Upper bound on the leading bytes handed to DetectContentType. fileCall collects them while
// hashing, and uploadCall cuts them from the buffered body.
constexpr size_t kSniffLen = 512;

// Changes A to Z only and leaves other bytes as they are, so the result does not depend on the
// process locale and UTF-8 text stays intact.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The media type of a Content-Type value without its parameters, lower
// case; "" when it is no media type (type "/" subtype of token characters).
std::string mediaType(std::string_view ct) {
  // Parameters are cut before trimming, so "Image/PNG ; q=1" becomes "image/png". Without a ";"
  // find gives npos and substr keeps the whole value.
  std::string t = lower(base::TrimSpace(ct.substr(0, ct.find(';'))));
  size_t slash = t.find('/');
  // Both sides of the slash must hold something: "image", "/png" and "image/" all give "".
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return "";
  for (size_t i = 0; i < t.size(); i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (i == slash) continue;
    // The range test has to come before strchr, which would also match a zero byte against the
    // string's terminator. As "/" is in the set and only the first slash is skipped, "a/b/c" is
    // refused.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return "";
  }
  return t;
}

// The text from the last "." after the last "/" (and "\" when both), or "".
std::string extAfter(std::string_view s, const char* seps) {
  size_t sep = s.find_last_of(seps);
  size_t dot = s.rfind('.');
  // A dot before the last separator belongs to a folder name: in "/a.b/c" the dot is at 2 and the
  // separator at 4, so the result is "". In "/a/b.tar.gz" the last dot wins and gives ".gz".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return std::string(s.substr(dot));
}

// The last element of a "/"-separated path, trailing "/" ignored: "." for
// an empty path, "/" for one of slashes only.
std::string lastElement(std::string_view p) {
  // "/a/b/" gives "b", and "//" shrinks to "/" because the loop keeps at least one character.
  // Callers treat "." and "/" as "no usable name", so those two results must stay distinct from
  // real names.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The type the platform's table gives for a path's extension, or "".
std::string typeByExt(const std::string& path) {
  // Accepts both separators because the path may also be a plain file name a script gave. The
  // project's own table is asked first and the system's table only fills its gaps.
  std::string ext = lower(extAfter(path, "/\\"));
  if (ext.empty()) return "";
  std::string t = http::MimeOf(ext);
  if (t.empty()) t = http::SystemMimeOf(ext);
  return t;
}

// Header names compare without regard to case, so a plain map lookup would miss "Content-Type"
// when asked for "content-type". A missing header and an empty one both give "".
std::string headerValue(const std::map<std::string, std::string>& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (base::EqualFold(k, name)) return v;
  return "";
}

// A GET of the address through the Fetch hook, buffered, with the errors of
// a download.
base::Result<FetchResponse> fetchGet(runner& r, const base::Context& ctx, const std::string& address) {
  FetchRequest q;
  q.URL = address;
  q.Method = "GET";
  auto got = r.h.Fetch(ctx, q);
  if (!got.ok()) return i18n::Errorf("下载 %s 失败：%w", "Failed to download %s: %w", address, got.error());
  // A cut-off body is refused even with status 200, because the callers would otherwise store part
  // of a file as if it were whole.
  if (got->Status < 200 || got->Status > 299 || got->Truncated)
    return i18n::Errorf("下载 %s 失败：%d", "Failed to download %s: %d", address, got->Status);
  return got;
}

// O_EXCL makes the call fail if the path already exists instead of writing into that file, so the
// path must be a fresh one from tempFile. Mode 0600 keeps the contents to the current user.
base::Status writePrivate(const std::string& path, std::string_view data) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::FromErrno(errno, "open " + path);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    // write may take fewer bytes than offered, so the loop drops what was written and goes on with
    // the rest. An interrupted call is repeated with the same data.
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a left-over goes with the run's temporary folder
}

// With a work folder in this run the reference is resolved here and the storage's local file is
// returned. Otherwise the LocalFile hook fills a temporary file. The returned path may therefore
// be the storage's own file, so callers should only read it.
base::Result<std::string> fileOfRef(runner& r, const base::Context& ctx, const std::string& reference) {
  if (r.work) {
    PELMAR_ASSIGN(workfs::ResolvedRef at, workfs::ResolveRef(ctx, *r.work, reference));
    auto local = r.work->Local(ctx, at.path);
    if (!local.ok())
      return i18n::Errorf("工作目录里没有 %s（删了、挪走了？）", "%s isn't in the work folder (deleted or moved?)",
                          at.path);
    return *local;
  }
  if (!r.h.LocalFile)
    return i18n::Errorf("这里取不到工作目录里的文件：%s", "Can't get work-folder files here: %s", reference);
  // The part from "#" on is dropped for the extension and the message only. The hook gets the full
  // reference.
  std::string bare = reference.substr(0, reference.find('#'));
  PELMAR_ASSIGN(tempName t, tempFile(r, "file", extAfter(bare, "/")));
  if (auto st = r.h.LocalFile(ctx, reference, t.path); !st.ok()) {
    removeQuietly(t.path);
    return i18n::Errorf("从服务器取 %s 失败：%w", "Failed to fetch %s from the server: %w", bare, st.error());
  }
  return t.path;
}

// Expects the "local:" prefix that fileOf has checked; 6 is its length. A name that is not a bare
// file name is refused before any path is built from it or any hook sees it.
base::Result<std::string> fileOfLocal(runner& r, const base::Context& ctx, const std::string& reference) {
  std::string name = reference.substr(6);
  bool valid = bareLocalName(name);
  // With no files folder here the hook is the source, and it is asked for the bare name without
  // "local:". When a files folder is set, the hook is not used even if it exists.
  if (valid && r.h.FilesDir.empty() && r.h.LocalFile) {
    PELMAR_ASSIGN(tempName t, tempFile(r, "file", extAfter(name, "/\\")));
    if (auto st = r.h.LocalFile(ctx, name, t.path); !st.ok()) {
      removeQuietly(t.path);
      return i18n::Errorf("从服务器取本机文件 %s 失败：%w", "Failed to fetch local file %s from the server: %w", name,
                          st.error());
    }
    return t.path;
  }
  // Reached for a bad name, and for a good name when there is neither a files folder nor a hook.
  if (!valid || r.h.FilesDir.empty())
    return i18n::Errorf("upload 的本机文件不对：%q", "Invalid local file for upload: %q", reference);
  std::string path = localFilePath(r, name);
  std::error_code ec;
  if (!fs::exists(path, ec))
    return i18n::Errorf("本机没有这个文件了（可能超过 90 天被清理了，重新选一次）：%s",
                        "This local file is gone (it may have been cleaned up after 90 days; pick it again): %s", name);
  return path;
}

// Prefers the Download hook, which writes straight to a file. Without it the body is fetched into
// memory and then written out.
base::Result<std::string> fileOfAddress(runner& r, const base::Context& ctx, const std::string& reference) {
  if (r.h.Download) {
    PELMAR_ASSIGN(tempName t, tempFile(r, "file", ".bin"));
    auto ct = r.h.Download(ctx, reference, t.path);
    if (!ct.ok()) {
      removeQuietly(t.path);
      return i18n::Errorf("下载 %s 失败：%w", "Failed to download %s: %w", reference, ct.error());
    }
    // The type is known only after the download, so the file starts as ".bin" and the four
    // characters of that ending are swapped: "file-3.bin" with image/png becomes "file-3.png". The
    // temporary name must keep a four-character ending for this cut to be right.
    std::string final = t.path.substr(0, t.path.size() - 4) + fileExt(*ct, reference);
    if (final != t.path) {
      std::error_code ec;
      fs::rename(t.path, final, ec);
      if (ec) return base::FromErrno(ec.value(), "rename " + t.path);
    }
    return final;
  }
  PELMAR_ASSIGN(FetchResponse got, fetchGet(r, ctx, reference));
  std::string ct = headerValue(got.Headers, "content-type");
  // Here the type is known before the file is made, so the name gets its final extension at once
  // and no rename is needed.
  PELMAR_ASSIGN(tempName t, tempFile(r, "file", fileExt(ct, reference)));
  PELMAR_TRY(writePrivate(t.path, got.Body));
  return t.path;
}

// ctx.file(reference) -> {id, name, size, type, sha256}; the id names the
// local file kept with the run.
base::Result<Value> fileCall(runner& r, const base::Context& ctx, const Value& args) {
  std::string reference = base::TrimSpace(textAt(args, 0));
  if (reference.empty()) return i18n::Errorf("ctx.file 要传文件地址", "ctx.file needs a file address");
  PELMAR_ASSIGN(std::string path, fileOf(r, ctx, reference));
  // O_NONBLOCK keeps open from waiting when the path is a pipe with no writer. The type checks
  // below then work on the opened descriptor, so they describe the very file that is read.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return i18n::Errorf("打不开 %s：%w", "Can't open %s: %w", reference, base::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return i18n::Errorf("%s 是目录，不是文件", "%s is a folder, not a file", reference);
  if (!S_ISREG(st.st_mode))
    return i18n::Errorf("打不开 %s：%w", "Can't open %s: %w", reference, base::Invalid("not a regular file: " + path));
  // One pass: hash everything, keep the head for sniffing.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string head;
  std::string buf(64 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    // Reads can be short, so the head grows over several rounds: after a first read of 100 bytes,
    // at most 412 more are taken.
    if (head.size() < kSniffLen) head.append(buf.data(), std::min<size_t>(n, kSniffLen - head.size()));
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md.get(), d, &dn);
  // The extension decides the type first; the bytes are looked at only when neither table knows
  // it.
  std::string type = typeByExt(path);
  if (type.empty()) type = http::DetectContentType(head);
  // The id handed out is the index in this list, so the first file gets 0. Removing or reordering
  // entries during a run would make earlier ids name other files.
  r.files.push_back({path, static_cast<int64_t>(st.st_size)});
  return Value(bj::object{{"id", static_cast<int64_t>(r.files.size() - 1)},
                          {"name", fileName(reference, path)},
                          {"size", static_cast<int64_t>(st.st_size)},
                          {"type", type},
                          {"sha256", hexOf(d, dn)}});
}

base::Result<Value> uploadCall(runner& r, const base::Context& ctx, const Value& args) {
  // 1-2. The hook, and an object with a url.
  if (!r.h.Upload) return i18n::Errorf("这里不能用 ctx.upload", "ctx.upload isn't available here");
  const Value& opts = argAt(args, 0);
  const Value* u = opts.is_object() ? opts.get_object().if_contains("url") : nullptr;
  if (!u || !u->is_string() || u->get_string().empty())
    return i18n::Errorf("ctx.upload 要传对象：ctx.upload({ url, name })",
                        "ctx.upload takes an object: ctx.upload({ url, name })");
  // Copied out of the argument because it is used for parsing, downloading, naming and messages.
  // It is not trimmed, unlike the reference of ctx.file.
  std::string address(u->get_string());
  // The address must be a web address.
  auto parsed = boost::urls::parse_absolute_uri(address);
  std::string scheme = parsed ? lower(std::string(parsed->scheme())) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->host().empty())
    return i18n::Errorf("ctx.upload 只能传 http / https 地址：%q", "ctx.upload only takes http / https URLs: %q",
                        address);
  // The name asked for.
  std::string name;
  if (const Value* n = opts.get_object().if_contains("name"); n && n->is_string()) {
    std::string t = base::TrimSpace(std::string(n->get_string()));
    // Only the part after the last separator of either kind is kept: "a/b.png" gives "b.png". A
    // name ending in a separator becomes empty and falls back to the address below.
    size_t sep = t.find_last_of("/\\");
    name = sep == std::string::npos ? t : t.substr(sep + 1);
    if (name == ".") name.clear();
  }
  // The bytes and their type.
  std::string bytes, contentType;
  if (r.h.Download) {
    PELMAR_ASSIGN(tempName t, tempFile(r, "upload", ".bin"));
    // Declared before the download so that every return from this block removes the temporary
    // file, including a failed download and a file that is too large.
    struct cleanup {
      std::string path;
      ~cleanup() { removeQuietly(path); }
    } gone{t.path};
    auto ct = r.h.Download(ctx, address, t.path);
    if (!ct.ok()) return i18n::Errorf("下载 %s 失败：%w", "Failed to download %s: %w", address, ct.error());
    std::error_code ec;
    auto size = fs::file_size(t.path, ec);
    if (ec) return base::FromErrno(ec.value(), "stat " + t.path);
    // The size on disk is checked before reading, so an oversized file is not loaded into memory.
    // A file of exactly the limit passes.
    if (size > static_cast<uintmax_t>(kUploadMax))
      return i18n::Errorf("文件太大：单个最多 %d MB", "File too large: at most %d MB each", kUploadMax >> 20);
    base::Fd fd(::open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::FromErrno(errno, "open " + t.path);
    base::FdReader in(std::move(fd));
    PELMAR_ASSIGN(bytes, base::ReadAllFrom(in, static_cast<size_t>(kUploadMax)));
    contentType = *ct;
  } else {
    PELMAR_ASSIGN(FetchResponse got, fetchGet(r, ctx, address));
    bytes = std::move(got.Body);
    contentType = headerValue(got.Headers, "content-type");
  }
  // 6-7. Some bytes, and a type that says something.
  if (bytes.empty()) return i18n::Errorf("下载 %s 得到的是空文件", "Downloading %s gave an empty file", address);
  // The bare type is used only for this test. A useful Content-Type goes on with its parameters,
  // while an unusable or generic one is cleared so that the name or the bytes decide.
  std::string mt = mediaType(contentType);
  if (mt.empty() || mt == "application/octet-stream" || mt == "binary/octet-stream") contentType.clear();
  // The address's last element as the name.
  if (name.empty()) {
    // The path is split while still encoded, so an encoded slash does not count as a separator:
    // "/a/my%20pic.png" gives "my%20pic.png" and then "my pic.png". If decoding fails or nothing
    // is left, the name stays empty and is completed below.
    std::string last = lastElement(std::string(parsed->encoded_path()));
    auto decoded = http::PathUnescape(last);
    if (decoded.ok() && *decoded != "/" && *decoded != ".") name = *decoded;
  }
  // A type from the name, else from the bytes.
  if (contentType.empty()) contentType = typeByExt(name);
  if (contentType.empty()) contentType = http::DetectContentType(std::string_view(bytes).substr(0, kSniffLen));
  // A name without an extension gets one from the type.
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  // "photo" with image/png becomes "photo.png". An empty name becomes ".png" and then "file.png",
  // so the hook is not given a name that is only an extension.
  if (!hasExt) {
    name += fileExt(contentType, address);
    if (base::HasPrefix(name, ".")) name = "file" + name;
  }
  // Stored through the upload hook.
  PELMAR_ASSIGN(Record rec, r.h.Upload(ctx, name, contentType, bytes));
  return Value(std::move(rec));
}

}  // namespace

// Keeps a local name to a single path element. Code that joins it to a folder relies on this check
// having been made, because "..", or a name with a slash, could lead out of that folder.
bool bareLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Looks in NewFilesDir first and falls back to FilesDir without checking that the file is there,
// so callers must handle a missing file. The name must already have passed bareLocalName.
std::string localFilePath(const runner& r, const std::string& name) {
  if (!r.h.NewFilesDir.empty()) {
    fs::path made = fs::path(r.h.NewFilesDir) / name;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present in NewFilesDir.
    if (fs::exists(fs::symlink_status(made, ec))) return made.string();
  }
  return (fs::path(r.h.FilesDir) / name).string();
}

std::string hexOf(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first, two characters for each byte: 0xAF gives "af" and 0x05 gives "05".
  for (size_t i = 0; i < n; i++) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

// Picks a name and path but does not create the file; the caller or a hook does that. The run's
// folder is made on first use, and r.tmp is set only after mkdtemp succeeds, so a later call tries
// again after a failure.
base::Result<tempName> tempFile(runner& r, const std::string& prefix, const std::string& ext) {
  if (r.tmp.empty()) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "velmont-run-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, which is why the string is writable
    // and why it holds the real folder path afterwards.
    if (!::mkdtemp(tmpl.data())) return base::FromErrno(errno, "mkdtemp " + tmpl);
    r.tmp = tmpl;
  }
  // One counter serves every prefix, so names do not repeat within a run: "file-1.png" may be
  // followed by "upload-2.bin".
  r.nfile++;
  tempName t;
  t.name = prefix + "-" + std::to_string(r.nfile) + ext;
  t.path = (fs::path(r.tmp) / t.name).string();
  return t;
}

// The listed media types win over the address, so image/png for ".../a.jpg" gives ".png". For
// other types the address decides, and ".bin" is the last resort, so the result is never empty.
std::string fileExt(const std::string& contentType, const std::string& address) {
  static const std::map<std::string, std::string, std::less<>> known = {
      {"image/png", ".png"},   {"image/jpeg", ".jpg"},      {"image/webp", ".webp"},
      {"image/gif", ".gif"},   {"video/mp4", ".mp4"},       {"video/quicktime", ".mov"},
      {"video/webm", ".webm"}, {"video/x-msvideo", ".avi"}, {"video/x-matroska", ".mkv"},
  };
  if (auto it = known.find(mediaType(contentType)); it != known.end()) return it->second;
  std::string ext = lower(extAfter(std::string_view(address).substr(0, address.find('?')), "/"));
  // The limit of 6 includes the dot: ".jpeg" passes, while a longer tail after a dot is more
  // likely part of a name and gives ".bin".
  if (!ext.empty() && ext.size() <= 6) return ext;
  return ".bin";
}

std::string fileName(const std::string& reference, const std::string& localPath) {
  std::string s = reference.substr(0, reference.find('#'));
  s = s.substr(0, s.find('?'));
  if (base::HasPrefix(s, "local:")) s = s.substr(6);
  std::string last = lastElement(s);
  // A colon means that no slash followed the reference's prefix, as in "work:abc", so there is no
  // real file name in it and the local file's name is used instead.
  if (last.empty() || last == "." || last == "/" || last.find(':') != std::string::npos)
    return fs::path(localPath).filename().string();
  return last;
}

// Chooses the source by prefix, with work-folder references tested first. The prefixes are
// case-sensitive, and anything else is refused, so a plain disk path is not accepted as a
// reference.
base::Result<std::string> fileOf(runner& r, const base::Context& ctx, const std::string& reference) {
  if (workfs::IsRef(reference)) return fileOfRef(r, ctx, reference);
  if (base::HasPrefix(reference, "local:")) return fileOfLocal(r, ctx, reference);
  for (const char* p : {"/_pelmar/uploaded/", "/_velmont/uploaded/", "http://", "https://"})
    if (base::HasPrefix(reference, p)) return fileOfAddress(r, ctx, reference);
  return i18n::Errorf(
      "upload 只能用图片 / 视频地址（http / https，或本机上传的 /_pelmar/uploaded/…）、本机文件（local:…）、"
      "工作目录里文件的引用（ctx.fs.ref 给的 folder:… / work:…）或 screenshot 返回的 { file }：%q",
      "upload only accepts image / video URLs (http / https, or /_pelmar/uploaded/… uploaded on this computer), "
      "local files (local:…), work-folder file references (folder:… / work:… from ctx.fs.ref) or the { file } "
      "returned by screenshot: %q",
      reference);
}

const std::map<std::string, Handler>& fileHandlers() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::map<std::string, Handler> h = {
      {"file", fileCall},
      {"upload", uploadCall},
  };
  return h;
}

}  // namespace pelmar::localfn::run
