/*
 * Builds move bundles in memory, runs them through importProject on a fresh TestServer and checks
 * what is left on disk, in the records store and in the log. The first test takes a whole bundle
 * in, then sends the same one again to meet the refusal for a project that exists. The second
 * breaks off late, after files and records were stored, to see them taken back. The last feeds
 * several unusable bundles to one server, where a case that left a project folder behind would
 * change the answer the next one gets.
 */
#include "server/import/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "localdb/localdb.h"
#include "server/import/test_bundle.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/file.h"

namespace pelmar::server::import {
namespace {

namespace fs = std::filesystem;
using bundles::over;
using bundles::writeBundle;
using testkit::WriteFile;

// The id here decides the folders the tests look in, backends/proj1 and files/proj1, and the name
// turns up in the refusal and in the log line.
const char kManifest[] = "{\"version\":1,\"project_id\":\"proj1\",\"name\":\"Sales\",\"from\":\"box\"}";
// Names the same id as kManifest. The import counts the project's code as arrived on this match,
// as the otherID case below shows from the other side.
const char kMeta[] = "{\"project_id\":\"proj1\",\"name\":\"Sales\"}";

// A bundle as a move writes it comes in whole.
TEST(Import, ABundleComesInWhole) {
  const std::string local = std::string(32, 'b') + ".pdf";
  const std::string bytes = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
    std::string rows;
    // The order is id, body, created, updated. The two rows of this one table give counts.tables 1
    // and counts.rows 2.
    bundle::AppendRow(rows, {"o1", "{\"n\":1}", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
    bundle::AppendRow(rows, {"o2", "{\"n\":2}", "", ""});
    ASSERT_TRUE(w.AddBytes("tables/orders.jsonl", rows, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", kMeta, 0644, {}).ok());
    // Mode 04777 asks for setuid and write access for everyone. The check on run.sh below expects
    // 0755, so the mode in a bundle is not taken over as it stands.
    ASSERT_TRUE(w.AddBytes("code/run.sh", "#!/bin/sh\n", 04777, {}).ok());
    // A file under workspace/chats/ goes into counts.chats. With no work/ entry in this bundle,
    // counts.work stays 0.
    ASSERT_TRUE(w.AddBytes("workspace/chats/c1.jsonl", "{}\n", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("files/" + local, "pdf", 0644, {}).ok());
  });

  testing::TestServer team;
  auto got = importProject(team.s, base::Context::Background(), over(bytes));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->project_id, "proj1");
  EXPECT_EQ(got->name, "Sales");
  EXPECT_EQ(got->counts.tables, 1);
  EXPECT_EQ(got->counts.rows, 2);
  EXPECT_EQ(got->counts.chats, 1);
  EXPECT_EQ(got->counts.files, 1);
  EXPECT_EQ(got->counts.work, 0);
  const std::string t = team.dir.string();
  EXPECT_EQ(testkit::ReadFile(t + "/backends/proj1/.pelmar/project.json"), kMeta);
  // The staging folder becomes the project folder by a move, so none may remain under its old
  // name.
  EXPECT_FALSE(fs::exists(t + "/backends/.import-proj1"));
  struct stat info {};
  ASSERT_EQ(::stat((t + "/backends/proj1/run.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // no setuid, no world write
  EXPECT_EQ(testkit::ReadFile(t + "/files/proj1/" + local), "pdf");
  auto rows = openLocalData(team.s, "proj1");
  ASSERT_TRUE(rows.ok());
  auto dump = (*rows)->Dump("orders");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 2u);
  EXPECT_EQ((*dump)[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*dump)[0].updated_at, "2026-01-02T00:00:00Z");

  // The same project again, without replacing it, changes nothing.
  auto again = importProject(team.s, base::Context::Background(), over(bytes));
  // The project folder from the first import is what stops this one. The message gives the
  // project's name, Sales, and not its id.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "The server already has this project (Sales): choose Replace when moving");
}

TEST(Import, AFailedImportTakesBackWhatItWrote) {
  testing::TestServer team;
  const std::string t = team.dir.string();
  const std::string keep = std::string(32, 'c');
  // Stands in the same folder the import writes its own local file to, so the cleanup has to go by
  // single files and cannot drop files/proj1 as a whole.
  WriteFile(t + "/files/proj1/" + keep, "the server's own");  // not the import's to delete
  // One row of more than 65 MiB (65 << 20 is 68157440 bytes of body text), which the import is
  // expected to fail on.
  std::string huge = "{\"id\":\"big\",\"body\":\"" + std::string(65 << 20, 'x') + "\"}\n";
  const std::string bytes = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", kMeta, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("files/" + std::string(32, 'd'), "x", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("workspace/tasks.json", "[]", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("tables/a.jsonl", "{\"id\":\"r1\",\"body\":{}}\n", 0644, {}).ok());
    // The failing row comes last and behind a good one. By then a local file, a workspace file,
    // all of table a and row r2 have been read, so the cleanup has something of each kind to
    // remove.
    ASSERT_TRUE(w.AddBytes("tables/b.jsonl", "{\"id\":\"r2\",\"body\":{}}\n" + huge, 0644, {}).ok());
  });
  testing::LogCapture log;
  auto got = importProject(team.s, base::Context::Background(), over(bytes));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("Failed to write tables/b.jsonl"), std::string::npos) << got.error().Message();
  // The reason follows the colon and is left out of the comparison.
  EXPECT_NE(log.text().find("搬项目 Sales（proj1）没搬成，收了一半的已经清掉："), std::string::npos) << log.text();
  EXPECT_FALSE(fs::exists(t + "/backends/.import-proj1"));
  EXPECT_FALSE(fs::exists(t + "/backends/proj1"));
  EXPECT_FALSE(fs::exists(t + "/workspaces/proj1/tasks.json"));
  EXPECT_FALSE(fs::exists(t + "/files/proj1/" + std::string(32, 'd')));
  EXPECT_EQ(testkit::ReadFile(t + "/files/proj1/" + keep), "the server's own");
  auto db = openLocalData(team.s, "proj1");
  ASSERT_TRUE(db.ok());
  auto tables = (*db)->Tables();
  ASSERT_TRUE(tables.ok());
  // No table may be listed at all, neither a, which was read whole, nor b, which broke off.
  EXPECT_TRUE(tables->empty());
}

TEST(Import, RefusedBundles) {
  testing::TestServer team;
  const std::string t = team.dir.string();
  // The same two entries a good bundle has, in the wrong order: the manifest has to come first.
  const std::string notFirst = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", kMeta, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
  });
  const std::string noCode = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
    // Taken from the staging folder backends/.import-proj1, ../../x leads to x in the server's
    // data folder, which is why the loop below looks there and in backends.
    ASSERT_TRUE(w.AddBytes("code/../../x", "escape", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.git/hooks/post-commit", "#!/bin/sh\n", 0755, {}).ok());
  });
  // The manifest says proj1 and the code says proj2, which counts as no code for proj1.
  const std::string otherID = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", "{\"project_id\":\"proj2\"}", 0644, {}).ok());
  });
  const std::string truncated = [&] {
    std::string b = writeBundle([&](bundle::Writer& w) {
      ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
      ASSERT_TRUE(w.AddBytes("code/a.txt", std::string(100000, 'a'), 0644, {}).ok());
    });
    // Cuts inside the 100000 bytes of a.txt. Its header has been read, so the error names the
    // entry being written; brokenOff, cut between entries, reports the upload instead.
    return b.substr(0, 20000);
  }();
  // Cut inside the second entry's header.
  const std::string brokenOff = [&] {
    // A bundle of the manifest alone, less its last 1024 bytes, ends where a second entry would
    // begin. Adding 300 to that position lands inside that entry's header.
    const size_t manifestOnly = writeBundle([&](bundle::Writer& w) {
                                  ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
                                }).size() -
                                1024;
    std::string b = writeBundle([&](bundle::Writer& w) {
      ASSERT_TRUE(w.AddBytes("manifest.json", kManifest, 0644, {}).ok());
      ASSERT_TRUE(w.AddBytes("code/a.txt", "a", 0644, {}).ok());
    });
    return b.substr(0, manifestOnly + 300);
  }();
  // The expected texts are compared as beginnings: the last two end in a colon and a space, with
  // the cause after them.
  const std::pair<const std::string*, std::string> cases[] = {
      {&notFirst, "Not an Pelmar project bundle"},
      {&noCode, "The bundle has no project code (incomplete? move it again)"},
      {&otherID, "The bundle has no project code (incomplete? move it again)"},
      {&truncated, "Failed to write code/a.txt: "},
      {&brokenOff, "The upload broke off: "},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = importProject(team.s, base::Context::Background(), over(*bytes));
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().Message().substr(0, want.size()), want);
    EXPECT_FALSE(fs::exists(t + "/backends/proj1"));
    EXPECT_FALSE(fs::exists(t + "/backends/.import-proj1"));
    EXPECT_FALSE(fs::exists(t + "/x"));
    EXPECT_FALSE(fs::exists(t + "/backends/x"));
  }
}

}  // namespace
}  // namespace pelmar::server::import
