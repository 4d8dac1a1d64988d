// The data API db/<table> on both records-store backends.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "server/project/table_fixture.h"
#include "server/tables/tables_api.h"
#include "testkit/need.h"

namespace pelmar::server::tables {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A table project whose core serves the data API.
struct DataAPIProject : testing::TableProject {
  // Passing registerTables to the fixture puts apiDB into the registry, so the requests of these
  // tests take the same way as a page's. The URL chooses the records store behind it.
  explicit DataAPIProject(const std::string& databaseURL = "") : TableProject(databaseURL, registerTables) {}
};
using testing::bodyOf;
using testing::errorOf;

// An r, at least 12 hexadecimal digits and 4 more, so r000000000001aaaa fits with 000000000001 and
// aaaa, while an id sent by a caller, such as x, does not.
const std::regex kRecordID("^r[0-9a-f]{12,}[0-9a-f]{4}$");
// Takes no fraction of a second: 2025-03-01T00:00:00.5Z fails, which lets a time set by the server
// be told from one kept as given.
const std::regex kWholeSecondZ("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");

// Gives an empty string for a missing member, for one that is no string and for a value that is no
// object, so an empty result doesn't say which it was.
std::string text(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : "";
}

// The values of one key over the rows of a list answer.
std::vector<std::string> column(const http::Recorder& w, std::string_view key) {
  // An answer without a list becomes one entry holding the body, so a failed comparison prints
  // what the server said. A row without the key still adds an empty string, which keeps positions
  // in step with the rows.
  std::vector<std::string> out;
  bj::value v = bodyOf(w);
  if (!v.is_object() || !v.get_object().contains("list")) return {"(no list) " + w.body()};
  for (const auto& r : v.at("list").get_array()) out.push_back(text(r, key));
  return out;
}

template <typename B>
class DataAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is checked before its URL is used to build the project.
    PELMAR_NEED_PART(B::Unavailable());
    // A new project for each test, with the one table projects declared, so no rows carry over
    // between tests.
    t = std::make_unique<DataAPIProject>(B::URL());
    t->declare("projects");
  }
  std::unique_ptr<DataAPIProject> t;
};
TYPED_TEST_SUITE(DataAPITest, testing::DataBackends, testing::DataBackendNames);

TYPED_TEST(DataAPITest, CreateReadPatchDelete) {
  // The fixture is a template, so its member is reached through this->; the local reference
  // shortens the rest.
  auto& t = *this->t;
  // The body brings an id of its own. The pattern below doesn't match x, so the check proves that
  // the store gave the row a new id.
  auto made = t.api("POST", "db/projects", R"({"name":"A","id":"x"})");
  ASSERT_EQ(made.code(), 200) << made.body();
  bj::value row = bodyOf(made);
  std::string id = text(row, "id");
  EXPECT_TRUE(std::regex_match(id, kRecordID)) << id;
  EXPECT_EQ(text(row, "name"), "A");
  std::string created = text(row, "created_at");
  EXPECT_TRUE(std::regex_match(created, kWholeSecondZ)) << created;
  // A new row has been updated at the moment it was created.
  EXPECT_EQ(text(row, "updated_at"), created);
  EXPECT_EQ(made.sentHeader().Get("Cache-Control"), "no-store");

  auto list = t.api("GET", "db/projects");
  ASSERT_EQ(list.code(), 200) << list.body();
  EXPECT_EQ(column(list, "id"), std::vector<std::string>{id});
  EXPECT_EQ(column(list, "name"), std::vector<std::string>{"A"});

  // The body also tries to set the three members the store looks after. The id and creation time
  // must stay as they were, and updated_at must be a real time, which the text old would fail to
  // match.
  auto patched = t.api("PATCH", "db/projects?id=" + id,
                       R"({"profile":"P","id":"y","created_at":"1999-01-01T00:00:00Z","updated_at":"old"})");
  ASSERT_EQ(patched.code(), 200) << patched.body();
  bj::value p = bodyOf(patched);
  EXPECT_EQ(text(p, "id"), id);
  EXPECT_EQ(text(p, "created_at"), created);
  EXPECT_EQ(text(p, "name"), "A");  // not named in the body: unchanged
  EXPECT_EQ(text(p, "profile"), "P");
  EXPECT_TRUE(std::regex_match(text(p, "updated_at"), kWholeSecondZ)) << p;
  EXPECT_EQ(column(t.api("GET", "db/projects"), "profile"), std::vector<std::string>{"P"});

  auto gone = t.api("DELETE", "db/projects?id=" + id);
  ASSERT_EQ(gone.code(), 200) << gone.body();
  // Both this answer and the empty list after it are compared byte for byte, with the closing line
  // feed.
  EXPECT_EQ(gone.body(), "{\"ok\":true}\n");
  auto empty = t.api("GET", "db/projects");
  EXPECT_EQ(empty.body(), "{\"list\":[]}\n");
}

