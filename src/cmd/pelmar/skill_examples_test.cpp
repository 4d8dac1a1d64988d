// The code examples the assistant and a person copy from, run against the
// real service: every fenced block of the built-in pelmar skill and of
// docs/project-files.md. A block written ```<language> <project file>```
// becomes that file of a fixture project; a ```sh block runs in bash against
// the running service; a ```text block is a layout, not code. Each project
// file then has a check below that uses it as a person would (runs the
// function, opens the page, lists the task …), so an example that stops
// working, or one that nobody checks, fails here.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/service_fixture.h"
#include "assistant/skills/skills.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "localfn/esbuild/esbuild.h"
#include "platform/process.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;
constexpr const char* kProject = "demo";
constexpr std::string_view kDataFolder = "~/.pelmar/";

// One fenced block of a Markdown file.
struct Example {
  std::string doc;   // the file it is in
  int line = 0;      // the line of its opening fence
  std::string lang;  // the first word after the fence
  std::string file;  // the second word: the project file it is; empty for commands and layouts
  std::string text;
  std::string where() const { return doc + ":" + std::to_string(line); }
};

std::vector<Example> examplesOf(const std::string& doc, const std::string& markdown) {
  std::vector<Example> out;
  std::vector<std::string> lines = base::Split(markdown, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!base::HasPrefix(lines[i], "```")) continue;
    Example e;
    e.doc = doc;
    e.line = static_cast<int>(i + 1);
    std::vector<std::string> words;
    for (const std::string& w : base::Split(base::TrimSpace(lines[i].substr(3)), " "))
      if (!w.empty()) words.push_back(w);
    if (!words.empty()) e.lang = words[0];
    if (words.size() > 1) e.file = words[1];
    for (++i; i < lines.size() && base::TrimSpace(lines[i]) != "```"; ++i) e.text += lines[i] + "\n";
    out.push_back(std::move(e));
  }
  return out;
}

// A row of a table whose field has the value, or null.
bj::value rowWith(const bj::array& rows, std::string_view field, std::string_view value) {
  for (const bj::value& row : rows)
    if (const bj::value* v = row.as_object().if_contains(field); v && v->is_string() && v->get_string() == value)
      return row;
  return nullptr;
}

// A check of one or more project files of the examples, against the running
// service; it adds its failures to the test.
struct Check {
  std::vector<std::string> files;
  std::function<void()> run;
};

class Examples : public ::testing::Test {
 protected:
  void TearDown() override { live.stop(); }

