/*
 * Builds one fully populated project on disk and checks what newExport plans for it and what the
 * plan's write streams out. The fixture lays down files that must be packed next to near misses
 * that must stay out, so the exact lists in the tests fail in both directions. A plan is made from
 * the project's metadata, its folder, the chosen local files, the moved work-folder paths and the
 * skipped paths. Later tests change those arguments, cancel the write or use a project without
 * records. The last two tests cover the label helpers without the fixture.
 */
#include "server/move/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "localdb/localdb.h"
#include "lumbra/workdir.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::move {
namespace {

namespace fs = std::filesystem;
using testkit::WriteFile;

const std::string kAsset = std::string(32, 'a') + ".png";
const std::string kLocal = std::string(32, 'b') + ".pdf";     // referred by a record and a chat
const std::string kTwinned = std::string(32, 'c') + ".pdf";   // hard-linked into the work folder
const std::string kUnchosen = std::string(32, 'd') + ".txt";  // referred, not chosen
const std::string kBigOnly = std::string(32, 'e');            // named only in the big text file
const std::string kUpload = std::string(64, '1') + ".png";

// A project "proj1" with code, two tables, chats, local files, an asset and an
// attachment, on a desktop whose home folder is under the data folder.
class Export : public ::testing::Test {
 protected:
  // The order matters: HOME is set before the work folder is computed, and the local files exist
  // before one of them is hard-linked. Every literal here is counted somewhere below, so a changed
  // name or content also changes the expected lists and sizes.
  void SetUp() override {
    data = ts.dir.string();
    home.Set("HOME", data + "/home");
    dir = data + "/backends/proj1";
    meta = {"proj1", "Sales", "crm", "2026-01-02T03:04:05Z"};
    WriteFile(dir + "/.pelmar/project.json", "{\"project_id\":\"proj1\",\"name\":\"Sales\"}");
    WriteFile(dir + "/src/app.ts", "const f = 'local:" + kTwinned + "'; // /_velmont/uploaded/" + kAsset + "\n");
    WriteFile(dir + "/README.md", "see /files/" + kUnchosen + "\n");
    // The file is exactly 2097152 bytes: 6 for the prefix, 32 for the name and spaces for the
    // rest. Shortening it could bring it back under the search limit and so add kBigOnly to the
    // listed local files.
    WriteFile(dir + "/big.md", "local:" + kBigOnly + std::string(2097152 - 6 - 32, ' '));
    WriteFile(dir + "/.git/HEAD", "ref: refs/heads/main\n");
    // node_modules and .DS_Store stay out at any depth tried here, while .git above is packed. The
    // dot folders .lumbra and .claude are left out only at the project's root; their copies under
    // web must travel.
    WriteFile(dir + "/node_modules/x/index.js", "x");
    WriteFile(dir + "/web/node_modules/y.js", "y");
    WriteFile(dir + "/web/.DS_Store", "z");
    WriteFile(dir + "/.lumbra/state.json", "{}");
    WriteFile(dir + "/.claude/settings.json", "{}");
    WriteFile(dir + "/web/.lumbra/kept.json", "{}");
    WriteFile(dir + "/web/.claude/kept.json", "{}");
    // A symbolic link is expected in no list, so neither the link nor the content it points to
    // gets packed.
    fs::create_symlink("/etc/passwd", dir + "/web/link");
    WriteFile(dir + "/plugins/crm/tables/deals.json", "{\"name\":{\"zh\":\"交易\",\"en\":\"Deals\"}}");

    auto db = openLocalData(ts.s, "proj1");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Outer spaces and the run of three inner ones test the clean-up of labels. Once cleaned, "An
    // order whose title is much longer than" is exactly 40 characters, which is where the label is
    // cut.
    const std::string longTitle = "  An order   whose title is much longer than forty characters  ";
    ASSERT_TRUE((*db)
                    ->ImportRecord("orders", "o1",
                                   "{\"title\":\"" + longTitle +
                                       "\",\"img\":\"http://localhost:7799/_velmont/uploaded/" + kAsset +
                                       "\",\"doc\":\"/files/" + kLocal + "\"}",
                                   "2026-01-01T00:00:00Z", "")
                    .ok());
    ASSERT_TRUE((*db)->ImportRecord("crm_deals", "d1", "{\"n\":1,\"f\":\"local:" + kLocal + "\"}", "", "").ok());

    const std::string ws = data + "/workspaces/proj1";
    WriteFile(ws + "/tasks.json", "[]");
    // The upload is named bare, with no address before it, and must still be found. The two files
    // after it, one in a subfolder and one without the .jsonl ending, must not be packed as chats.
    WriteFile(ws + "/chats/c1.jsonl", "{\"text\":\"local:" + kLocal + " and " + kUpload + "\"}\n");
    WriteFile(ws + "/chats/sub/c2.jsonl", "{}\n");
    WriteFile(ws + "/chats/notes.txt", "x");
    // All four files exist, kBigOnly included, so its absence from the plan can only come from the
    // search and not from a missing file.
    for (const std::string& n : {kLocal, kTwinned, kUnchosen, kBigOnly})
      WriteFile(data + "/files/proj1/" + n, "content of " + n);
    WriteFile(data + "/assets/" + kAsset, "PNG");
    WriteFile(data + "/uploads/" + kUpload, "PNG2");
    work = lumbra::WorkFilesDir(data, false, "Sales", "proj1");
    // An empty work folder has to stop the setup here, because the next line would otherwise
    // create /docs at the file system's root.
    ASSERT_FALSE(work.empty());
    fs::create_directories(work + "/docs");
    // A hard link gives one file two names, which is what makes it a twin; a copy with equal
    // content would not test the same thing. Both names must be on one file system for the call to
    // succeed.
    fs::create_hard_link(data + "/files/proj1/" + kTwinned, work + "/docs/twin.pdf");
  }