// Each patch reads the stored row, merges its field and writes the row back. If two of them could
// overlap, the later write would drop the earlier one's field, so all fifty fields being there
// shows that they don't.
TYPED_TEST(DataAPITest, ConcurrentPatchesOfDistinctFieldsKeepEveryField) {
  auto& t = *this->t;
  auto made = t.api("POST", "db/projects", R"({"name":"A"})");
  ASSERT_EQ(made.code(), 200) << made.body();
  std::string id = text(bodyOf(made), "id");
  constexpr int kPatches = 50;
  std::vector<std::future<int>> done;
  for (int i = 0; i < kPatches; ++i)
    done.push_back(std::async(std::launch::async, [&t, &id, i] {
      // Each request names a single field of its own, for example {"f7":7}. The counter is
      // captured by copy because the loop moves on while the task runs.
      return t.api("PATCH", "db/projects?id=" + id, "{\"f" + std::to_string(i) + "\":" + std::to_string(i) + "}")
          .code();
    }));
  for (auto& d : done) {
    // A limit on each wait turns patches that block one another into a failure with a message.
    ASSERT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a patch hung";
    EXPECT_EQ(d.get(), 200);
  }
  auto list = t.api("GET", "db/projects");
  ASSERT_EQ(list.code(), 200) << list.body();
  bj::value rows = bodyOf(list).at("list");
  ASSERT_EQ(rows.as_array().size(), 1u);
  const bj::object& row = rows.as_array()[0].as_object();
  EXPECT_EQ(text(row, "name"), "A");
  // The row's first field was checked above; here each number of the loop must have left its
  // field, and the message names the one that is lost.
  for (int i = 0; i < kPatches; ++i) EXPECT_TRUE(row.contains("f" + std::to_string(i))) << "lost f" << i;
}

TYPED_TEST(DataAPITest, RefusedRequests) {
  auto& t = *this->t;
  // One refused request with the status and the exact English message expected for it.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int code;
    std::string error;
  };
  const std::string notObject = "The request body must be a JSON object";
  const std::string tooLarge = "A number in the request body is too large";
  // The cases also pin the order of the checks in apiDB. An unknown table is 404 before the body
  // is read, and table names are compared with their case. A bad body is 400 before the store is
  // asked, so the patches of r1 never get as far as a missing record. A refusal by the store
  // itself is 502. The number 1e999 is beyond the largest double, about 1.8e308, and is found
  // inside nested arrays too.
  const Case cases[] = {
      {"PUT", "db/projects", "{}", 405, "Method not supported"},
      {"GET", "db/nope", "", 404, "No such table: nope"},
      {"POST", "db/nope", "{}", 404, "No such table: nope"},
      {"GET", "db/Projects", "", 404, "No such table: Projects"},
      {"POST", "db/projects", "[1]", 400, notObject},
      {"POST", "db/projects", "null", 400, notObject},
      {"POST", "db/projects", "{bad", 400, notObject},
      {"POST", "db/projects", "", 400, notObject},
      {"PATCH", "db/projects?id=r1", "\"text\"", 400, notObject},
      {"PATCH", "db/projects?id=r000000000000ffff", "{}", 502, "record not found: r000000000000ffff"},
      // A number too large for a double is the caller's mistake.
      {"POST", "db/projects", R"({"qty":1e999})", 400, tooLarge},
      {"POST", "db/projects", R"({"items":[{"qty":-1e999}]})", 400, tooLarge},
      {"PATCH", "db/projects?id=r1", R"({"qty":1e999})", 400, tooLarge},
  };
  for (const auto& c : cases) {
    auto w = t.api(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.code) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.method << " " << c.target << " " << c.body;
  }
  // Deleting an id that is not there is no error.
  EXPECT_EQ(t.api("DELETE", "db/projects?id=r000000000000ffff").body(), "{\"ok\":true}\n");
}

