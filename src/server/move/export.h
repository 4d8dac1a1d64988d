// The plan and the writing of a project's move bundle (bundle/bundle.h): which
// files and rows the bundle will hold, their sizes, and the local files the
// project refers to. The project move plans and writes it; the move estimate
// plans only.
//
// newExport reads the project folder, the records store, the workspace
// folder, the local files and the asset and attachment stores, and writes
// nothing; it may run on any thread, one plan per call. A projectExport is
// owned by its caller and used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bundle/bundle.h"
#include "lumbra/workspace.h"
#include "server/server.h"

namespace pelmar::server::move {

// One file of the bundle: its entry name and where it is on disk.
struct exportFile {
  std::string name;
  std::string path;
};

struct projectExport {
  lumbra::ProjectMeta meta;
  std::vector<exportFile> files;                               // in bundle order
  std::map<std::string, std::vector<bundle::moveRow>> tables;  // table -> rows in dump order
  int64_t total = 0;                                           // Σ(size + 1024) + Σ(body + 100)
  std::map<std::string, int64_t> parts;                        // tables, code, chats, files, assets
  std::vector<exportFile> locals;                              // every referred local file that exists
  int64_t localSize = 0;                                       // sum of their sizes
  std::map<std::string, std::vector<std::string>> localRefs;   // name -> labels of the referring places
  std::map<std::string, std::string> localTwin;                // name -> twin in the work folder
  std::vector<std::pair<std::string, std::string>> linkLater;  // (name, twin) linked after the folder push

  // Streams the bundle: the manifest, the tables, then the files in order.
  // Cancellation is tested before each file; a file that can no longer be
  // opened is passed over. The output's first failure is returned unchanged.
  base::Status write(const base::Context& ctx, const bundle::Sink& out) const;
};

// Plans the bundle of the project whose folder is dir. chosen names the local
// files that travel; paths are the work-folder paths moving with the project
// and skip those skipped among them (a chosen file whose hard-linked twin
// moves with the folder is linked later instead). Fails when the records
// store cannot be opened or listed, or a table cannot be dumped ("读表 %s
// 失败：%w").
base::Result<projectExport> newExport(const Server& s, const lumbra::ProjectMeta& meta, const std::string& dir,
                                      const std::set<std::string>& chosen, const std::vector<std::string>& paths,
                                      const std::vector<std::string>& skip);

// The display name of a table: the `name` (a text, or a text under the
// current language) of <dir>/tables/<table>.json, else for "<a>_<b>" of
// <dir>/plugins/<a>/tables/<b>.json, else the table name itself.
std::string tableName(const std::string& dir, const std::string& table);

// A short label of a record: the first non-blank text of title, name, text,
// content, caption or body, white space collapsed, cut to 40 code points and
// "…"; else the id.
std::string recordLabel(std::string_view body, const std::string& id);

// Finds a file's hard-linked twin in a folder: its path relative to the folder
// with `/` separators, empty when none.
using twinLookup = std::function<std::string(const struct stat& info)>;
// Indexes the folder's regular files of non-zero size by size, not entering
// `.trash` or `node_modules`; a missing folder gives a lookup that finds none.
twinLookup workTwins(const std::string& folder);

}  // namespace pelmar::server::move
