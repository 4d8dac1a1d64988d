// A computer linked to a team server, end to end: two built services on
// loopback, one a server deployment with its accounts and node hub, the
// other a single computer whose link dials that hub over WebSocket; the
// server's functions declared for nodes run on that computer, and a run of
// the server has a work folder pushed from it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/codec.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/scope.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "testkit/api_call.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "tunnel/machine.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The last eight characters of this id, aaaaaaaa, come back in the token name the chat test
// expects: kProject + 10 skips the six characters of "local-" and four of the twelve a's. An id of
// another length needs another offset there.
constexpr const char* kProject = "local-aaaaaaaaaaaa";
constexpr const char* kDeskProject = "local-bbbbbbbbbbbb";
// Written to the computer's machine-id file before it starts. The server must list the linked node
// under this value, which shows that the id travels from the computer's data folder through the
// link.
constexpr const char* kMachineID = "0123456789abcdef01234567";
constexpr const char* kPassword = "correct horse";

using Reply = testkit::APIReply;

// One API request to a service, as its web application sends it.
Reply call(const testkit::Service& svc, const std::string& method, const std::string& path,
           const std::string& body = "", const std::string& session = "") {
  // The path is relative to the API root, and session is the cookie of a signed-in user. The
  // computer is called without one; the server's calls pass the cookie of admin or member.
  return testkit::CallAPI(svc, method, path, body, session);
}

// The entry of a listing with that key's value, or null.
bj::value entryWith(const bj::value& list, const char* key, const std::string& value) {
  // Anything but an array counts as an empty listing, so the lookup answers null instead of
  // throwing.
  if (!list.is_array()) return nullptr;
  for (const bj::value& e : list.as_array())
    if (e.is_object() && e.as_object().contains(key) && e.at(key) == bj::value(value)) return e;
  // Null stands for "not listed", which the test of a removed token relies on when it checks
  // is_null().
  return nullptr;
}

// Google Test builds this fixture anew for each TEST_F, so each test starts its own two services
// on fresh folders. They begin unlinked: a test makes the node token itself, because it matters
// whether the admin or the member owns the computer.
class TeamServerLink : public ::testing::Test {
 protected:
  // An ASSERT that fails in here ends SetUp and keeps the test body from running, so the bodies
  // may use server, desk, admin and member without checking them again. All files are in place
  // before the service that reads them is started.
  void SetUp() override {
    // The team server: one project, its first admin and a member.
    top.Write("server/config.json", bj::serialize(bj::object{{"language", "en"}, {"backend", kProject}}));
    // The name "Shop" is what the computer must later show for this project in its listing of the
    // linked server's projects.
    ASSERT_TRUE(lumbra::WriteProject(top.str("server/backends/") + kProject, kProject, "Shop", "", "").ok());
    const std::string project = std::string("server/backends/") + kProject;
    // The table has the single column code, which remote.rows writes. A table that is not
    // declared, such as "nope" there, has to be refused by name.
    top.Write(project + "/tables/orders.json",
              R"({"name":"Orders","json_schema":{"type":"object","properties":{"code":{"type":"string"}}}})");
    // The exported array node decides where a function runs: rows, big and spin go to a linked
    // computer, while here is left out and runs on the server. rows writes input.code, then
    // updates it with a "!" added, so "N1" must come back as "N1!" if each database call reached
    // the server's table in order.
    top.Write(project + "/local/remote.ts",
              "export const node = ['rows', 'big', 'spin'];\n"
              "export async function rows(input: any, ctx: any) {\n"
              "  ctx.log('on the computer');\n"
              "  const row = await ctx.db.insert('orders', { code: input.code });\n"
              "  const found = await ctx.db.query('orders', { where: { id: row.id } });\n"
              "  await ctx.db.update('orders', row.id, { code: input.code + '!' });\n"
              "  const got = await ctx.db.get('orders', row.id);\n"
              "  const missing = await ctx.db.get('orders', 'nothing');\n"
              "  let unknown = '';\n"
              "  try { await ctx.db.query('nope'); } catch (e: any) { unknown = e.message; }\n"
              "  return { exec: typeof ctx.exec, id: row.id, total: found.total, code: got.code, missing, unknown,\n"
              "           path: ctx.secrets.get('PATH'), stored: ctx.secrets.get('SHOP_KEY'),\n"
              "           project: ctx.workspace.project_id };\n"
              "}\n"
              "export async function here(input: any, ctx: any) {\n"
              "  return { exec: typeof ctx.exec, path: ctx.secrets.get('PATH'), stored: ctx.secrets.get('SHOP_KEY'),\n"
              "           work: ctx.workspace.work_dir };\n"
              "}\n"
              "export function spin(input: any, ctx: any) {\n"
              "  for (;;) {}\n"
              "}\n"
              "export function big(input: any, ctx: any) {\n"
              "  const f = ctx.file('work:big.bin');\n"
              "  return { size: f.size, sha256: f.sha256 };\n"
              "}\n");
    testkit::Service::Options so;
    so.program = PELMAR_PROGRAM;
    so.dataDir = top.str("server");
    // This flag alone makes the first service a team server. The computer's options below leave it
    // at its default.
    so.server = true;
    server = std::make_unique<testkit::Service>(so);
    ASSERT_FALSE(server->url().empty()) << server->error();
    Reply setup = testkit::SetUpFirstAdmin(*server, top.path() / "server", "root", kPassword);
    ASSERT_EQ(setup.status, 200) << setup.text;
    // The session cookies kept in admin and member belong to this running service's accounts. A
    // test that starts the server again has to sign in again.
    admin = setup.cookie;
    Reply invite = call(*server, "POST", "auth/invites", R"({"role":"member"})", admin);
    ASSERT_EQ(invite.status, 200) << invite.text;
    // The token is cut out of the invitation link: find gives the start of "invite=" and 7 is its
    // length, so a link ending in "invite=abc" yields "abc". Everything after the mark is taken,
    // so this holds only while the token is the last thing in the link.
    const std::string url(invite.body.at("url").as_string());
    Reply in = call(*server, "POST", "auth/invite/accept",
                    bj::serialize(bj::object{
                        {"token", url.substr(url.find("invite=") + 7)}, {"name", "mia"}, {"password", kPassword}}));
    ASSERT_EQ(in.status, 200) << in.text;
    member = in.cookie;

    // The computer, with a project of its own open (its run list is shown
    // in a project's view).
    top.Write("desk/config.json", bj::serialize(bj::object{{"language", "en"}, {"backend", kDeskProject}}));
    ASSERT_TRUE(lumbra::WriteProject(top.str("desk/backends/") + kDeskProject, kDeskProject, "Desk", "", "").ok());
    // The file ends in a newline, yet the server is expected to list the bare 24 characters, so
    // the line end must not become part of the id.
    top.Write("desk/machine-id", std::string(kMachineID) + "\n");
    testkit::Service::Options dopts;
    dopts.program = PELMAR_PROGRAM;
    dopts.dataDir = top.str("desk");
    desk = std::make_unique<testkit::Service>(dopts);
    ASSERT_FALSE(desk->url().empty()) << desk->error();
  }

