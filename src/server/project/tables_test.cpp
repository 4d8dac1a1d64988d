/*
 * Checks how declaration files on disk become a project's tables. The fixture writes files into a
 * temporary project folder, and the tests run the parser, the cache and the seeding step over it,
 * judging them by the keys, error texts, log lines and files that result. The last test takes the
 * whole path through activation, where seeding must have happened before the declarations are read
 * and the records store must be open afterwards. Messages are compared in English, while log lines
 * are searched for their Chinese text.
 */
#include "server/project/table_decls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "server/project/table_fixture.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// The table key comes from the file name and not from "name", so this one text can declare any
// number of different tables.
constexpr const char* kDecl = R"({"name":"N","json_schema":{"type":"object"}})";

class TablesTest : public ::testing::Test {
 protected:
  // The expected messages below are the English halves of two-language errors, so the language has
  // to be set before a test calls Message().
  void SetUp() override { testing::useEnglish(); }
  void write(const std::string& rel, const std::string& text) { tmp.Write(rel, text); }
  // The keys of a parse, or "error: <message>".
  std::string parsed() {
    // Folds success and failure into one string so that a table of cases can compare both. A
    // project without tables gives the empty string, which differs from any failure because those
    // start with "error: ".
    auto defs = parseTables(root.string());
    if (!defs.ok()) return "error: " + defs.error().Message();
    std::string out;
    for (const auto& d : *defs) out += (out.empty() ? "" : ",") + d.Key;
    return out;
  }

  // Must stay declared before root: members are initialised in declaration order, and root takes
  // its path from tmp.
  testkit::TempDir tmp{"pelmar-tables"};
  fs::path root = tmp.path();
};

TEST_F(TablesTest, KeysAndDeclarationRules) {
  const std::string keyRule =
      ": the file name (table key) must be lowercase letters, digits and underscores, and it needs a json_schema";
  // The longest key accepted: 1 + 40 = 41 characters. The case that appends "c" makes 42 and is
  // refused, and the one-letter key "a" is refused at the short end.
  const std::string k41 = "a" + std::string(40, 'b');
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // Keys come out sorted, not in the order written: orders then clients gives "clients,orders". A
  // plugin's table gets the plugin id as prefix, and the length rule applies to the prefixed key:
  // "shop_" plus 37 letters is 42 characters, one too many, though the file name alone would fit.
  // Hidden files and other extensions hold broken JSON here to prove that they are not parsed. The
  // legacy file is an error only when it stands alone; next to a declared table it is ignored.
  const Case cases[] = {
      {{{"tables/orders.json", kDecl}, {"tables/clients.json", kDecl}}, "clients,orders"},
      {{{"tables/a.json", kDecl}}, "error: tables/a.json" + keyRule},
      {{{"tables/" + k41 + ".json", kDecl}}, k41},
      {{{"tables/" + k41 + "c.json", kDecl}}, "error: tables/" + k41 + "c.json" + keyRule},
      {{{"tables/Orders.json", kDecl}}, "error: tables/Orders.json" + keyRule},
      {{{"tables/my-table.json", kDecl}}, "error: tables/my-table.json" + keyRule},
      {{{"tables/orders.json", R"({"name":"N","title_field":"t"})"}}, "error: tables/orders.json" + keyRule},
      {{{"tables/orders.json", R"({"json_schema":{"type":"object"},"title_field":"t","x":[1]})"}}, "orders"},
      {{{"tables/orders.json", "{oops"}}, "error: tables/orders.json is malformed: "},
      {{{"tables/orders.json", R"({"name":3,"json_schema":{}})"}}, "error: tables/orders.json is malformed: "},
      {{{"plugins/shop/plugin.json", "{}"}, {"plugins/shop/tables/orders.json", kDecl}, {"tables/clients.json", kDecl}},
       "clients,shop_orders"},
      {{{"plugins/shop/plugin.json", "{}"},
        {"plugins/shop/tables/orders.json", kDecl},
        {"tables/shop_orders.json", kDecl}},
       "error: tables/shop_orders.json and plugins/shop/tables/orders.json both declare table shop_orders: plugin "
       "tables are prefixed with the plugin id, so rename the project's own table"},
      {{{"plugins/shop/plugin.json", "{}"}, {"plugins/shop/tables/" + std::string(37, 'x') + ".json", kDecl}},
       "error: plugins/shop/tables/" + std::string(37, 'x') + ".json" + keyRule},
      {{{"tables/.hidden.json", "{oops"}, {"tables/notes.txt", "{oops"}, {"tables/orders.json", kDecl}}, "orders"},
      {{}, ""},
      {{{"velmont.tables.json", "[]"}},
       "error: Data tables are still in the old format (velmont.tables.json), which this Pelmar no longer reads: "
       "upgrade the template in Settings → Project (the new format is tables/<table>.json, one file per table)"},
      {{{"velmont.tables.json", "[]"}, {"tables/orders.json", kDecl}}, "orders"},
  };
  for (const auto& c : cases) {
    // Files left from the previous case would add keys or errors to this one, so the folder is
    // emptied and made again each time.
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    std::string label;
    for (const auto& [rel, text] : c.files) {
      write(rel, text);
      label += rel + " ";
    }
    std::string got = parsed();
    // A want ending this way is compared as a prefix only, because the JSON parser's own wording
    // follows it.
    if (base::HasSuffix(c.want, "is malformed: "))
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << label << got;
    else
      EXPECT_EQ(got, c.want) << label;
  }
}

