// The import routes through the whole request chain of a team server over a
// temporary data folder: who may import, the check before a move, and
// imports from uploaded bundles to their jobs' end; the access tokens and
// local files that follow a moved project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "accounts/store.h"
#include "base/format.h"
#include "base/json.h"
#include "chunkup/chunkup.h"
#include "localdb/localdb.h"
#include "lumbra/workspace.h"
#include "nodes/registry.h"
#include "server/import/import.h"
#include "server/import/test_bundle.h"
#include "server/project/chunks.h"
#include "server/project/tables.h"
#include "server/project/workfolder.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/postgres.h"
#include "testkit/wait.h"

namespace pelmar::server::import {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::TestServer;

// A JSON text's string, or empty.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// The raw text is kept beside the parsed body for exact comparisons and for failure messages.
struct Answer {
  int status = 0;
  bj::value body;
  std::string text;
};

class ImportRoutes : public ::testing::Test {
 protected:
  // The test server gets its routes from registerImport alone and its mode and database from the
  // arguments; derived fixtures change only these two.
  explicit ImportRoutes(bool server = true, std::string database = "")
      : ts([](Registry& r) { registerImport(r); },
           [server, database](config::Config& cfg) {
             cfg.Server = server;
             cfg.DatabaseURL = database;
           }) {}

  // Sends just the headers given, so a call with none comes from nobody in particular.
  Answer api(const std::string& method, const std::string& target, const std::string& body,
             std::initializer_list<std::pair<const char*, std::string>> headers) {
    http::Request r = testing::apiRequest(method, "/_velmont/api/" + target, body);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    http::Recorder w = ts.serve(std::move(r));
    Answer a{w.code(), {}, w.body()};
    // An answer that isn't JSON leaves the body null, and at() on it throws; the text then still
    // shows what came back.
    if (auto v = base::json::Parse(w.body()); v.ok()) a.body = *v;
    return a;
  }

  // The first admin, signed in.
  const accounts::Store::Signin& admin() {
    // Setup runs on the first call only; later calls return the same sign-in, so every use of the
    // admin in a test means one user and one session.
    if (!root) {
      auto made = accountsOf(ts.s)->Setup("root", "correct horse");
      EXPECT_TRUE(made.ok());
      root = *made;
    }
    return *root;
  }
  std::pair<const char*, std::string> asAdmin() { return {"Cookie", "pelmar_session=" + admin().token}; }
  // Accounts are made the way people join: the admin's invite carries the role, and the name and
  // password come with its acceptance. Calling this also creates the admin if there is none yet.
  accounts::Store::Signin account(const std::string& name, const std::string& role) {
    auto secret = accountsOf(ts.s)->CreateInvite(role, admin().user.id);
    EXPECT_TRUE(secret.ok());
    auto in = accountsOf(ts.s)->AcceptInvite(*secret, name, "correct horse");
    EXPECT_TRUE(in.ok());
    return *in;
  }

  // A finished upload of the user holding bytes, as the chunk routes leave it.
  std::string upload(const std::string& owner, const std::string& bytes, int64_t total = -1) {
    // Both files of an upload are named by its id: .json holds the owner and the expected size,
    // .part the bytes.
    const std::string id = chunkup::NewID();
    const fs::path dir = ts.dir / "chunks";
    fs::create_directories(dir);
    // Left at -1, the total is the size of the bytes, which makes the upload finished. With "x"
    // and 10, one byte of ten is there and the upload counts as unfinished.
    testkit::WriteFile(dir / (id + ".json"), base::json::Write(base::json::ToValue(chunkMeta{
                                                 owner, total < 0 ? static_cast<int64_t>(bytes.size()) : total, "x"})));
    testkit::WriteFile(dir / (id + ".part"), bytes);
    return id;
  }

  // The job's state once it is no longer running.
  bj::value finished(const std::string& job) {
    bj::value last;
    // Asks the status route until the state changes. Use it only for a job that was started: the
    // answer for an unknown one has no state, and at() would throw. When time runs out, the last
    // answer is printed and returned.
    EXPECT_TRUE(testkit::Eventually([&] {
      last = api("GET", "setup/import/status?job=" + job, "", {asAdmin()}).body;
      return last.is_object() && last.at("state") != "running";
    })) << base::json::Write(last);
    return last;
  }

  // A project of the server with its identity file.
  void project(const std::string& id, const std::string& name) {
    // Writes nothing but the identity file, so such a project counts as empty until a test adds
    // records or chats.
    testkit::WriteFile(ts.dir / "backends" / id / ".velmont" / "project.json", bundles::metaOf(id, name));
  }

