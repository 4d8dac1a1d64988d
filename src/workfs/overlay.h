// Overlay: the copy-on-write work folder of trial runs.
//
// Shows a base FS unchanged underneath and keeps every change in a scratch
// disk folder on top: reads see the merged view, writes, removals, moves and
// copies land in the top, and Changes() reports which paths were written or
// deleted. Nothing is ever written back to the base.
//
// Concurrency: safe for concurrent use; one lock (`mu_`) guards the deletion
// marks and the change list and is never held while Base or Top is called.
// A condition test is not atomic with the change that follows (the scratch
// folder belongs to one run).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "workfs/disk.h"
#include "workfs/fs.h"

namespace pelmar::workfs {

class Overlay : public FS {
 public:
  Overlay(std::shared_ptr<FS> base, std::shared_ptr<Disk> top);
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  const std::shared_ptr<FS> Base;   // the real work folder; never changed
  const std::shared_ptr<Disk> Top;  // the scratch folder

  // A copy of the change list: work path → "write" or "delete".
  std::map<std::string, std::string> Changes() const;

  std::string Kind() const override { return Base->Kind(); }
  std::string Where() const override { return Base->Where(); }
  base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) override;
  base::Result<Opened> Open(const base::Context& ctx, std::string_view path) override;
  base::Result<Entry> Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size,
                            const Cond& cond) override;
  base::Status Remove(const base::Context& ctx, std::string_view path, const Cond& cond) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status Trash(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> Local(const base::Context& ctx, std::string_view path) override;
  base::Result<std::string> PresignGet(const base::Context& ctx, std::string_view path,
                                       std::chrono::seconds ttl) override;
  base::Result<Presigned> PresignPut(const base::Context& ctx, std::string_view path, std::chrono::seconds ttl,
                                     const Cond& cond) override;

 private:
  void mark(const std::string& path, const char* kind);
  void undelete(const std::string& path);
  bool gone(const std::string& path) const;
  bool inTop(const base::Context& ctx, const std::string& path);
  base::Status copyIn(const base::Context& ctx, const std::string& from, const std::string& to);

  mutable std::mutex mu_;
  std::set<std::string> deleted_;               // guarded by mu_
  std::map<std::string, std::string> touched_;  // guarded by mu_
};

std::shared_ptr<Overlay> NewOverlay(std::shared_ptr<FS> base, std::shared_ptr<Disk> top);

}  // namespace pelmar::workfs