  // Reads the computer's own view of its link number i, in the order of the entries in its
  // configuration, so 0 is the link a test adds first. Past the end it gives null, on which
  // at("online") throws. The entry is copied out before the reply that holds it goes away.
  bj::value linkState(size_t i) {
    Reply r = call(*desk, "GET", "settings/servers");
    const bj::value& s = r.body.at("servers");
    return i < s.as_array().size() ? s.at(i) : bj::value();
  }

  // Members are destroyed in reverse order, so both services are gone before the folder that holds
  // their data. Moving top below them would take the folder away first.
  testkit::TempDir top{"links-e2e"};
  std::unique_ptr<testkit::Service> server, desk;
  std::string admin, member;
};

// The steps build on each other: the link made first is listed next to a second one that is
// refused, and then loses its token. Index 0 means the good link throughout, and index 1 the
// refused one.
TEST_F(TeamServerLink, AComputerJoinsAServerListsItsProjectsAndIsDroppedWithItsToken) {
  // Tokens: the administrators' and the admin's own computer's.
  Reply made = call(*server, "POST", "nodes/tokens", R"({"name":"Office Mac mini"})", admin);
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_TRUE(std::regex_match(std::string(made.body.at("id").as_string()), std::regex("n[0-9a-f]{12}"))) << made.text;
  EXPECT_TRUE(std::regex_match(std::string(made.body.at("token").as_string()), std::regex("pelmar_node_[0-9a-f]{48}")));
  EXPECT_EQ(made.body.at("server_url").as_string(), server->url());
  // The list of all nodes is for admins. A member is told 403 here, while nodes/mine stays open to
  // them for their own computers.
  EXPECT_EQ(call(*server, "GET", "nodes", "", member).status, 403);
  Reply mine = call(*server, "POST", "nodes/mine", R"({"name":"My laptop"})", admin);
  ASSERT_EQ(mine.status, 200) << mine.text;
  const std::string id(mine.body.at("id").as_string()), token(mine.body.at("token").as_string());

  // The link: stored in its normal form, online once the hub took it.
  const std::string address = server->url();
  // The blanks and the trailing slash are there to be removed: entries are found by comparing the
  // address as text, so an address kept as typed would not match itself when typed differently
  // later.
  Reply added = call(*desk, "POST", "settings/servers",
                     bj::serialize(bj::object{{"url", " " + address + "/ "}, {"token", token}}));
  ASSERT_EQ(added.status, 200) << added.text;
  EXPECT_EQ(added.body.at("servers").at(0).at("url").as_string(), address);
  EXPECT_EQ(added.body.at("servers").at(0).at("has_token"), true);
  // The POST has already waited up to 30 polls of 100 ms, about 3 seconds, but it answers 200 even
  // when the link is not online by then. Hence the separate, longer wait.
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == true; }, 30s)) << linkState(0);
  Reply nodes = call(*server, "GET", "nodes", "", admin);
  bj::value entry = entryWith(nodes.body.at("nodes"), "id", id);
  ASSERT_TRUE(entry.is_object()) << nodes.text;
  EXPECT_EQ(entry.at("online"), true) << nodes.text;
  // These fields come from both sides: the machine id was sent by the computer, while mine and
  // owner follow from the account that made the token.
  EXPECT_EQ(entry.at("machine_id"), kMachineID);
  EXPECT_EQ(entry.at("mine"), true);
  EXPECT_EQ(entry.at("owner"), "root");

  // Refused changes leave config.json as it was.
  const std::string before = testkit::ReadFile(top.path() / "desk/config.json");
  // A new entry starts without a token, so the change is refused inside the configuration's Update
  // and nothing is published or saved. The PUT below fails one step earlier, because it may only
  // change an entry that exists. Comparing the whole file afterwards covers both refusals.
  Reply noToken = call(*desk, "POST", "settings/servers", R"({"url":"http://127.0.0.1:9"})");
  EXPECT_EQ(noToken.status, 400);
  EXPECT_EQ(noToken.body.at("error"), "A token is required: create one in that server's Settings → Nodes");
  Reply unknown = call(*desk, "PUT", "settings/servers", R"({"url":"http://127.0.0.1:9","enabled":true})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.at("error"), "This server isn't connected");
  EXPECT_EQ(testkit::ReadFile(top.path() / "desk/config.json"), before);

  // The projects of the linked servers: a second link to the same server
  // with a token of no deployment is refused there.
  const std::string other = "http://localhost:" + std::to_string(server->port());
  // localhost and the server's own address reach the same service but differ as text, so this
  // becomes a second entry with its own client. The 200 says only that the entry was stored;
  // whether the server takes the token shows up in the listing and in the link's state.
  ASSERT_EQ(call(*desk, "POST", "settings/servers",
                 bj::serialize(bj::object{{"url", other}, {"token", "pelmar_node_" + std::string(48, '0')}}))
                .status,
            200);
  Reply projects = call(*desk, "GET", "settings/servers/projects");
  ASSERT_EQ(projects.status, 200) << projects.text;
  // Comparing the whole object fixes three rules of the listing: servers appear in the order of
  // the entries although they are asked in parallel, projects is present even when empty, and
  // error is present only when asking failed.
  EXPECT_EQ(projects.body,
            (bj::object{{"servers",
                         bj::array{bj::object{{"server", address},
                                              {"projects", bj::array{bj::object{{"id", kProject}, {"name", "Shop"}}}}},
                                   bj::object{{"server", other},
                                              {"projects", bj::array()},
                                              {"error",
                                               "The server doesn't accept this computer's "
                                               "token (generate it in the server's Settings "
                                               "→ Nodes), or the server is too old"}}}}}))
      << projects.text;
  EXPECT_EQ(linkState(1).at("online"), false);

  // Another user's computer is not theirs to remove; the admin's removal of
  // the token drops the connection, and the node leaves both lists.
  Reply notYours = call(*server, "DELETE", "nodes/mine/" + id, "", member);
  // The answer is 404 and not 403, so a member cannot tell another user's computer from an id that
  // does not exist.
  EXPECT_EQ(notYours.status, 404);
  EXPECT_EQ(notYours.body.at("error"), "No such computer");
  ASSERT_EQ(call(*server, "DELETE", "nodes/tokens/" + id, "", admin).text, "{\"ok\":true}\n");
  // Removing the token on the server has to reach the computer by itself: nothing is called on the
  // computer here except to read its state.
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == false; }, 30s)) << linkState(0);
  EXPECT_NE(linkState(0).at("error").as_string().find("token removed"), std::string::npos) << linkState(0);
  EXPECT_TRUE(entryWith(call(*server, "GET", "nodes", "", admin).body.at("nodes"), "id", id).is_null());
  EXPECT_EQ(call(*server, "GET", "nodes/mine", "", admin).body.at("nodes"), bj::array());
  // The computer still has its entry after the token is gone, so the server is asked again with
  // the old token, and its refusal leaves an empty list. An entry goes away only through the
  // computer's own settings.
  EXPECT_EQ(call(*desk, "GET", "settings/servers/projects").body.at("servers").at(0).at("projects"), bj::array());
}