  // Keeps the plan's order, so comparing the result with a vector checks the order as well as the
  // membership.
  std::vector<std::string> names(const projectExport& x) {
    std::vector<std::string> out;
    for (const exportFile& f : x.files) out.push_back(f.name);
    return out;
  }

  testing::TestServer ts;
  testkit::ScopedEnv home;
  std::string data, dir, work;
  lumbra::ProjectMeta meta;
};

TEST_F(Export, PlanHoldsTheProjectInBundleOrderWithItsSizes) {
  // The folder is given with a trailing slash here and without one in the next test; both forms
  // must cover docs/twin.pdf.
  auto x = newExport(ts.s, meta, dir, {kLocal, kTwinned}, {"docs/"}, {});
  ASSERT_TRUE(x.ok()) << x.error().Message();

  // The order is by bytes, so README.md comes before big.md. Two local files are absent on
  // purpose: kTwinned is chosen but will be linked from the moved folder, and kUnchosen is
  // referred to but was not chosen.
  EXPECT_EQ(names(*x), (std::vector<std::string>{"code/.git/HEAD", "code/.pelmar/project.json", "code/README.md",
                                                 "code/big.md", "code/plugins/crm/tables/deals.json", "code/src/app.ts",
                                                 "code/web/.claude/kept.json", "code/web/.lumbra/kept.json",
                                                 "workspace/tasks.json", "workspace/chats/c1.jsonl", "files/" + kLocal,
                                                 "assets/" + kAsset, "uploads/" + kUpload}));

  // Sizes: each file plus 1024, each row body plus 100; parts by kind.
  int64_t total = 0;
  std::map<std::string, int64_t> parts;
  for (const exportFile& f : x->files) {
    const auto size = static_cast<int64_t>(fs::file_size(f.path));
    total += size + 1024;
    // The part is the first piece of the bundle name, with two renamed: workspace counts as chats
    // and uploads as assets. The assets part is therefore 3 + 4 = 7 bytes, from "PNG" and "PNG2".
    // Parts hold plain sizes; the 1024 and 100 go only into the total.
    std::string part = f.name.substr(0, f.name.find('/'));
    parts[part == "workspace" ? "chats" : part == "uploads" ? "assets" : part] += size;
  }
  for (const auto& [table, rows] : x->tables)
    for (const auto& r : rows) {
      total += static_cast<int64_t>(r.body.size()) + 100;
      parts["tables"] += static_cast<int64_t>(r.body.size());
    }
  EXPECT_EQ(x->total, total);
  EXPECT_EQ(x->parts, parts);

  // The record names this computer's service no more; the asset it shows travels.
  ASSERT_EQ(x->tables["orders"].size(), 1u);
  const std::string& body = x->tables["orders"][0].body;
  // Both the address and the first path segment are rewritten, leaving a path relative to
  // whichever server shows the record.
  EXPECT_NE(body.find("\"img\":\"/_pelmar/uploaded/" + kAsset + "\""), std::string::npos) << body;
  EXPECT_EQ(body.find("localhost"), std::string::npos);
  EXPECT_EQ(x->tables["orders"][0].created_at, "2026-01-01T00:00:00Z");

  // Local files: all referred ones listed; the chosen twin follows the folder.
  std::set<std::string> locals;
  for (const exportFile& f : x->locals) locals.insert(f.name);
  // The big text file is packed but not searched: the file it names stays out.
  EXPECT_EQ(locals, (std::set<std::string>{"files/" + kLocal, "files/" + kTwinned, "files/" + kUnchosen}));
  // Each content is "content of ", 11 bytes, plus a 36-character name, so the three files give 3 *
  // 47 = 141. The unchosen file counts too, since this is the size of all listed files and not of
  // the packed ones.
  EXPECT_EQ(x->localSize, static_cast<int64_t>(3 * 11 + kLocal.size() + kTwinned.size() + kUnchosen.size()));
  EXPECT_EQ(x->localTwin, (std::map<std::string, std::string>{{kTwinned, "docs/twin.pdf"}}));
  EXPECT_EQ(x->linkLater, (std::vector<std::pair<std::string, std::string>>{{kTwinned, "docs/twin.pdf"}}));
  // Tables come in name order, crm_deals before orders, and chats last. The record d1 has no title
  // and falls back to its id; orders has no table description and keeps its own name.
  EXPECT_EQ(
      x->localRefs[kLocal],
      (std::vector<std::string>{"Deals: d1", "orders: An order whose title is much longer than…", "Conversation"}));
  // Indexing a map adds an empty list for a missing key, so this holds whether the plan stores an
  // empty entry or none.
  EXPECT_TRUE(x->localRefs[kTwinned].empty());  // named by code only
}

TEST_F(Export, ASkippedTwinFolderPacksTheFile) {
  // Skipping the whole folder and skipping just the twin have the same effect: the file won't
  // arrive with the folder, so there would be nothing to link to and it has to be packed.
  for (const auto& skip : {std::vector<std::string>{"docs"}, std::vector<std::string>{"docs/twin.pdf"}}) {
    auto x = newExport(ts.s, meta, dir, {kTwinned}, {"docs"}, skip);
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(x->linkLater.empty());
    auto n = names(*x);
    EXPECT_NE(std::find(n.begin(), n.end(), "files/" + kTwinned), n.end());
  }
  // A moved path that merely shares a prefix is not the twin's folder.
  auto x = newExport(ts.s, meta, dir, {kTwinned}, {"doc"}, {});
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->linkLater.empty());
}

