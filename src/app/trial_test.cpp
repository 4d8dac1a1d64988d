// Trial runs of unpushed code through the running service, on either base
// store (the project's SQLite file, or the shared PostgreSQL table of the
// test server): rolled back by default, committed and undone on request.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/file.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/postgres.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

const char kOutside[] =
    "A trial run (rolled back by default) doesn't send requests that change things elsewhere, open a browser or run "
    "commands: those can't be undone. To really send them, add --allow-external";

// A run request of fn with the dev member: the sent files (path -> text).
std::string trialBody(const std::string& fn, const bj::value& input, const bj::object& files, bool commit = false) {
  bj::object dev;
  dev["files"] = files;
  if (commit) dev["commit"] = true;
  return bj::serialize(bj::object{{"fn", fn}, {"input", input}, {"dev", dev}});
}

std::string str(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : "";
}

class Trial : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const bool pg = GetParam() == "PostgreSQL";
    if (pg) PELMAR_NEED_PART(testkit::PgUnavailable());
    // The shared table keeps every case's records: each case has a project of its own.
    project = testkit::Unique("trial");
    dir.Write("config.json", R"({"backend":")" + project + R"(","language":"en","lumbra":"http://127.0.0.1:9"})");
    dir.Write("backends/" + project + "/.velmont/project.json",
              R"({"project_id":")" + project + R"(","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    for (const char* t : {"orders", "notes", "items", "stock"})
      dir.Write("backends/" + project + "/tables/" + t + ".json", R"({"name":"T","json_schema":{"type":"object"}})");
    dir.Write("backends/" + project + "/local/kept.ts", "export function f() { return 'pushed'; }\n");
    live.prepare(dir, env);
    if (pg) env.Set("DATABASE_URL", testkit::PgAddress());
    fs::create_directories(dir.str("tmp"));
    env.Set("TMPDIR", dir.str("tmp"));
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }
  LiveService::RunStream run(const std::string& body) { return live.runStream(body, "", kWait); }

  // Creates a row through the data API; gives its id.
  std::string seed(const std::string& table, const std::string& body) {
    Reply r = call("POST", "db/" + table, body);
    EXPECT_EQ(r.status, 200) << r.text;
    return str(r.body, "id");
  }
  bj::array rows(const std::string& table) {
    Reply r = call("GET", "db/" + table);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.at("list").is_array() ? r.body.at("list").get_array() : bj::array();
  }
  // The trial runs' temporary folders left in the service's temporary folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.str("tmp")))
      if (e.path().filename().string().rfind("pelmar-dev-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::string changeFile(const std::string& run) { return dir.str("dev-runs/" + project + "/" + run + ".json"); }

  testkit::TempDir dir{"trial-service"};
  testkit::ScopedEnv env;
  LiveService live;
  std::string project;
};

INSTANTIATE_TEST_SUITE_P(Stores, Trial, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

// A rolled-back run reports what it would have changed and changes nothing:
// an insert, an update with both bodies; an insert deleted again and a table
// only read report nothing. Outside it may only read.
TEST_P(Trial, RolledBackRunReportsAndKeepsNothing) {
  const std::string stock = seed("stock", R"({"qty":1})");
  seed("items", R"({"name":"i1"})");
  const char* code =
      "export async function f(input: any, ctx: any) {\n"
      "  await ctx.db.insert('orders', { code: 'T1' });\n"
      "  const n = await ctx.db.insert('notes', { text: 'tmp' });\n"
      "  await ctx.db.delete('notes', n.id);\n"
      "  const seen = await ctx.db.query('items', {});\n"
      "  await ctx.db.update('stock', input.stock, { qty: 9 });\n"
      "  const after = await ctx.db.get('stock', input.stock);\n"
      "  let post = '', get = '';\n"
      "  try { await fetch('http://127.0.0.1:9/x', { method: 'POST' }); } catch (e: any) { post = e.message; }\n"
      "  try { await fetch('http://127.0.0.1:9/x', { method: 'get' }); } catch (e: any) { get = e.message; }\n"
      "  return { post, get, items: seen.list.length, qty: after.qty };\n"
      "}\n";
  auto s = run(trialBody("x.f", bj::object{{"stock", stock}}, {{"local/x.ts", code}}));
  ASSERT_EQ(s.status, 200) << s.body;
  std::vector<std::string> types = s.Types();
  ASSERT_GE(types.size(), 3u) << s.body;
  EXPECT_EQ(types.front(), "start");
  ASSERT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"dev", "result"}))
      << s.body;

  const bj::value result = s.Data("result").at("value");
  // (The runtime puts "fetch <address> failed: " in front.)
  EXPECT_NE(str(result, "post").find(kOutside), std::string::npos) << result.at("post");
  EXPECT_EQ(str(result, "get").find(kOutside), std::string::npos);  // a GET goes out (nothing listens there)
  EXPECT_EQ(result.at("items"), 1);                                 // the run sees the real rows
  EXPECT_EQ(result.at("qty"), 9);                                   // and its own writes

  const bj::value dev = s.Data("dev");
  EXPECT_EQ(dev.at("mode"), "rollback");
  EXPECT_EQ(dev.at("run_id"), s.Data("start").at("id"));
  ASSERT_TRUE(dev.at("changes").is_array()) << bj::serialize(dev);
  const bj::array& changes = dev.at("changes").get_array();
  ASSERT_EQ(changes.size(), 2u) << bj::serialize(dev);
  EXPECT_EQ(changes[0].at("table"), "orders");
  EXPECT_EQ(changes[0].at("op"), "insert");
  EXPECT_EQ(changes[0].at("after").at("code"), "T1");
  EXPECT_FALSE(changes[0].as_object().contains("before"));
  EXPECT_EQ(changes[1].at("table"), "stock");
  EXPECT_EQ(changes[1].at("op"), "update");
  EXPECT_EQ(str(changes[1], "id"), stock);
  EXPECT_EQ(changes[1].at("before").at("qty"), 1);
  EXPECT_EQ(changes[1].at("after").at("qty"), 9);
  for (const bj::value& c : changes) {
    EXPECT_FALSE(c.as_object().contains("created_at")) << bj::serialize(c);
    EXPECT_FALSE(c.as_object().contains("updated_at")) << bj::serialize(c);
  }

  // The real tables, the project folder and the temporary folder.
  EXPECT_TRUE(rows("orders").empty());
  EXPECT_TRUE(rows("notes").empty());
  ASSERT_EQ(rows("stock").size(), 1u);
  EXPECT_EQ(rows("stock")[0].at("qty"), 1);
  EXPECT_FALSE(fs::exists(dir.str("backends/" + project + "/local/x.ts")));
  EXPECT_TRUE(leftovers().empty());
  // Nothing to undo.
  Reply undo = call("POST", "local/dev-runs/" + str(dev, "run_id") + "/undo");
  EXPECT_EQ(undo.status, 404);
}