  TestServer ts;
  // Empty until admin() is first called.
  std::optional<accounts::Store::Signin> root;
};

class OnASingleComputer : public ImportRoutes {
 protected:
  OnASingleComputer() : ImportRoutes(false) {}
};

// The requests carry no user, yet the answer is 400 and not 403: the server's mode is looked at
// first. Naming a chunk in the body makes no difference.
TEST_F(OnASingleComputer, NothingIsImported) {
  for (const char* method : {"GET", "POST"}) {
    Answer a = api(method, "setup/import?project_id=p1", "{\"chunk\":\"c1\"}", {});
    EXPECT_EQ(a.status, 400) << method;
    EXPECT_EQ(str(a.body.at("error")), "Only a team server can import projects") << method;
  }
}

TEST_F(ImportRoutes, OnlyAnAdminMovesAProjectIn) {
  const auto member = account("mia", "member");
  // A computer's token acts with the role of the user it was created for. The two nodes differ
  // only in their owner, so their different answers below come from the role.
  auto memberNode = nodeRegistryOf(ts.s)->CreateFor("mia's laptop", member.user.id);
  auto adminNode = nodeRegistryOf(ts.s)->CreateFor("root's laptop", admin().user.id);
  ASSERT_TRUE(memberNode.ok() && adminNode.ok());
  const std::string needsAdmin =
      "Moving a project in needs an admin: use an admin's computer token (the server's Settings → Nodes)";
  struct Case {
    const char* method;
    std::pair<const char*, std::string> who;
    int status;
  } cases[] = {
      {"GET", {"Cookie", "pelmar_session=" + member.token}, 403},
      {"POST", {"Cookie", "pelmar_session=" + member.token}, 403},
      {"GET", {"X-Pelmar-Node-Token", memberNode->token}, 403},
      {"GET", {"X-Pelmar-Node-Token", adminNode->token}, 200},
      {"GET", asAdmin(), 200},
  };
  // The body "{}" names no chunk, which would be a 400 of its own; the member's POST gets 403,
  // which shows that the role is checked before the body is read.
  for (const Case& c : cases) {
    Answer a = api(c.method, "setup/import?project_id=p1&name=Sales", "{}", {c.who});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.who.first << ": " << a.text;
    if (c.status == 403) {
      EXPECT_EQ(str(a.body.at("error")), needsAdmin) << c.who.first;
    }
    if (c.status == 200) {
      EXPECT_TRUE(a.body.at("conflicts").is_array()) << a.text;
      EXPECT_TRUE(a.body.at("free").is_int64()) << a.text;
      // More than zero also rules out the -1 that the field starts with.
      EXPECT_GT(a.body.at("free").as_int64(), 0);
    }
  }
  // The job's state is anyone's to ask, for its id is the secret.
  Answer unknown = api("GET", "setup/import/status?job=c000000000000000000000000", "",
                       {{"Cookie", "pelmar_session=" + member.token}});
  // A member gets 404 here, not 403: the status route asks for no admin.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(str(unknown.body.at("error")), "No such import (did the server restart? move it again)");
}

TEST_F(ImportRoutes, TheCheckNamesProjectsOfTheSameIDOrTrimmedName) {
  project("p1", "Sales");     // the same id, with records
  project("p2", "  Sales ");  // the same name once trimmed, with a chat
  project("p3", "sales");     // another letter case: no conflict
  project("p4", "Sales");     // the same name, empty
  auto db = openLocalData(ts.s, "p1");
  ASSERT_TRUE(db.ok());
  // A single record is enough to make p1 not empty, though it has no chats.
  ASSERT_TRUE((*db)->ImportRecord("orders", "o1", "{}", "", "").ok());
  // The other way round, p2 has no records and counts as not empty because of this one chat file.
  testkit::WriteFile(ts.dir / "workspaces" / "p2" / "chats" / "c1.jsonl", "{}\n");

  // The query decodes to " Sales" with a leading space, so both sides of the comparison need
  // trimming to meet.
  Answer a = api("GET", "setup/import?project_id=p1&name=%20Sales", "", {asAdmin()});
  ASSERT_EQ(a.status, 200) << a.text;
  // Keyed by id, since the order in which the server lists its projects doesn't matter here.
  std::map<std::string, std::pair<bool, bool>> got;  // id -> (same_id, empty)
  for (const bj::value& c : a.body.at("conflicts").as_array())
    got[std::string(c.at("project_id").as_string())] = {c.at("same_id").as_bool(), c.at("empty").as_bool()};
  // p1 matches by id and by name but is listed once, as the same id. p2 and p4 match by name
  // alone, and only p4 has neither records nor chats. p3 is absent because letter case counts.
  const std::map<std::string, std::pair<bool, bool>> want = {
      {"p1", {true, false}}, {"p2", {false, false}}, {"p4", {false, true}}};
  EXPECT_EQ(got, want) << a.text;

  // An empty name must not match anything, although four projects exist.
  Answer none = api("GET", "setup/import?project_id=nobody&name=", "", {asAdmin()});
  // Position 1 is right after the opening brace: the list comes first and is written as an empty
  // array when there are no conflicts.
  EXPECT_EQ(none.text.find("\"conflicts\":[]"), 1u) << none.text;
}

TEST_F(ImportRoutes, StartRefusals) {
  // Finished but owned by someone else. Its refusal reads the same as the one for the unknown id
  // c0123, so the answer doesn't tell that the upload exists.
  const std::string theirs = upload("u0123456789ab", "x");
  const std::string unfinished = upload(admin().user.id, "x", 10);
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "Upload the project bundle in chunks first (different Pelmar versions? update both)"},
      {"{\"chunk\":\"\"}", "Upload the project bundle in chunks first (different Pelmar versions? update both)"},
      {"{\"chunk\":\"" + theirs + "\"}", "No such upload (expired? upload again)"},
      {"{\"chunk\":\"c0123\"}", "No such upload (expired? upload again)"},
      {"{\"chunk\":\"" + unfinished + "\"}", "The upload isn't finished"},
  };
  // All of these are refused in the request itself, before a job is made, so there is no state to
  // wait for.
  for (const auto& [body, want] : cases) {
    Answer a = api("POST", "setup/import", body, {asAdmin()});
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(str(a.body.at("error")), want) << body;
  }
}

