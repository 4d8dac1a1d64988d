// Function runs on nodes without sockets: the choice of node, the server's
// side of the call over a fake hub, the server's answers to the node's
// callbacks, and the computer's side of a call, its callbacks answered by
// the server's side in the same process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/codec.h"
#include "base/json.h"
#include "localfn/fake.h"
#include "nodes/registry.h"
#include "relay/fake.h"
#include "server/nodes/internal.h"
#include "server/nodes/nodes.h"
#include "server/project/functions.h"
#include "server/project/run_list.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::server::nodes {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a node as the hub would list it. The second counts from the clock's epoch, so only its
// order matters: a node made with 1 connected before one made with 2 and counts as the older.
relay::Node connected(const std::string& id, std::vector<std::string> caps, int second) {
  relay::Node n;
  n.ID = id;
  n.Capabilities = std::move(caps);
  n.ConnectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(second));
  return n;
}

// A server deployment over a fake hub and a fake runtime, with project p1.
class NodeRuns : public ::testing::Test {
 protected:
  // The services hook runs while ts is being built and copies fns into the services, so both fakes
  // have to exist by then. Members are initialised in the order they are declared, which is why
  // hub and fns stand above ts.
  NodeRuns()
      : ts([](Registry& r) { registerNodes(r); }, [](config::Config& cfg) { cfg.Server = true; },
           [this](Services& sv) {
             // The factory ignores the authentication function and hands out the fixture's own
             // hub, so a test connects nodes to, and reads calls from, the same object the server
             // uses.
             sv.nodeHub = [this](relay::AuthFn) { return hub; };
             sv.functions = fns;
           }) {
    view = ts.readyProject("p1");
  }

  // The run of fn by user (empty: none) through the service's one entry point.
  base::Result<bj::value> run(const std::string& fn, const std::string& user = "") {
    // Starts from the host a local run would get and overrides only what the tests look at. The
    // chat id and the input n=1 set in this method are what the node's call is later compared
    // with.
    localfn::Host host = localHost(view);
    host.WorkDir = (ts.dir / "backends/p1").string();
    host.ChatID = "chat-1";
    // With an empty user the host keeps whatever localHost gave it. Otherwise the id has to equal
    // the owner passed to CreateFor, since that match is what makes a node the user's own.
    if (!user.empty()) host.User = bj::object{{"id", user}, {"name", "mia"}, {"role", "member"}};
    return runFn(
        view, base::Context::WithTimeout(base::Context::Background(), 30s), fn, bj::object{{"n", 1}},
        [this](const localfn::Event& e) {
          // Events add up over all runs of one test and are never cleared, so a comparison covers
          // the earlier runs as well as the last one.
          events.push_back(bj::object{{"type", e.Type}, {"data", e.Data}});
        },
        host);
  }

  // Shared with the server under test: what a test sets here before a run is what that run meets.
  // Keep both fakes above ts, whose constructor already uses them.
  std::shared_ptr<relay::FakeHub> hub = std::make_shared<relay::FakeHub>();
  std::shared_ptr<localfn::FakeRuntime> fns = std::make_shared<localfn::FakeRuntime>();
  testing::TestServer ts;
  Server view;
  std::vector<bj::value> events;
};

// First checks the choice alone, as a table against runNode, then checks that a whole run obeys it
// by looking at which node the hub was asked to call.
TEST_F(NodeRuns, TheRunGoesToTheUsersOwnNodeElseTheDefaultElseTheOldest) {
  pelmar::nodes::Registry& reg = *nodeRegistryOf(ts.s);
  // Two nodes with one owner are needed to tell "the user's oldest" from "the user's default". The
  // office node belongs to nobody. The registry makes the ids, so the cases compare ids read back
  // from its records, not the display names.
  auto mine1 = reg.CreateFor("Mia 1", "u-mia"), mine2 = reg.CreateFor("Mia 2", "u-mia");
  auto bens = reg.CreateFor("Ben", "u-ben"), office = reg.CreateFor("Office", "");
  ASSERT_TRUE(mine1.ok() && mine2.ok() && bens.ok() && office.ok());
  const std::string m1 = mine1->record.id, m2 = mine2->record.id, b = bens->record.id, o = office->record.id;
  // A connected node is a candidate only if it offers "run". browserOnly makes nodes that are
  // online, and may be owned or the default, yet have to be passed over.
  const std::vector<std::string> runs = {"browser", "run"}, browserOnly = {"browser"};

  // One row of the choice: def is the default's id (empty for no default), nodes are those
  // connected, and user is whoever starts the run.
  struct Case {
    const char* what;
    std::string def;
    std::vector<relay::Node> nodes;
    std::string user;
    std::string want;  // empty: no node
  } cases[] = {
      {"own node, oldest first",
       o,
       {connected(b, runs, 1), connected(m1, runs, 2), connected(m2, runs, 3)},
       "u-mia",
       m1},
      {"the default when it is the user's", m2, {connected(m1, runs, 1), connected(m2, runs, 2)}, "u-mia", m2},
      {"own node over another's default", b, {connected(b, runs, 1), connected(m2, runs, 2)}, "u-mia", m2},
      {"own node lacking run", o, {connected(m1, browserOnly, 1), connected(o, runs, 2)}, "u-mia", o},
      {"no user: the default", o, {connected(m1, runs, 1), connected(o, runs, 2)}, "", o},
      {"no user: the oldest", "", {connected(b, runs, 1), connected(m1, runs, 2)}, "", b},
      {"default without run: the oldest with it", m1, {connected(m1, browserOnly, 1), connected(b, runs, 2)}, "", b},
      {"nobody offers run", "", {connected(m1, browserOnly, 1)}, "u-mia", ""},
      {"nothing connected", "", {}, "", ""},
  };
  // Two rows worth tracing: with Ben's node as default and the oldest, u-mia still gets m2, as
  // ownership beats both. With m2 as default and m1 older, u-mia gets m2, because among the user's
  // own nodes the default beats age.
  for (const Case& c : cases) {
    // The registry outlives each case, so the default is set every time, also to empty; otherwise
    // a case would inherit the default of the one before.
    ASSERT_TRUE(reg.SetDefault(c.def).ok());
    auto got = runNode(c.nodes, &reg, c.user);
    // The failure is compared by identity, not by text, because callers have to tell "no node"
    // from other errors.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(base::Is(got.error(), relay::ErrNoNode())) << c.what;
    } else {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }

  // Through a run: the user's own node takes it although another is the default.
  ASSERT_TRUE(reg.SetDefault(b).ok());
  // Ben's node is both the default and the oldest here, so the run without a user can't show which
  // of the two rules chose it; the table above separates them.
  hub->Connect(connected(b, runs, 1));
  hub->Connect(connected(m2, runs, 2));
  // Only names in this list are sent to a node. Without this line both runs would stay in the
  // local fake and the hub would see no call.
  fns->listed = {"remote.rows"};
  ASSERT_TRUE(run("remote.rows", "u-mia").ok());
  ASSERT_TRUE(run("remote.rows").ok());
  ASSERT_EQ(hub->calls.size(), 2u);
  EXPECT_EQ(hub->calls[0].node, m2);
  EXPECT_EQ(hub->calls[1].node, b);
}