// The events of a run's stream ("data: {...}" lines).
std::vector<bj::value> events(const std::string& stream) {
  // Blank separator lines and lines that do not parse as JSON are passed over, so a broken stream
  // gives fewer events or none. Callers check for an empty result before they use back(), which is
  // undefined on an empty vector.
  std::vector<bj::value> out;
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);)
    if (base::HasPrefix(line, "data: "))
      if (auto v = base::json::Parse(line.substr(6)); v.ok()) out.push_back(*v);
  return out;
}

TEST_F(TeamServerLink, AFunctionDeclaredForNodesRunsOnTheLinkedComputer) {
  // The secret is stored on the server only. Reading "k-123" later from a function that runs on
  // the computer shows that the value is handed over with the run.
  ASSERT_EQ(call(*server, "PUT", "settings/secrets", R"({"name":"SHOP_KEY","value":"k-123"})", admin).status, 200);

  // No computer yet: the declared function cannot run; the others run here,
  // and read no variable of the server's own environment.
  auto run = [&](const std::string& fn) {
    Reply r = call(*server, "POST", "local/run",
                   bj::serialize(bj::object{{"fn", fn}, {"input", bj::object{{"code", "N1"}}}}), member);
    // A function that fails still answers 200, because the outcome is the last event of the
    // stream: "result" or "error". The status shows only that the run was accepted.
    EXPECT_EQ(r.status, 200) << r.text;
    return events(r.text);
  };
  std::vector<bj::value> none = run("remote.rows");
  // Without this stop, back() below would be called on an empty vector whenever the stream held no
  // event.
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back().at("type"), "error");
  EXPECT_EQ(none.back().at("data").at("message"),
            "remote.rows has to run on a computer (it's declared node), but no computer is connected: in Pelmar on "
            "your computer, open Settings → Nodes and connect to this server");
  std::vector<bj::value> here = run("remote.here");
  ASSERT_FALSE(here.empty());
  ASSERT_EQ(here.back().at("type"), "result") << bj::serialize(bj::value_from(here));
  const bj::value& local = here.back().at("data").at("value");
  // The folder is needed below to place the work file, and at("work") would throw if it were
  // missing; this way the value is printed instead.
  ASSERT_TRUE(local.as_object().contains("work")) << local;
  EXPECT_EQ(local.at("exec"), "undefined");
  // The service process has a PATH, but ctx.secrets must answer only from the stored secrets.
  // SHOP_KEY on the next line is the counterpart that has to be found.
  EXPECT_TRUE(local.at("path").is_null());
  EXPECT_EQ(local.at("stored"), "k-123");
  // A work file of 20 MiB, which the computer fetches in chunks.
  const std::string big(20 << 20, 'b');
  // The function reported the server's work folder, so the file is put straight onto the disk
  // there. It exists on the server side only, and "work:big.bin" read on the computer can
  // therefore come only through the link.
  const std::filesystem::path work(std::string(local.at("work").as_string()));
  std::filesystem::create_directories(work);
  testkit::WriteFile(work / "big.bin", big);

  // The member links their computer.
  Reply mine = call(*server, "POST", "nodes/mine", R"({"name":"Mia's laptop"})", member);
  // The member owns this computer, and the runs below are the member's too, so the choice of node
  // finds the user's own computer.
  ASSERT_EQ(mine.status, 200) << mine.text;
  ASSERT_EQ(call(*desk, "POST", "settings/servers",
                 bj::serialize(bj::object{{"url", server->url()}, {"token", mine.body.at("token")}}))
                .status,
            200);
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == true; }, 30s)) << linkState(0);

  std::vector<bj::value> on = run("remote.rows");
  // Guards the fixed positions read next: start, the server's notice that the run goes to a node,
  // the function's own log line, and the result at the end.
  ASSERT_GE(on.size(), 4u);
  EXPECT_EQ(on.front().at("type"), "start");
  EXPECT_EQ(on[1],
            (bj::object{{"type", "log"}, {"data", bj::object{{"level", "info"}, {"message", "Running on a node"}}}}));
  EXPECT_EQ(on[2].at("type"), "log");
  EXPECT_EQ(on[2].at("data").at("message"), "on the computer");
  ASSERT_EQ(on.back().at("type"), "result") << bj::serialize(bj::value_from(on));
  const bj::value& v = on.back().at("data").at("value");
  EXPECT_EQ(v.at("exec"), "undefined");
  // The query filters by the id of the row just inserted, so 1 means that the filter was applied
  // and the insert was visible to the next call.
  EXPECT_EQ(v.at("total"), 1);
  EXPECT_EQ(v.at("code"), "N1!");
  EXPECT_TRUE(v.at("missing").is_null());
  // The refusal of an unknown table must arrive as an exception the function can catch on the
  // computer, with the server's message intact. The run itself still ends in a result.
  EXPECT_NE(v.at("unknown").as_string().find("Unsupported table: nope"), std::string::npos) << v;
  EXPECT_TRUE(v.at("path").is_null());
  EXPECT_EQ(v.at("stored"), "k-123");
  // The function runs on the computer, whose open project is another one, but it must see the id
  // of the server's project it belongs to.
  EXPECT_EQ(v.at("project"), kProject);

  // The row is in the server's table; the run's log is on the computer.
  Reply rows = call(*server, "GET", "db/orders", "", member);
  EXPECT_NE(rows.text.find(std::string(v.at("id").as_string())), std::string::npos) << rows.text;
  EXPECT_NE(rows.text.find("N1!"), std::string::npos) << rows.text;
  // Runs for a server are logged apart from the computer's own, in a folder named "node-" followed
  // by the server's project id. Exactly one file is expected so far: remote.rows ran here, while
  // remote.here ran on the server and leaves no log.
  const std::filesystem::path logs = top.path() / "desk/logs/local" / (std::string("node-") + kProject);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("n[0-9]+\\.jsonl"))) << names[0];

  std::vector<bj::value> file = run("remote.big");
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(file.back().at("type"), "result") << bj::serialize(bj::value_from(file));
  // 20 << 20 is 20,971,520 bytes. Equal size and hash show that the chunks were joined completely
  // and in order; the size alone would miss swapped or damaged ones.
  EXPECT_EQ(file.back().at("data").at("value"), (bj::object{{"size", big.size()}, {"sha256", base::SHA256Hex(big)}}));

  // A run that never ends is in the computer's own run list (its id names
  // its log there); stopped from that list, the server's run ends with the
  // engine's message, and the list says it has finished.
  std::vector<bj::value> spun;
  // The call blocks until the run ends, so it needs a thread of its own. spun is declared before
  // the thread because a jthread joins when it is destroyed, and the vector has to outlive that.
  // It may be read only after join.
  std::jthread spin([&] { spun = run("remote.spin"); });
  std::string id;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // The folder also holds the logs of the earlier runs, so the right one is found by the
        // function's name in its content. The file name without its extension is the run's id:
        // n3.jsonl would give n3.
        for (const auto& e : std::filesystem::directory_iterator(logs)) {
          const std::string name = e.path().stem().string();
          if (testkit::ReadFile(e.path()).find("remote.spin") != std::string::npos) id = name;
        }
        return !id.empty();
      },
      30s));
  Reply shown = call(*desk, "POST", "local/runs/" + id + "/show");
  EXPECT_EQ(shown.status, 200) << shown.text;
  // pending is true while the run goes on. After the stop the same request must turn into a 409,
  // which shows that the list noticed the end.
  EXPECT_EQ(shown.body, (bj::object{{"ok", true}, {"pending", true}})) << shown.text;
  Reply stopped = call(*desk, "POST", "local/runs/" + id + "/abort");
  EXPECT_EQ(stopped.status, 200) << stopped.text;
  // The join comes before any look at spun: it waits for the server's stream to end and makes the
  // thread's write visible here.
  spin.join();
  ASSERT_FALSE(spun.empty());
  EXPECT_EQ(spun.back().at("type"), "error") << bj::serialize(bj::value_from(spun));
  EXPECT_EQ(spun.back().at("data").at("message"), "Stopped") << bj::serialize(bj::value_from(spun));
  Reply over = call(*desk, "POST", "local/runs/" + id + "/show");
  EXPECT_EQ(over.status, 409) << over.text;
  EXPECT_EQ(over.body.at("error"), "It has finished and the browser is closed") << over.text;
}