TEST_F(ImportRoutes, AnUploadedBundleBecomesAProjectOfTheServer) {
  // The chunk's id is the job's id from here on, which is why one variable serves the upload, the
  // status requests and the files in the chunks folder.
  const std::string job = upload(admin().user.id, bundles::projectBundle("sales1", "Sales"));
  Answer started = api("POST", "setup/import", "{\"chunk\":\"" + job + "\"}", {asAdmin()});
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(str(started.body.at("job")), job);
  const bj::value done = finished(job);
  EXPECT_EQ(done.at("state"), "done") << base::json::Write(done);
  // Compared as text, which pins the member names, their order and the counts taken from the test
  // bundle.
  EXPECT_EQ(base::json::Write(done.at("result")),
            "{\"project_id\":\"sales1\",\"name\":\"Sales\",\"from\":\"box\",\"counts\":{\"tables\":1,\"rows\":2,"
            "\"work\":0,\"chats\":1,\"files\":1}}");
  // The key has to be missing altogether, not just empty.
  EXPECT_FALSE(done.as_object().contains("error"));
  // The upload is gone, the project is there and is the server's default.
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (job + ".part")));
  EXPECT_TRUE(lumbra::ReadProject((ts.dir / "backends" / "sales1").string()).ok());
  EXPECT_EQ(ts.cfg->Current()->Backend, "sales1");
  // A job is the upload's: the same chunk does not start twice.
  Answer again = api("POST", "setup/import", "{\"chunk\":\"" + job + "\"}", {asAdmin()});
  // The first start took the upload, so the id names nothing any more, and the refusal comes at
  // once instead of from a second job.
  EXPECT_EQ(again.status, 400);
}

TEST_F(ImportRoutes, AFailedImportEndsItsJobWithTheReasonAndDropsTheUpload) {
  project("sales1", "Sales");
  // The present project is also made the server's default, as it would be after an earlier import.
  ASSERT_TRUE(ts.cfg
                  ->Update([](config::Settings& s) -> base::Status {
                    s.Backend = "sales1";
                    return base::Ok();
                  })
                  .ok());
  // Complete as an upload, so it passes the start; only the import can find out that it isn't a
  // bundle.
  const std::string notBundle = upload(admin().user.id, std::string(4096, 'x'));
  // Has the id of the project made above, and the request below asks for no replacement.
  const std::string present = upload(admin().user.id, bundles::projectBundle("sales1", "Sales"));
  const std::pair<std::string, std::string> cases[] = {
      {notBundle, "Not an Pelmar project bundle"},
      {present, "The server already has this project (Sales): choose Replace when moving"},
  };
  for (const auto& [job, want] : cases) {
    // The start answers 200 even for these: it only hands over the upload, and the reason for a
    // failure is found in the job.
    ASSERT_EQ(api("POST", "setup/import", "{\"chunk\":\"" + job + "\"}", {asAdmin()}).status, 200);
    const bj::value got = finished(job);
    EXPECT_EQ(got.at("state"), "failed");
    EXPECT_EQ(str(got.at("error")), want);
    // A failed job has its error and no result key.
    EXPECT_FALSE(got.as_object().contains("result"));
    EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (job + ".part")));
  }
}