TEST_F(Export, TheBundleListsAsWrittenAndACancelStopsBeforeTheNextFile) {
  auto bsdtar = platform::LookPath("bsdtar");
  PELMAR_NEED_PART(bsdtar.ok() ? "" : "bsdtar (libarchive-tools) is not installed");
  auto x = newExport(ts.s, meta, dir, {kLocal}, {}, {});
  ASSERT_TRUE(x.ok());
  std::string out;
  ASSERT_TRUE(x->write(base::Context::Background(), [&](std::string_view d) {
                 out.append(d);
                 return base::Ok();
               }).ok());
  WriteFile(data + "/b.tar", out);
  auto run = platform::Run(base::Context::Background(), platform::RealLauncher(),
                           platform::Command(*bsdtar, {"-tf", data + "/b.tar"}));
  ASSERT_TRUE(run.ok() && run->status.Success());
  std::vector<std::string> listed;
  std::istringstream lines(run->out);
  for (std::string l; std::getline(lines, l);) listed.push_back(l);
  // The manifest comes first, then the tables by name, then the files as planned. Comparing the
  // whole listing also shows that the bundle holds no separate entries for folders.
  std::vector<std::string> want = {"manifest.json", "tables/crm_deals.jsonl", "tables/orders.jsonl"};
  for (const std::string& n : names(*x)) want.push_back(n);
  EXPECT_EQ(listed, want);

  // Read back: the manifest first, the rows as planned.
  size_t at = 0;
  auto r = bundle::Reader::Open([&](char* buf, size_t n) -> base::Result<size_t> {
    // The count never runs past the end, because at grows only by what was copied. Once everything
    // is read, k is 0, which tells the reader that the input is over.
    const size_t k = std::min(n, out.size() - at);
    std::memcpy(buf, out.data() + at, k);
    at += k;
    return k;
  });
  ASSERT_TRUE(r.ok());
  auto m = bundle::ReadManifest(**r);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->project_id, "proj1");
  EXPECT_EQ(m->template_, "crm");

  // Cancelled: the manifest and tables are written, no file entry.
  base::Context cancel = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the write even starts, so what still comes out shows where the context is
  // checked: ahead of a file, not ahead of the manifest or tables.
  cancel.Cancel();
  std::string part;
  base::Status st = x->write(cancel, [&](std::string_view d) {
    part.append(d);
    return base::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kCanceled));
  // Entry names stand as plain text in tar headers, so searching the raw bytes is enough to tell
  // whether an entry was begun.
  EXPECT_EQ(part.find("code/.git/HEAD"), std::string::npos);
  EXPECT_NE(part.find("tables/orders.jsonl"), std::string::npos);
}

