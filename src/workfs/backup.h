// Backup: copies a whole work folder from any FS into an object-store backend,
// file by file, skipping files whose store copy is already identical (the
// store's ETag is the file's MD5 and the sizes agree). Nothing is ever deleted
// from the store. Used by the storage settings (a desktop backup on request,
// and the move of every project's work folder into newly connected storage).
//
// Runs sequentially in the caller's thread; progress and skip are called from
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/json/fwd.hpp>

#include "workfs/s3.h"

namespace pelmar::workfs {

// The outcome of one backup.
struct BackupResult {
  int Uploaded = 0;   // uploaded: files written to the store
  int Skipped = 0;    // skipped: files whose store copy was already identical
  int64_t Bytes = 0;  // bytes: total size of the uploaded files
  int Failed = 0;     // failed: files whose reading or upload failed
  std::string Error;  // error, left out when empty: the first failure's message

  // Counts one failed file and keeps the first failure's message.
  void fail(const base::Error& err);
};

// {"uploaded", "skipped", "bytes", "failed", "error" (left out when empty)}.
boost::json::object BackupResultJSON(const BackupResult& r);

using BackupProgress = std::function<void(int done, int total, const std::string& path)>;
using BackupSkip = std::function<bool(const std::string& path)>;

// Lists src (AllFiles when it offers that, else List) and the store once, then
// uploads each file that is not skipped and whose store copy differs. *result
// receives the counts, also when an error is returned: the whole backup fails
// only when a listing fails (the counts are then zero) or ctx ends (the counts
// so far); each file's failure is counted in *result instead. progress and
// skip may be empty.
base::Status Backup(const base::Context& ctx, FS& src, S3& dst, BackupResult* result,
                    const BackupProgress& progress = {}, const BackupSkip& skip = {});

}  // namespace pelmar::workfs
