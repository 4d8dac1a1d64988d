// The read, write and edit tools and the file access under them: the host's
// file access for the paths it owns (with version tags), the disk otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/format.h"
#include "base/io.h"
#include "hoxel/native/image.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

namespace fs = std::filesystem;

namespace {

// 64 MiB. readWhole refuses a longer file, while readTool cuts it there. The message in readWhole
// spells the figure out, so change both together.
constexpr size_t kReadCap = 64u << 20;
constexpr int64_t kImageCap = 8 << 20;
// Bytes at the start of a file that are searched for a NUL to tell binary from text.
constexpr size_t kBinaryProbe = 8000;
constexpr size_t kLineCap = 2000;
// Bytes of output after which readTool stops adding lines, so one call returns a bounded text.
constexpr size_t kTextCap = 256u << 10;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

toolResult failed(std::string text) { return toolResult{std::move(text), {}, true, std::nullopt}; }

// Takes the error number as a value because later library calls may change errno. ENOENT from
// opening /x gives "open /x: no such file or directory".
std::string sysErr(std::string_view op, const std::string& path, int err) {
  std::string m = std::strerror(err);
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return base::Format("%s %s: %s", op, path, m);
}

// True only when the host can also read the path; with Owns set but no Read, reads fall back to
// the disk.
bool owned(const toolInvocation& inv, const std::string& p) {
  const Files& f = inv.r->s->a->options().Files;
  return f.Owns && f.Read && f.Owns(p);
}

// At most cap bytes of a regular disk file; sets *size to its full size.
// Anything else (a pipe, a device, a socket) is refused unread: a pipe with
// no writer would block the call, a device would never end.
base::Result<std::string> readDisk(const std::string& p, size_t cap, int64_t* size = nullptr) {
  // O_NONBLOCK lets the open return at once for a pipe with no writer, so the check below can
  // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Other(sysErr("open", p, errno));
  base::Fd owner(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::Other(sysErr("stat", p, errno));
  if (S_ISDIR(st.st_mode)) return base::Other(sysErr("read", p, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Other(base::Format("%s is not a regular file", p));
  if (size) *size = st.st_size;
  std::string out;
  // One byte more than the size leaves room to see the end without growing: a 10-byte file gets 11
  // bytes, the first read fills 10 and the next returns 0. Files that report size 0, as many under
  // /proc do, start at 64 KiB.
  out.resize(std::min<size_t>(cap, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536));
  size_t n = 0;
  for (;;) {
    // Reached when the file holds more than its reported size or the cap is met. The buffer
    // doubles up to cap, and a full buffer at cap ends the read without an error.
    if (n == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    ssize_t got = ::read(fd, out.data() + n, out.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Other(sysErr("read", p, errno));
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  out.resize(n);
  return out;
}

// The whole of a disk file that edit or a preview may hold in memory: at
// most the read limit.
base::Result<std::string> readWhole(const std::string& p) {
  int64_t size = 0;
  // Asks for one byte over the limit, so a file that holds more than it reported is still caught
  // by the length of what came back.
  auto got = readDisk(p, kReadCap + 1, &size);
  if (!got.ok()) return got;
  if (got->size() > kReadCap || size > static_cast<int64_t>(kReadCap))
    return base::Other(
        base::Format("%s is %d bytes, more than the %d bytes (64 MiB) a file tool reads; change it with "
                     "bash instead",
                     p, std::max<int64_t>(size, static_cast<int64_t>(got->size())), static_cast<int64_t>(kReadCap)));
  return got;
}

// Creates the missing folders above path (permission 0755, less the umask);
// folders that exist keep their permission.
base::Status makeParents(const fs::path& parent) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects missing folders from the deepest up. symlink_status does not follow links, so a
  // dangling link counts as existing and ends the walk.
  for (fs::path p = parent; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Creates from the top down, as mkdir needs the parent first. EEXIST is accepted because another
  // process may have made the folder since the walk.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::Other(sysErr("mkdir", it->string(), errno));
  return {};
}

std::string lowerExt(const std::string& p) {
  std::string e = fs::path(p).extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

// Expects the extension in lower case with its dot, as lowerExt gives it; an empty result means
// the file is not handled as an image.
std::string imageMime(const std::string& ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "";
}

// Counts matches that do not overlap: "aa" is found once in "aaa". sub must not be empty, or the
// search would never advance.
size_t countOf(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t i = s.find(sub); i != std::string::npos; i = s.find(sub, i + sub.size())) ++n;
  return n;
}

bool startsBOM(std::string_view s) { return s.size() > 2 && s.substr(0, 3) == kBOM; }

}  // namespace

// Every occurrence of from replaced by to.
std::string replaceAll(const std::string& s, std::string_view from, std::string_view to) {
  // Scans left to right past each match, as countOf does, so the replacements made equal its
  // count. Text put in is not searched again. from must not be empty, or the loop would not end.
  std::string out;
  size_t at = 0;
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, at)) {
    out.append(s, at, i - at).append(to);
    at = i + from.size();
  }
  out.append(s, at, std::string::npos);
  return out;
}

// For a host path the version tag that came with the content is recorded, and writeFile hands it
// back on the next write. Disk reads record nothing here; the tools do that themselves.
base::Result<std::string> readFile(const toolInvocation& inv, const std::string& path) {
  if (owned(inv, path)) {
    auto got = inv.r->s->a->options().Files.Read(inv.ctx, path);
    if (!got.ok()) return got.error();
    inv.r->s->markRead(path, got->second);
    return std::move(got->first);
  }
  return readWhole(path);
}

base::Status writeFile(const toolInvocation& inv, const std::string& path, const std::string& data) {
  const Files& f = inv.r->s->a->options().Files;
  if (f.Owns && f.Write && f.Owns(path)) {
    // Sends the tag of the last recorded read, so the host can tell whether the file changed since
    // then.
    PELMAR_TRY(f.Write(inv.ctx, path, data, inv.r->s->readVersion(path)));
    // The host gave the file a new version: take its tag, so that the next
    // write of ours is not refused as one over a changed file. A file that
    // already changed again keeps the old tag, and that write is refused.
    if (f.Read) {
      auto now = f.Read(inv.ctx, path);
      // A failed read back is not reported, since the write itself has already succeeded.
      if (now.ok() && now->first == data) inv.r->s->markRead(path, now->second);
    }
    return {};
  }
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) PELMAR_TRY(makeParents(parent));
  // Opened without truncating until it shows to be a regular file: a pipe
  // would block, a device would take the bytes anywhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return base::Other(sysErr("open", path, errno));
  base::Fd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Other(sysErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Other(base::Format("%s is not a regular file", path));
  // The old content is lost from here on, so the checks above must come first. A write that fails
  // later leaves the file short.
  if (::ftruncate(fd, 0) != 0) return base::Other(sysErr("truncate", path, errno));
  PELMAR_TRY(base::WriteAll(fd, data));
  // Returns the status of the close, as some file systems report a failed write only then.
  return owner.Close();
}

// The text before a write, or nothing when it cannot be read. Unlike readFile it records no
// version tag: taking the new tag here would hide from the host that the file changed since the
// model read it.
std::optional<std::string> readOld(const toolInvocation& inv, const std::string& path) {
  if (owned(inv, path)) {
    auto got = inv.r->s->a->options().Files.Read(inv.ctx, path);
    if (!got.ok()) return std::nullopt;
    return std::move(got->first);
  }
  auto got = readWhole(path);
  if (!got.ok()) return std::nullopt;
  return std::move(*got);
}

// The first line end decides for the whole text: "a\r\nb\n" counts as CRLF, "\na\r\n" does not.
bool isCRLF(std::string_view text) {
  size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r';
}

// Gives new text the byte-order mark and line ends of the old. With old "a\r\nb", new "x\ny"
// becomes "x\r\ny". A mark in the new text is dropped unless the old text had one.
std::string likeOld(const std::string& oldText, const std::string& newText) {
  const bool bom = startsBOM(oldText);
  std::string_view old = bom ? std::string_view(oldText).substr(3) : std::string_view(oldText);
  std::string out = startsBOM(newText) ? newText.substr(3) : newText;
  // New text that already holds a CRLF is left alone; converting it would turn "\r\n" into
  // "\r\r\n".
  if (isCRLF(old) && out.find("\r\n") == std::string::npos) out = replaceAll(out, "\n", "\r\n");
  return bom ? std::string(kBOM) + out : out;
}

toolResult readTool(const toolInvocation& inv, const bj::object& args) {
  const std::string p = abs(inv, str(args, "path"));
  const bool own = owned(inv, p);
  int64_t size = 0;
  // Host paths skip the stat, so size stays 0 for them and later checks must use the length of the
  // content.
  if (!own) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return failed(sysErr("stat", p, errno));
    if (S_ISDIR(st.st_mode))
      return failed(base::Format("%s is a directory; use bash `ls` or the glob tool to list it", p));
    size = st.st_size;
  }
  const std::string ext = lowerExt(p);
  if (std::string mime = imageMime(ext); !mime.empty()) {
    if (!inv.r->model || !inv.r->model->seesImages()) return failed("the current model cannot view images");
    // Refuses a large disk image before loading it. Host images pass here with size 0 and are
    // caught by the second check, after the read.
    if (size > kImageCap) return failed(base::Format("image too large (%d bytes)", size));
    auto data = readFile(inv, p);
    if (!data.ok()) return failed(englishText(data.error()));
    if (static_cast<int64_t>(data->size()) > kImageCap)
      return failed(base::Format("image too large (%d bytes)", static_cast<int64_t>(data->size())));
    toolResult r;
    r.text = base::Format("Image %s (%d bytes)", p, static_cast<int64_t>(data->size()));
    r.images.push_back(imagePart(mime, *data, inv.r->s->a->options().Images));
    return r;
  }
  if (!own && ext == ".pdf")
    return failed("no built-in PDF reader on this system; try pdftotext or a PDF library via bash");

  std::string content;
  if (own) {
    auto d = readFile(inv, p);
    if (!d.ok()) return failed(englishText(d.error()));
    content = std::move(*d);
  } else {
    auto d = readDisk(p, kReadCap, &size);
    if (!d.ok()) return failed(englishText(d.error()));
    content = std::move(*d);
  }
  // A file longer than the read limit is cut there, and the result says so.
  const bool cut = !own && static_cast<int64_t>(content.size()) < size && content.size() == kReadCap;
  if (content.substr(0, kBinaryProbe).find('\0') != std::string::npos)
    return failed(base::Format("%s looks like a binary file (%d bytes)", p,
                               size > 0 ? size : static_cast<int64_t>(content.size())));

  // Lines, as views into the content.
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\nb\n" gives two lines. The views point into content,
  // which must stay unchanged while they are used.
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return toolResult{"(empty file)", {}, false, std::nullopt};
  const int64_t total = static_cast<int64_t>(lines.size());
  // Lines are counted from 1. Values below 1 fall back to the first line and to 2000 lines.
  int64_t offset = num(args, "offset"), limit = num(args, "limit");
  if (offset < 1) offset = 1;
  if (limit < 1) limit = 2000;
  if (offset > total) return failed(base::Format("offset %d is past the end of the file (%d lines)", offset, total));
  const int64_t last = std::min(total, offset + limit - 1 < offset ? total : offset + limit - 1);
  std::string out;
  int64_t shown = offset - 1;
  for (int64_t n = offset; n <= last; ++n) {
    std::string_view line = lines[static_cast<size_t>(n - 1)];
    std::string text;
    if (line.size() > kLineCap) {
      // Steps back over UTF-8 continuation bytes so that no character is split: a three-byte one
      // starting at byte 1999 moves the cut from 2000 to 1999.
      size_t at = kLineCap;
      while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
      text = std::string(line.substr(0, at)) + "… [line truncated]";
    } else {
      text = std::string(line);
    }
    char num6[32];
    std::snprintf(num6, sizeof num6, "%6lld\t", static_cast<long long>(n));
    out += num6;
    out += text;
    out += '\n';
    shown = n;
    // Checked after the line is added, so at least one line is shown and a follow-up call always
    // moves forward.
    if (out.size() > kTextCap) break;
  }
  if (shown < total) out += base::Format("\n[%d more lines; continue with offset=%d]", total - shown, shown + 1);
  if (cut && shown == total)
    out += base::Format("\n[the file is %d bytes; only its first %d bytes were read]", size,
                        static_cast<int64_t>(kReadCap));
  // Disk files have no version tag, so an empty one is recorded; for host paths readFile has
  // already stored the real one.
  if (!own) inv.r->s->markRead(p, "");
  return toolResult{std::move(out), {}, false, bj::array{}};
}

toolResult writeTool(const toolInvocation& inv, const bj::object& args) {
  const std::string p = abs(inv, str(args, "path"));
  std::string content = str(args, "content");
  // Must run before the write: the old text sets the line ends of the new and goes into the diff.
  std::optional<std::string> old = readOld(inv, p);
  // A file past the read limit is overwritten after a look at its start
  // (its byte-order mark and line ends); the diff shows no old text.
  bool big = false;
  if (!old && !owned(inv, p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kReadCap)) {
      auto head = readDisk(p, 65536);
      big = head.ok();
      if (big) content = likeOld(*head, content);
    }
  }
  if (old) content = likeOld(*old, content);
  if (auto st = writeFile(inv, p, content); !st.ok()) return failed(englishText(st.error()));
  // Marks the new content as known to the session; for host paths writeFile takes care of the tag.
  if (!owned(inv, p)) inv.r->s->markRead(p, "");
  toolResult r;
  r.text = base::Format("%s %s (%d lines)", old || big ? "Overwrote" : "Created", p,
                        static_cast<int64_t>(std::count(content.begin(), content.end(), '\n') + 1));
  bj::object d{{"type", "diff"}, {"path", p}, {"newText", content}};
  if (old) d["oldText"] = *old;
  r.display = bj::array{d};
  return r;
}

toolResult editTool(const toolInvocation& inv, const bj::object& args) {
  const std::string p = abs(inv, str(args, "path"));
  std::string os = str(args, "old_string"), ns = str(args, "new_string");
  auto data = readFile(inv, p);
  if (!data.ok()) return failed(englishText(data.error()));
  // Kept with its byte-order mark and CRLFs, so the diff compares the file as it was on both sides
  // of the edit.
  const std::string original = *data;
  std::string content = std::move(*data);
  const bool bom = startsBOM(content);
  if (bom) content.erase(0, 3);
  const bool crlf = isCRLF(content);
  // Matching is done on plain newlines, so old_string may use either form. File "a\r\nb\r\n" with
  // "a\nb" changed to "c\nd" is matched as "a\nb\n" and written as "c\r\nd\r\n".
  if (crlf) {
    content = replaceAll(content, "\r\n", "\n");
    os = replaceAll(os, "\r\n", "\n");
    ns = replaceAll(ns, "\r\n", "\n");
  }
  // These checks follow the conversion, so strings that differ only in line ends count as the same
  // in a CRLF file. The empty check also protects countOf and replaceAll, which need a non-empty
  // search text.
  if (os.empty()) return failed("old_string is empty; use write to create a file");
  if (os == ns) return failed("old_string and new_string are the same");
  const size_t count = countOf(content, os);
  if (count == 0)
    return failed(
        base::Format("old_string not found in %s. It must match exactly, including indentation; do not "
                     "include the line-number prefix from read output. Read the file again and retry.",
                     p));
  const bool all = flag(args, "replace_all");
  // Several matches without replace_all are refused, as picking one could change the wrong place.
  if (count > 1 && !all)
    return failed(base::Format(
        "old_string appears %d times in %s; add more surrounding context to make it unique, or set replace_all",
        static_cast<int64_t>(count), p));
  // count is at least 1 here, so find cannot miss. The single replacement works on content in
  // place and the result is a copy.
  std::string result = all ? replaceAll(content, os, ns) : content.replace(content.find(os), os.size(), ns);
  // Undoes the two preparations in reverse: line ends first, then the mark in front of the text.
  if (crlf) result = replaceAll(result, "\n", "\r\n");
  if (bom) result = std::string(kBOM) + result;
  if (auto st = writeFile(inv, p, result); !st.ok()) return failed(englishText(st.error()));
  toolResult r;
  r.text = base::Format("Edited %s (%d replacement(s))", p, static_cast<int64_t>(all && count >= 2 ? count : 1));
  r.display = bj::array{bj::object{{"type", "diff"}, {"path", p}, {"oldText", original}, {"newText", result}}};
  return r;
}

}  // namespace hoxel::native