class OnPostgres : public ImportRoutes {
 protected:
  // The same routes and chain as the base fixture, with the records kept in the Postgres of this
  // address.
  OnPostgres() : ImportRoutes(true, testkit::PgAddress()) {}
};

TEST_F(OnPostgres, AnUploadedBundleBecomesAProjectOfTheServer) {
  PELMAR_NEED_PART(testkit::PgUnavailable());
  // The id is "pg-" and twelve characters of a fresh chunk id, without that id's first one. A
  // fixed id would find rows left in the shared database by an earlier run, and the counts below
  // would be off.
  const std::string id = "pg-" + chunkup::NewID().substr(1, 12);  // records of other runs never meet these
  const std::string job = upload(admin().user.id, bundles::projectBundle(id, "Sales"));
  ASSERT_EQ(api("POST", "setup/import", "{\"chunk\":\"" + job + "\"}", {asAdmin()}).status, 200);
  const bj::value done = finished(job);
  ASSERT_EQ(done.at("state"), "done") << base::json::Write(done);
  EXPECT_EQ(done.at("result").at("counts").at("rows"), 2);
  // Reads the records back through the same call that the server uses, so the count in the job's
  // result is checked against what was stored.
  auto db = openLocalData(ts.s, id);
  ASSERT_TRUE(db.ok());
  auto rows = (*db)->Dump("orders");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // Rows keep the times they had in the bundle instead of getting the time of the import.
  EXPECT_EQ((*rows)[0].created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*rows)[0].updated_at, "2026-01-02T00:00:00Z");
  // A database file in the workspace would mean that records went to the local disk instead of
  // Postgres.
  EXPECT_FALSE(fs::exists(ts.dir / "workspaces" / id / "data.db"));
}

// The routes that follow a moved project: the access token of a computer's
// owner, and local files from finished uploads or from the pushed work
// folder, which never replace a local file of the same name.
class MoveRoutes : public ImportRoutes {
 protected:
  // Each test starts with the project shop and a signed-in member; the admin exists too, since
  // account() needs one to invite.
  MoveRoutes() {
    ts.readyProject("shop");
    member = account("mia", "member");
  }
  // Like api(), but always as the member, because these routes need no admin, and with the project
  // named in a header.
  Answer post(const std::string& target, const std::string& body, const std::string& project = "shop") {
    http::Request r = testing::apiRequest("POST", "/_velmont/api/" + target, body);
    r.header.Set("Cookie", "pelmar_session=" + member.token);
    // An empty project sends no header at all, which is how the tests ask without a project
    // selected.
    if (!project.empty()) r.header.Set("X-Pelmar-Project", project);
    http::Recorder w = ts.serve(std::move(r));
    Answer a{w.code(), {}, w.body()};
    if (auto v = base::json::Parse(w.body()); v.ok()) a.body = *v;
    return a;
  }
  struct Refusal {
    std::string body;
    std::string project;  // X-Pelmar-Project; none when empty
    int status;
    std::string error;
  };
  void expectRefused(const std::string& target, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      // The case's project is passed even when empty, so the default "shop" never steps in
      // unnoticed.
      Answer a = post(target, c.body, c.project);
      EXPECT_EQ(a.status, c.status) << c.body << ": " << a.text;
      EXPECT_EQ(str(a.body.at("error")), c.error) << c.body;
    }
  }
  fs::path localFile(const std::string& name) { return ts.dir / "files" / "shop" / name; }
  fs::path workFile(const std::string& path) { return fs::path(workFilesDir(ts.readyProject("shop"))) / path; }

  accounts::Store::Signin member;
  // A name the routes accept: 32 lower-case letters and a short extension. The refusal tests
  // change one part of it at a time.
  const std::string name = std::string(32, 'a') + ".pdf";
};