// The member's chats run on their computer: the engine is the fake Claude
// Code found on the computer's search path, reached through the link; the
// server holds a token of the member named after the project while the
// engine is open, and deletes it when the engine closes.
TEST_F(TeamServerLink, AChatTurnRunsOnTheMembersComputer) {
  const std::string bin = top.str("bin");
  std::filesystem::create_directories(bin);
  // The engine is looked up by the command name "claude", so the link has to carry exactly that
  // name, whatever the fake program's own file is called.
  std::filesystem::create_symlink(FAKE_CHILD, bin + "/claude");
  const std::string text = "answered on the computer";
  // One turn with two messages: the assistant's text, then a successful result carrying the same
  // text. The sentence exists nowhere else in the test, so finding it in the chat shows that the
  // answer came from the fake engine.
  top.Write("turn.json",
            bj::serialize(bj::object{
                {"turns",
                 bj::array{bj::array{
                     bj::object{{"emit", bj::object{{"type", "assistant"},
                                                    {"session_id", "$session"},
                                                    {"message",
                                                     bj::object{{"id", "msg-$uuid"},
                                                                {"role", "assistant"},
                                                                {"content", bj::array{bj::object{{"type", "text"},
                                                                                                 {"text", text}}}}}}}}},
                     bj::object{{"emit", bj::object{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"is_error", false},
                                                    {"result", text},
                                                    {"session_id", "$session"},
                                                    {"total_cost_usd", 0}}}},
                 }}}}));
  // The environment can be set only at start, so the computer is started again. The reset must
  // come first: make_unique builds the new service before the assignment destroys the old one, and
  // two would then run on the same data folder.
  desk.reset();
  testkit::Service::Options dopts;
  dopts.program = PELMAR_PROGRAM;
  dopts.dataDir = top.str("desk");
  // bin stands before the inherited PATH, so the fake is found even on a machine with a real
  // claude installed. The other two variables name the script it plays and the log it writes.
  dopts.env = {"PATH=" + bin + ":" + base::Getenv("PATH"), "FAKE_SCENARIO=" + top.str("turn.json"),
               "FAKE_LOG=" + top.str("fake.jsonl")};
  desk = std::make_unique<testkit::Service>(dopts);
  ASSERT_FALSE(desk->url().empty()) << desk->error();

  Reply mine = call(*server, "POST", "nodes/mine", R"({"name":"Mia's laptop"})", member);
  ASSERT_EQ(mine.status, 200) << mine.text;
  const std::string id(mine.body.at("id").as_string());
  ASSERT_EQ(call(*desk, "POST", "settings/servers",
                 bj::serialize(bj::object{{"url", server->url()}, {"token", mine.body.at("token")}}))
                .status,
            200);
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == true; }, 30s)) << linkState(0);

  // The computer offers Claude Code only; the member picks it.
  Reply options = call(*server, "GET", "agent/engine", "", member);
  ASSERT_EQ(options.status, 200) << options.text;
  // Exactly one option is expected, which also shows that the server offers this member no engine
  // of its own beside the computer's.
  ASSERT_EQ(options.body.at("options").as_array().size(), 1u) << options.text;
  // An engine on a node is named by the node's id and the engine's: with the id n0123456789ab it
  // would be "node:n0123456789ab/claude-code". The same text is sent back to choose it.
  EXPECT_EQ(options.body.at("options").at(0).at("id"), bj::value("node:" + id + "/claude-code"));
  EXPECT_EQ(options.body.at("options").at(0).at("online"), true);
  Reply picked = call(*server, "PUT", "agent/engine",
                      bj::serialize(bj::object{{"engine", "node:" + id + "/claude-code"}}), member);
  ASSERT_EQ(picked.status, 200) << picked.text;
  EXPECT_EQ(picked.body.at("engine"), bj::value("node:" + id + "/claude-code"));

  // Lists the names of the member's access tokens in the server's order. It is a function because
  // the list is read twice: while the engine is open, and until the token is gone.
  auto turnTokens = [&] {
    std::vector<std::string> names;
    Reply list = call(*server, "GET", "auth/tokens", "", member);
    if (list.body.is_object() && list.body.as_object().contains("tokens"))
      for (const bj::value& t : list.body.at("tokens").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  };
  // The 200 means that the message was taken, not that it was answered; the turn runs on after the
  // reply, so the chat is polled below.
  Reply sent = call(*server, "POST", "agent/acp/c1/send", R"({"messageId":"u1","text":"hello"})", member);
  ASSERT_EQ(sent.status, 200) << sent.text;
  Reply chat;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        chat = call(*server, "GET", "agent/acp/c1", "", member);
        // Both conditions are needed: the text can show up while the turn is still running, and
        // the chat may be idle before the turn has begun.
        return chat.text.find(text) != std::string::npos && chat.text.find("\"status\":\"idle\"") != std::string::npos;
      },
      60s))
      << chat.text << "\n"
      << desk->log();
  // The engine stays open for the chat's next turns, and so does its token.
  EXPECT_EQ(turnTokens(), std::vector<std::string>{std::string("Assistant on computer · chat ") + (kProject + 10)});
  // The engine ran in the computer's checkout of the server's project.
  EXPECT_NE(testkit::ReadFile(top.path() / "fake.jsonl").find("/remote/127.0.0.1_"), std::string::npos);

  // Closing the server's engines ends the connection and deletes the token.
  ASSERT_EQ(call(*server, "POST", "agent/reset", "", admin).status, 200);
  // The deletion follows the closing of the engine and may come after the reset has answered,
  // hence the wait.
  EXPECT_TRUE(testkit::Eventually([&] { return turnTokens().empty(); }, 30s)) << turnTokens().size();
}

