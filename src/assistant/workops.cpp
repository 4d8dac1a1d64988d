/*
 * Maps paths under a local root onto a work folder and reads and writes them there. Read and Write
 * both start in target, which checks the path with relative and then asks the provider function
 * for the folder. The version tag ties them together: Read returns it with the bytes, and Write
 * makes its change depend on it.
 */
#include "assistant/workops.h"

#include <filesystem>

#include "base/format.h"
#include "i18n/i18n.h"
#include "workfs/fs.h"

namespace pelmar::assistant {

namespace {

constexpr int64_t kReadLimit = 52428800;  // 50 MiB

base::Error notBelow(const std::string& path) {
  return i18n::KindErrorf(base::Kind::kInvalid, "%s 不在工作文件夹里", "%s is not in the work folder", path);
}

}  // namespace

workOps::workOps(std::string root, std::function<std::shared_ptr<workfs::FS>()> fs)
    : root_(std::move(root)), fs_(std::move(fs)) {}

// Works on the text alone, so no link is followed. With root "/w", "/w/a/../b/" becomes "b", while
// "/wx" becomes "../wx" and is refused.
std::optional<std::string> workOps::relative(const std::string& path) const {
  namespace fsys = std::filesystem;
  fsys::path clean = fsys::path(path).lexically_normal();
  fsys::path rel = clean.lexically_relative(fsys::path(root_).lexically_normal());
  std::string r = rel.generic_string();
  // Empty means the paths cannot be related, as with a relative path and an absolute root. A name
  // such as "..a" still passes.
  if (r.empty() || r == ".." || base::HasPrefix(r, "../")) return std::nullopt;
  if (r == ".") return std::string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

base::Result<std::pair<std::string, std::shared_ptr<workfs::FS>>> workOps::target(const std::string& path) const {
  auto rel = relative(path);
  if (!rel) return notBelow(path);
  // Asked anew for each operation; the shared pointer keeps the folder alive while the caller uses
  // it.
  auto fs = fs_ ? fs_() : nullptr;
  if (!fs) return i18n::Errorf("工作文件夹不可用", "The work folder is not available");
  return std::make_pair(std::move(*rel), std::move(fs));
}

base::Result<std::pair<std::string, std::string>> workOps::Read(const base::Context& ctx,
                                                                const std::string& path) const {
  auto t = target(path);
  if (!t.ok()) return t.error();
  workfs::Entry entry;
  auto data = workfs::ReadAll(ctx, *t->second, t->first, kReadLimit, &entry);
  if (!data.ok()) return data.error();
  return std::make_pair(std::move(*data), entry.ETag);
}

base::Status workOps::Write(const base::Context& ctx, const std::string& path, const std::string& data,
                            const std::string& version) const {
  auto t = target(path);
  if (!t.ok()) return t.error();
  workfs::Cond cond;
  cond.IfMatch = version;
  auto r = workfs::WriteBytes(ctx, *t->second, t->first, data, cond);
  if (r.ok()) return base::Ok();
  // Nothing is retried here: the caller has to read again to get a current tag.
  if (base::Is(r.error(), workfs::ErrPrecondition()))
    return i18n::KindErrorf(
        base::Kind::kPrecondition,
        "这个文件在你读过之后被别人改了（同事在页面上、或者另一段对话）：重新 read 一遍，在新内容上再改",
        "This file was changed by someone else after you read it (a teammate on a page, or another "
        "conversation): read it again and edit the new content");
  return r.error();
}

hoxel::native::Files workOps::Files() const {
  // The callbacks share one copy, so they stay usable after this object is gone.
  auto self = std::make_shared<workOps>(*this);
  hoxel::native::Files f;
  f.Owns = [self](const std::string& p) { return self->Owns(p); };
  f.Read = [self](const base::Context& ctx, const std::string& p) { return self->Read(ctx, p); };
  f.Write = [self](const base::Context& ctx, const std::string& p, const std::string& d, const std::string& v) {
    return self->Write(ctx, p, d, v);
  };
  return f;
}

}  // namespace pelmar::assistant
