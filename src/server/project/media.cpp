// The open project's media roots, record references and the system opener.
#include "server/project/media.h"

#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "platform/process.h"
#include "server/family.h"
#include "server/project/local_files.h"
#include "server/project/tables.h"
#include "server/project/workfolder.h"

namespace pelmar::server {

namespace {

// The opener of the core.
struct openerState {
  std::mutex mu;
  std::shared_ptr<media::Opener> opener;  // guarded by mu; the system's when null
};

openerState& openerOf(const Server& s) { return coreState(s).Get<openerState>(); }

// Creates the system opener on first use, under the lock, so that concurrent first callers share
// one. After setOpener with null, the next call creates it again.
std::shared_ptr<media::Opener> currentOpener(const Server& s) {
  openerState& st = openerOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  if (!st.opener) st.opener = media::SystemOpener(platform::RealLauncher());
  return st.opener;
}

// The open project's tables through the records store's project view.
class projectRefs : public refs::Project {
 public:
  // Readiness and declarations are read once, here, and do not follow later changes. A failed
  // declaration load is not reported: defs_ stays null and FindTable finds nothing.
  explicit projectRefs(const Server& s) : s_(s), ready_(projectReady(s)) {
    if (!ready_) return;
    auto defs = tableDefs(s);
    if (defs.ok() && *defs) defs_ = *defs;
  }

  std::optional<refs::Table> FindTable(std::string_view key) const override {
    if (!defs_) return std::nullopt;
    for (const tableDef& d : *defs_)
      if (d.Key == key) return refs::Table{d.Key, d.Name, d.JSONSchema};
    return std::nullopt;
  }

  base::Result<std::optional<boost::json::object>> Get(const base::Context& ctx, const std::string& key,
                                                       const std::string& id) const override {
    if (!ready_) return std::optional<boost::json::object>();
    // The database is looked up on each call, unlike defs_, which was fixed at construction.
    projectDB db = cur(s_);
    auto tid = db.lookupTableID(ctx, key);
    if (!tid.ok()) return tid.error();
    auto rec = db.c->GetRecord(ctx, db.projectID, *tid, id);
    if (!rec.ok()) {
      // A missing record is an empty result, not an error, so the caller can tell it from a failed
      // read. A failed table lookup above is returned as an error, whatever its kind.
      if (rec.error().kind() == base::Kind::kNotExist) return std::optional<boost::json::object>();
      return rec.error();
    }
    std::vector<row> rows = rowsOf({*rec});
    if (rows.empty()) return std::optional<boost::json::object>();
    return std::optional<boost::json::object>(std::move(rows[0]));
  }

  std::string Dir() const override { return projectWS(s_).Dir; }
  std::string LocalFilesDir() const override { return localFilesDir(s_); }
  std::string WorkDir() const override { return workFilesDir(s_); }

 private:
  // A copy, not a reference: refsProject hands this object out, and it may outlive the caller's
  // view.
  Server s_;
  bool ready_;
  tableDefList defs_;
};

}  // namespace

std::vector<std::string> mediaRoots(const Server& s) {
  // The engines run with the service's environment, so the temporary folder
  // they are told to put throwaway files in is this process's own.
  std::vector<std::string> roots;
  // Each entry is copied out of the list, which makes the move into roots possible. The empty
  // check keeps an unset folder from becoming a root.
  for (std::string dir : {projectWS(s).Dir, localFilesDir(s), workFilesDir(s), platform::TempFolder()})
    if (!dir.empty()) roots.push_back(std::move(dir));
  return roots;
}

std::unique_ptr<refs::Project> refsProject(const Server& s) { return std::make_unique<projectRefs>(s); }

base::Status openInSystem(const Server& s, const std::string& target, bool reveal) {
  // The shared pointer keeps this opener alive through the call, which runs outside the lock, even
  // if setOpener replaces it meanwhile.
  auto opener = currentOpener(s);
  return reveal ? opener->Reveal(target) : opener->Open(target);
}

void setOpener(const Server& s, std::shared_ptr<media::Opener> opener) {
  openerState& st = openerOf(s);
  std::lock_guard<std::mutex> lock(st.mu);
  st.opener = std::move(opener);
}

}  // namespace pelmar::server