TEST_F(MoveRoutes, AComputersNodeTokenBuysItsOwnerASixHourToken) {
  auto node = nodeRegistryOf(ts.s)->CreateFor("mia's laptop", member.user.id);
  ASSERT_TRUE(node.ok());
  // The node's token is the only credential sent; there is no session cookie.
  Answer a = api("POST", "nodes/mine/token", "", {{"X-Pelmar-Node-Token", node->token}});
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string token = str(a.body.at("token"));
  // The new token has to work as the owner's own, so it is looked up the way a user's token is,
  // not just checked for being there.
  auto owner = accountsOf(ts.s)->UserByToken(token);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->id, member.user.id);
  auto tokens = accountsOf(ts.s)->Tokens(member.user.id);
  // Exactly one: the exchange adds a single token to the account.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].name, "Computer file upload");
  // A time that can't be parsed fails the test and gives the clock's epoch, so the comparison
  // below can still run.
  auto at = [](const std::string& t) {
    auto v = base::ParseRFC3339(t);
    EXPECT_TRUE(v.ok()) << t;
    return v.ok() ? *v : std::chrono::system_clock::time_point{};
  };
  // Both times come from the stored token, so the difference is exact and does not depend on how
  // long the test takes.
  EXPECT_EQ(at(tokens[0].expires_at) - at(tokens[0].created_at), std::chrono::hours(6));
  // Each exchange makes a token of its own.
  Answer again = api("POST", "nodes/mine/token", "", {{"X-Pelmar-Node-Token", node->token}});
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(str(again.body.at("token")), token);
}

TEST_F(MoveRoutes, NoTokenForAViewersComputerOrAStranger) {
  const auto viewer = account("vic", "viewer");
  auto viewerNode = nodeRegistryOf(ts.s)->CreateFor("vic's laptop", viewer.user.id);
  ASSERT_TRUE(viewerNode.ok());
  // 403 is for a known computer whose owner's role is too low; 401 is for a token that no computer
  // has and for a request with no credential at all.
  const std::pair<std::pair<const char*, std::string>, int> cases[] = {
      {{"X-Pelmar-Node-Token", viewerNode->token}, 403},
      {{"X-Pelmar-Node-Token", "pelmar_node_0000"}, 401},
      {{"X-Pelmar", "1"}, 401},
  };
  for (const auto& [who, status] : cases) {
    Answer a = api("POST", "nodes/mine/token", "", {who});
    EXPECT_EQ(a.status, status) << who.second << ": " << a.text;
  }
  // The refusal must come before a token is made, not after.
  EXPECT_TRUE(accountsOf(ts.s)->Tokens(viewer.user.id).empty());
}

TEST_F(OnASingleComputer, NoTokenWithoutAccounts) {
  Answer a = api("POST", "nodes/mine/token", "", {});
  // Without accounts there is no owner to give a token to, so even the single computer's own user
  // is refused.
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(str(a.body.at("error")), "Your role doesn't allow this; ask an admin");
}

TEST_F(MoveRoutes, AFinishedUploadBecomesALocalFileAndAnExistingOneStays) {
  // Owned by the member, since post() sends as the member and an upload can be taken only by its
  // owner.
  const std::string first = upload(member.user.id, "new pdf");
  Answer a = post("local/files/from-chunk", "{\"chunk\":\"" + first + "\",\"name\":\"" + name + "\"}");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.text, "{\"ok\":true}\n");
  EXPECT_EQ(testkit::ReadFile(localFile(name)), "new pdf");
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (first + ".part")));

  // The same name with other bytes: the request succeeds, the first content stays and the second
  // upload is removed, so a move can be repeated without changing files that have arrived.
  const std::string second = upload(member.user.id, "other pdf");
  Answer again = post("local/files/from-chunk", "{\"chunk\":\"" + second + "\",\"name\":\"" + name + "\"}");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(testkit::ReadFile(localFile(name)), "new pdf");
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (second + ".part")));
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (second + ".json")));
}

