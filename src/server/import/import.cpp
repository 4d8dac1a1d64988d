// Reading a move bundle into the server.
#include "server/import/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "server/family.h"
#include "server/import/replace.h"
#include "server/project/tables.h"
#include "workfs/s3.h"

namespace pelmar::server::import {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr size_t kBatch = 10000;        // rows per ImportRecords
constexpr size_t kMetaLimit = 1 << 20;  // of a project.json entry, decoded

// Whether a folder or file on the way from root to root/rest is a link:
// what the import writes never goes through one.
bool throughLink(const std::string& root, const std::string& rest) {
  std::string at = root;
  size_t from = 0;
  for (;;) {
    const size_t slash = rest.find('/', from);
    at += "/" + rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return false;  // nothing further exists yet
    if (S_ISLNK(info.st_mode)) return true;
    if (slash == std::string::npos) return false;
    from = slash + 1;
  }
}

// Writes the reader's current entry to root/rest with mode (parents 0755).
base::Status writeEntry(bundle::Reader& r, const std::string& root, const std::string& rest, unsigned mode,
                        bool keepExisting) {
  if (throughLink(root, rest)) return base::Refused("a link is in the way");
  const fs::path path = fs::path(root) / rest;
  if (keepExisting && fs::exists(path)) return base::Ok();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::FromErrno(ec.value(), "mkdir " + path.parent_path().string());
  ::chmod(path.parent_path().c_str(), 0755);
  PELMAR_ASSIGN(base::Fd fd, base::Open(path.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  ::fchmod(fd.get(), mode);
  std::vector<char> buf(kPiece);
  for (;;) {
    PELMAR_ASSIGN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) break;
    PELMAR_TRY(base::WriteAll(fd.get(), std::string_view(buf.data(), n), "write " + path.string()));
  }
  return fd.Close();
}

// The current entry's content as a reader.
class entryReader : public base::Reader {
 public:
  explicit entryReader(bundle::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  bundle::Reader& r_;
};

// What this import wrote, for the clean-up after a failure.
struct written {
  std::vector<std::pair<std::string, std::string>> records;  // (table, id)
  std::vector<std::string> paths;                            // local and work files
};

base::Result<importResult> importInto(const Server& s, const base::Context& ctx, bundle::Reader& r,
                                      const bundle::moveManifest& m);

}  // namespace

base::Status checkBundle(int file, const std::string& id) {
  const off_t at = ::lseek(file, 0, SEEK_CUR);
  if (at < 0) return base::FromErrno(errno, "lseek");
  // Read from the start with positioned reads: the file's own position, which
  // the import reads on from, stays where it is.
  auto from = std::make_shared<off_t>(0);
  bundle::Source src = [file, from](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      const ssize_t got = ::pread(file, buf, n, *from);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::FromErrno(errno, "read");
      *from += got;
      return static_cast<size_t>(got);
    }
  };
  auto broken = [](const base::Error& e) {
    return i18n::Errorf("项目包坏了：%v（再搬一次）", "The project bundle is broken: %v (move it again)", e);
  };
  auto reader = bundle::Reader::Open(src);
  if (!reader.ok()) return broken(reader.error());
  for (;;) {
    auto e = (*reader)->Next();
    if (!e.ok()) return broken(e.error());
    if (!e->has_value()) break;
    const std::string& name = (*e)->name;
    if (name != "code/.velmont/project.json" && name != "code/.pelmar/project.json") continue;
    std::string text;
    std::vector<char> buf(64 << 10);
    while (text.size() < kMetaLimit) {
      auto n = (*reader)->Read(buf.data(), std::min(buf.size(), kMetaLimit - text.size()));
      if (!n.ok()) return broken(n.error());
      if (*n == 0) break;
      text.append(buf.data(), *n);
    }
    lumbra::ProjectMeta meta;
    if (base::json::Decode(text, meta).ok() && meta.project_id == id) return base::Ok();
  }
  return i18n::New("包里没有项目的代码（没收全？再搬一次）",
                   "The bundle has no project code (incomplete? move it again)", base::Kind::kInvalid);
}

base::Result<importResult> importProject(const Server& s, const base::Context& ctx, const bundle::Source& src,
                                         const std::string& replace, int file) {
  // The manifest comes first.
  auto reader = bundle::Reader::Open(src);
  if (!reader.ok()) return bundle::NotBundle();
  bundle::Reader& r = **reader;
  PELMAR_ASSIGN(bundle::moveManifest m, bundle::ReadManifest(r));
  const std::string& id = m.project_id;

  // The project to replace is set aside only for a bundle that brings the
  // code of its project; from then on every failure puts it back.
  std::optional<replacement> replaced;
  if (!replace.empty()) {
    if (file >= 0) PELMAR_TRY(checkBundle(file, id));
    PELMAR_ASSIGN(replacement made, replaceProject(s, replace));
    replaced = std::move(made);
  }
  auto result = importInto(s, ctx, r, m);
  if (replaced) {
    if (result.ok())
      replaced->commit();
    else
      replaced->rollback();
  }
  return result;
}

namespace {

base::Result<importResult> importInto(const Server& s, const base::Context& ctx, bundle::Reader& r,
                                      const bundle::moveManifest& m) {
  config::Config& cfg = s.Cfg();
  const std::string data = cfg.Dir;
  const std::string id = m.project_id;
  if (fs::exists(cfg.DirFor(id)))
    return i18n::KindErrorf(base::Kind::kExist, "服务器上已经有这个项目了（%s）：搬的时候选「覆盖」",
                            "The server already has this project (%s): choose Replace when moving", m.name);
  const std::string staging = data + "/backends/.import-" + id;
  std::error_code ec;
  fs::remove_all(staging, ec);
  PELMAR_ASSIGN(std::shared_ptr<localdb::DB> db, openLocalData(s, id));

  // The work folder: the object store under the project's key when the
  // server keeps work files there, else the disk folder.
  const std::shared_ptr<const config::Settings> settings = cfg.Current();
  std::shared_ptr<workfs::FS> store;
  if (settings->Storage) store = workfs::NewS3(settings->Storage->S3, id, data + "/cache/work/" + id);
  const std::string work = store ? std::string() : lumbra::WorkFilesDir(data, true, m.name, id);
  const bool workExisted = !work.empty() && lumbra::isDir(work);
  std::vector<std::string> stored;  // work files written to the store
  const std::string ws = data + "/workspaces/" + id;
  const std::string files = data + "/files/" + id;
  importResult out{id, m.name, m.from, {}};
  written done;

  auto readAll = [&]() -> base::Status {
    for (;;) {
      auto e = r.Next();
      if (!e.ok())
        return i18n::Errorf("收到一半断了：%v（再搬一次就行）", "The upload broke off: %v (just move it again)",
                            e.error());
      if (!e->has_value()) break;
      PELMAR_TRY(ctx.Err());
      const bundle::Entry& entry = **e;
      const std::optional<bundle::Place> place = bundle::PlaceOf(entry);
      if (!place) continue;
      base::Status st;
      switch (place->part) {
        case bundle::Part::kCode:
          st = writeEntry(r, staging, place->rest, bundle::StoredMode(entry.mode), false);
          break;
        case bundle::Part::kWork:
          if (store) {
            entryReader content(r);
            auto put = store->Write(ctx, place->rest, content, entry.size, workfs::Cond{});
            st = put.ok() ? base::Ok() : base::Status(put.error());
            if (st.ok()) {
              stored.push_back(place->rest);
              out.counts.work++;
            }
            break;
          }
          if (work.empty()) continue;
          st = writeEntry(r, work, place->rest, 0644, false);
          if (st.ok()) {
            done.paths.push_back(work + "/" + place->rest);
            out.counts.work++;
          }
          break;
        case bundle::Part::kFiles:
          st = writeEntry(r, files, place->rest, 0600, false);
          if (st.ok()) {
            done.paths.push_back(files + "/" + place->rest);
            out.counts.files++;
          }
          break;
        case bundle::Part::kAssets:
          st = writeEntry(r, data + "/assets", place->rest, 0600, true);
          break;
        case bundle::Part::kUploads:
          st = writeEntry(r, data + "/uploads", place->rest, 0600, true);
          break;
        case bundle::Part::kWorkspace:
          st = writeEntry(r, ws, place->rest, 0600, false);
          if (st.ok() && place->rest.rfind("chats/", 0) == 0) out.counts.chats++;
          break;
        case bundle::Part::kTables: {
          const std::string& table = place->rest;
          std::vector<records::Record> batch;
          auto flush = [&]() -> base::Status {
            if (batch.empty()) return base::Ok();
            PELMAR_TRY(db->ImportRecords(table, batch));
            for (const records::Record& rec : batch) done.records.emplace_back(table, rec.id);
            out.counts.rows += static_cast<int64_t>(batch.size());
            batch.clear();
            return base::Ok();
          };
          st = bundle::ReadRows(r, [&](bundle::moveRow& row) -> base::Status {
            batch.push_back(
                {std::move(row.id), std::move(row.body), std::move(row.created_at), std::move(row.updated_at)});
            return batch.size() >= kBatch ? flush() : base::Ok();
          });
          if (st.ok()) st = flush();
          if (st.ok()) out.counts.tables++;
          break;
        }
      }
      if (!st.ok()) return i18n::Errorf("写 %s 失败：%v", "Failed to write %s: %v", entry.name, st.error());
    }
    // The project's code must have come, naming this id.
    auto meta = lumbra::ReadProject(staging);
    if (!meta.ok() || meta->project_id != id) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return i18n::New("包里没有项目的代码（没收全？再搬一次）",
                       "The bundle has no project code (incomplete? move it again)", base::Kind::kInvalid);
    }
    fs::path dest = cfg.DirFor(id);
    std::error_code mk;
    fs::create_directories(dest.parent_path(), mk);
    if (::rename(staging.c_str(), dest.c_str()) != 0) return base::FromErrno(errno, "rename " + staging);
    // A server without a default project shows this one.
    if (cfg.Current()->Backend.empty()) {
      auto set = cfg.Update([&](config::Settings& settings) -> base::Status {
        settings.Backend = id;
        return base::Ok();
      });
      if (!set.ok()) base::Logf("把搬进来的项目 %s 设为默认项目失败：%s", id, set.error().Message());
    }
    return base::Ok();
  };

  base::Status st = readAll();
  if (st.ok()) return out;

  // Clean-up: remove what this import wrote; the shared asset and attachment
  // stores keep theirs. Each step goes on after a failing one.
  fs::remove_all(staging, ec);
  for (const auto& [table, rid] : done.records)
    (void)db->DeleteRecord(base::Context::Background(), id, table,
                           rid);  // a failure leaves that row; nothing better to do
  for (const std::string& p : done.paths) fs::remove(p, ec);
  for (const std::string& p : stored)
    (void)store->Remove(base::Context::Background(), p, workfs::Cond{});  // a file left behind is overwritten next time
  if (!workExisted && !work.empty()) fs::remove_all(work, ec);
  // A records file of the project's own is closed before its folder goes, so
  // that no store of the deleted file stays in use.
  if (cfg.DatabaseURL.empty()) (void)localdb::Close(ws + "/data.db");
  fs::remove_all(ws, ec);
  // Only the local files this import wrote went: a folder that held others keeps them.
  if (fs::is_empty(files, ec)) fs::remove(files, ec);
  base::Logf("搬项目 %s（%s）没搬成，收了一半的已经清掉：%v", m.name, id, st.error());
  return st.error();
}

}  // namespace

}  // namespace pelmar::server::import
