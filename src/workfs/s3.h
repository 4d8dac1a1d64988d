// S3: a work folder kept as objects of one bucket of an S3-compatible store.
//
// One project's work folder under a key prefix, reached over the store's REST
// API with our own Signature Version 4 signing (s3_sign.h). The work folder of
// a server deployment, and the object-store copy behind the linked backend on a
// desktop. Folders are implied by keys ("a/b.txt" makes the folder "a"); Mkdir
// writes a zero-length marker "<key>/". ETags are the store's entity tags
// without quotes (the MD5 of the content for a plain upload). Local hands out
// files of a download cache on this computer that is never evicted.
//
// Concurrency: an S3 never changes after construction and holds no lock; any
// number of calls may run on one value at once. Only the conditions of Write
// are atomic (the store checks them); the checks before Remove, Move, Copy and
// Trash are separate requests that another writer can overtake. Each request is
// bounded only by the caller's context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/s3_config.h"
#include "workfs/fs.h"
#include "workfs/s3_sign.h"

namespace pelmar::workfs {

struct s3Response;

// Checks a configuration (it neither trims nor fills in defaults): endpoint,
// bucket, access key and secret key are required, and the endpoint must be an
// http or https address with a host.
base::Status Valid(const S3Config& cfg);

// One listing entry of the store.
struct s3Object {
  std::string Key;
  std::string LastModified;  // RFC 3339
  std::string ETag;          // quoted as the store sends it
  int64_t Size = 0;
};

class S3 : public FS, public AllFilesLister {
 public:
  // cfg's Endpoint loses its trailing "/" and an empty Region becomes
  // "us-east-1". The project prefix joins cfg.Prefix and prefix (each trimmed
  // of "/", empty parts dropped). cache: the download-cache folder.
  S3(S3Config cfg, std::string_view prefix, std::string cache);
  ~S3() override;
  S3(const S3&) = delete;
  S3& operator=(const S3&) = delete;

  const S3Config& Config() const { return cfg_; }
  const std::string& Prefix() const { return prefix_; }

  // One listing request at the project prefix for at most one key.
  base::Status Check(const base::Context& ctx);

  std::string Kind() const override { return "s3"; }
  // "s3://" + bucket + "/" + prefix.
  std::string Where() const override;
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) override;
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path) override;
  // A negative size spools the input to a temporary file first, so memory
  // stays near one buffer whatever the size.
  base::Result<Entry> Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size,
                            const Cond& cond) override;
  // Deletes one file. A folder that holds nothing but its own marker is
  // removed with it; a folder with contents is refused, as on disk, and a path
  // with nothing there gives ErrNotExist.
  base::Status Remove(const base::Context& ctx, std::string_view path, const Cond& cond) override;
  // A folder is copied object by object and then deleted; when some of the old
  // objects cannot be deleted the move is reported as failed with that count
  // (the new copy is complete).
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status Trash(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> Local(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> PresignGet(const base::Context& ctx, std::string_view path,
                                       std::chrono::seconds ttl) override;
  base::Result<Presigned> PresignPut(const base::Context& ctx, std::string_view path, std::chrono::seconds ttl,
                                     const Cond& cond) override;
  // Every object below folder as a file entry, dot names, .trash and
  // node_modules included; folder markers left out.
  base::Result<std::vector<Entry>> AllFiles(const base::Context& ctx, std::string_view folder) override;

 private:
  std::string keyOf(const std::string& cleaned) const;
  std::string listPrefix(const std::string& cleaned) const;
  base::Result<std::unique_ptr<s3Response>> doRequest(const base::Context& ctx, std::string_view method,
                                                      const std::string& key, const s3Query& query,
                                                      const s3Headers& headers, Reader* body, int64_t size);
  base::Result<std::vector<s3Object>> list(const base::Context& ctx, const std::string& cleaned,
                                           const std::string& token, int maxKeys, std::string* next);
  base::Result<std::vector<s3Object>> all(const base::Context& ctx, const std::string& cleaned);
  base::Result<Entry> statClean(const base::Context& ctx, const std::string& cleaned);
  base::Result<bool> exists(const base::Context& ctx, const std::string& cleaned);
  base::Status copyObject(const base::Context& ctx, const std::string& srcKey, const std::string& dstKey);
  base::Status deleteKey(const base::Context& ctx, const std::string& key);

  S3Config cfg_;
  std::string prefix_;
  std::string cache_;
};

// Builds an S3 backend; never fails and sends nothing.
std::shared_ptr<S3> NewS3(S3Config cfg, std::string_view prefix, std::string cache);

}  // namespace pelmar::workfs