TEST_F(Export, AProjectWithoutRecordsHasNoTables) {
  // No record was ever imported for proj2. The project folder is reused, so code is still packed
  // and only the tables are missing.
  auto x = newExport(ts.s, lumbra::ProjectMeta{"proj2", "Empty", "", ""}, dir, {}, {}, {});
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->tables.empty());
  // The part must be absent, not present with a zero.
  EXPECT_EQ(x->parts.count("tables"), 0u);
}

TEST(ExportLabels, RecordLabels) {
  // Parentheses are needed: with braces this would be a string of two characters, the one with
  // code 40 and an x.
  const std::string forty(40, 'x');
  // Exactly 40 characters stay whole and a 41st is replaced by an ellipsis. The limit counts
  // characters, not bytes: the Chinese title has 41 characters of 3 bytes each, and 40 are kept. A
  // title that is blank or not a string gives way to the next field, and a body with no usable
  // field, or not an object, gives the id.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"{\"title\":\"" + forty + "\"}", forty},
      {"{\"title\":\"" + forty + "y\"}", forty + "…"},
      {"{\"title\":\"" + std::string(13, ' ') +
           "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一\"}",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…"},
      {"{\"title\":\"  \",\"name\":\" a \\t\\n b \"}", "a b"},
      {"{\"title\":5,\"caption\":\"c\"}", "c"},
      {"{\"other\":\"x\"}", "id1"},
      {"[1]", "id1"},
      {"not json", "id1"},
  };
  for (const auto& c : cases) EXPECT_EQ(recordLabel(c.body, "id1"), c.want) << c.body;
}

TEST(ExportLabels, TableNames) {
  testing::useEnglish();
  testkit::TempDir d;
  const std::string p = d.str();
  WriteFile(p + "/tables/orders.json", "{\"name\":\"Orders\"}");
  // An empty name counts as none, so crm_a goes on to the plugin's a.json and becomes "Accounts".
  WriteFile(p + "/tables/crm_a.json", "{\"name\":\"\"}");
  WriteFile(p + "/plugins/crm/tables/a.json", "{\"name\":{\"en\":\"Accounts\",\"zh\":\"客户\"}}");
  // For crm_b_c the plugin is crm and the file b_c.json, so only the first underscore separates
  // the two.
  WriteFile(p + "/plugins/crm/tables/b_c.json", "{\"name\":\"B C\"}");
  // A description that can't be parsed is no error; the table's own name is shown instead.
  WriteFile(p + "/plugins/crm/tables/z.json", "{broken");
  const std::pair<const char*, const char*> cases[] = {
      {"orders", "Orders"}, {"crm_a", "Accounts"}, {"crm_b_c", "B C"}, {"crm_z", "crm_z"}, {"plain", "plain"}};
  for (const auto& [table, want] : cases) EXPECT_EQ(tableName(p, table), want) << table;
}

}  // namespace
}  // namespace pelmar::server::move
