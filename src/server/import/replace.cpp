// Setting a replaced project aside, and putting it back.
#include "server/import/replace.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "connect/store.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "server/family.h"
#include "server/project/tables.h"
#include "workfs/fs.h"
#include "workfs/s3.h"

namespace pelmar::server::import {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBatch = 10000;  // rows per ImportRecords when records are put back

// One undo step: what it puts back (for the log) and how.
struct undoStep {
  std::string what;
  std::function<base::Status()> run;
};

// The undo list, shared by the rollback and the steps still being added.
struct undoList {
  std::string id;
  std::vector<undoStep> steps;

  void rollback() {
    int failed = 0;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      base::Status st = base::Ok();
      try {
        st = it->run();
      } catch (const std::exception& e) {
        st = base::IOError(e.what());
      }
      if (st.ok()) continue;
      ++failed;
      base::Logf("把被覆盖的项目 %s 放回去时，%s 没放回去：%s", id, it->what, st.error().Message());
    }
    steps.clear();
    if (failed == 0)
      base::Logf("搬项目没搬成，被覆盖的项目 %s 放回去了", id);
    else
      base::Logf("搬项目没搬成，被覆盖的项目 %s 有 %d 处没放回去（见上面）", id, failed);
  }
};

bool singleElement(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\\') == std::string::npos;
}