TEST_F(NodeRuns, OnlyDeclaredFunctionsGoToANodeWhichGetsTheCompiledCall) {
  fns->listed = {"remote.rows"};
  // Not declared: here; declared with no computer: the run fails, naming it.
  ASSERT_TRUE(run("remote.here").ok());
  // The undeclared function has used the local runtime once. The count must stay at one through
  // the rest of the test, which is how a declared function running here by mistake would show.
  ASSERT_EQ(fns->calls.size(), 1u);
  auto none = run("remote.rows");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "remote.rows has to run on a computer (it's declared node), but no computer is connected: in Pelmar on "
            "your computer, open Settings → Nodes and connect to this server");
  // The refusal comes before the hub is asked, so a run without a node leaves no call behind.
  EXPECT_TRUE(hub->calls.empty());

  hub->Connect(connected("n1", {"run"}, 1));
  bj::value asked;
  // Plays the node's part inside the hub's call: it reports progress, asks the server for a
  // secret, then answers null. It writes to asked by reference, so it may only run while this
  // test's body does.
  hub->onCall = [&](const base::Context& ctx, const relay::FakeHub::CallRecord&,
                    const relay::CallOpts& opts) -> base::Result<bj::value> {
    // Payloads that are no event, or have no type, are dropped.
    for (const char* p : {R"({"type":"progress","data":{"step":1}})", R"("text")", R"({"type":""})", R"({"data":1})",
                          R"({"type":"log","data":{"message":"x"}})"})
      opts.Progress(*base::json::Parse(p));
    // Goes back through the server's callback handling while the call is still open, as a real
    // node's question would. The answer is kept and compared after the run, where a failed
    // assertion can end the test.
    auto got = opts.Handle(ctx, "secret", bj::object{{"NAME", "SHOP_KEY"}});
    if (got.ok()) asked = *got;
    return bj::value();
  };
  auto done = run("remote.rows");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // A null answer is a successful result of the function, not a missing one.
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(fns->calls.size(), 1u);  // nothing ran here
  ASSERT_EQ(hub->calls.size(), 1u);
  // The call has to carry all a computer needs, since it has no copy of the project: the compiled
  // code itself, the input, the workspace and the chat.
  const relay::FakeHub::CallRecord& c = hub->calls[0];
  EXPECT_EQ(c.cap, "run");
  EXPECT_EQ(c.op, "fn");
  EXPECT_EQ(c.args.at("project"), "p1");
  EXPECT_EQ(c.args.at("fn"), "remote.rows");
  EXPECT_EQ(c.args.at("code"), "// bundle of remote.rows");
  EXPECT_EQ(c.args.at("input"), (bj::object{{"n", 1}}));
  EXPECT_EQ(c.args.at("workspace").at("project_id"), "p1");
  EXPECT_EQ(c.args.at("chat_id"), "chat-1");
  // Five payloads went in and two come out, behind the one line the server adds itself. The list
  // also shows that the earlier local run and the refused run emitted nothing.
  EXPECT_EQ(events, (std::vector<bj::value>{
                        bj::object{{"type", "log"}, {"data", {{"level", "info"}, {"message", "Running on a node"}}}},
                        bj::object{{"type", "progress"}, {"data", {{"step", 1}}}},
                        bj::object{{"type", "log"}, {"data", {{"message", "x"}}}}}));
  // A server deployment's secret hook reads stored secrets only.
  EXPECT_EQ(asked, (bj::object{{"value", ""}, {"ok", false}}));

  // The node's own error, a node gone before the call, the node's answer.
  struct Case {
    base::Result<bj::value> answer;
    std::string want;  // the error; empty: the value 3
  };
  // The node's own message passes through unchanged, while a missing node becomes a sentence for
  // the user. At this point a node had been chosen, so the text differs from the "no computer is
  // connected" one above.
  const Case cases[] = {
      {base::Error(base::Kind::kOther, "it broke"), "it broke"},
      {relay::ErrNoNode(), "The node disconnected"},
      {bj::value(3), ""},
  };
  for (const Case& k : cases) {
    // Holds a reference to the loop's current case, so it is installed anew before each run and
    // must not be called after the loop.
    hub->onCall = [&](const base::Context&, const relay::FakeHub::CallRecord&, const relay::CallOpts&) {
      return k.answer;
    };
    auto got = run("remote.rows");
    if (k.want.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, bj::value(3));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), k.want);
    }
  }
}

