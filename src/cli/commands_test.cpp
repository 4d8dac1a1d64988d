// upload, template, logs and lumbra token against a loopback fake of the
// local service that records what it was sent, and uploads against the
// built program serving a project.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/testing.h"
#include "config/config.h"
#include "lumbra/token.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"

namespace pelmar::cli {
namespace {

namespace bj = boost::json;
using testing::InFolder;

// Everything a command leaves behind: its result and the text on each of the two output streams.
struct Outcome {
  base::Status status;
  std::string out, err;
};

// Runs f with descriptors 1 and 2 captured and reads both texts once it is done. The captures end
// on return, so messages of later failed checks reach the real output again.
template <typename F>
Outcome run(F f) {
  testkit::OutputCapture out(1);
  testkit::OutputCapture err(2);
  base::Status st = f();
  std::string o = out.Text();
  return Outcome{st, o, err.Text()};
}

std::string errorOf(const Outcome& r) { return r.status.ok() ? "" : r.status.error().Message(); }

// The local service as a fake: it answers with `answer` and keeps every
// request.
class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets the language, because the tests compare whole messages in English.
    top.Write("data/config.json", R"({"language":"en"})");
    env.Set("PELMAR_DIR", top.str("data"));
    // The commands find the local service by this port, so they talk to the fake and not to a
    // service running on this computer.
    env.Set("PELMAR_PORT", std::to_string(fake.port()));
    // Clears each name under both prefixes, so that settings of the shell running the tests cannot
    // send a command to a server or add a chat id.
    for (const char* name : {"SERVER", "SERVER_TOKEN", "PROJECT", "CHAT_ID"}) {
      env.Set(std::string("PELMAR_") + name, std::nullopt);
      env.Set(std::string("VELMONT_") + name, std::nullopt);
    }
    ASSERT_TRUE(config::Load().ok());  // texts in English from here on
  }
  // Hands out a copy made under the lock, so a test can look through it while the fake goes on
  // recording.
  std::vector<testkit::TestRequest> requests() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }

  // mu, seen and answer are declared before fake because its handler uses them: they exist before
  // it starts and outlive it.
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  std::function<void(const testkit::TestRequest&, testkit::TestConn&)> answer;
  testkit::TestServer fake{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    // The answer is copied under the lock and called after it is released, so a handler never runs
    // with mu held.
    std::function<void(const testkit::TestRequest&, testkit::TestConn&)> a;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
      a = answer;
    }
    if (a) return a(r, c);
    c.Respond(404, {}, R"({"error":"no such route"})");
  }};
  testkit::TempDir top{"cli-commands"};
  testkit::NetEnv env;
  // Declared last and so destroyed first: the working folder is left before top removes it.
  InFolder here{top.str("")};
};