// The sent paths and the amount of code: refused before the run starts.
TEST_P(Trial, SentFilesAreChecked) {
  const std::string ok = "export function f() { return 'sent'; }\n";
  for (const char* path : {"../x", ".git/config", ".git", "/etc/x.ts", "C:/x.ts", "", "local/../../x"}) {
    auto s = run(trialBody("x.f", nullptr, {{path, ok}}));
    EXPECT_EQ(s.status, 403) << path;
    EXPECT_EQ(str(parseOr(s.body), "error"), std::string("Invalid file path in the trial run: ") + path) << s.body;
  }

  // A dev member that is not a trial-run request.
  for (const char* body : {R"({"fn":"x.f","dev":"yes"})", R"({"fn":"x.f","dev":{"files":{"local/x.ts":5}}})",
                           R"({"fn":"x.f","dev":{"files":[]}})", R"({"fn":"x.f","dev":{"commit":"true"}})"}) {
    Reply r = call("POST", "local/run", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(str(r.body, "error"), "fn (e.g. geo.check) and input are required") << body;
  }

  // A path written with backslashes lands where the slashes would put it;
  // unchanged files are the project's own.
  auto back = run(trialBody("x.f", nullptr, {{"local\\x.ts", ok}}));
  ASSERT_EQ(back.Types().back(), "result") << back.body;
  EXPECT_EQ(back.Data("result").at("value"), "sent");
  auto kept = run(trialBody("kept.f", nullptr, {}));
  ASSERT_EQ(kept.Types().back(), "result") << kept.body;
  EXPECT_EQ(kept.Data("result").at("value"), "pushed");

  // 8 MiB in all pass, one byte more does not.
  const size_t limit = 8388608;
  auto sized = [&](size_t total) {
    return trialBody("x.f", nullptr, {{"local/x.ts", ok}, {"data/big.txt", std::string(total - ok.size(), 'a')}});
  };
  auto atLimit = run(sized(limit));
  ASSERT_EQ(atLimit.Types().back(), "result") << atLimit.body.substr(0, 300);
  auto over = run(sized(limit + 1));
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(str(parseOr(over.body), "error"),
            "Too much code for a trial run (8MB max): bring only the changed function code");

  EXPECT_FALSE(fs::exists(dir.str("backends/" + project + "/local/x.ts")));
  EXPECT_FALSE(fs::exists(dir.str("backends/" + project + "/data")));
  EXPECT_TRUE(leftovers().empty());
}

// A sent helper outside the function's folder is what the function gets,
// sent alone or with the function; and no run, trial or not, bundles a file
// from outside the project, such as the service's own config.json.
TEST_P(Trial, SentFilesAreBundledAndNothingFromOutside) {
  dir.Write("backends/" + project + "/lib/helper.ts", "export const h = 'old';\n");
  dir.Write("backends/" + project + "/local/geo.ts",
            "import { h } from '../lib/helper';\nexport function check() { return h; }\n");
  const std::string sent = "export const h = 'sent';\n";
  for (const bj::object& files :
       {bj::object{{"lib/helper.ts", sent}},
        bj::object{{"lib/helper.ts", sent},
                   {"local/geo.ts", "import { h } from '../lib/helper';\nexport function check() { return h; }\n"}}}) {
    auto s = run(trialBody("geo.check", nullptr, files));
    ASSERT_EQ(s.Types().back(), "result") << s.body;
    EXPECT_EQ(s.Data("result").at("value"), "sent") << bj::serialize(files);
  }
  auto plain = run(R"({"fn":"geo.check","input":null})");
  ASSERT_EQ(plain.Types().back(), "result") << plain.body;
  EXPECT_EQ(plain.Last().at("value"), "old");

  // The data folder's config.json, by a path that climbs out and by its
  // absolute path in a trial run.
  const std::string config = fs::canonical(dir.str("config.json")).string();
  dir.Write("backends/" + project + "/local/cfg.ts",
            "import c from '../../../config.json';\nexport function f() { return c; }\n");
  auto up = run(R"({"fn":"cfg.f","input":null})");
  ASSERT_EQ(up.Types().back(), "error") << up.body;
  EXPECT_EQ(up.Last().at("message"),
            "Compile failed: cfg.ts: import \"../../../config.json\" points outside the project");
  auto abs = run(trialBody("x.f", nullptr,
                           {{"local/x.ts", "import c from '" + config + "';\nexport function f() { return c; }\n"}}));
  ASSERT_EQ(abs.Types().back(), "error") << abs.body;
  EXPECT_EQ(str(abs.Last(), "message"), "Compile failed: x.ts: import \"" + config + "\" points outside the project");
  EXPECT_EQ(up.body.find("\"language\""), std::string::npos);
  EXPECT_EQ(abs.body.find("\"language\""), std::string::npos);
}

// A committed run writes the real tables and a change file; the undo puts
// the tables back once, a record updated twice as it was before the run.
TEST_P(Trial, CommittedRunIsUndoneOnce) {
  const std::string stock = seed("stock", R"({"qty":1})");
  const bj::array seeded = rows("stock");
  const char* code =
      "export async function f(input: any, ctx: any) {\n"
      "  await ctx.db.insert('orders', { code: 'C1' });\n"
      "  await ctx.db.update('stock', input.stock, { qty: 4 });\n"
      "  await ctx.db.update('stock', input.stock, { qty: 5 });\n"
      "  return 'done';\n"
      "}\n";
  auto s = run(trialBody("x.f", bj::object{{"stock", stock}}, {{"local/x.ts", code}}, true));
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  const bj::value dev = s.Data("dev");
  EXPECT_EQ(dev.at("mode"), "commit");
  const std::string id = str(dev, "run_id");
  ASSERT_EQ(dev.at("changes").as_array().size(), 3u) << bj::serialize(dev);
  ASSERT_EQ(rows("orders").size(), 1u);
  EXPECT_EQ(rows("stock")[0].at("qty"), 5);
  EXPECT_TRUE(leftovers().empty());

  // The change file: its members in order, private to the user.
  auto text = base::ReadFile(changeFile(id));
  ASSERT_TRUE(text.ok()) << changeFile(id);
  bj::value file = parseOr(*text);
  std::vector<std::string> keys;
  for (const auto& kv : file.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "fn", "user", "at", "changes"}));
  EXPECT_EQ(str(file, "id"), id);
  EXPECT_EQ(file.at("fn"), "x.f");
  EXPECT_EQ(file.at("user"), "");
  EXPECT_TRUE(std::regex_match(str(file, "at"), std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")))
      << file.at("at");
  const bj::array& logged = file.at("changes").as_array();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].at("op"), "insert");
  EXPECT_EQ(logged[1].at("op"), "update");
  EXPECT_EQ(logged[1].at("before").at("qty"), 1);
  EXPECT_EQ(logged[2].at("before").at("qty"), 4);
  EXPECT_FALSE(str(logged[1], "updated_at").empty());
  struct stat st {};
  ASSERT_EQ(::stat(changeFile(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Reply undo = call("POST", "local/dev-runs/" + id + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.text;
  EXPECT_EQ(undo.body, (bj::object{{"reverted", 3}, {"errors", nullptr}}));
  EXPECT_TRUE(rows("orders").empty());
  EXPECT_EQ(rows("stock"), seeded);  // body and times as before the run

  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {id, 409, "This trial run was already undone"},
           {"a.b", 400, "Invalid run id"},
           {"r1", 404, "No record of this trial run: r1 (only runs with --commit that wrote something can be undone)"},
       }) {
    Reply r = call("POST", "local/dev-runs/" + c.id + "/undo");
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(str(r.body, "error"), c.error) << c.id;
  }

  // A committed run that writes nothing leaves no file.
  auto none = run(trialBody("kept.f", nullptr, {}, true));
  ASSERT_EQ(none.Types().back(), "result") << none.body;
  EXPECT_TRUE(none.Data("dev").at("changes").is_null());
  EXPECT_FALSE(fs::exists(changeFile(str(none.Data("dev"), "run_id"))));
}

// A record changed after the run is left as it is and reported; the undo
// stays open for it and finishes once the record no longer stands in the way.
// Writes of a run that fails part-way are kept and undoable.
TEST_P(Trial, UndoLeavesRecordsChangedSinceAndCanBeRetried) {
  const std::string stock = seed("stock", R"({"qty":1})");
  const char* code =
      "export async function f(input: any, ctx: any) {\n"
      "  await ctx.db.update('stock', input.stock, { qty: 5 });\n"
      "  await ctx.db.insert('orders', { code: 'C2' });\n"
      "  throw new Error('half way');\n"
      "}\n";
  auto s = run(trialBody("x.f", bj::object{{"stock", stock}}, {{"local/x.ts", code}}, true));
  const std::vector<std::string> types = s.Types();
  ASSERT_GE(types.size(), 2u) << s.body;
  ASSERT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"dev", "error"}))
      << s.body;
  const std::string id = str(s.Data("dev"), "run_id");
  Reply edit = call("PATCH", "db/stock?id=" + stock, R"({"qty":7})");
  ASSERT_EQ(edit.status, 200) << edit.text;

  const std::string conflict =
      "stock/" + stock + ": the record was changed after the trial run, so it was left as it is";
  Reply first = call("POST", "local/dev-runs/" + id + "/undo");
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body, (bj::object{{"reverted", 1}, {"errors", bj::array{bj::value(conflict)}}}));
  EXPECT_TRUE(rows("orders").empty());
  EXPECT_EQ(rows("stock")[0].at("qty"), 7);

  // Tried again: the change still stands in the way, the reverted one is not done twice.
  Reply again = call("POST", "local/dev-runs/" + id + "/undo");
  EXPECT_EQ(again.body, (bj::object{{"reverted", 0}, {"errors", bj::array{bj::value(conflict)}}}));

  // Gone: the record comes back as it was before the run.
  ASSERT_EQ(call("DELETE", "db/stock?id=" + stock).status, 200);
  Reply last = call("POST", "local/dev-runs/" + id + "/undo");
  EXPECT_EQ(last.body, (bj::object{{"reverted", 1}, {"errors", nullptr}}));
  ASSERT_EQ(rows("stock").size(), 1u);
  EXPECT_EQ(rows("stock")[0].at("qty"), 1);
  EXPECT_EQ(str(rows("stock")[0], "id"), stock);
  EXPECT_EQ(call("POST", "local/dev-runs/" + id + "/undo").status, 409);
}

