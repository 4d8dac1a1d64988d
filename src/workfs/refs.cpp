#include <cctype>

#include "base/format.h"
#include "i18n/i18n.h"
#include "workfs/folders.h"

namespace pelmar::workfs {

using base::Kind;
using base::Result;

namespace {

base::Error invalidRef(std::string_view ref) {
  return i18n::KindErrorf(Kind::kInvalid, "文件引用不对：%s", "Invalid file reference: %s", ref);
}

// Whether text has the form of the tags this system's backends give: hex
// digits and dashes only (the disk's "<hex>-<hex>", a time before 1970 leading
// with "-"; the object store's MD5, or "<MD5>-<parts>" for a multipart upload).
bool etagShaped(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

}  // namespace

bool IsRef(std::string_view text) { return base::HasPrefix(text, "folder:") || base::HasPrefix(text, "work:"); }

Result<std::string> Ref(const base::Context& ctx, FS& fs, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  PELMAR_ASSIGN(Entry e, fs.Stat(ctx, p));
  if (e.Dir) return i18n::KindErrorf(Kind::kInvalid, "%s 是目录，要给文件", "%s is a folder; give a file", path);
  std::string ref = "work:" + p;
  // The innermost enclosing artifact folder wins.
  for (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
    Result<Folder> f = FolderByPath(ctx, fs, p.substr(0, slash));
    if (f.ok() && ValidFolderID(f->ID)) {
      ref = "folder:" + f->ID + "/" + p.substr(slash + 1);
      break;
    }
  }
  if (!e.ETag.empty()) ref += "#" + e.ETag;
  return ref;
}

Result<ResolvedRef> ResolveRef(const base::Context& ctx, FS& fs, std::string_view ref) {
  // The tag follows the last "#" when what follows it has a tag's form;
  // otherwise the "#" belongs to the file name ("report#2.pdf").
  std::string_view body = ref;
  ResolvedRef out;
  if (size_t hash = ref.rfind('#'); hash != std::string_view::npos && etagShaped(ref.substr(hash + 1))) {
    body = ref.substr(0, hash);
    out.etag = std::string(ref.substr(hash + 1));
  }
  std::string target;
  if (base::HasPrefix(body, "work:")) {
    target = std::string(body.substr(5));
  } else if (base::HasPrefix(body, "folder:")) {
    std::string_view rest = body.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return invalidRef(ref);
    Result<Folder> f = FolderByID(ctx, fs, rest.substr(0, slash));
    if (!f.ok()) {
      if (base::Is(f.error(), ErrNoFolder())) return ErrRefGone();
      return f.error();
    }
    target = f->Path + "/" + std::string(rest.substr(slash + 1));
  } else {
    return invalidRef(ref);
  }
  Result<std::string> p = Clean(target);
  if (!p.ok() || p->empty()) return invalidRef(ref);
  out.path = *p;
  return out;
}

Result<RefState> RefStatus(const base::Context& ctx, FS& fs, std::string_view ref) {
  RefState out;
  Result<ResolvedRef> r = ResolveRef(ctx, fs, ref);
  if (!r.ok()) {
    if (base::Is(r.error(), ErrRefGone())) {
      out.gone = true;
      return out;
    }
    return r.error();
  }
  out.path = r->path;
  Result<Entry> e = fs.Stat(ctx, r->path);
  if (!e.ok()) {
    if (base::Is(e.error(), ErrNotExist())) {
      out.gone = true;
      return out;
    }
    return e.error();
  }
  out.changed = !r->etag.empty() && r->etag != e->ETag;
  return out;
}

}  // namespace pelmar::workfs