  // Writes the examples' project files into the project, starts the service,
  // runs the commands in order and then every check; fails for an example
  // without a check and for a check without its example.
  void RunAll(const std::vector<Example>& examples, const std::vector<Check>& checks) {
    PELMAR_NEED_PART(
        localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    std::map<std::string, const Example*> files;
    std::vector<const Example*> commands;
    for (const Example& e : examples) {
      if (e.lang == "text") continue;
      if (e.lang == "sh") {
        EXPECT_TRUE(e.file.empty()) << e.where() << ": a command block names no file";
        commands.push_back(&e);
        continue;
      }
      if (e.file.empty()) {
        ADD_FAILURE() << e.where() << ": a ```" << e.lang << " example names no project file (```" << e.lang
                      << " <file>), so nothing runs it";
        continue;
      }
      auto [it, added] = files.emplace(e.file, &e);
      if (!added && it->second->text != e.text)
        ADD_FAILURE() << e.where() << " and " << it->second->where() << " are two different " << e.file;
      // A file of the data folder is named by its usual place.
      if (base::HasPrefix(e.file, kDataFolder))
        dir.Write(e.file.substr(std::string_view(kDataFolder).size()), e.text);
      else
        dir.Write("backends/" + std::string(kProject) + "/" + e.file, e.text);
      texts[e.file] = e.text;
    }
    std::set<std::string> checked;
    for (const Check& c : checks)
      for (const std::string& f : c.files) {
        checked.insert(f);
        EXPECT_TRUE(files.count(f)) << "a check of " << f << ", which no example is any longer";
      }
    for (const auto& [file, e] : files)
      EXPECT_TRUE(checked.count(file)) << e->where() << ": no check runs " << file << " (add one to this test)";

    live.prepare(dir, env);
    env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // What every start leaves in the data folder, which the commands read:
    // the port (not written here, where the port is fixed for the test).
    dir.Write("port", std::to_string(live.port));

    for (const Example* e : commands) runCommands(*e);
    for (const Check& c : checks) {
      SCOPED_TRACE(c.files.front());
      c.run();
    }
  }

  // Runs a command block in bash, stopping at its first failing command; a
  // function run that failed inside its event stream fails it too.
  void runCommands(const Example& e) {
    std::vector<std::string> envs = base::Environ();
    envs.push_back(std::string("PELMAR_PROJECT=") + kProject);
    envs.push_back("PATH=" + fs::path(PELMAR_PROGRAM).parent_path().string() + ":" + base::Getenv("PATH"));
    fs::create_directories(dir.path() / "cwd");
    platform::Command cmd("bash", {"-c", "set -euo pipefail\n" + e.text});
    cmd.env = envs;
    cmd.dir = (dir.path() / "cwd").string();
    cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kPipe;
    auto out =
        platform::Run(base::Context::WithTimeout(base::Context::Background(), kWait), platform::RealLauncher(), cmd);
    ASSERT_TRUE(out.ok()) << e.where() << ": " << out.error().Message();
    EXPECT_TRUE(out->status.Success()) << e.where() << " failed:\n" << e.text << "\n" << out->out << out->err;
    EXPECT_EQ(out->out.find("\"type\":\"error\""), std::string::npos) << e.where() << ":\n" << out->out;
  }

  app::Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, kProject, kWait);
  }
  // Runs a function; its result's value, or null with a failure.
  bj::value run(const std::string& fn, const bj::value& input) {
    auto r = live.runStream(base::json::Write(bj::object{{"fn", fn}, {"input", input}}), kProject, kWait);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.events.empty() || r.Types().back() != "result") {
      ADD_FAILURE() << fn << " did not end with a result:\n" << r.body;
      return nullptr;
    }
    return r.Last().at("value");
  }
  bj::array rows(const std::string& table) {
    app::Reply r = call("GET", "db/" + table);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.at("list").is_array() ? r.body.at("list").as_array() : bj::array{};
  }
  // The page shell of a page of the project, as the web application's frame
  // asks for it, and the build state it carries (window.__VELMONT__).
  bj::value pageBuild(const std::string& route) {
    httpc::Request req;
    req.url = "http://" + std::string(kProject) + ".localhost:" + std::to_string(live.port) + route;
    req.header.Set("Sec-Fetch-Dest", "iframe");
    auto r = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Message();
      return nullptr;
    }
    EXPECT_EQ(r->status, 200) << r->body;
    std::smatch m;
    if (!std::regex_search(r->body, m, std::regex(R"(window\.__VELMONT__ = (\{.*?\});\n)"))) {
      ADD_FAILURE() << "no build state in the page shell:\n" << r->body;
      return nullptr;
    }
    return app::parseOr(m[1]);
  }

  // Posts a JSON body to the webhook address of an inbox's first source.
  void postToInbox(const std::string& inbox, const std::string& body) {
    app::Reply list = call("GET", "local/inboxes");
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(list.body.at("error"), "") << list.text;
    std::string path;
    for (const bj::value& i : list.body.at("list").as_array())
      if (i.at("id") == bj::value(inbox)) path = std::string(i.at("sources").at(0).at("path").as_string());
    ASSERT_FALSE(path.empty()) << list.text;
    httpc::Request post;
    post.method = "POST";
    post.url = "http://127.0.0.1:" + std::to_string(live.port) + path;
    post.header.Set("Content-Type", "application/json");
    post.body = body;
    auto r = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), post);
    ASSERT_TRUE(r.ok());
    EXPECT_LT(r->status, 300) << r->body;
  }
  // The source of the skill of that name as the settings list it; empty when unlisted.
  std::string skillSource(const std::string& name) {
    app::Reply s = call("GET", "settings/skills");
    EXPECT_EQ(s.status, 200) << s.text;
    for (const bj::value& k : s.body.at("skills").as_array())
      if (k.at("name") == bj::value(name)) return std::string(k.at("source").as_string());
    return "";
  }
  // The ids of the project's schedules; their reading error fails the test.
  std::set<std::string> scheduleIds() {
    app::Reply s = call("GET", "local/schedules");
    EXPECT_EQ(s.status, 200) << s.text;
    EXPECT_EQ(s.body.at("error"), "") << s.text;
    std::set<std::string> ids;
    for (const bj::value& e : s.body.at("list").as_array()) ids.insert(std::string(e.at("id").as_string()));
    return ids;
  }

  testkit::TempDir dir{"examples"};
  testkit::ScopedEnv env;
  app::LiveService live;
  std::map<std::string, std::string> texts;  // each example file's text
};