TYPED_TEST(DataAPITest, BodyLimitIsTwoMebibytes) {
  auto& t = *this->t;
  const size_t limit = 2 * 1024 * 1024;
  // Fills the text so that the whole body has exactly n bytes: the frame takes 9 and 2, so a body
  // of 2097152 bytes has 2097141 letters x.
  auto sized = [](size_t n) {
    std::string head = R"({"blob":")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  auto exact = t.api("POST", "db/projects", sized(limit));
  EXPECT_EQ(exact.code(), 200) << errorOf(exact);
  // One byte more makes reading the body fail, and readRow reports that with the same message as a
  // body that is no object.
  auto over = t.api("POST", "db/projects", sized(limit + 1));
  EXPECT_EQ(over.code(), 400);
  EXPECT_EQ(errorOf(over), "The request body must be a JSON object");
}

TYPED_TEST(DataAPITest, NewestFirstAndGivenCreationTimesKept) {
  auto& t = *this->t;
  auto post = [&](const std::string& body) { return text(bodyOf(t.api("POST", "db/projects", body)), "id"); };
  std::string jan = post(R"({"name":"jan","created_at":"2025-01-01T00:00:00Z"})");
  std::string mar = post(R"({"name":"mar","created_at":"2025-03-01T00:00:00.5Z"})");
  std::string feb1 = post(R"({"name":"feb1","created_at":"2025-02-01T00:00:00Z"})");
  std::string feb2 = post(R"({"name":"feb2","created_at":"2025-02-01T00:00:00Z"})");
  std::string bad = post(R"({"name":"bad","created_at":"yesterday"})");
  std::string now = post(R"({"name":"now","created_at":""})");
  auto list = t.api("GET", "db/projects");
  // The empty creation time was replaced by the present and comes first. The two equal times keep
  // the order in which they were posted, and the time that can't be read sorts last.
  EXPECT_EQ(column(list, "name"), (std::vector<std::string>{"now", "mar", "feb1", "feb2", "jan", "bad"}));
  // A valid time is given back as it was sent, with its fraction, and isn't rewritten to whole
  // seconds.
  EXPECT_EQ(column(list, "created_at")[1], "2025-03-01T00:00:00.5Z");
  EXPECT_TRUE(std::regex_match(column(list, "created_at")[0], kWholeSecondZ));
}

TYPED_TEST(DataAPITest, BrokenDeclarationsAnswerEveryKeyUntilFixed) {
  auto& t = *this->t;
  t.write("tables/bad.json", "{oops");
  // One broken file makes the reading of all declarations fail, and apiDB answers that before it
  // looks for the key. So the sound table, the broken one and an unknown one get the same error.
  for (const char* target : {"db/projects", "db/bad", "db/nope"}) {
    auto w = t.api("GET", target);
    EXPECT_EQ(w.code(), 404) << target;
    EXPECT_TRUE(base::HasPrefix(errorOf(w), "tables/bad.json is malformed: ")) << target << " " << errorOf(w);
  }
  t.write("tables/bad.json", R"({"json_schema":{"type":"object"}})");  // fixed, without a restart
  EXPECT_EQ(t.api("GET", "db/projects").code(), 200);
  EXPECT_EQ(t.api("GET", "db/bad").code(), 200);
}

// The list answer as it was made before it was written in blocks: the
// whole list built, then written at once.
std::string wholeListAnswer(const Server& view, const std::string& key) {
  // Gets its rows from dbQuery in one piece, whereas apiDB goes through dbEachRow, so equal
  // answers show that both give the same rows in the same order.
  auto rows = dbQuery(view, base::Context::Background(), key, records::RecordQuery{});
  // This text is no JSON answer, so a failed query can't pass for an equal one.
  if (!rows.ok()) return "(error) " + rows.error().Message();
  bj::array list;
  for (auto& one : *rows) list.emplace_back(std::move(one));
  bj::object out;
  out["list"] = std::move(list);
  return base::json::Write(out) + "\n";
}

// A writer that notes the size of each write and can play a client that
// goes away after some writes.
class PieceWriter : public http::Recorder {
 public:
  bool Write(std::string_view data) override {
    // The size is noted before the write is accepted or refused, so a refused write counts as
    // well. With accept at 1, the second write is noted and returns false.
    pieces.push_back(data.size());
    if (pieces.size() > accept) return false;
    return http::Recorder::Write(data);
  }
  std::vector<size_t> pieces;
  size_t accept = SIZE_MAX;
};