// The file hooks of a rolled-back run: work-folder writes land in the
// scratch layer and are reported, a local copy of a work file serves the
// run, an upload into the asset store and opening with the system are
// refused, and nothing of the run is left in the work folder, the local
// files, the asset store or the temporary folder.
TEST_P(Trial, RolledBackRunKeepsItsFilesToItself) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\x01');
  testkit::TestServer peer([&](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(200, {{"Content-Type", "image/png"}}, png);
  });
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  const char* code =
      "export async function f(input: any, ctx: any) {\n"
      "  ctx.fs.write('notes/a.txt', 'trial');\n"
      "  const seen = ctx.fs.read('notes/a.txt');\n"
      "  ctx.folders.create('out');\n"
      "  const local = ctx.fs.toLocal('notes/a.txt');\n"
      "  const copy = await ctx.file(local);\n"
      "  let upload = '', open = '';\n"
      "  try { await ctx.upload({ url: input.base + '/pic' }); } catch (e: any) { upload = e.message; }\n"
      "  try { ctx.fs.open('notes/a.txt'); } catch (e: any) { open = e.message; }\n"
      "  return { seen, root: ctx.fs.root, canOpen: ctx.fs.canOpen, upload, open, size: copy.size };\n"
      "}\n";
  auto s = run(trialBody("x.f", bj::object{{"base", peer.URL("")}}, {{"local/x.ts", code}}));
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  const bj::value result = s.Data("result").at("value");
  EXPECT_EQ(str(result, "seen"), "trial");
  EXPECT_EQ(result.at("size"), 5);  // the local copy serves the run itself
  EXPECT_EQ(result.at("canOpen"), false);
  EXPECT_NE(str(result, "upload").find(kOutside), std::string::npos) << result;
  EXPECT_FALSE(str(result, "open").empty());

  const bj::value dev = s.Data("dev");
  ASSERT_TRUE(dev.at("files").is_object()) << bj::serialize(dev);
  EXPECT_EQ(dev.at("files").as_object().if_contains("notes/a.txt") ? str(dev.at("files"), "notes/a.txt") : "", "write")
      << bj::serialize(dev);
  const fs::path root(str(result, "root"));
  ASSERT_FALSE(root.empty());
  EXPECT_FALSE(fs::exists(root / "notes")) << root;
  EXPECT_FALSE(fs::exists(root / "out")) << root;
  EXPECT_FALSE(fs::exists(dir.str("assets")));
  EXPECT_FALSE(fs::exists(dir.str("files/" + project)));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.str("tmp"))) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace pelmar::app