// A table access that answers from a map of rows and keeps what it was asked.
class mapDB : public localfn::DB {
 public:
  // Echoes the spec and the number of conditions, so the answer alone proves that "req" and
  // "filter" were both decoded. For the one-condition case below that gives conds 1.
  base::Result<Aggregated> Aggregate(const base::Context&, const std::string&, const localfn::Record& spec,
                                     const std::vector<localfn::Cond>& conds) override {
    return Aggregated{{bj::object{{"spec", spec}, {"conds", conds.size()}}}, true};
  }
  base::Status Delete(const base::Context&, const std::string&, const std::string& id) override {
    rows.erase(id);
    return base::Ok();
  }
  // Has three outcomes the callback must keep apart: an error for any table but "orders", an empty
  // optional for an unknown id, which becomes JSON null, and the row itself.
  base::Result<std::optional<localfn::Record>> Get(const base::Context&, const std::string& table,
                                                   const std::string& id) override {
    if (table != "orders") return base::Error(base::Kind::kNotExist, "No such table: " + table);
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<localfn::Record>();
    return std::optional<localfn::Record>(it->second);
  }
  base::Result<localfn::Record> Insert(const base::Context&, const std::string&, const localfn::Record& row) override {
    rows["r2"] = row;
    return row;
  }
  // Ignores the filter and returns the first row with a fixed cursor and total. The map must not
  // be empty here: in the table below the query that reaches this method comes before the delete
  // that removes r1.
  base::Result<Page> Query(const base::Context&, const std::string&, const localfn::Query& q) override {
    asked = q;
    return Page{{rows.begin()->second}, "c2", 7};
  }
  // Replaces the whole row instead of merging, which is why the update case expects only the code
  // and no id.
  base::Result<localfn::Record> Update(const base::Context&, const std::string&, const std::string& id,
                                       const localfn::Record& changes) override {
    rows[id] = changes;
    return changes;
  }
  std::map<std::string, localfn::Record> rows{{"r1", bj::object{{"id", "r1"}, {"code", "A1"}}}};
  localfn::Query asked;
};