TEST_F(TablesTest, DeclarationFields) {
  // "Name" is capitalised on purpose: member names are matched without regard to case. The schema
  // must come back with its members in the written order.
  write("tables/orders.json", R"({"Name":"订单","desc":"D","json_schema":{"type":"object","required":["x"]}})");
  auto defs = parseTables(root.string());
  ASSERT_TRUE(defs.ok());
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].Key, "orders");
  EXPECT_EQ((*defs)[0].Name, "订单");
  EXPECT_EQ((*defs)[0].Desc, "D");
  EXPECT_EQ(base::json::Write((*defs)[0].JSONSchema), R"({"type":"object","required":["x"]})");
}

TEST_F(TablesTest, MalformedErrorKeepsItsCauseAndBothLanguages) {
  write("tables/bad.json", "{oops");
  auto defs = parseTables(root.string());
  ASSERT_FALSE(defs.ok());
  // The underlying parse error has to remain reachable as the cause, beyond being quoted in the
  // text.
  ASSERT_NE(defs.error().cause(), nullptr);
  EXPECT_TRUE(base::HasPrefix(defs.error().text().zh, "tables/bad.json 格式不对："));
  EXPECT_TRUE(base::HasPrefix(defs.error().text().en, "tables/bad.json is malformed: "));
}

TEST_F(TablesTest, LoadCachesByFolderSignature) {
  workspaceTables cache;
  write("tables/orders.json", kDecl);
  auto first = cache.load(root.string());
  ASSERT_TRUE(first.ok());
  auto again = cache.load(root.string());
  ASSERT_TRUE(again.ok());
  // Compares addresses, not contents: a second parse would give an equal list at another address.
  EXPECT_EQ(first->get(), again->get());  // the same parse

  // A change shows on the next call.
  write("tables/clients.json", kDecl);
  auto grown = cache.load(root.string());
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ((*grown)->size(), 2u);

  // A broken file is parsed and logged once, then served from the cache.
  LogCapture log;
  write("tables/bad.json", "{oops");
  EXPECT_FALSE(cache.load(root.string()).ok());
  EXPECT_FALSE(cache.load(root.string()).ok());
  std::string text = log.text();
  size_t at = text.find("tables/bad.json 格式不对：");
  ASSERT_NE(at, std::string::npos) << text;
  // Searching on from one past the first match finds a repeat, so a second failed load that logged
  // again would fail here.
  EXPECT_EQ(text.find("tables/bad.json 格式不对：", at + 1), std::string::npos) << text;

  // Fixing it clears the error.
  write("tables/bad.json", kDecl);
  auto fixed = cache.load(root.string());
  ASSERT_TRUE(fixed.ok());
  // orders, clients and bad. The file names are the same as before the fix, so the signature has
  // to reflect more than the set of names.
  EXPECT_EQ((*fixed)->size(), 3u);
}

TEST_F(TablesTest, EmptyFolderIsCachedMissingFolderIsNot) {
  workspaceTables cache;
  // Without any tables folder every call parses again, so a legacy file
  // appearing later is seen.
  auto none = cache.load(root.string());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->empty());
  write("velmont.tables.json", "[]");
  EXPECT_FALSE(cache.load(root.string()).ok());

  fs::remove(root / "velmont.tables.json");
  fs::create_directories(root / "tables");
  auto empty = cache.load(root.string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->empty());
  // An empty list counts as a cached result too, once the folder exists.
  EXPECT_EQ(cache.load(root.string())->get(), empty->get());
}