TEST_F(MoveRoutes, FromChunkRefusals) {
  const std::string theirs = upload(admin().user.id, "x");
  const std::string unfinished = upload(member.user.id, "x", 10);
  // Finished and owned by the sender, so the cases that use it fail for their name or their
  // missing project and nothing else.
  const std::string mine = upload(member.user.id, "x");
  auto body = [](const std::string& chunk, const std::string& n) {
    return "{\"chunk\":\"" + chunk + "\",\"name\":\"" + n + "\"}";
  };
  // The refused names have a path in front, capital letters, or an extension of eight characters.
  // A good name without a project gets 409, and only then do the cases about the upload itself
  // follow.
  expectRefused("local/files/from-chunk",
                {
                    {"not json", "shop", 400, "Invalid path"},
                    {body(mine, "../" + name), "shop", 400, "Invalid path"},
                    {body(mine, std::string(32, 'A') + ".pdf"), "shop", 400, "Invalid path"},
                    {body(mine, std::string(32, 'a') + ".toolong7"), "shop", 400, "Invalid path"},
                    {body(mine, name), "", 409, "No project selected yet"},
                    {body(theirs, name), "shop", 400, "No such upload (expired? upload again)"},
                    {body(unfinished, name), "shop", 400, "The upload isn't finished"},
                });
  EXPECT_FALSE(fs::exists(localFile(name)));
  // What was refused before the hand-over is still there to take.
  EXPECT_TRUE(fs::exists(ts.dir / "chunks" / (mine + ".json")));
  // An unfinished upload survives its refusal too, so the remaining bytes can still be sent.
  EXPECT_TRUE(fs::exists(ts.dir / "chunks" / (unfinished + ".json")));
}

TEST_F(MoveRoutes, AWorkFileBecomesTheSameFileAsALocalFile) {
  testkit::WriteFile(workFile("out/r.pdf"), "report");
  Answer a = post("local/files/link", "{\"name\":\"" + name + "\",\"path\":\"out/r.pdf\"}");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.text, "{\"ok\":true}\n");
  // True only when both paths lead to one and the same file; a copy with equal bytes would fail
  // here.
  EXPECT_TRUE(fs::equivalent(localFile(name), workFile("out/r.pdf")));

  // An existing local file stays as it is.
  testkit::WriteFile(workFile("out/s.pdf"), "another");
  // The name is taken, so the request succeeds without doing anything: the local file is still
  // r.pdf, not s.pdf.
  Answer again = post("local/files/link", "{\"name\":\"" + name + "\",\"path\":\"out/s.pdf\"}");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(fs::equivalent(localFile(name), workFile("out/r.pdf")));

  // A link inside the work folder gives the file it names.
  const std::string linked = std::string(32, 'c');
  // The target is relative to the link's own folder, so it leads to out/r.pdf.
  fs::create_symlink("r.pdf", workFile("out/alias.pdf"));
  // This name has no extension, which is accepted as well.
  ASSERT_EQ(post("local/files/link", "{\"name\":\"" + linked + "\",\"path\":\"out/alias.pdf\"}").status, 200);
  EXPECT_TRUE(fs::equivalent(localFile(linked), workFile("out/r.pdf")));
  // Needed beside the check above, which follows links and would also pass if the local file were
  // a symbolic link.
  EXPECT_FALSE(fs::is_symlink(localFile(linked)));
}

TEST_F(MoveRoutes, LinkRefusals) {
  testkit::WriteFile(workFile("out/r.pdf"), "report");
  testkit::WriteFile(ts.dir / "secret.txt", "not the project's");
  // The link lies inside the work folder but leads out of it, unlike alias.pdf in the test above.
  fs::create_symlink(ts.dir / "secret.txt", workFile("out/away.pdf"));
  auto body = [](const std::string& n, const std::string& p) {
    return "{\"name\":\"" + n + "\",\"path\":\"" + p + "\"}";
  };
  // "[1]" is valid JSON but not an object. A path that climbs out, a link that leads out, a folder
  // and a missing file all get the same 404, which repeats the path as it was asked for.
  expectRefused("local/files/link",
                {
                    {"[1]", "shop", 400, "Invalid path"},
                    {body("r.pdf", "out/r.pdf"), "shop", 400, "Invalid path"},
                    {body(name, "out/r.pdf"), "", 409, "No project selected yet"},
                    {body(name, "out/none.pdf"), "shop", 404, "out/none.pdf isn't in the work folder"},
                    {body(name, "../secret.txt"), "shop", 404, "../secret.txt isn't in the work folder"},
                    {body(name, "out/away.pdf"), "shop", 404, "out/away.pdf isn't in the work folder"},
                    {body(name, "out"), "shop", 404, "out isn't in the work folder"},
                });
  // All the cases with a valid name use this one, so a single look shows that none of them left a
  // file behind.
  EXPECT_FALSE(fs::exists(localFile(name)));
}

}  // namespace
}  // namespace pelmar::server::import