// The skill's files as the program holds them, in their order.
std::vector<Example> skillExamples() {
  std::vector<Example> out;
  for (const auto& [path, content] : assistant::skills::builtinFiles())
    for (Example& e : examplesOf("builtin/" + std::string(path), std::string(content))) out.push_back(std::move(e));
  return out;
}

// A login form and the report behind it, for the browser example: the report
// names the user and says whether a password came with it.
void shopSite(const testkit::TestRequest& r, testkit::TestConn& c) {
  c.Respond(
      200, {{"Content-Type", "text/html; charset=utf-8"}},
      "<!doctype html><form onsubmit=\"event.preventDefault(); var p = document.createElement('p');"
      "p.className = 'report'; p.textContent = 'Report for ' + user.value + (password.value ? ' (signed in)' : '');"
      "document.body.appendChild(p)\"><input id=user><input id=password type=password>"
      "<button type=submit>Sign in</button></form>");
  (void)r;
}

TEST_F(Examples, TheBuiltInSkillRunsAsItTeaches) {
  testkit::TestServer shop(shopSite);
  dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
  dir.Write("backends/demo/.pelmar/project.json", R"({"project_id":"demo","name":"Demo"})");

  const std::vector<Check> checks = {
      {{"tables/orders.json"}, [&] { rows("orders"); }},
      {{"local/orders.ts"},
       [&] {
         // The commands put orders.csv into the work folder and ran it once.
         bj::value got = run("orders.importCsv", bj::object{{"file", "orders.csv"}});
         ASSERT_TRUE(got.is_object()) << got;
         EXPECT_GT(got.at("imported").to_number<double>(), 0) << got;
         bool grace = false;
         for (const bj::value& row : rows("orders")) grace = grace || row.at("customer") == "Grace";
         EXPECT_TRUE(grace);
       }},
      {{"pages/orders.tsx"},
       [&] {
         bj::value build = pageBuild("/orders");
         ASSERT_TRUE(build.is_object());
         EXPECT_EQ(build.at("error"), "") << build;
         EXPECT_TRUE(build.at("modules").as_object().contains("pages/orders.tsx")) << build;
       }},
      {{"tasks/weekly-report.md"},
       [&] {
         app::Reply t = call("GET", "local/tasks/weekly-report");
         ASSERT_EQ(t.status, 200) << t.text;
         EXPECT_EQ(t.body.at("name"), "每周汇总");
         EXPECT_EQ(t.body.at("thinking"), "medium");
       }},
      {{"schedules/nightly-import.json", "schedules/weekly-report.json"},
       [&] {
         EXPECT_EQ(scheduleIds(), (std::set<std::string>{"nightly-import", "weekly-report"}));
       }},
      {{"inboxes/leads.json", "local/leads.ts"},
       [&] {
         // A form posted to the inbox's address reaches its handler.
         postToInbox("leads", R"({"email": "ada@example.com"})");
         EXPECT_TRUE(testkit::Eventually(
             [&] { return rowWith(rows("orders"), "customer", "ada@example.com").is_object(); }, kWait));
       }},
      {{"skills/my-skill/SKILL.md"}, [&] { EXPECT_EQ(skillSource("my-skill"), "workspace"); }},
      {{"local/shop.ts"},
       [&] {
         // Last: without a browser the rest has been checked already.
         PELMAR_NEED_PART(testkit::Chromium::Unavailable());
         ASSERT_EQ(call("PUT", "settings/secrets", R"({"name":"SHOP_PASSWORD","value":"s3cret"})").status, 200);
         bj::value got = run("shop.report", bj::object{{"url", shop.URL("/login")}, {"user", "ada"}});
         ASSERT_TRUE(got.is_object()) << got;
         EXPECT_EQ(got.at("text"), "Report for ada (signed in)");
       }},
  };
  RunAll(skillExamples(), checks);
}