// "YYYYMMDD-HHMMSS" in the server's local time.
std::string stampOf(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

// A table's name as a file name in the trash: the bytes outside
// [A-Za-z0-9_-] and a leading dot written as %XX, so that no name leads out
// of the folder.
std::string tableFile(const std::string& table) {
  std::string out;
  for (size_t i = 0; i < table.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(table[i]);
    const bool plain = std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + ".jsonl";
}

// Stores the rows of a trash table file again, in batches.
base::Status importFile(localdb::DB& db, const std::string& table, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::IOError("open " + file.string());
  std::vector<records::Record> batch;
  std::string line;
  while (std::getline(in, line)) {
    auto row = bundle::ParseRow(line);
    if (!row) continue;
    batch.push_back({std::move(row->id), std::move(row->body), std::move(row->created_at), std::move(row->updated_at)});
    if (batch.size() >= kBatch) {
      PELMAR_TRY(db.ImportRecords(table, batch));
      batch.clear();
    }
  }
  if (in.bad()) return base::IOError("read " + file.string());
  return batch.empty() ? base::Ok() : db.ImportRecords(table, batch);
}

// Renames from to to in one step (to's parent made with mode 0700); a
// missing from does nothing. The undo step deletes what then stands at
// from and renames to back.
base::Status moveAside(undoList& undo, const std::string& what, const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return base::Ok();
  PELMAR_TRY(base::MkdirAll(to.parent_path(), 0700));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::FromErrno(errno, "rename " + from.string() + " " + to.string());
  undo.steps.push_back({what, [from, to]() -> base::Status {
                          std::error_code ec;
                          fs::remove_all(from, ec);
                          if (ec) return base::FromErrno(ec.value(), "remove " + from.string());
                          if (::rename(to.c_str(), from.c_str()) != 0)
                            return base::FromErrno(errno, "rename " + to.string() + " " + from.string());
                          return base::Ok();
                        }});
  return base::Ok();
}

// The records of a project in the shared database: each table copied into
// the trash folder and deleted from the store; the undo step stores them
// again from that copy.
base::Status setRecordsAside(const Server& s, undoList& undo, const std::string& id, const fs::path& trash) {
  auto opened = openLocalData(s, id);
  if (!opened.ok()) return base::Ok();  // a store that does not open is left as it is
  std::shared_ptr<localdb::DB> db = *opened;
  PELMAR_ASSIGN(std::vector<std::string> tables, db->Tables());
  const fs::path dir = trash / "tables";
  for (const std::string& table : tables) {
    PELMAR_ASSIGN(std::vector<records::Record> rows, db->Dump(table));
    std::string text;
    for (const records::Record& r : rows) bundle::AppendRow(text, {r.id, r.body, r.created_at, r.updated_at});
    PELMAR_TRY(base::MkdirAll(trash, 0700));
    PELMAR_TRY(base::MkdirAll(dir, 0700));
    const fs::path file = dir / tableFile(table);
    PELMAR_TRY(base::WriteFileAtomic(file, text, 0600));
    for (const records::Record& r : rows)
      (void)db->DeleteRecord(base::Context::Background(), id, table, r.id);  // a row left behind is replaced on undo
    undo.steps.push_back({"表 " + table, [db, table, file]() -> base::Status { return importFile(*db, table, file); }});
  }
  return base::Ok();
}

// Moves every file of one object store to another under the same path: the
// first failure to list, open or write ends it, and what moved before stays
// moved; a failed removal from the source is passed over.
base::Status moveObjects(workfs::FS& from, workfs::FS& to) {
  const base::Context& ctx = base::Context::Background();
  auto* lister = dynamic_cast<workfs::AllFilesLister*>(&from);
  if (lister == nullptr) return base::Error(workfs::ErrUnsupported());
  PELMAR_ASSIGN(std::vector<workfs::Entry> files, lister->AllFiles(ctx, ""));
  for (const workfs::Entry& e : files) {
    if (e.Dir) continue;
    PELMAR_ASSIGN(workfs::Opened opened, from.Open(ctx, e.Path));
    auto put = to.Write(ctx, e.Path, *opened.reader, opened.entry.Size, workfs::Cond{});
    if (!put.ok()) return put.error();
    opened.reader.reset();
    (void)from.Remove(ctx, e.Path, workfs::Cond{});
  }
  return base::Ok();
}

}  // namespace

base::Result<replacement> replaceProject(const Server& s, const std::string& id) {
  const std::shared_ptr<config::Config>& cfg = configOf(s);

  // Managed connections are the user's to end first.
  if (connectionsOf(s)->HasManagedConnections(id))
    return i18n::New("请先断开要覆盖项目的托管连接，再搬入项目",
                     "Disconnect managed connections in the destination project before replacing it",
                     base::Kind::kPrecondition);

  // A project of this server.
  const std::string dir = singleElement(id) ? cfg->DirFor(id) : std::string();
  if (dir.empty() || !lumbra::ReadProject(dir).ok())
    return i18n::KindErrorf(base::Kind::kNotExist, "服务器上没有要覆盖的项目 %s",
                            "The project to replace (%s) isn't on the server", id);

  // Closed, unless a chat still runs in it.
  if (std::optional<Server> open = openView(s, id)) {
    if (const auto& agent = projectAgent(*open); agent && !agent->RunningChats().empty())
      return i18n::New("要覆盖的项目里还有对话在跑，等它做完再搬",
                       "A chat is still running in the project being replaced; wait for it to finish",
                       base::Kind::kPrecondition);
    Detach(*open);
  }

  auto undo = std::make_shared<undoList>();
  undo->id = id;
  auto failed = [&](base::Error err) -> base::Error {
    undo->rollback();
    return err;
  };

  // No longer the default project.
  if (cfg->Current()->Backend == id) {
    auto st = cfg->Update([](config::Settings& set) -> base::Status {
      set.Backend.clear();
      return base::Ok();
    });
    if (!st.ok()) return failed(st.error());
    undo->steps.push_back({"默认项目", [cfg, id]() -> base::Status {
                             return cfg->Update([&](config::Settings& set) -> base::Status {
                               set.Backend = id;
                               return base::Ok();
                             });
                           }});
  }

  // The trash folder.
  const std::string data = cfg->Dir;
  const std::string stamp = stampOf(clockOf(s)->Now());
  const fs::path trash = fs::path(data) / "trash" / (id + "-" + stamp);

  // Records: copied aside from the shared database, or the project's own
  // file closed so that its workspace folder can move.
  const fs::path ws = fs::path(data) / "workspaces" / id;
  if (!cfg->DatabaseURL.empty()) {
    if (auto st = setRecordsAside(s, *undo, id, trash); !st.ok()) return failed(st.error());
  } else {
    (void)localdb::Close((ws / "data.db").string());  // a store never opened has nothing to close
  }

  // The disk work folder, found before the project folder moves. The lookup
  // records its choice in the workspace folder: one that it made for that
  // alone goes again, so that a rollback puts back no folder that was not there.
  std::error_code ec;
  const bool hadWorkspace = fs::exists(ws, ec);
  const std::string work = lumbra::WorkFilesDir(data, true, projectName(s, id, dir), id);
  if (!hadWorkspace) fs::remove_all(ws, ec);

  // The folders, each moved aside in one step.
  if (auto st = moveAside(*undo, "项目文件夹", dir, trash / "backend"); !st.ok()) return failed(st.error());
  if (auto st = moveAside(*undo, "工作区", ws, trash / "workspace"); !st.ok()) return failed(st.error());
  // Its local files too: a failed import of the same id then takes back
  // only what it wrote, and the project's own files come back whole.
  if (auto st = moveAside(*undo, "本地文件", fs::path(data) / "files" / id, trash / "files"); !st.ok())
    return failed(st.error());
  // The work files: within the object store under another key, or the
  // disk folder into the trash.
  if (const std::shared_ptr<const config::Settings> settings = cfg->Current(); settings->Storage) {
    std::shared_ptr<workfs::FS> own = workfs::NewS3(settings->Storage->S3, id, data + "/cache/work/" + id);
    std::shared_ptr<workfs::FS> aside =
        workfs::NewS3(settings->Storage->S3, id + "-replaced-" + stamp, data + "/cache/work/" + id + "-replaced");
    if (auto st = moveObjects(*own, *aside); !st.ok()) {
      (void)moveObjects(*aside, *own);
      return failed(i18n::Errorf("把要覆盖的项目的文件挪走失败：%v",
                                 "Failed to move the replaced project's files aside: %v", st.error()));
    }
    undo->steps.push_back({"工作文件", [own, aside]() { return moveObjects(*aside, *own); }});
  } else if (!work.empty()) {
    if (auto st = moveAside(*undo, "工作文件夹", work, trash / "work"); !st.ok()) return failed(st.error());
  }

  replacement out;
  out.rollback = [undo] { undo->rollback(); };
  out.commit = [conns = connectionsOf(s), id] { (void)conns->RemoveProject(id); };  // its result is not looked at
  return out;
}

}  // namespace pelmar::server::import
