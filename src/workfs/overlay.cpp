/*
 * Lays a writable disk, Top, over a file system, Base, that this code only reads from. Writes and
 * copies land in Top, while a removal also records the path in deleted_, which hides whatever Base
 * holds there. Lookups of a path ask Top first, then the deletion marks, then Base, so a path
 * written again under a removed folder shows while its old neighbours stay hidden. mu_ guards
 * deleted_ and touched_ and is not held during file calls, so a change in Top comes before its
 * mark.
 */
#include "workfs/overlay.h"

#include "i18n/i18n.h"

namespace pelmar::workfs {

using base::Kind;
using base::Result;
using base::Status;

namespace {

// The root is the empty path, so join("", "a") gives "a", without a leading slash.
std::string join(const std::string& folder, const std::string& rel) {
  return folder.empty() ? rel : folder + "/" + rel;
}

Status refuseRootRemoval() {
  return i18n::KindErrorf(Kind::kRefused, "不能删整个工作目录", "Can't delete the whole work folder");
}

}  // namespace

Overlay::Overlay(std::shared_ptr<FS> base, std::shared_ptr<Disk> top) : Base(std::move(base)), Top(std::move(top)) {}

std::shared_ptr<Overlay> NewOverlay(std::shared_ptr<FS> base, std::shared_ptr<Disk> top) {
  return std::make_shared<Overlay>(std::move(base), std::move(top));
}

std::map<std::string, std::string> Overlay::Changes() const {
  std::lock_guard<std::mutex> g(mu_);
  return touched_;
}

// The last kind wins: a path written and then removed is reported once, as "delete".
void Overlay::mark(const std::string& path, const char* kind) {
  std::lock_guard<std::mutex> g(mu_);
  touched_[path] = kind;
}

// Takes back only the mark of this exact path. With "a" removed and "a/x" written, the mark on "a"
// stays and goes on hiding Base's "a/y".
void Overlay::undelete(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  deleted_.erase(path);
}

bool Overlay::gone(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const std::string& d : deleted_) {
    if (path == d) return true;
    // The slash keeps a mark to whole names: "a/b" hides "a/b/c" but not "a/bc", whose character
    // at index 3 is 'c'.
    if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/') return true;
  }
  return false;
}

// A folder in Top counts as no, as does a failed Stat, so Open and Local go on to the marks and
// Base.
bool Overlay::inTop(const base::Context& ctx, const std::string& path) {
  Result<Entry> e = Top->Stat(ctx, path);
  return e.ok() && !e->Dir;
}

Result<Entry> Overlay::Stat(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  if (p.empty()) return Base->Stat(ctx, p);
  Result<Entry> top = Top->Stat(ctx, p);
  if (top.ok()) return top;
  if (gone(p)) return ErrNotExist();
  return Base->Stat(ctx, p);
}

Result<std::vector<Entry>> Overlay::List(const base::Context& ctx, std::string_view folder, int limit) {
  PELMAR_ASSIGN(std::string f, Clean(folder));
  // Both layers are listed without the limit, which holds for the merged result: with a limit of 2
  // and "a" removed from a, b, c, the answer is b, c.
  PELMAR_ASSIGN(std::vector<Entry> below, Base->List(ctx, f, 0));
  Result<std::vector<Entry>> above = Top->List(ctx, f, 0);
  std::map<std::string, Entry> merged;  // byte order of paths
  // Entry paths are relative to the folder, marks are full paths, hence the join. Top's entries
  // come second and replace those of the same name.
  for (Entry& e : below)
    if (!gone(join(f, e.Path))) merged[e.Path] = std::move(e);
  if (above.ok())  // a scratch folder that cannot be listed holds nothing
    for (Entry& e : *above) merged[e.Path] = std::move(e);
  std::vector<Entry> out;
  for (auto& [_, e] : merged) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    out.push_back(std::move(e));
  }
  return out;
}

Result<Opened> Overlay::Open(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  if (inTop(ctx, p)) return Top->Open(ctx, p);
  if (gone(p)) return ErrNotExist();
  return Base->Open(ctx, p);
}

Result<Entry> Overlay::Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size,
                             const Cond& cond) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  // The condition is judged on the merged view, since the current file may be only in Base; Top
  // then writes without one.
  PELMAR_TRY(CheckCond(cond, [&] { return Stat(ctx, p); }));
  PELMAR_ASSIGN(Entry e, Top->Write(ctx, p, r, size, {}));
  // Reached only once the write succeeded, so a failed one leaves a removed file hidden.
  undelete(p);
  mark(p, "write");
  return e;
}

