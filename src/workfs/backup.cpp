#include "workfs/backup.h"

#include <unordered_map>

#include <boost/json.hpp>

#include "workfs/linked.h"

namespace pelmar::workfs {

void BackupResult::fail(const base::Error& err) {
  Failed++;
  if (Error.empty()) Error = err.Message();
}

boost::json::object BackupResultJSON(const BackupResult& r) {
  boost::json::object o;
  o["uploaded"] = r.Uploaded;
  o["skipped"] = r.Skipped;
  o["bytes"] = r.Bytes;
  o["failed"] = r.Failed;
  if (!r.Error.empty()) o["error"] = r.Error;
  return o;
}

base::Status Backup(const base::Context& ctx, FS& src, S3& dst, BackupResult* result, const BackupProgress& progress,
                    const BackupSkip& skip) {
  *result = BackupResult{};
  // The source's files: every one when it can tell, else its listing.
  auto* lister = dynamic_cast<AllFilesLister*>(&src);
  PELMAR_ASSIGN(std::vector<Entry> entries, lister ? lister->AllFiles(ctx, "") : src.List(ctx, "", 0));
  // The store's objects, once, by path.
  PELMAR_ASSIGN(std::vector<Entry> stored, dst.List(ctx, "", 0));
  std::unordered_map<std::string, Entry> have;
  for (auto& e : stored)
    if (!e.Dir) have.emplace(e.Path, std::move(e));
  // The files to copy, in the source's order.
  std::vector<const Entry*> files;
  for (const auto& e : entries)
    if (!e.Dir && !(skip && skip(e.Path))) files.push_back(&e);
  const int n = static_cast<int>(files.size());
  // One file at a time.
  BackupResult& r = *result;
  for (int j = 0; j < n; j++) {
    const std::string& path = files[j]->Path;
    if (ctx.Done()) return ctx.Err();
    if (progress) progress(j, n, path);
    auto local = src.Local(ctx, path);
    if (!local.ok()) {
      r.fail(local.error());
      continue;
    }
    auto digest = fileMD5(*local);
    if (!digest.ok()) {
      r.fail(digest.error());
      continue;
    }
    if (auto it = have.find(path);
        it != have.end() && it->second.ETag == digest->md5 && it->second.Size == digest->size) {
      r.Skipped++;
      continue;
    }
    auto reader = openLocalFile(*local);
    if (!reader.ok()) {
      r.fail(reader.error());
      continue;
    }
    auto written = dst.Write(ctx, path, **reader, digest->size, {});
    if (!written.ok()) {
      if (ctx.Done()) return ctx.Err();  // cut off by the end, not a failure of the file
      r.fail(written.error());
      continue;
    }
    r.Uploaded++;
    r.Bytes += digest->size;
  }
  // The end.
  if (progress) progress(n, n, "");
  return {};
}

}  // namespace pelmar::workfs