// Covers the two ways a file is sent, a multipart form for assets and the bare bytes for local
// files, then what a failure in the middle of a list leaves behind.
TEST_F(Local, UploadSendsEachFileInOrder) {
  top.Write("a.png", "PNG-A");
  top.Write("my clip.mp4", "MOVIE");
  top.Write("notes", "plain");
  top.Write("dir/x", "");
  top.Write("empty.png", "");
  answer = [](const testkit::TestRequest& r, testkit::TestConn& c) {
    // The form around an empty file is not empty itself, so that upload is recognised by its file
    // name; the empty body check catches a bare upload.
    if (r.body.empty() || r.body.find("\"empty.png\"") != std::string::npos)
      return c.Respond(400, {}, R"({"error":"The file is empty"})");
    if (r.target == "/_velmont/api/local/upload")
      return c.Respond(200, {}, R"({"url":"/_pelmar/uploaded/0123.png","size":5,"content_type":"image/png"})");
    c.Respond(200, {},
              R"({"ref":"local:0123.mp4","url":"/_velmont/files/0123.mp4","size":5,"content_type":"video/mp4"})");
  };

  Outcome r = run([] { return Upload({{"a.png", "notes"}, false, false}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r);
  // The fake gives every asset the same address, so two equal lines mean two uploads, printed in
  // order.
  EXPECT_EQ(r.out, "/_pelmar/uploaded/0123.png\n/_pelmar/uploaded/0123.png\n");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  std::smatch m;
  const std::string type = sent[0].header["content-type"];
  // The boundary differs between runs, so it is taken from the header and used to build the
  // expected body.
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})"))) << type;
  const std::string b = m[1];
  // Compares the whole body: one part named file, and the closing line with its two extra dashes,
  // without which the form would be incomplete.
  EXPECT_EQ(sent[0].body, "--" + b +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                              "Content-Type: image/png\r\n\r\nPNG-A\r\n--" +
                              b + "--\r\n");
  EXPECT_EQ(sent[0].header["x-velmont"], "1");
  EXPECT_EQ(sent[1].body.find("Content-Type: "), std::string::npos) << "no type for a name without extension";

  // The two flags are json and local: the output is one list, and the files go to the project's
  // local files.
  r = run([] { return Upload({{"my clip.mp4", "notes"}, true, true}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r);
  auto list = base::json::Parse(r.out);
  ASSERT_TRUE(list.ok()) << r.out;
  // The fake's answer has no existed field, so the false here is filled in by the command.
  EXPECT_EQ(list->at(0), (bj::object{{"file", "my clip.mp4"},
                                     {"ref", "local:0123.mp4"},
                                     {"url", "/_velmont/files/0123.mp4"},
                                     {"size", 5},
                                     {"content_type", "video/mp4"},
                                     {"existed", false}}));
  // Comparing objects ignores the order of keys and the layout, so the start of the raw text is
  // checked for both.
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"file\": \"my clip.mp4\",", 0), 0u) << r.out;
  sent = requests();
  // Requests add up over the whole test: the first two belong to the asset uploads, and these
  // begin at index 2.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].target, "/_velmont/api/local/files");
  // A bare upload has no form to hold the file name, so it travels in a header, with the space
  // encoded as a plus sign.
  EXPECT_EQ(sent[2].header["x-filename"], "my+clip.mp4");
  EXPECT_EQ(sent[2].header["content-type"], "video/mp4");
  EXPECT_EQ(sent[2].body, "MOVIE");
  // As in the form, a name without an extension gets no type at all instead of a guessed one.
  EXPECT_FALSE(sent[3].header.contains("content-type"));

  // The first failure ends the command; what went before stays uploaded.
  struct Case {
    std::vector<std::string> files;
    std::string out, error;
    // How many requests reach the fake. A folder or a missing file fails before anything is sent:
    // of a.png, missing.png and notes only the first is uploaded. The empty file is sent, and the
    // service refuses it.
    size_t requests;
  } cases[] = {
      {{"dir/"}, "", "Failed to upload dir/: That's a directory; give a file", 0},
      {{"a.png", "missing.png", "notes"},
       "/_pelmar/uploaded/0123.png\n",
       "Failed to upload missing.png: open missing.png: No such file or directory",
       1},
      {{"empty.png"}, "", "Failed to upload empty.png: The file is empty", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0]);
    // Nothing empties seen between the cases, so each one counts from where the last stopped.
    const size_t before = requests().size();
    r = run([&] { return Upload({c.files, false, false}); });
    EXPECT_EQ(errorOf(r), c.error);
    // Without --json each address is printed as soon as its file is done, so the address of a.png
    // is there although the command fails.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(requests().size() - before, c.requests);
  }
}