Status Overlay::Remove(const base::Context& ctx, std::string_view path, const Cond& cond) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  if (p.empty()) return refuseRootRemoval();
  PELMAR_TRY(CheckCond(cond, [&] { return Stat(ctx, p); }));
  // Removing what the merged view doesn't show, such as a path already removed, ends here with
  // Stat's error.
  PELMAR_ASSIGN(Entry e, Stat(ctx, p));
  (void)e;
  // The thing may exist only below, so a failure here is fine. A folder the
  // run filled in the scratch folder goes to the scratch trash instead, or
  // its new files would still show after the removal.
  if (!Top->Remove(ctx, p, {}).ok()) {
    Result<Entry> top = Top->Stat(ctx, p);
    if (top.ok() && top->Dir) (void)Top->Trash(ctx, p);  // best effort; the marks hide it below
  }
  {
    // Both records change under one lock; mark() would take mu_ a second time and can't be called
    // here.
    std::lock_guard<std::mutex> g(mu_);
    deleted_.insert(p);
    touched_[p] = "delete";
  }
  return {};
}

Status Overlay::Trash(const base::Context& ctx, std::string_view path) { return Remove(ctx, path, {}); }

Status Overlay::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  PELMAR_ASSIGN(std::string src, Clean(from));
  PELMAR_ASSIGN(std::string dst, Clean(to));
  if (Stat(ctx, dst).ok()) return ErrExist();
  return copyIn(ctx, src, dst);
}

Status Overlay::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  PELMAR_ASSIGN(std::string src, Clean(from));
  PELMAR_ASSIGN(std::string dst, Clean(to));
  if (src.empty()) return i18n::KindErrorf(Kind::kRefused, "不能挪整个工作目录", "Can't move the whole work folder");
  PELMAR_TRY(CheckMoveTarget(src, dst));
  if (Stat(ctx, dst).ok()) return ErrExist();
  // The copy comes before the source is hidden: if it fails midway, the source still shows, and
  // files already copied stay at the target.
  PELMAR_TRY(copyIn(ctx, src, dst));
  (void)Top->Trash(ctx, src);  // a scratch copy of from may not exist; the marks hide the rest
  std::lock_guard<std::mutex> g(mu_);
  deleted_.insert(src);
  touched_[src] = "delete";
  return {};
}

Status Overlay::copyIn(const base::Context& ctx, const std::string& from, const std::string& to) {
  PELMAR_ASSIGN(Entry st, Stat(ctx, from));
  if (st.Dir) {
    PELMAR_ASSIGN(std::vector<Entry> files, List(ctx, from, 0));
    (void)Top->Mkdir(ctx, to);  // an empty folder still arrives; a failure shows in the writes
    for (const Entry& e : files) {
      if (e.Dir) continue;
      // Files are read through the merged view, so removed ones are left out, and each gets its
      // own "write" mark at the target.
      PELMAR_TRY(copyIn(ctx, join(from, e.Path), join(to, e.Path)));
    }
    return {};
  }
  PELMAR_ASSIGN(Opened op, Open(ctx, from));
  PELMAR_ASSIGN(Entry written, Top->Write(ctx, to, *op.reader, op.entry.Size, {}));
  (void)written;
  undelete(to);
  mark(to, "write");
  return {};
}

Status Overlay::Mkdir(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  return Top->Mkdir(ctx, p);
}

Result<std::string> Overlay::Local(const base::Context& ctx, std::string_view path) {
  PELMAR_ASSIGN(std::string p, Clean(path));
  if (inTop(ctx, p)) return Top->Path(p, true);
  if (gone(p)) return ErrNotExist();
  return Base->Local(ctx, p);
}

Result<std::string> Overlay::PresignGet(const base::Context& ctx, std::string_view path, std::chrono::seconds ttl) {
  if (!Top->Stat(ctx, path).ok()) return Base->PresignGet(ctx, path, ttl);
  return ErrUnsupported();
}

// A signed upload would bypass Write, leaving neither a file in Top nor a mark.
Result<Presigned> Overlay::PresignPut(const base::Context&, std::string_view, std::chrono::seconds, const Cond&) {
  return ErrUnsupported();
}

}  // namespace pelmar::workfs