// The cases share one mapDB and run in order, so their order is part of the test: reads of r1 come
// first, then the update, then the delete. The host starts with only the database hook, so the
// other operations show what a missing hook answers: an empty list, an empty record, or an error
// naming the operation.
TEST(NodeCallbacks, OperationsReachTheRunsHooks) {
  testing::useEnglish();
  auto db = std::make_shared<mapDB>();
  localfn::Host host;
  host.DB = db;
  int uploads = 0;
  // The first row sends "TABLE" and "Id" and still finds r1, so argument names match without
  // regard to case. A wrong type is reported with the path to the field, as in "query.Limit".
  struct Case {
    const char* op;
    const char* args;
    const char* want;  // the answer's JSON, or "!" and the error text
  } cases[] = {
      {"db.get", R"({"TABLE":"orders","Id":"r1"})", R"({"id":"r1","code":"A1"})"},
      {"db.get", R"({"table":"orders","id":"none"})", "null"},
      {"db.get", R"({"table":"nope","id":"r1"})", "!No such table: nope"},
      {"db.query", R"({"table":"orders","query":{"Where":{"code":"A1"},"Limit":5,"Cursor":""}})",
       R"({"list":[{"id":"r1","code":"A1"}],"next":"c2","total":7})"},
      {"db.aggregate", R"({"table":"orders","req":{"sum":"n"},"filter":[{"field":"code","op":"eq","value":"A1"}]})",
       R"({"list":[{"spec":{"sum":"n"},"conds":1}],"truncated":true})"},
      {"db.update", R"({"table":"orders","id":"r1","row":{"code":"B"}})", R"({"code":"B"})"},
      {"db.delete", R"({"table":"orders","id":"r1"})", "null"},
      {"db.get", R"({"table":"orders","id":7})", "!json: cannot unmarshal number into field id of type string"},
      {"db.query", R"({"table":"orders","query":{"Limit":"many"}})",
       "!json: cannot unmarshal string into field query.Limit of type int64"},
      {"db.query", R"({"table":"orders","query":{"Filter":{"field":"x"}}})",
       "!json: cannot unmarshal object into field query.Filter of type array"},
      {"db.query", R"({"table":"orders","query":"where id=1"})",
       "!json: cannot unmarshal string into field query of type object"},
      {"db.get", "[1]", "!json: cannot unmarshal array into type object"},
      {"secret", R"({"name":"K"})", R"({"ok":false})"},
      {"upload", R"({"name":"a.txt","data":"not base64!"})", "!The server doesn't provide upload"},
      {"llm.providers", "", "[]"},
      {"mcp.servers", "", "[]"},
      {"oauth.accounts", R"({"provider":"google"})", "[]"},
      {"agent.current", "", R"({"id":"","name":"","provider":"","model":"","ready":false,"error":""})"},
      {"connections.list", R"({"provider":"x"})", "!The server doesn't provide connections.list"},
      {"llm", R"({"prompt":"hi"})", "!The server doesn't provide llm"},
      {"run.exec", "{}", "!Unknown callback: run.exec"},
  };
  for (const Case& c : cases) {
    // An empty string stands for a callback without arguments and becomes JSON null, which differs
    // from the empty object "{}" used in the last row.
    bj::value args = *c.args ? *base::json::Parse(c.args) : bj::value();
    auto got = nodeCallback(base::Context::Background(), c.op, args, host);
    const std::string want = c.want;
    // The leading "!" marks an expected error and is cut off before comparing. Every row has a
    // non-empty want, so reading its first character is valid.
    if (want[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.op << " " << c.args << " answered " << bj::serialize(*got);
      EXPECT_EQ(got.error().Message(), want.substr(1)) << c.op << " " << c.args;
    } else {
      ASSERT_TRUE(got.ok()) << c.op << " " << c.args << ": " << got.error().Message();
      EXPECT_EQ(*got, *base::json::Parse(want)) << c.op << " " << c.args;
    }
  }
  // Only the well-formed query got as far as the database; the malformed ones failed while being
  // decoded. So asked still holds the first query's values, although it comes early in the table.
  EXPECT_EQ(db->asked.Where.at("code"), "A1");
  EXPECT_EQ(db->asked.Limit, 5);
  // An empty cursor that was sent must arrive as present and empty, not as absent.
  EXPECT_EQ(db->asked.Cursor, std::optional<std::string>(""));

  // With the hooks: a secret found and not; an upload decoded.
  host.Secret = [](const std::string& name) -> std::optional<std::string> {
    if (name == "K") return "v";
    return std::nullopt;
  };
  // Returns the decoded bytes in its record and counts its calls, so the test can see both what
  // arrived and whether the hook was reached at all.
  host.Upload = [&](const base::Context&, const std::string& name, const std::string& type,
                    const std::string& bytes) -> base::Result<localfn::Record> {
    ++uploads;
    return bj::object{{"name", name}, {"type", type}, {"bytes", bytes}};
  };
  EXPECT_EQ(*nodeCallback(base::Context::Background(), "secret", bj::object{{"name", "K"}}, host),
            (bj::object{{"value", "v"}, {"ok", true}}));
  // With a hook, an unknown secret answers an empty value along with ok false. Without one, as in
  // the table above, the answer holds ok alone.
  EXPECT_EQ(*nodeCallback(base::Context::Background(), "secret", bj::object{{"name", "L"}}, host),
            (bj::object{{"value", ""}, {"ok", false}}));
  // Data that can't be decoded fails before the hook, so the counter stays at 0. In the table,
  // where the hook was missing, bad data was answered with the missing hook instead: that check
  // comes first.
  EXPECT_FALSE(
      nodeCallback(base::Context::Background(), "upload", bj::object{{"name", "a"}, {"data", "%%%"}}, host).ok());
  EXPECT_EQ(uploads, 0);
  // 41 MiB of Base64 in one callback: decoded once, whole.
  const std::string big((41 << 20) / 4 * 3, 'u');
  // The size is a multiple of 3, so Base64 adds no padding: 32,243,712 bytes become exactly
  // 42,991,616 characters, which is 41 MiB.
  auto stored = nodeCallback(base::Context::Background(), "upload",
                             bj::object{{"name", "big.bin"}, {"data", base::Base64Encode(big)}}, host);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->at("bytes").as_string().size(), big.size());
  EXPECT_EQ(uploads, 1);
  // "aGk=" is Base64 for "hi". The record's type shows that "contenttype" is the argument the hook
  // receives as its third parameter.
  EXPECT_EQ(*nodeCallback(base::Context::Background(), "upload",
                          bj::object{{"name", "a.txt"}, {"contenttype", "text/plain"}, {"data", "aGk="}}, host),
            (bj::object{{"name", "a.txt"}, {"type", "text/plain"}, {"bytes", "hi"}}));
}