TYPED_TEST(DataAPITest, ListAnswerWrittenInBlocksIsTheWholeAnswer) {
  auto& t = *this->t;
  // The assertion leaves only this lambda; a row that fails to be stored is recorded as a failure
  // and the test goes on.
  auto post = [&](const std::string& table, const std::string& body) {
    auto w = t.api("POST", "db/" + table, body);
    ASSERT_EQ(w.code(), 200) << w.body();
  };
  // A table of rows that differ in every way the writer and the order care
  // about, one with non-object bodies among its rows, an empty one and one
  // much larger than a block.
  t.declare("mixed");
  post("mixed", R"({"name":"<b>&amp;</b> \"q\" \\ \u00e9\u4e2d\ud83d\ude00 \u0001","n":1.5,"m":100.0,"big":1e21})");
  post("mixed", R"({"name":"same","created_at":"2025-02-01T00:00:00Z","nested":{"a":[1,{"b":null}],"t":true}})");
  post("mixed", R"({"name":"same too","created_at":"2025-02-01T00:00:00Z","neg":-0.000001})");
  post("mixed", R"({"name":"bad time","created_at":"yesterday","list":[]})");
  post("mixed", R"({"name":"old","created_at":"1999-12-31T23:59:59.999Z","o":{}})");
  t.declare("odd");
  post("odd", R"({"name":"kept"})");
  // ImportRecord works below the data API and wants the store's own id for the table, which is
  // looked up here from the declared name.
  projectDB v = cur(t.view);
  auto tid = v.lookupTableID(base::Context::Background(), "odd");
  ASSERT_TRUE(tid.ok());
  std::shared_ptr<localdb::DB> db = localData(t.view);
  // The API would refuse a body that is an array, so it's put in through the store. The list must
  // leave it out and still give the object imported after it.
  ASSERT_TRUE(db->ImportRecord(*tid, "r000000000001aaaa", "[1,2]", "2025-01-01T00:00:00Z", "").ok());
  ASSERT_TRUE(db->ImportRecord(*tid, "r000000000002aaaa", "{\"body\":\"own\"}", "2025-01-01T00:00:00Z", "").ok());
  t.declare("empty");
  t.declare("big");
  // The texts alone make 600 times 300, or 180000 bytes, more than two blocks of 65536. The
  // seconds run from 10 to 59, so twelve rows share each creation time and the order among equals
  // is tested as well.
  constexpr int kBig = 600;
  std::vector<std::future<int>> made;
  for (int i = 0; i < kBig; ++i)
    made.push_back(std::async(std::launch::async, [&t, i] {
      return t
          .api("POST", "db/big",
               "{\"i\":" + std::to_string(i) + ",\"text\":\"" + std::string(300, 'a' + i % 26) +
                   "\",\"created_at\":\"2025-01-01T00:00:" + std::to_string(10 + i % 50) + "Z\"}")
          .code();
    }));
  for (auto& m : made) {
    ASSERT_EQ(m.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a write hung";
    ASSERT_EQ(m.get(), 200);
  }

  // The table projects comes from SetUp and has no rows in this test, so it is a second empty
  // list.
  for (const std::string key : {"mixed", "odd", "empty", "big", "projects"}) {
    auto w = t.api("GET", "db/" + key);
    EXPECT_EQ(w.code(), 200) << key;
    EXPECT_EQ(w.body(), wholeListAnswer(t.view, key)) << key;
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json; charset=utf-8") << key;
  }
  // The row posted last is the newest. The imported object has no name and shows as an empty
  // string, and the array doesn't appear.
  EXPECT_EQ(column(t.api("GET", "db/odd"), "name"), (std::vector<std::string>{"kept", ""}));

  // The large answer went out in pieces of about a block, the others at once.
  PieceWriter small;
  http::Request r = testing::apiRequest("GET", "/_velmont/api/db/mixed");
  // Called directly, so that the writer sees each single write. For a GET, apiDB takes the table
  // from the key and not from the request's path, so the same request also serves for the big
  // table.
  apiDB(t.view, small, r, "mixed");
  EXPECT_EQ(small.pieces.size(), 1u);
  PieceWriter big;
  apiDB(t.view, big, r, "big");
  ASSERT_GT(big.pieces.size(), 3u);
  // A block goes out once a whole row has brought it to 65536 bytes or more, so a piece may be
  // longer by part of a row. The limit of 71680 leaves room for that.
  for (size_t n : big.pieces) EXPECT_LT(n, 70u * 1024) << "a piece much larger than a block";
  EXPECT_EQ(big.body(), wholeListAnswer(t.view, "big"));

  // A client that goes away ends the answer: nothing more is encoded for it.
  PieceWriter gone;
  gone.accept = 1;
  apiDB(t.view, gone, r, "big");
  // The first block was taken and the second refused. The refusal stops the walk over the rows and
  // also holds back the closing bracket, which would have been a third piece.
  EXPECT_EQ(gone.pieces.size(), 2u);
}