std::vector<Example> docExamples(const std::string& rel) {
  auto text = base::ReadFile(testkit::SourcePath(rel));
  EXPECT_TRUE(text.ok()) << rel;
  return text.ok() ? examplesOf(rel, *text) : std::vector<Example>{};
}

TEST_F(Examples, TheProjectFilesReferenceRunsAsItSays) {
  // The examples make the data folder and the project themselves.
  const std::vector<Check> checks = {
      {{"~/.pelmar/config.json", ".pelmar/project.json", "pelmar.json"},
       [&] {
         app::Reply st = call("GET", "status");
         ASSERT_EQ(st.status, 200) << st.text;
         EXPECT_EQ(st.body.at("locale"), "en") << st.text;
         ASSERT_TRUE(st.body.as_object().contains("backend")) << st.text;
         EXPECT_EQ(st.body.at("backend").at("project_id"), "demo");
         EXPECT_EQ(st.body.at("backend").at("name"), "Demo");
         EXPECT_EQ(st.body.at("assistant").at("name"), "Shop helper") << st.text;
       }},
      {{"~/.pelmar/mcp.json"},
       [&] {
         app::Reply m = call("GET", "settings/mcp");
         ASSERT_EQ(m.status, 200) << m.text;
         EXPECT_NE(m.text.find("\"linear\""), std::string::npos) << m.text;
       }},
      {{"INSTRUCTIONS.md"},
       [&] {
         app::Reply i = call("GET", "project/instructions");
         ASSERT_EQ(i.status, 200) << i.text;
         EXPECT_EQ(i.body.at("text"), bj::value(texts["INSTRUCTIONS.md"]));
       }},
      {{"tables/contacts.json", "local/contacts.ts"},
       [&] {
         bj::value got = run("contacts.add", bj::object{{"email", "ada@example.com"}});
         ASSERT_TRUE(got.is_object()) << got;
         EXPECT_GE(got.at("contacts").to_number<double>(), 1) << got;
         bj::value ada = rowWith(rows("contacts"), "email", "ada@example.com");
         ASSERT_TRUE(ada.is_object());
         run("contacts.followUp", bj::object{{"id", ada.at("id")}});
         EXPECT_EQ(rowWith(rows("contacts"), "email", "ada@example.com").at("follow_up_at"), "");
       }},
      {{"pages/index.tsx"},
       [&] {
         bj::value build = pageBuild("/");
         ASSERT_TRUE(build.is_object());
         EXPECT_EQ(build.at("error"), "") << build;
         EXPECT_TRUE(build.at("modules").as_object().contains("pages/index.tsx")) << build;
       }},
      {{"tasks/weekly-digest.md", "prompts/weekly-digest.md"},
       [&] {
         app::Reply t = call("GET", "local/tasks/weekly-digest");
         ASSERT_EQ(t.status, 200) << t.text;
         EXPECT_EQ(t.body.at("name"), "Weekly digest");
         EXPECT_EQ(t.body.at("thinking"), "low");
         EXPECT_EQ(t.body.at("prompt"), "Plain sentences, no tables; at most ten lines.");
       }},
      {{"schedules/sync.json", "schedules/weekly-digest.json", "schedules/morning.json", "schedules/follow-up.json"},
       [&] {
         EXPECT_EQ(scheduleIds(), (std::set<std::string>{"follow-up", "morning", "sync", "weekly-digest"}));
         app::Reply s = call("GET", "local/schedules");
         for (const bj::value& e : s.body.at("list").as_array()) {
           if (e.at("id") == "follow-up") {
             EXPECT_EQ(e.at("due").at("table"), "contacts") << e;
           }
         }
       }},
      {{"inboxes/website.json"},
       [&] {
         postToInbox("website", R"({"email": "grace@example.com", "message": "Hello"})");
         EXPECT_TRUE(testkit::Eventually(
             [&] { return rowWith(rows("contacts"), "email", "grace@example.com").is_object(); }, kWait));
       }},
      {{"skills/replies/SKILL.md"}, [&] { EXPECT_EQ(skillSource("replies"), "workspace"); }},
  };
  RunAll(docExamples("docs/project-files.md"), checks);
}

}  // namespace
}  // namespace pelmar::cmd