// With a server in the environment, the upload goes to the /_pelmar/ path and carries the token
// and the project; the local service gets it under /_velmont/ without them.
TEST_F(Local, UploadGoesToTheServerOfTheTarget) {
  top.Write("a.png", "PNG-A");
  answer = [](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(200, {}, R"({"url":"/_pelmar/uploaded/0123.png","size":5,"content_type":"image/png","existed":true})");
  };
  // The same fake now plays the server. This scope ends with the test and puts the variables back.
  testkit::ScopedEnv server(
      {{"PELMAR_SERVER", fake.URL("")}, {"PELMAR_SERVER_TOKEN", "pelmar_pat_u"}, {"PELMAR_PROJECT", "p9"}});
  Outcome r = run([] { return Upload({{"a.png"}, true, false}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r);
  // Output that cannot be parsed becomes a JSON null, which fails the comparison instead of
  // stopping the test with an exception.
  EXPECT_EQ(base::json::Parse(r.out).value_or(bj::value()), (bj::array{bj::object{{"file", "a.png"},
                                                                                  {"url", "/_pelmar/uploaded/0123.png"},
                                                                                  {"size", 5},
                                                                                  {"content_type", "image/png"},
                                                                                  {"existed", true}}}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/_pelmar/api/local/upload");
  EXPECT_EQ(sent[0].header["authorization"], "Bearer pelmar_pat_u");
  EXPECT_EQ(sent[0].header["x-pelmar-project"], "p9");
  EXPECT_EQ(sent[0].header["x-velmont"], "1");
}

TEST_F(Local, LogsSendAllThreeFlagsAndCopyTheAnswer) {
  // Two JSON documents in a row are not one valid document, so the command has to copy the answer
  // as it is and not parse it.
  const std::string lines = "{\"t\":1,\"msg\":\"a\"}\n{\"t\":2,\"msg\":\"b\"}\n";
  answer = [&](const testkit::TestRequest&, testkit::TestConn& c) { c.Respond(200, {}, lines); };
  // No option is set, yet fn and id are sent empty and limit with its default of 20.
  Outcome r = run([] { return Logs({}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r);
  EXPECT_EQ(r.out, lines);
  r = run([] { return Logs({"social.publish", "r1732000000000000000", 500}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/_velmont/api/local/logs?fn=&id=&limit=20");
  EXPECT_EQ(sent[1].target, "/_velmont/api/local/logs?fn=social.publish&id=r1732000000000000000&limit=500");
  EXPECT_EQ(sent[0].header["x-velmont"], "1");

  // For an error status the message comes from the JSON body, and nothing else is added to it.
  answer = [&](const testkit::TestRequest&, testkit::TestConn& c) { c.Respond(404, {}, R"({"error":"No such run"})"); };
  EXPECT_EQ(errorOf(run([] { return Logs({"", "r1", 20}); })), "No such run");
  // No one listens on this port, so the connection itself fails; only the start of that message is
  // compared, as the reason in brackets depends on the system.
  env.Set("PELMAR_PORT", std::to_string(testkit::FreePort()));
  EXPECT_NE(errorOf(run([] { return Logs({}); })).find("Can't reach Pelmar on this machine ("), std::string::npos);
}

// The platform token: from the running service, else (with a host named)
// the one stored on this computer.
TEST_F(Local, LumbraTokenFallsBackToTheStoredTokenOnlyWithAHost) {
  const std::string host = "https://lumbra.example";
  ASSERT_TRUE(lumbra::StoreStaticToken(host, "stored-token").ok());
  // No connection and a 404 count alike as no answer: the stored token is used if a host is named,
  // otherwise the command asks for one. A 401 is an answer, so its error is returned even though a
  // token for that host is stored.
  struct Case {
    std::string name, host;
    int status;  // of the service; 0: not running
    std::string body, out, error;
  } cases[] = {
      {"the service's token", "", 200, R"({"token":"live-token"})", "live-token\n", ""},
      {"stopped, no host", "", 0, "", "", "Pelmar isn't running: pass --host"},
      {"an older service, no host", "", 404, "404 page not found", "", "Pelmar isn't running: pass --host"},
      {"stopped, a stored host", host, 0, "", "stored-token\n", ""},
      {"an older service, a stored host", host, 404, "", "stored-token\n", ""},
      {"stopped, a host not connected", "https://other.example", 0, "", "",
       "Not connected to lumbra at https://other.example: open Pelmar and connect it in Settings → Connections"},
      {"the service refuses: no fallback", host, 401, R"({"error":"Not connected to lumbra at that host"})", "",
       "Not connected to lumbra at that host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 0 points the command at a port without a listener; any other status leads it to the
    // fake.
    env.Set("PELMAR_PORT", std::to_string(c.status ? fake.port() : testkit::FreePort()));
    answer = [&](const testkit::TestRequest&, testkit::TestConn& conn) { conn.Respond(c.status, {}, c.body); };
    Outcome r = run([&] { return LumbraToken(c.host); });
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_EQ(r.out, c.out);
  }
  // The first case names no host, and the parameter is still sent, empty. The last case does reach
  // the fake, so its request is the newest and shows the host percent-encoded.
  EXPECT_EQ(requests().front().target, "/_velmont/api/login/token?host=");
  EXPECT_EQ(requests().back().target, "/_velmont/api/login/token?host=https%3A%2F%2Flumbra.example");
}

// Each case pairs an answer of the service with the whole text printed for it. A null list counts
// as an empty one, and a version without a label is shown by its number, as in "version 4".
TEST_F(Local, TemplateTellsTheVersionsAndWhatAnUpgradeNeeds) {
  // The plugin lines follow from the numbers: social has base 0 and is installed first; pay goes
  // from 1 to 4 since 3 is needed; with latest 2 the need for 3 cannot be met. That case also has
  // requires 9 against api 1, yet only the plugin is named. "To upgrade" is printed only where
  // nothing blocks.
  struct Case {
    std::string name, answer, out;
  } cases[] = {
      {"not from a template", R"({"from_template":false})",
       "This project wasn't copied from a template, so there's no template to upgrade\n"},
      {"an unfinished merge, nothing newer", R"({"from_template":true,"name":"Shop","base":3,"merging":true,
        "conflicts":["a.ts","b.ts"],"updates":null,"plugin_needs":null})",
       "Template: Shop, based on version 3\nThe last upgrade isn't finished; these files have conflicts: a.ts, b.ts "
       "(resolve them, then commit)\nAlready up to date\n"},
      {"newer versions and plugins", R"({"from_template":true,"name":"Shop","base":3,"base_label":"v3",
        "latest":5,"latest_label":"v5","api":2,"requires":2,"versions_error":"catalog offline",
        "updates":[{"no":4,"label":"","note":"faster"},{"no":5,"label":"v5","note":"new look"}],
        "plugin_needs":[{"name":"social","min":2,"min_label":"2.0","base":0,"latest":0},
                        {"name":"pay","min":3,"min_label":"3.0","base":1,"base_label":"1.0","latest":4}]})",
       "Template: Shop, based on v3\ncatalog offline\nLatest v5; new versions:\n  version 4  faster\n  v5  new look\n"
       "The latest version needs plugin \"social\": upgrading installs it first\n"
       "The latest version needs plugin \"pay\" 3.0 or later: upgrading first takes it from 1.0 to the latest\n"
       "To upgrade: pelmar template upgrade\n"},
      {"an unreleased plugin blocks", R"({"from_template":true,"name":"Shop","base":3,"latest":4,"api":1,
        "requires":9,"updates":[{"no":4,"label":"v4","note":"n"}],
        "plugin_needs":[{"name":"pay","min":3,"min_label":"3.0","base":1,"latest":2,"latest_label":"2.0"}]})",
       "Template: Shop, based on version 3\nLatest version 4; new versions:\n  v4  n\n"
       "The latest version needs plugin \"pay\" 3.0 or later, which hasn't been released (latest 2.0): upgrade "
       "after the plugin is released\n"},
      {"a newer service needed", R"({"from_template":true,"name":"Shop","base":3,"latest":4,"api":1,"requires":2,
        "updates":[{"no":4,"label":"v4","note":"n"}]})",
       "Template: Shop, based on version 3\nLatest version 4; new versions:\n  v4  n\n"
       "The latest version needs Pelmar capability version 2; this one has 1: update Pelmar first\n"},
  };
  // Inside a clone of a server project the template is still this computer's.
  top.Write("clone/.pelmar/remote.json", R"({"server":"https://team.example","project":"p"})");
  InFolder inClone(top.str("clone"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = [&](const testkit::TestRequest&, testkit::TestConn& conn) { conn.Respond(200, {}, c.answer); };
    Outcome r = run([] { return ShowTemplate(); });
    // An upgrade that is blocked or unfinished is still a successful report, so the command
    // returns no error for it.
    ASSERT_TRUE(r.status.ok()) << errorOf(r);
    EXPECT_EQ(r.out, c.out);
  }
  // The path is that of the local service, so the marker in the working folder did not redirect
  // the command.
  EXPECT_EQ(requests().back().target, "/_velmont/api/template");
}

// Each upgrade makes two requests: a GET for the labels of the versions, then the upgrade itself.
TEST_F(Local, TemplateUpgradeSendsTheChosenVersion) {
  std::string result;
  answer = [&](const testkit::TestRequest& r, testkit::TestConn& c) {
    // These labels name the versions in the output: 3 becomes v3 and 5 becomes v5, while 7 is not
    // listed and is printed as "version 7".
    if (r.method == "GET")
      return c.Respond(200, {},
                       R"({"from_template":true,"base":3,"base_label":"v3","updates":[{"no":5,"label":"v5"}]})");
    c.Respond(200, {}, result);
  };
  // A status without a text of its own, such as skipped, is printed as it came. Failed pushes and
  // installed plugins add lines after the main result.
  struct Case {
    int to;
    std::string result, out;
  } cases[] = {
      {5, R"({"result":{"status":"merged","from":3,"to":5,"files":["a","b"]}})",
       "✓ Upgraded from v3 to v5 cleanly; 2 files changed\n"},
      {0, R"({"result":{"status":"conflict","from":3,"to":7,"conflicts":["pages/a.tsx"]},"plugins":["pay"],
        "push_error":"offline","push_conflicts":["x","y"]})",
       "Upgrading from v3 to version 7: the merge is in progress; these files have conflicts (<<<<<<< HEAD / "
       ">>>>>>> template):\n  pages/a.tsx\nResolve them as described in the pelmar skill's git.md (keep both "
       "sides' changes), then commit (pelmar push) to finish the upgrade\nInstalled / upgraded plugins: pay\n"
       "Pushing to the preview failed: offline\nPushing to the preview hit conflicts with remote changes: x, y\n"},
      {0, R"({"result":{"status":"up_to_date"}})", "Already up to date\n"},
      {0, R"({"result":{"status":"skipped"}})", "skipped\n"},
  };
  env.Set("PELMAR_CHAT_ID", "chat-1");
  for (const Case& c : cases) {
    result = c.result;
    Outcome r = run([&] { return UpgradeTemplate(c.to); });
    // Conflicts and a failed push are part of the report and do not make the command fail.
    ASSERT_TRUE(r.status.ok()) << errorOf(r);
    EXPECT_EQ(r.out, c.out);
  }
  auto sent = requests();
  // Four runs of two requests each make eight, so the upgrades sit at the odd indexes.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[1].target, "/_velmont/api/template/upgrade");
  EXPECT_EQ(base::json::Parse(sent[1].body).value_or(bj::value()), (bj::object{{"to", 5}, {"chat_id", "chat-1"}}));
  // 0 is passed on unchanged: choosing the latest version is left to the service, not worked out
  // from the list.
  EXPECT_EQ(base::json::Parse(sent[3].body).value_or(bj::value()), (bj::object{{"to", 0}, {"chat_id", "chat-1"}}));

  // Answers the GET and the upgrade alike, so the command has to return the service's message
  // whichever of them it meets first.
  answer = [&](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(409, {}, R"({"error":"The assistant is working on this project"})");
  };
  EXPECT_EQ(errorOf(run([] { return UpgradeTemplate(0); })), "The assistant is working on this project");
}

// Uploads into a project of the built program: the service reads the body
// the command writes.
TEST(UploadToAService, AssetsAndLocalFilesGetTheirAddresses) {
  testkit::TempDir top("cli-upload");
  top.Write("data/config.json", R"({"backend":"demo","language":"en"})");
  top.Write("data/backends/demo/.velmont/project.json",
            R"({"project_id":"demo","name":"demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
  top.Write("files/a.png", std::string("\x89PNG\r\n\x1a\n", 8) + "first");
  top.Write("files/b.png", std::string("\x89PNG\r\n\x1a\n", 8) + "second");
  // 3 << 20 is 3145728 bytes, so the body is far larger than the few bytes the other tests send.
  top.Write("files/clip.mp4", std::string(3 << 20, 'v'));
  testkit::Service::Options o;
  o.program = PELMAR_PROGRAM;
  o.dataDir = top.str("data");
  testkit::Service svc(o);
  // An empty address means the service did not start; its own error is then shown, and the rest of
  // the test is skipped.
  ASSERT_FALSE(svc.url().empty()) << svc.error();
  // Set only now because the port is known once the service runs, and before config::Load so that
  // the load sees it. The server variables are cleared to keep the uploads on this service.
  testkit::NetEnv env({{"PELMAR_DIR", top.str("data")},
                       {"PELMAR_PORT", std::to_string(svc.port())},
                       {"PELMAR_SERVER", std::nullopt},
                       {"VELMONT_SERVER", std::nullopt},
                       {"PELMAR_PROJECT", std::nullopt}});
  ASSERT_TRUE(config::Load().ok());
  InFolder here(top.str("files"));

  Outcome r = run([] { return Upload({{"a.png", "b.png"}, false, false}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r) << svc.log();
  // The names are 32 hexadecimal digits that the test cannot know beforehand, so only their form
  // and the kept extension are checked.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("/_pelmar/uploaded/[0-9a-f]{32}\\.png\n"
                                                 "/_pelmar/uploaded/[0-9a-f]{32}\\.png\n")))
      << r.out;

  r = run([] { return Upload({{"clip.mp4"}, true, true}); });
  ASSERT_TRUE(r.status.ok()) << errorOf(r) << svc.log();
  auto list = base::json::Parse(r.out);
  // Checks the shape first, because taking element 0 of anything but a filled array would throw.
  ASSERT_TRUE(list.ok() && list->is_array() && list->as_array().size() == 1) << r.out;
  const bj::value& u = list->at(0);
  EXPECT_EQ(u.at("file"), "clip.mp4");
  EXPECT_TRUE(std::regex_match(std::string(u.at("ref").as_string()), std::regex("local:[0-9a-f]{32}\\.mp4"))) << r.out;
  // The service reports the full 3145728 bytes, so none of the body was lost on the way.
  EXPECT_EQ(u.at("size"), 3 << 20);
  // The data folder is new and this is its first local file, so there is no earlier copy to be
  // found.
  EXPECT_EQ(u.at("existed"), false);
}

}  // namespace
}  // namespace pelmar::cli