// A read names a file, an offset and a size. The name is either a local file's bare name or a
// "work:" reference, and each kind needs its own folder on the host.
TEST(NodeCallbacks, FileReadServesChunksOfLocalAndWorkFolderFilesOnly) {
  testing::useEnglish();
  testkit::TempDir dir("node-file-read");
  // A local file's name is 32 lower-case hexadecimal digits, with or without an extension. The
  // "missing" case has no extension and gets past the name check, while the upper-case one
  // doesn't.
  const std::string hex = "0123456789abcdef0123456789abcdef";
  dir.Write("files/" + hex + ".txt", "0123456789");
  dir.Write("work/notes/a.txt", "abc");
  localfn::Host host;
  struct Case {
    const char* what;
    std::string name;
    int64_t offset, size;
    std::string want;  // data, or "!" and the error
    bool eof;
  };
  const std::string file = hex + ".txt";
  // These have to run while the host has no folders, so they are kept apart and checked before the
  // folders are set.
  const Case withoutFolders[] = {
      {"no work folder", "work:notes/a.txt", 0, 10, "!The server has no work folder", false},
      {"no local-files folder", file, 0, 10, "!Invalid local file: " + file, false},
  };
  // For the ten-byte file, offset 8 with a size of 8 MiB gives "89" and eof, while size 0 is
  // raised to one byte and gives "0" without eof. An offset at or beyond the end is an empty
  // success with eof, not an error. In the work-folder case the part from "#" on isn't used to
  // find the file, so offset 1 of "abc" gives "bc".
  const Case cases[] = {
      {"whole", file, 0, 100, "0123456789", true},
      {"size 0 reads one byte", file, 0, 0, "0", false},
      {"the tail", file, 8, 8 << 20, "89", true},
      {"past the end", file, 10, 100, "", true},
      {"far past the end", file, 1 << 30, 100, "", true},
      {"the prefix stays", "local:" + file, 0, 10, "!Invalid local file: local:" + file, false},
      {"not a local file's name", "abc", 0, 10, "!Invalid local file: abc", false},
      {"a parent folder", "../" + file, 0, 10, "!Invalid local file: ../" + file, false},
      {"a folder", "x/" + file, 0, 10, "!Invalid local file: x/" + file, false},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", 0, 10, "!Invalid local file: 0123456789ABCDEF0123456789ABCDEF",
       false},
      {"missing", hex, 0, 10, "!The server doesn't have this local file: " + hex, false},
      {"a work-folder file", "work:notes/a.txt#5f2a-3", 1, 10, "bc", true},
      {"out of the work folder", "work:../files/" + file, 0, 10, "!Invalid file reference: work:../files/" + file,
       false},
      {"missing in the work folder", "work:notes/b.txt", 0, 10, "!The server's work folder doesn't have notes/b.txt",
       false},
  };
  // Captures host by reference, so one check serves both before and after the folders are set.
  auto check = [&](const Case& c) {
    auto got = nodeCallback(base::Context::Background(), "file.read",
                            bj::object{{"name", c.name}, {"offset", c.offset}, {"size", c.size}}, host);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.what;
      return;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    // The cases hold plain text and it is encoded here. The whole record is compared, so an extra
    // or missing key fails too; eof only counts for reads that succeed.
    EXPECT_EQ(*got, (bj::object{{"data", base::Base64Encode(c.want)}, {"eof", c.eof}})) << c.what;
  };
  for (const Case& c : withoutFolders) check(c);
  host.FilesDir = dir.str("files");
  host.WorkFiles = dir.str("work");
  for (const Case& c : cases) check(c);
}

// The computer's side: a call of the server runs the code it carries, and
// its callbacks reach the server's hooks (answered here in the same process).
class NodeSide : public ::testing::Test {
 protected:
  NodeSide() : ts([](Registry& r) { registerNodes(r); }, {}, [this](Services& sv) { sv.functions = fns; }) {}

  // Joins both sides in one process. The fake runtime's answer uses a hook of its host, that hook
  // sends a request, nodeCallback answers it from the hooks in server, and the result travels back
  // the same way.
  base::Result<bj::value> call(bj::value args) {
    relay::Call c;
    c.ID = "c1";
    c.Cap = "run";
    c.Op = "fn";
    c.Args = std::move(args);
    c.request = [this](const base::Context& ctx, const std::string& op, const bj::value& a) {
      // The lock is held while the server's hook runs, so callbacks are handled one at a time. A
      // hook in server must not send another request or progress, because this mutex isn't
      // recursive.
      std::lock_guard<std::mutex> lock(mu);
      ops.push_back(op);
      auto got = nodeCallback(ctx, op, a, server);
      // The chunk's size is noted before the answer is reshaped, so chunks holds what the server
      // sent, not what the computer received. The order also matters for the decoding here, which
      // expects the server's own valid Base64.
      if (got.ok() && op == "file.read") {
        chunks.push_back(base::Base64Decode(got->at("data").as_string())->size());
        if (reshapeRead) reshapeRead(a, *got);
      }
      return got;
    };
    c.progress = [this](const bj::value& data) {
      std::lock_guard<std::mutex> lock(mu);
      progress.push_back(data);
    };
    return nodeCap(ts.s, base::Context::Background(), c, "http://127.0.0.1:9");
  }

  std::shared_ptr<localfn::FakeRuntime> fns = std::make_shared<localfn::FakeRuntime>();
  testing::TestServer ts;
  // Starts without hooks; each test sets the ones its function will use before it calls.
  localfn::Host server;  // the server's hooks
  // Changes the server's answer to a file.read (its arguments, the answer).
  std::function<void(const bj::value&, bj::value&)> reshapeRead;
  std::mutex mu;
  std::vector<std::string> ops;     // guarded by mu
  std::vector<size_t> chunks;       // guarded by mu
  std::vector<bj::value> progress;  // guarded by mu
};