// A run on the team server asks the member's computer for a work folder of
// the project moved from there: the computer pushes it with fs push, the run
// follows the request to its end, and the token lent for it is gone after.
TEST_F(TeamServerLink, AServerRunGetsAWorkFolderPushedFromTheUsersComputer) {
  // Neither function is named in a node array, so both run on the server; only the push happens on
  // the computer. upload starts it and state asks how far it is, each as a separate run.
  top.Write("server/backends/" + std::string(kProject) + "/local/ask.ts",
            "export function upload(input: any, ctx: any) { return ctx.folders.upload(input.path); }\n"
            "export function state(input: any, ctx: any) { return ctx.folders.uploading(input.path); }\n");
  // The computer's project, moved to the server as its project.
  const std::string id = "local-cccccccccccc";
  ASSERT_TRUE(lumbra::WriteProject(top.str("desk/backends/") + id, id, "Sales", "", "").ok());
  // This record is what opens the project to the server: the capability compares both the server's
  // address and project_id with the caller's. The id differs from the computer's own
  // local-cccccccccccc, so the request has to be matched by the id on the server.
  top.Write(
      "desk/workspaces/" + id + "/moved.json",
      bj::serialize(bj::object{{"server", server->url()}, {"project_id", kProject}, {"at", "2026-01-01T00:00:00Z"}}));
  std::string work;
  {
    // The work folder's place depends on HOME, and it is computed in the test's process, so HOME
    // must point to the computer's home during the call. The inner scope restores it right after;
    // work is declared outside to outlive it.
    testkit::ScopedEnv home("HOME", top.str());  // the computer's home folder
    work = lumbra::WorkFilesDir(top.str("desk"), false, "Sales", id);
  }
  ASSERT_FALSE(work.empty());
  // The two files differ in name and number, 12 and 15, so a swap or a file sent twice would show
  // in the comparison at the end.
  testkit::WriteFile(work + "/reports/q1/jan.csv", "month,total\njan,12\n");
  testkit::WriteFile(work + "/reports/q1/feb.csv", "month,total\nfeb,15\n");

  Reply mine = call(*server, "POST", "nodes/mine", R"({"name":"Mia's laptop"})", member);
  ASSERT_EQ(mine.status, 200) << mine.text;
  const std::string link = bj::serialize(bj::object{{"url", server->url()}, {"token", mine.body.at("token")}});
  ASSERT_EQ(call(*desk, "POST", "settings/servers", link).status, 200);
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == true; }, 30s)) << linkState(0);

  auto run = [&](const std::string& fn) -> bj::value {
    Reply r =
        call(*server, "POST", "local/run",
             bj::serialize(bj::object{{"fn", "ask." + fn}, {"input", bj::object{{"path", "reports/q1"}}}}), member);
    EXPECT_EQ(r.status, 200) << r.text;
    std::vector<bj::value> ev = events(r.text);
    return ev.empty() ? bj::value() : ev.back();
  };
  // Test and computer run on the same host, so the name worked out here must equal the one the
  // computer reports through the link.
  const std::string machine = tunnel::NameOfHost(tunnel::ComputerName());
  bj::value started = run("upload");
  ASSERT_EQ(started.at("type"), "result") << started;
  // upload returns while the push is still under way. The run that started it has ended by then,
  // so the state must be kept outside that run for later runs to read.
  EXPECT_EQ(started.at("data").at("value").at("state"), "running") << started;
  EXPECT_EQ(started.at("data").at("value").at("machine"), bj::value(machine)) << started;
  bj::value last;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        last = run("state");
        // The wait ends on any state but "running", so a failed push stops it at once and the
        // check for "done" below prints the reason. The is_object test comes first because
        // at("state") throws on a value of another type.
        return last.at("type") == "result" && last.at("data").at("value").is_object() &&
               last.at("data").at("value").at("state") != "running";
      },
      60s))
      << last;
  const bj::value& st = last.at("data").at("value");
  EXPECT_EQ(st.at("state"), "done") << st;
  EXPECT_EQ(st.at("machine"), bj::value(machine));
  EXPECT_EQ(st.at("error"), "");

  // The folder is in the server's work folder; no token of the member is left.
  for (const char* f : {"jan", "feb"}) {
    Reply got = call(*server, "GET", "work/file?path=reports/q1/" + std::string(f) + ".csv", "", member);
    EXPECT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.text, "month,total\n" + std::string(f) + (std::string(f) == "jan" ? ",12\n" : ",15\n"));
  }
  Reply tokens = call(*server, "GET", "auth/tokens", "", member);
  ASSERT_EQ(tokens.status, 200) << tokens.text;
  // The list must be entirely empty: the member made no access token, and the computer's node
  // token, still in use by the link, does not appear in this list.
  EXPECT_EQ(tokens.body.at("tokens"), bj::array()) << tokens.text;

  // With the link off, the run is told to connect the computer.
  ASSERT_EQ(
      call(*desk, "PUT", "settings/servers", bj::serialize(bj::object{{"url", server->url()}, {"enabled", false}}))
          .status,
      200);
  // The server is asked, not the computer: the computer reports offline as soon as its entry is
  // disabled, while the refusal below depends on what the server knows. Starting the run too early
  // could still reach the connected node.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return call(*server, "GET", "nodes/mine", "", member).body.at("nodes").at(0).at("online") == false; },
      30s));
  bj::value off = run("upload");
  ASSERT_EQ(off.at("type"), "error") << off;
  EXPECT_EQ(off.at("data").at("message"),
            "Your computer isn't connected to the server: open Pelmar on your computer and check this server is "
            "connected in Settings → Team servers");
}