TEST_F(TablesTest, SeedsTheEarlyTableSet) {
  LogCapture log;
  migrateTablesFile(root.string());
  EXPECT_NE(log.text().find("运营后台没有表声明，按早期的表结构写了 tables/"), std::string::npos) << log.text();

  auto defs = parseTables(root.string());
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  std::vector<std::string> keys;
  for (const auto& d : *defs) keys.push_back(d.Key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"articles", "audit_runs", "channels", "projects", "site_issues", "topics"}));

  // Each file: name, desc, json_schema in that order, two-space indent, a
  // final line feed, mode 0644.
  std::string text = *base::ReadFile(root / "tables/projects.json");
  EXPECT_TRUE(base::HasPrefix(text,
                              "{\n  \"name\": \"项目\",\n  \"desc\": \"要运营的一个品牌或业务，下面挂它的渠道\",\n"
                              "  \"json_schema\": {\n    \"type\": \"object\",\n"))
      << text;
  EXPECT_TRUE(base::HasSuffix(text, "}\n"));
  // auto copies the member out, so schema stays valid after the temporary parse result is gone.
  auto schema = base::json::Parse(text)->at("json_schema");
  EXPECT_EQ(base::json::Write(schema.at("required")), R"(["name"])");
  auto audit = base::json::Parse(*base::ReadFile(root / "tables/audit_runs.json"))->at("json_schema");
  EXPECT_EQ(audit.at("properties").at("score").at("type"), "integer");
  EXPECT_EQ(base::json::Write(audit.at("required")), R"(["channel_id"])");
  struct stat st;
  ASSERT_EQ(::stat((root / "tables/projects.json").c_str(), &st), 0);
  // Tests that no permission bit outside 0644 is set, not that the mode equals it, since the umask
  // may clear bits: 0600 passes, 0664 leaves 0020 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);

  // Written once: a second call finds the folder and stops.
  fs::remove(root / "tables/topics.json");
  migrateTablesFile(root.string());
  EXPECT_FALSE(fs::exists(root / "tables/topics.json"));
}

TEST_F(TablesTest, SeedingLeavesDeclaredAndLegacyProjectsAlone) {
  write("velmont.tables.json", "[]");
  migrateTablesFile(root.string());
  EXPECT_FALSE(fs::exists(root / "tables"));

  fs::remove(root / "velmont.tables.json");
  // Anything already at that path stops the seeding, even when it is not a folder, and it must not
  // be replaced.
  write("tables", "a file where the folder would be");
  migrateTablesFile(root.string());
  EXPECT_TRUE(fs::is_regular_file(root / "tables"));
}

TEST_F(TablesTest, SeedingFailureIsLogged) {
  // A project folder below a file: the tables folder cannot be made.
  write("file", "x");
  LogCapture log;
  migrateTablesFile((root / "file" / "project").string());
  EXPECT_NE(log.text().find("建 tables 失败："), std::string::npos) << log.text();
}

TEST(AttachTest, AttachSeedsAProjectWithoutTables) {
  testing::TableProject t;
  testing::LogCapture log;
  std::string dir = t.ts.dir.string() + "/fresh";
  fs::create_directories(dir);
  // The project id names the folder of the records store, workspaces/<id>/data.db, so a unique id
  // keeps this store apart from others.
  lumbra::Workspace ws{dir, testkit::Unique("fresh"), "", "", ""};
  Server v = activate(t.ts.s, ws);
  // tableDefs gives an empty list while the project is not ready, so readiness is checked first to
  // tell that state from failed seeding.
  EXPECT_TRUE(v.P().ready);
  EXPECT_NE(log.text().find("运营后台没有表声明，按早期的表结构写了 tables/"), std::string::npos) << log.text();
  auto defs = tableDefs(v);
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  EXPECT_EQ((*defs)->size(), 6u);
  // The records store was opened on attach.
  std::lock_guard<std::mutex> lock(tablesOf(v).dataMu);
  // Reads the slot directly, under the mutex that guards it. Going through cur or openedLocalData
  // would open the store on demand and pass even if attaching had not done so.
  EXPECT_NE(tablesOf(v).localData, nullptr);
  (void)localdb::Close(t.ts.dir.string() + "/workspaces/" + ws.ProjectID + "/data.db");
}

}  // namespace
}  // namespace pelmar::server
