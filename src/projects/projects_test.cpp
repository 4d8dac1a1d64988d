#include "projects/projects.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "lumbra/workspace.h"
#include "testkit/temp_dir.h"

namespace pelmar::projects {
namespace {

namespace fs = std::filesystem;

struct Data {
  testkit::TempDir dir{"projects"};
  config::Config cfg;
  Data() { cfg.Dir = dir.str(); }
  // The oldest single-project layout's folder, naming project id.
  void oldest(const std::string& id) { dir.Write("backend/.lumbra/state.json", R"({"site_id":")" + id + R"(/site"})"); }
};

std::vector<std::string> namesOf(const std::vector<Folder>& folders) {
  std::vector<std::string> out;
  for (const Folder& f : folders) out.push_back(f.name + (f.oldest ? " (oldest)" : ""));
  return out;
}

// The ids of the folders under backends, hidden ones and files left out.
TEST(Projects, LocalIDs) {
  Data d;
  EXPECT_TRUE(localProjects(d.cfg).empty());
  fs::create_directories(d.dir.path() / "backends" / "zeta");
  fs::create_directories(d.dir.path() / "backends" / "alpha");
  fs::create_directories(d.dir.path() / "backends" / ".trash");
  d.dir.Write("backends/file.txt", "x");
  EXPECT_EQ(localProjects(d.cfg), (std::vector<std::string>{"alpha", "zeta"}));
}

// The oldest layout's folder comes last in the folders and first among the
// ids, under its configured project's id.
TEST(Projects, OldestLayoutFolder) {
  Data d;
  fs::create_directories(d.dir.path() / "backends" / "shop");
  fs::create_directories(d.dir.path() / "backends" / ".trash");
  d.oldest("old");
  const std::vector<Folder> folders = Folders(d.cfg);
  EXPECT_EQ(namesOf(folders), (std::vector<std::string>{".trash", "shop", "old (oldest)"}));
  EXPECT_EQ(folders.back().dir, (d.dir.path() / "backend").string());
  EXPECT_EQ(folders.back().dir, d.cfg.DirFor(folders.back().name));
  EXPECT_EQ(localProjects(d.cfg), (std::vector<std::string>{"old", "shop"}));
}

// The rows of the projects kept here: folders whose identity file reads, in
// name order, then the oldest layout's folder, a legacy row until it has an
// identity file of its own.
TEST(Projects, OfflineBackends) {
  Data d;
  const fs::path backends = d.dir.path() / "backends";
  ASSERT_TRUE(lumbra::WriteProject((backends / "beta").string(), "beta", "Beta", "", "").ok());
  ASSERT_TRUE(lumbra::WriteProject((backends / "alpha").string(), "alpha", "Alpha", "", "").ok());
  fs::create_directories(backends / "empty");  // no identity file: no row
  d.oldest("old");
  auto ids = [](const std::vector<backendInfo>& rows) {
    std::vector<std::string> out;
    for (const backendInfo& r : rows) out.push_back(r.ProjectID + "=" + r.Name + (r.Legacy ? " legacy" : ""));
    return out;
  };
  std::vector<backendInfo> rows = offlineBackends(d.cfg);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"alpha=Alpha", "beta=Beta", "old=old legacy"}));
  EXPECT_EQ(rows[0].Dir, (backends / "alpha").string());
  EXPECT_EQ(rows[2].Dir, (d.dir.path() / "backend").string());

  ASSERT_TRUE(lumbra::WriteProject((d.dir.path() / "backend").string(), "old", "Old shop", "", "").ok());
  EXPECT_EQ(ids(offlineBackends(d.cfg)), (std::vector<std::string>{"alpha=Alpha", "beta=Beta", "old=Old shop"}));
}

// The rows' order and what they carry: newest first (rows without a time
// last), a folder naming another id left out, the linked site, where the
// project was moved (not in a server deployment) and a legacy row for a
// folder in the platform-only layout.
TEST(Projects, RowsCarryWhatThePickerShows) {
  Data d;
  const fs::path backends = d.dir.path() / "backends";
  ASSERT_TRUE(lumbra::WriteProject((backends / "old").string(), "old", "Old", "", "2025-01-01T00:00:00Z").ok());
  ASSERT_TRUE(lumbra::WriteProject((backends / "new").string(), "new", "New", "", "2026-05-01T08:00:00+08:00").ok());
  ASSERT_TRUE(lumbra::WriteProject((backends / "undated").string(), "undated", "Undated", "", "").ok());
  ASSERT_TRUE(
      lumbra::WriteProject((backends / "renamed").string(), "other", "Elsewhere", "", "2026-09-01T00:00:00Z").ok());
  ASSERT_TRUE(lumbra::WriteProject((backends / "evil").string(), "../evil", "Evil", "", "2026-09-01T00:00:00Z").ok());
  d.dir.Write("backends/new/.lumbra/state.json", R"({"site_id":"p1/s1","api_host":"HTTPS://Lumbra.Example/"})");
  d.dir.Write("workspaces/new/moved.json",
              R"({"server":"https://team.example","project_id":"p9","at":"2026-06-01T00:00:00Z"})");
  d.dir.Write("backends/abcdefabcdef/.lumbra/state.json", R"({"site_id":"abcdefabcdef/s2"})");
  d.dir.Write("backends/wrongplace/.lumbra/state.json", R"({"site_id":"abcdefabcdef/s2"})");

  auto rows = offlineBackends(d.cfg);
  std::vector<std::string> ids;
  for (const backendInfo& r : rows) ids.push_back(r.ProjectID);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "abcdefabcdef", "undated"}));
  EXPECT_EQ(
      base::json::Write(base::json::ToValue(rows[0])),
      R"({"project_id":"new","site_id":"","name":"New","created_at":"2026-05-01T08:00:00+08:00","local":true,)"
      R"("current":false,"template":"","template_name":"","remote":"p1/s1","remote_host":"https://lumbra.example",)"
      R"("moved_to":{"server":"https://team.example","project_id":"p9","at":"2026-06-01T00:00:00Z"}})");
  EXPECT_EQ(base::json::Write(base::json::ToValue(rows[2])),
            R"({"project_id":"abcdefabcdef","site_id":"","name":"abcdefabcdef","created_at":"","local":true,)"
            R"("current":false,"template":"","template_name":"","legacy":true})");

  d.cfg.Server = true;
  EXPECT_FALSE(offlineBackends(d.cfg)[0].MovedTo);
}

}  // namespace
}  // namespace pelmar::projects
