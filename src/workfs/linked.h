// Linked: a desktop work folder on disk whose files get object-store copies
// for shareable links.
//
// Every operation works on the disk backend unchanged (Kind is "disk"); only
// PresignGet first brings the store's copy of that one file up to date and
// then hands out a presigned download address for it. PresignPut stays
// unsupported, so uploads from browsers always pass through the service.
// Backup (backup.h) copies a whole work folder into the store.
//
// Concurrency: no state of its own; safe for concurrent use as its two
// backends are. Two PresignGet calls for one file may both upload it; the store
// keeps the last copy.
#pragma once

#include <memory>

#include "workfs/disk.h"
#include "workfs/s3.h"

namespace pelmar::workfs {

class Linked : public FS, public AllFilesLister {
 public:
  // Both backends belong to the same project (the store one under the
  // project's prefix).
  Linked(std::shared_ptr<workfs::Disk> disk, std::shared_ptr<workfs::S3> s3)
      : Disk(std::move(disk)), S3(std::move(s3)) {}

  const std::shared_ptr<workfs::Disk> Disk;
  const std::shared_ptr<workfs::S3> S3;

  const std::string& Root() const { return Disk->Root(); }
  base::Result<std::string> Path(std::string_view rel, bool mustExist) { return Disk->Path(rel, mustExist); }

  std::string Kind() const override { return Disk->Kind(); }
  std::string Where() const override { return Disk->Where(); }
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override { return Disk->Stat(ctx, path); }
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) override {
    return Disk->List(ctx, folder, limit);
  }
  base::Result<std::vector<Entry>> AllFiles(const base::Context& ctx, std::string_view folder) override {
    return Disk->AllFiles(ctx, folder);
  }
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path) override { return Disk->Open(ctx, path); }
  base::Result<Entry> Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size,
                            const Cond& cond) override {
    return Disk->Write(ctx, path, r, size, cond);
  }
  base::Status Remove(const base::Context& ctx, std::string_view path, const Cond& cond) override {
    return Disk->Remove(ctx, path, cond);
  }
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    return Disk->Move(ctx, from, to);
  }
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    return Disk->Copy(ctx, from, to);
  }
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override { return Disk->Mkdir(ctx, path); }
  base::Status Trash(const base::Context& ctx, std::string_view path) override { return Disk->Trash(ctx, path); }
  base::Result<std::string> Local(const base::Context& ctx, std::string_view path) override {
    return Disk->Local(ctx, path);
  }
  base::Result<Presigned> PresignPut(const base::Context& ctx, std::string_view path, std::chrono::seconds ttl,
                                     const Cond& cond) override {
    return Disk->PresignPut(ctx, path, ttl, cond);
  }

  // Uploads the file when its store copy differs (one HEAD when it does not),
  // then presigns a download of the store copy. ErrNotExist for a file missing
  // on disk; an upload's error is passed on and no address is made.
  base::Result<std::string> PresignGet(const base::Context& ctx, std::string_view path,
                                       std::chrono::seconds ttl) override;

  // Brings the store copy of one file up to date; true when it was sent.
  base::Result<bool> upload(const base::Context& ctx, std::string_view path);
};

// The MD5 of a file on this computer as 32 lower-case hexadecimal digits, and
// the number of bytes read.
struct FileDigest {
  std::string md5;
  int64_t size = 0;
};
base::Result<FileDigest> fileMD5(const std::string& file);

// A reader of a file on this computer from its start.
base::Result<std::unique_ptr<Reader>> openLocalFile(const std::string& file);

}  // namespace pelmar::workfs