// A function's browser on a server deployment is the linked computer's
// Chromium; when the link drops, the computer closes the pages it held.
TEST_F(TeamServerLink, AServersFunctionDrivesTheLinkedComputersBrowser) {
  PELMAR_NEED_PART(testkit::Chromium::Unavailable());
  // opened tells the test that the function has reached the gate, and release lets the gate
  // answer. Both are declared before the gate because its handler uses them by reference.
  testkit::Signal opened, release;
  testkit::TestServer gate(
      [&](const testkit::TestRequest&, testkit::TestConn& c) {
        opened.Set();
        // Holding the answer keeps the function between opening its page and reading from it,
        // which is the moment the link has to drop. The limit of 60 seconds ends the wait even if
        // nobody sets release.
        release.Wait(60s);
        c.Respond(200, {{"Content-Type", "text/plain"}}, "go");
      },
      true);
  // The server reaches the gate on loopback.
  server.reset();
  testkit::Service::Options so;
  so.program = PELMAR_PROGRAM;
  so.dataDir = top.str("server");
  so.server = true;
  so.env = {"PELMAR_FETCH_ALLOW_PRIVATE=1"};
  server = std::make_unique<testkit::Service>(so);
  ASSERT_FALSE(server->url().empty()) << server->error();
  // The server was started again on the same data folder, so the account is still there, and the
  // member signs in for a session with the new service. admin is not renewed, and nothing below
  // uses it.
  Reply login =
      call(*server, "POST", "auth/login", bj::serialize(bj::object{{"name", "mia"}, {"password", kPassword}}));
  ASSERT_EQ(login.status, 200) << login.text;
  member = login.cookie;

  // Both functions run on the server and only their browser is on the computer. steps carries a
  // screenshot to the server and back into a file field; hold stops at the gate with its page open
  // and turns a later failure into a returned text.
  testkit::WriteFile(top.path() / "server/backends" / kProject / "local/web.ts",
                     "export async function steps(input: any, ctx: any) {\n"
                     "  const p = await ctx.browser.open({ profile: 'main' });\n"
                     "  await p.setContent('<h1>Fixture</h1><input type=\"file\" id=\"f\">');\n"
                     "  const out: any = { h1: await p.text('h1'), sum: await p.eval('1 + 2'), url: await p.url() };\n"
                     "  const shot = await p.screenshot();\n"
                     "  out.bytes = shot.bytes;\n"
                     "  await p.upload('#f', shot);\n"
                     "  out.file = await p.eval('[document.getElementById(\"f\").files[0].name, "
                     "document.getElementById(\"f\").files[0].size]');\n"
                     "  await p.close();\n"
                     "  return out;\n"
                     "}\n"
                     "export async function hold(input: any, ctx: any) {\n"
                     "  const p = await ctx.browser.open({ profile: 'main' });\n"
                     "  await p.setContent('<h1>Held</h1>');\n"
                     "  await fetch(input.gate);\n"
                     "  try { return await p.text('h1'); } catch (e: any) { return 'error: ' + e.message; }\n"
                     "}\n");
  auto run = [&](const std::string& fn, bj::object input = {}) {
    Reply r =
        call(*server, "POST", "local/run", bj::serialize(bj::object{{"fn", fn}, {"input", std::move(input)}}), member);
    EXPECT_EQ(r.status, 200) << r.text;
    std::vector<bj::value> ev = events(r.text);
    return ev.empty() ? bj::value() : ev.back();
  };
  // Run before any computer is linked, this shows that the server does not fall back to a browser
  // of its own, so the success below can only come from the link.
  bj::value none = run("web.steps");
  ASSERT_EQ(none.at("type"), "error") << none;
  EXPECT_NE(none.at("data").at("message").as_string().find("There's no browser on the server"), std::string::npos)
      << none;

  Reply mine = call(*server, "POST", "nodes/mine", R"({"name":"Mia's laptop"})", member);
  ASSERT_EQ(mine.status, 200) << mine.text;
  // Kept as an object because the later changes of the same entry are built from it.
  const bj::object link{{"url", server->url()}, {"token", mine.body.at("token")}};
  ASSERT_EQ(call(*desk, "POST", "settings/servers", bj::serialize(link)).status, 200);
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == true; }, 30s)) << linkState(0);

  bj::value steps = run("web.steps");
  ASSERT_EQ(steps.at("type"), "result") << steps;
  const bj::value& v = steps.at("data").at("value");
  EXPECT_EQ(v.at("h1"), "Fixture");
  EXPECT_EQ(v.at("sum"), 3);
  EXPECT_EQ(v.at("url"), "about:blank");
  // as_int64 throws on a value of another kind, so the kind is checked first and the value printed
  // if it is wrong.
  ASSERT_TRUE(v.at("bytes").is_int64()) << v;
  EXPECT_GT(v.at("bytes").as_int64(), 0);
  ASSERT_TRUE(v.at("file").is_array()) << v;
  EXPECT_TRUE(base::HasSuffix(std::string(v.at("file").at(0).as_string()), ".png")) << v;
  // The size seen by the page equals the size of the screenshot, so the picture made the whole way
  // from the computer to the server and back without losing bytes.
  EXPECT_EQ(v.at("file").at(1), v.at("bytes"));

  // The link drops while a page is open and comes back: the computer closed
  // the page, and says so to the server's next step.
  bj::value held;
  std::thread holder([&] { held = run("web.hold", bj::object{{"gate", gate.URL("/gate")}}); });
  // An ASSERT that fails below returns at once, and destroying a std::thread that is still
  // joinable ends the whole program. This runs before holder is destroyed, opens the gate so the
  // thread can finish, and joins it. After the normal join further down, joinable() is false and
  // only the signal is set again.
  auto joined = base::Defer([&] {
    release.Set();
    if (holder.joinable()) holder.join();
  });
  // The function asks the gate only after its page is open and filled, so from here on there is a
  // page for the computer to close.
  ASSERT_TRUE(opened.Wait(60s));
  bj::object off = link;
  // A change without a token keeps the stored one, so the link can be switched off and on again
  // without sending it a second time.
  off.erase("token");
  off["enabled"] = false;
  ASSERT_EQ(call(*desk, "PUT", "settings/servers", bj::serialize(off)).status, 200);
  // This turns false as soon as the entry is disabled, as the state of a disabled link is not
  // asked of its client.
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == false; }, 30s)) << linkState(0);
  off["enabled"] = true;
  ASSERT_EQ(call(*desk, "PUT", "settings/servers", bj::serialize(off)).status, 200);
  ASSERT_TRUE(testkit::Eventually([&] { return linkState(0).at("online") == true; }, 30s)) << linkState(0);
  // Gives the server's view of the same connection, which can lag behind the computer's. The
  // checks before at(0) keep an error answer or an empty list from throwing inside the wait.
  auto serverSees = [&] {
    Reply r = call(*server, "GET", "nodes/mine", "", member);
    return r.body.is_object() && r.body.as_object().contains("nodes") && !r.body.at("nodes").as_array().empty() &&
           r.body.at("nodes").at(0).at("online") == true;
  };
  EXPECT_TRUE(testkit::Eventually(serverSees, 30s)) << call(*server, "GET", "nodes/mine", "", member).text;
  // The gate opens only now that the server sees the computer again, so the next step of the
  // function reaches it and gets its answer about the closed page, not a complaint that no
  // computer is connected.
  release.Set();
  holder.join();
  // The type is "result" although the step failed, because hold catches the error and returns its
  // message with "error: " in front.
  ASSERT_EQ(held.at("type"), "result") << held;
  EXPECT_EQ(held.at("data").at("value"), "error: This browser has already been closed");
}

}  // namespace
}  // namespace pelmar::server::nodes
