#include "projects/projects.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelmar::projects