TEST_F(NodeSide, ACallRunsTheCodeWithoutCommandsAndAsksTheServerBack) {
  EXPECT_EQ(nodeCapabilities(ts.s), (std::vector<std::string>{"browser", "run", "files"}));
  // Four kinds of event leave the function, but the result and dev ones must not reach the server:
  // the result is the call's return value.
  fns->events = {{"log", bj::object{{"message", "one"}}},
                 {"progress", bj::object{{"message", "half"}}},
                 {"result", nullptr},
                 {"dev", nullptr}};
  testkit::TempDir work("node-side");
  const std::string big(20 << 20, 'x');
  work.Write("big.bin", big);
  server.WorkFiles = work.path().string();
  server.Upload = [](const base::Context&, const std::string& name, const std::string&,
                     const std::string& bytes) -> base::Result<localfn::Record> {
    return bj::object{{"name", name}, {"size", bytes.size()}};
  };
  server.Secret = [](const std::string& name) -> std::optional<std::string> {
    if (name == "SHOP_KEY") return "k-1";
    return std::nullopt;
  };
  // Stands in for the function's code and runs inside call(). It returns errors instead of
  // asserting, since an assertion that ends a function can't be used in one that returns a value.
  fns->answer = [&](const localfn::FakeRuntime::Call& c) -> base::Result<bj::value> {
    const std::string dest = (work.path() / "copy.bin").string();
    if (auto st = c.host.LocalFile(base::Context::Background(), "work:big.bin", dest); !st.ok()) return st.error();
    // An upload whose Base64 the hub would refuse is refused here, unsent.
    auto tooBig = c.host.Upload(base::Context::Background(), "big.bin", "", std::string((47 << 20) + 1, 'u'));
    // One byte over 47 MiB has to be refused. The error is read only when the upload failed, as
    // "or" stops at the first true side; reading it from a success would be wrong.
    if (tooBig.ok() || tooBig.error().Message() != "File too large: at most 47 MB each from a computer")
      return base::Error(base::Kind::kOther, "an upload over 47 MiB was not refused: " +
                                                 (tooBig.ok() ? std::string("sent") : tooBig.error().Message()));
    auto fits = c.host.Upload(base::Context::Background(), "small.txt", "text/plain", "hi");
    if (!fits.ok()) return fits.error();
    // PATH is normally set in a process's environment, so finding no value shows that the secret
    // came from the server's hook and not from this computer.
    return bj::value(bj::object{{"same", testkit::ReadFile(dest) == big},
                                {"secret", c.host.Secret("SHOP_KEY").value_or("")},
                                {"missing", c.host.Secret("PATH").has_value()}});
  };
  auto got = call(bj::object{{"project", "p1"},
                             {"fn", "remote.rows"},
                             {"code", "// the bundle"},
                             {"input", 5},
                             {"workspace", {{"project_id", "p1"}}},
                             {"chat_id", "c-9"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (bj::object{{"same", true}, {"secret", "k-1"}, {"missing", false}}));
  // The 20 MiB file is read as 8, 8 and 4 MiB. The third answer carries eof, so no fourth, empty
  // read follows.
  EXPECT_EQ(chunks, (std::vector<size_t>{8 << 20, 8 << 20, 4 << 20}));
  // Two uploads were tried and one was sent, which shows that the oversized one was refused
  // without a request. Both secrets were asked for, also the one the server doesn't have.
  EXPECT_EQ(ops, (std::vector<std::string>{"file.read", "file.read", "file.read", "upload", "secret", "secret"}));
  // Only the function's own log and progress go to the server.
  EXPECT_EQ(progress, (std::vector<bj::value>{bj::object{{"type", "log"}, {"data", {{"message", "one"}}}},
                                              bj::object{{"type", "progress"}, {"data", {{"message", "half"}}}}}));

  ASSERT_EQ(fns->calls.size(), 1u);
  const localfn::Host& h = fns->calls[0].host;
  EXPECT_EQ(fns->calls[0].script, "// the bundle");
  EXPECT_EQ(fns->calls[0].input, bj::value(5));
  // Code sent by a server runs without commands, and without a work folder or user of this
  // computer. Dropping any of these checks would let such a change to the host go unnoticed.
  EXPECT_TRUE(h.NoExec);
  EXPECT_TRUE(h.WorkDir.empty());
  EXPECT_FALSE(h.User);
  EXPECT_EQ(h.ChatID, "c-9");
  EXPECT_EQ(h.LogDir, (ts.dir / "logs/local/node-p1").string());
  // The owner's own Chrome is not the server's to use; nor are the profiles
  // connected through the extension listed.
  ASSERT_TRUE(h.Browser);
  for (const char* profile : {"@user", "@user/Work"}) {
    localfn::BrowserOptions o;
    o.Profile = profile;
    auto page = h.Browser->Open(base::Context::Background(), o);
    ASSERT_FALSE(page.ok()) << profile;
    EXPECT_EQ(page.error().Message(), "A function a team server sent can't use this computer's own Chrome (@user)");
    EXPECT_FALSE(h.Browser->ProfileID(profile).ok()) << profile;
  }
  EXPECT_FALSE(h.Browser->UserBrowsers());
  // The log folder must be open to its owner alone. The mask leaves out the file-type bits that
  // stat puts in the same field, so only the permissions are compared.
  EXPECT_TRUE(std::regex_match(h.RunID, std::regex("n[0-9]+"))) << h.RunID;
  struct stat st {};
  ASSERT_EQ(::stat(h.LogDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The model hooks of a run on a computer, through the server's.
TEST_F(NodeSide, ModelCallbacksCarryTheirRecordsBothWays) {
  std::vector<localfn::AgentMessage> heard;
  bool toolsOK = true;
  // Notes the messages before it decides whether to fail, so heard is also replaced by a call that
  // ends in the error.
  server.AgentTools = [&](const base::Context&, const std::string& lead, const std::vector<localfn::AgentMessage>& m,
                          const std::vector<localfn::AgentTool>& tools) -> base::Result<localfn::AgentReply> {
    heard = m;
    if (!toolsOK) return localfn::ErrNoToolCalls();
    localfn::AgentReply r;
    // The answer is made from the arguments: the lead and the number of tools become "lead 1". A
    // field lost on the way there or back changes the text the function returns.
    r.Text = lead + " " + std::to_string(tools.size());
    r.Calls = {{"k1", tools.empty() ? "" : tools[0].Name, bj::object{{"q", 1}}}};
    r.Usage = {"m1", 10, 2, 0, 0};
    return r;
  };
  server.LLMAsk = [](const base::Context&, const localfn::LLMAsk& ask) -> base::Result<localfn::LLMAnswer> {
    localfn::LLMAnswer a;
    a.Text = ask.Provider + "/" + ask.Model + (ask.WebSearch ? " web" : "");
    a.Sources = {{"https://a.example", "A"}};
    a.Tokens = 7;
    return a;
  };
  fns->answer = [&](const localfn::FakeRuntime::Call& c) -> base::Result<bj::value> {
    const base::Context bg = base::Context::Background();
    auto one = c.host.AgentTools(bg, "lead", {{"user", "find it", "", "", "", false}},
                                 {{"search", "Searches", bj::object{{"type", "object"}}}});
    if (!one.ok()) return one.error();
    // Captured by reference in the server's hook, so the next request takes the failing branch.
    // The error's text has to survive the trip between the two sides.
    toolsOK = false;
    auto none = c.host.AgentTools(bg, "lead", {{"user", "x", "", "", "", false}}, {});
    auto ask = c.host.LLMAsk(bg, {"sys", "hi", "openai", "gpt", true});
    if (!ask.ok()) return ask.error();
    return bj::value(bj::object{{"text", one->Text},
                                {"call", one->Calls.empty() ? "" : one->Calls[0].Name},
                                {"input", one->Usage.Input},
                                {"none", none.ok() ? "answered" : none.error().Message()},
                                {"ask", ask->Text},
                                {"source", ask->Sources.at(0).Title},
                                {"tokens", ask->Tokens}});
  };
  auto got = call(bj::object{{"fn", "a.b"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (bj::object{{"text", "lead 1"},
                              {"call", "search"},
                              {"input", 10},
                              {"none", "no tool calls"},
                              {"ask", "openai/gpt web"},
                              {"source", "A"},
                              {"tokens", 7}}));
  // This is the message of the second, failed request ("x"), as it overwrote the first one's.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].Role, "user");

  // Only a prompt: one user message.
  heard.clear();
  // Left false by the run above; without the reset the direct callback below would fail.
  toolsOK = true;
  // Calls the server's side directly, with a prompt in place of a message list, and expects the
  // hook to receive it as one message from the user.
  auto reply = nodeCallback(
      base::Context::Background(), "agent.tools",
      bj::object{{"system", "s"}, {"prompt", "alone"}, {"tools", bj::array{bj::object{{"name", "t"}}}}}, server);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].Role, "user");
  EXPECT_EQ(heard[0].Text, "alone");
}

// A file of the server arrives whole and in order, also from a server that
// breaks its Base64 into lines; an answer that is not Base64 fails the
// fetch, and a chunk without bytes ends it.
TEST_F(NodeSide, FetchedFilesArriveWholeOrFailClearly) {
  testkit::TempDir work("node-fetch");
  // One byte more than 20 MiB, so the last chunk is 4 MiB and one byte. That length isn't
  // divisible by 3, so its Base64 ends in padding.
  std::string file((20 << 20) + 1, '\0');
  // The pattern repeats every 1,792 bytes, and 8 MiB isn't a multiple of that, so chunks that were
  // swapped or written twice would differ from the original.
  for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  work.Write("big.bin", file);
  server.WorkFiles = work.path().string();
  const std::string dest = (work.path() / "copy.bin").string();
  fns->answer = [&](const localfn::FakeRuntime::Call& c) -> base::Result<bj::value> {
    if (auto st = c.host.LocalFile(base::Context::Background(), "work:big.bin", dest); !st.ok()) return st.error();
    return bj::value(testkit::ReadFile(dest) == file ? "whole" : "changed");
  };
  // Breaks the text after every 76 characters and also after the last piece, so the decoder must
  // accept line ends inside and at the end.
  auto lines = [](const bj::value&, bj::value& answer) {
    const std::string text(answer.at("data").as_string());
    std::string broken;
    for (size_t at = 0; at < text.size(); at += 76) broken += text.substr(at, 76) + "\r\n";
    answer.as_object()["data"] = broken;
  };
  // Spoils one character in the middle of the second chunk only, the one at offset 8 MiB. The
  // first chunk has been accepted by then, so the failure comes in the middle of a fetch.
  auto garbled = [](const bj::value& args, bj::value& answer) {
    if (args.at("offset") == bj::value(8 << 20)) answer.as_object()["data"].as_string()[4 << 20] = '*';
  };
  // Empties each chunk after the first but leaves eof as the server set it, which is false for the
  // second. The fetch must end all the same; otherwise it would ask for the same offset again and
  // again.
  auto emptyAfterOne = [](const bj::value& args, bj::value& answer) {
    if (args.at("offset") != bj::value(0)) answer.as_object()["data"] = "";
  };
  struct Case {
    const char* what;
    std::function<void(const bj::value&, bj::value&)> reshape;
    std::string want;            // the function's answer, or its error
    std::optional<size_t> size;  // of the copy (a failed fetch's is its caller's to remove)
  } cases[] = {
      {"as this service writes it", nullptr, "whole", file.size()},
      {"in lines of 76 characters", lines, "whole", file.size()},
      {"a chunk that is not Base64", garbled, "The server's answer to file.read isn't valid", std::nullopt},
      {"a chunk without bytes", emptyAfterOne, "changed", 8 << 20},
  };
  // All cases write to the same path. In the last one the fetch itself succeeds with 8 MiB, which
  // is why the function answers "changed" rather than an error, and the size shows that nothing
  // longer from earlier cases remains.
  for (const Case& c : cases) {
    reshapeRead = c.reshape;
    auto got = call(bj::object{{"fn", "a.b"}});
    EXPECT_EQ(got.ok() ? std::string(got->as_string()) : got.error().Message(), c.want) << c.what;
    if (c.size) {
      EXPECT_EQ(fs::file_size(dest), *c.size) << c.what;
    }
  }
}

// A server's run is in this computer's run list under "Server: " and its
// function, from every project's view, until a minute after it ends; stopping
// it from there ends the run.
TEST_F(NodeSide, AServersRunIsListedHereUntilAMinuteAfterItsEnd) {
  base::ManualClock clock;
  // Time now moves only by Advance, so the end of the minute can be checked to the second without
  // waiting. It is set before the run starts, so the run's end is noted on this clock.
  ts.s.C().clock = &clock;
  const Server shop = ts.readyProject("shop");
  fns->events = {{"log", bj::object{{"message", "working"}}}};
  std::mutex runMu;
  std::string runID;  // guarded by runMu
  // Publishes the run's id, then blocks, so the test can look at a run that is still going.
  fns->answer = [&](const localfn::FakeRuntime::Call& c) -> base::Result<bj::value> {
    {
      std::lock_guard<std::mutex> lock(runMu);
      runID = c.host.RunID;
    }
    // Wait comes back false when the context ends first, and the function then returns the
    // context's error. The 30 seconds only bound the test should stopping not work.
    if (!c.ctx.Wait(30s)) return c.ctx.Err().error();
    return bj::value("never stopped");
  };
  base::Result<bj::value> got = bj::value();
  // The call doesn't return until it is stopped, so it needs its own thread. got, runMu and runID
  // are declared before the thread because its destructor joins, also when an assertion leaves the
  // test early.
  std::jthread node([&] { got = call(bj::object{{"project", "p1"}, {"fn", "remote.rows"}}); });
  std::string id;
  // The id exists only once the function has started, so it is polled for under the lock its
  // writer takes.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> lock(runMu);
    id = runID;
    return !id.empty();
  }));

  std::shared_ptr<localRun> entry;
  // Looks from the server without a project and from a project other than the call's p1: both have
  // to find the same live entry.
  for (const Server& view : {ts.s, shop}) {
    std::optional<foundRun> found = findRun(view, id);
    ASSERT_TRUE(found && found->live) << id;
    entry = found->live;
    EXPECT_EQ(entry->fn, "Server: remote.rows");
    std::vector<std::shared_ptr<localRun>> live = liveRuns(view);
    EXPECT_NE(std::find(live.begin(), live.end(), entry), live.end());
  }
  {
    // The run's thread may still use the entry, so its events are read under the entry's own lock.
    // They are kept as JSON text, not as values.
    std::lock_guard<std::mutex> lock(entry->mu);
    EXPECT_EQ(entry->events, (std::vector<std::string>{R"({"type":"log","data":{"message":"working"}})"}));
  }

  // Stopped from the list (as its abort does): the run's context ends.
  entry->ctx.Cancel();
  // got is written by the thread, so it may be read only after the join.
  node.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::Kind::kCanceled)) << got.error().Message();
  {
    std::lock_guard<std::mutex> lock(entry->mu);
    EXPECT_TRUE(entry->done);
    // A stopped run still closes its event list with a result, here null, so whoever follows the
    // list sees an end.
    EXPECT_EQ(entry->events.back(), R"({"type":"result","data":null})");
  }
  // After 59 seconds the run is still found, but as an ended one without a live part. One second
  // more makes exactly 60, and it is gone: the limit itself already counts as too old.
  clock.Advance(59s);
  for (const Server& view : {ts.s, shop}) {
    std::optional<foundRun> found = findRun(view, id);
    ASSERT_TRUE(found) << "59 s after";
    EXPECT_TRUE(found->ended && !found->live);
  }
  clock.Advance(1s);
  for (const Server& view : {ts.s, shop}) EXPECT_FALSE(findRun(view, id)) << "60 s after";
}