TEST(DataAPIStoreTest, UnreachableDatabaseAnswers502UntilItOpens) {
  DataAPIProject t;
  t.declare("projects");
  // Something in the way of the project's database folder.
  fs::path blocker = fs::path(t.view.C().cfg->Dir) / "workspaces" / t.id;
  // Only the parent folders are made; the path itself becomes a plain file in the next statement,
  // so the database folder can't be created there.
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "in the way";
  auto w = t.api("GET", "db/projects");
  // The table is declared, so the request gets past the 404 and fails at the store.
  EXPECT_EQ(w.code(), 502);
  EXPECT_TRUE(base::HasPrefix(errorOf(w), "Can't reach the project's database: ")) << errorOf(w);
  auto post = t.api("POST", "db/projects", "{}");
  EXPECT_EQ(post.code(), 502);
  EXPECT_TRUE(t.site->notices().empty());  // a failed write is no change

  fs::remove(blocker);
  // The earlier failure must not be remembered: with the file gone, the next request opens the
  // database without a restart.
  auto again = t.api("GET", "db/projects");
  EXPECT_EQ(again.code(), 200) << again.body();
}

TEST(DataAPIStoreTest, BodiesThatAreNoObjectsAreSkippedAndReplacedByAPatch) {
  DataAPIProject t;
  t.declare("projects");
  ASSERT_EQ(t.api("GET", "db/projects").code(), 200);  // opens the store
  std::shared_ptr<localdb::DB> db = localData(t.view);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->ImportRecord("projects", "r000000000001aaaa", "[1,2]", "2025-01-01T00:00:00Z", "").ok());
  ASSERT_TRUE(db->ImportRecord("projects", "r000000000002aaaa", "null", "2025-01-01T00:00:00Z", "").ok());
  EXPECT_EQ(t.api("GET", "db/projects").body(), "{\"list\":[]}\n");

  // The patch has no object to merge into, so its own fields become the row, under the id the
  // record already had.
  auto patched = t.api("PATCH", "db/projects?id=r000000000001aaaa", R"({"name":"A"})");
  ASSERT_EQ(patched.code(), 200) << patched.body();
  bj::value row = bodyOf(patched);
  EXPECT_EQ(text(row, "name"), "A");
  EXPECT_EQ(text(row, "id"), "r000000000001aaaa");
  // The record's own creation time stands in for the body's.
  auto list = t.api("GET", "db/projects");
  // The record with the null body was not patched and is still left out, so one row remains.
  EXPECT_EQ(column(list, "name"), std::vector<std::string>{"A"});
  EXPECT_EQ(column(list, "created_at"), std::vector<std::string>{"2025-01-01T00:00:00Z"});
}

TEST(DataAPIStoreTest, NotReadyProjectIsRefusedByTheGate) {
  DataAPIProject t;
  t.declare("projects");
  // Set straight in the project's record, as if the project had not finished opening.
  t.view.P().ready = false;
  // Without a ready project the API answers that no project is chosen.
  EXPECT_EQ(t.api("GET", "db/projects").code(), 409);
  // This call doesn't pass through the request gate, so the refusal has to come from dbQuery
  // itself.
  auto rows = dbQuery(t.view, base::Context::Background(), "projects", records::RecordQuery{});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(), "The back office isn't initialized yet");
}

// Data-change notices of the data API's writes say they came from a page.
TEST(DataChangesTest, DataAPIWritesArePageWrites) {
  DataAPIProject t;
  t.declare("orders");
  ASSERT_EQ(t.api("POST", "db/orders", R"({"n":1})").code(), 200);
  // The notice may arrive after the answer to the request, so the test waits for it.
  auto got = t.site->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // apiDB marks the context of its writes with kPageWriteKey, and in the notice that mark shows as
  // others being false. The table is given by its declared name.
  EXPECT_EQ(got[0], R"({"others":false,"tables":["orders"],"type":"db"})");
}

}  // namespace
}  // namespace pelmar::server::tables