// The project id becomes part of a folder's name, so upper case, dots and "../x" are refused.
// Arguments of the wrong type fail with the same kind of message as the callbacks'.
TEST_F(NodeSide, BadCallsRunNothing) {
  struct Case {
    bj::value args;
    std::string want;
  } cases[] = {
      {bj::object{{"project", "Shop"}, {"fn", "a.b"}}, "Invalid project id: \"Shop\""},
      {bj::object{{"project", "../x"}}, "Invalid project id: \"../x\""},
      {bj::object{{"project", "a.b"}}, "Invalid project id: \"a.b\""},
      {bj::value("text"), "json: cannot unmarshal string into type object"},
      {bj::object{{"fn", 3}}, "json: cannot unmarshal number into field fn of type string"},
  };
  for (const Case& c : cases) {
    auto got = call(c.args);
    ASSERT_FALSE(got.ok()) << bj::serialize(c.args);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Neither the runtime nor the log folder was touched, so the checks come before anything is run
  // or created. This has to be asserted before the accepted call below, which creates the folder.
  EXPECT_TRUE(fns->calls.empty());
  EXPECT_FALSE(fs::exists(ts.dir / "logs"));
  // An empty project is accepted: its folder is "node-".
  ASSERT_TRUE(call(bj::object{{"fn", "a.b"}}).ok());
  EXPECT_TRUE(fs::is_directory(ts.dir / "logs/local/node-"));
}

}  // namespace
}  // namespace pelmar::server::nodes
