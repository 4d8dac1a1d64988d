// Where a command's requests go, what they carry, and the store of server
// tokens, over a data folder of the test's own and loopback fakes of the
// services.
#include "cli/target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "cli/store.h"
#include "cli/testing.h"
#include "config/config.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace pelmar::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

using testing::InFolder;

// A data folder with config.json (English) and no server settings from the
// caller's environment.
class Data : public ::testing::Test {
 protected:
  void SetUp() override {
    top.Write("data/config.json", R"({"language":"en"})");
    env.Set("PELMAR_DIR", top.str("data"));
    env.Set("PELMAR_PORT", "1");
    for (const char* name : {"SERVER", "SERVER_TOKEN", "PROJECT"}) {
      env.Set(std::string("PELMAR_") + name, std::nullopt);
      env.Set(std::string("VELMONT_") + name, std::nullopt);
    }
    ASSERT_TRUE(config::Load().ok());  // texts in English from here on
  }
  void storeTokens(const std::map<std::string, std::string>& servers, const std::string& def = "") {
    RemoteStore s;
    s.servers = servers;
    s.defaultServer = def;
    ASSERT_TRUE(s.save().ok());
  }

  testkit::TempDir top{"cli-target"};
  testkit::NetEnv env;
};

TEST(NormServer, AcceptsHTTPAndHTTPSAddressesOnly) {
  struct Case {
    const char* typed;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"team.example/team/", "https://team.example/team"},
      {"http://team.example:8080", "http://team.example:8080"},
      {"  HTTPS://Team.Example:8443/a/b//  ", "https://Team.Example:8443/a/b"},
      {"https://user:secret@team.example/x?q=1#top", "https://team.example/x"},
      {"127.0.0.1:7799", "https://127.0.0.1:7799"},
      {"ftp://team.example", nullptr},
      {"https://", nullptr},
      {"", nullptr},
      {"https://exa mple.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = NormServer(c.typed);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got.ok()) << *got;
    }
  }
}

TEST(ProjectOf, TheFirstFolderBelowTheRoot) {
  testkit::TempDir top("cli-project-of");
  top.Write("backends/p1/pages/index.html", "");
  fs::create_directory_symlink(top.path() / "backends", top.path() / "linked");
  const std::string root = top.str("backends");
  struct Case {
    std::string folder, want;
  } cases[] = {
      {top.str("backends/p1/pages"), "p1"},
      {top.str("backends/p1"), "p1"},
      {root, ""},
      {top.str(""), ""},
      {"/", ""},
      {top.str("linked/p1/pages"), "p1"},  // links resolved on both sides
      {"relative/p1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectOf(root, c.folder), c.want) << c.folder;
}

// The target table: PELMAR_SERVER (or VELMONT_SERVER), then the clone around
// the working folder, then a pulled folder, then the local service.
TEST_F(Data, TargetsResolveInTheirOrder) {
  storeTokens({{"https://a.example", "pelmar_pat_a"}, {"https://b.example", "pelmar_pat_b"}});
  top.Write("work/clone-a/.pelmar/remote.json", R"({"server":"https://a.example","project":"pa"})");
  top.Write("work/clone-a/src/x.txt", "");
  // A clone naming another server gets only that server's own token.
  top.Write("work/clone-b/.pelmar/remote.json", R"({"server":"https://b.example","project":"pb"})");
  top.Write("work/clone-x/.pelmar/remote.json", R"({"server":"https://x.example","project":"px"})");
  top.Write("work/pulled/.pelmar/sync.json", R"({"server":"https://b.example","project":"pq","files":{}})");
  top.Write("work/pulled/deep/x.txt", "");
  top.Write("work/clone-a/pulled/.pelmar/sync.json", R"({"server":"https://b.example","project":"pq"})");
  top.Write("work/pulled-here/.pelmar/sync.json", R"({"project":"p1"})");
  // Markers that do not count: torn, or without a server.
  top.Write("work/plain/.pelmar/remote.json", R"({"server":"https://a.exa)");
  top.Write("work/plain/inner/.pelmar/remote.json", R"({"project":"p"})");
  top.Write("work/plain/inner/.pelmar/sync.json", "not json");

  struct Case {
    std::string name, folder;
    testkit::ScopedEnv::Vars env;
    Target want;
    std::string error;
  };
  const std::string w = top.str("work");
  const std::vector<Case> cases = {
      {"server from the environment, token from the store",
       w + "/plain",
       {{"PELMAR_SERVER", "a.example/"}},
       {"https://a.example", "pelmar_pat_a", "", "", ""},
       ""},
      {"the environment's token and project win",
       w + "/clone-a/src",
       {{"PELMAR_SERVER", "https://a.example"}, {"PELMAR_SERVER_TOKEN", "pelmar_pat_env"}, {"PELMAR_PROJECT", "pe"}},
       {"https://a.example", "pelmar_pat_env", "pe", w + "/clone-a", ""},
       ""},
      {"a clone of the same server lends its folder and project",
       w + "/clone-a/src",
       {{"PELMAR_SERVER", "https://a.example"}},
       {"https://a.example", "pelmar_pat_a", "pa", w + "/clone-a", ""},
       ""},
      {"a clone of another server is ignored",
       w + "/clone-b",
       {{"PELMAR_SERVER", "https://a.example"}},
       {"https://a.example", "pelmar_pat_a", "", "", ""},
       ""},
      {"the older name of the setting",
       w + "/plain",
       {{"VELMONT_SERVER", "https://a.example"}},
       {"https://a.example", "pelmar_pat_a", "", "", ""},
       ""},
      {"an empty setting counts as unset",
       w + "/clone-a/src",
       {{"PELMAR_SERVER", ""}},
       {"https://a.example", "pelmar_pat_a", "pa", w + "/clone-a", ""},
       ""},
      {"a server without a token",
       w + "/plain",
       {{"PELMAR_SERVER", "c.example/"}},
       {},
       "No access token for https://c.example: run pelmar login https://c.example first"},
      {"a bad server address",
       w + "/plain",
       {{"PELMAR_SERVER", "ftp://c.example"}},
       {},
       "Invalid server address: ftp://c.example (use something like https://pelmar.example.com)"},
      {"a clone", w + "/clone-a/src", {}, {"https://a.example", "pelmar_pat_a", "pa", w + "/clone-a", ""}, ""},
      {"a clone of another server, with that server's token",
       w + "/clone-b",
       {},
       {"https://b.example", "pelmar_pat_b", "pb", w + "/clone-b", ""},
       ""},
      {"a clone of a server not signed in to",
       w + "/clone-x",
       {},
       {},
       "This project was cloned from https://x.example, but this computer isn't signed in to it: run pelmar login "
       "https://x.example first"},
      {"a pulled folder", w + "/pulled/deep", {}, {"https://b.example", "pelmar_pat_b", "pq", "", ""}, ""},
      {"a pulled folder inside a clone goes to the clone",
       w + "/clone-a/pulled",
       {},
       {"https://a.example", "pelmar_pat_a", "pa", w + "/clone-a", ""},
       ""},
      {"a folder pulled from this computer", w + "/pulled-here", {}, {"", "", "", "", "127.0.0.1:1"}, ""},
      {"anywhere else: the local service", w + "/plain/inner", {}, {"", "", "", "", "127.0.0.1:1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv vars(c.env);
    InFolder here(c.folder);
    auto got = ResolveTarget();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Server, c.want.Server);
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->Project, c.want.Project);
    EXPECT_EQ(got->Dir, c.want.Dir);
    EXPECT_EQ(got->local, c.want.local);
  }
}

// The target of a pulled folder's state, as the folder sync asks for it.
TEST_F(Data, PulledFoldersKeepTheirServerAndProject) {
  storeTokens({{"https://b.example", "pelmar_pat_b"}});
  InFolder here(top.str(""));
  auto t = TargetFor("https://b.example", "pq");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Token, "pelmar_pat_b");
  EXPECT_EQ(t->Project, "pq");
  t = TargetFor("", "p1");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->local, "127.0.0.1:1");
  EXPECT_EQ(t->Project, "p1");
  EXPECT_EQ(TargetFor("https://x.example", "").error().Message(),
            "This computer isn't signed in to https://x.example: run pelmar login https://x.example first");
  testkit::ScopedEnv server("PELMAR_SERVER", "https://b.example");
  EXPECT_EQ(TargetFor("", "p1").error().Message(),
            "This folder was pulled from Pelmar on this computer; it can't sync with a server here");
}

TEST_F(Data, DefaultServerIsTheOneSignedInToLast) {
  InFolder here(top.str(""));
  EXPECT_EQ(DefaultServer().error().Message(),
            "Not signed in to a server yet: run pelmar login <server address> first");
  storeTokens({{"https://a.example", "pelmar_pat_a"}}, "https://gone.example");
  EXPECT_FALSE(DefaultServer().ok()) << "a default without a token";
  storeTokens({{"https://a.example", "pelmar_pat_a"}}, "https://a.example");
  auto t = DefaultServer();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Server, "https://a.example");
  EXPECT_EQ(t->Token, "pelmar_pat_a");
}

// What the local service sees: inside <data>/backends/<project> that project
// and the command-line token.
TEST_F(Data, LocalRequestsCarryTheProjectOfTheFolderAndTheLocalToken) {
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  testkit::TestServer fake([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    c.Respond(200, {{"Content-Type", "application/json"}}, R"({"ok":true})");
  });
  env.Set("PELMAR_PORT", std::to_string(fake.port()));
  top.Write("data/cli-token", "  secret-of-this-computer\n");
  top.Write("data/backends/p1/pages/index.html", "");

  {
    InFolder here(top.str("data/backends/p1/pages"));
    ASSERT_TRUE(VelmontReq("GET", fake.URL("/_velmont/api/template")).ok());
    auto t = ResolveTarget();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->call("POST", "local/run", bj::value(bj::object{{"a", 1}})).ok());
  }
  {
    InFolder here(top.str("data/backends"));
    ASSERT_TRUE(VelmontReq("GET", fake.URL("/_velmont/api/template")).ok());
    testkit::ScopedEnv project("PELMAR_PROJECT", "from-env");
    ASSERT_TRUE(VelmontReq("GET", fake.URL("/_velmont/api/template")).ok());
  }
  {
    // A service started again meanwhile writes a new token: the command's
    // next request carries it.
    InFolder here(top.str("data/backends/p1"));
    auto t = ResolveTarget();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->call("GET", "status").ok());
    top.Write("data/cli-token", "after-a-restart\n");
    ASSERT_TRUE(t->call("GET", "status").ok());
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].header["x-velmont"], "1");
  EXPECT_EQ(seen[0].header["x-pelmar-project"], "p1");
  EXPECT_EQ(seen[0].header["x-pelmar-token"], "secret-of-this-computer");
  EXPECT_EQ(seen[1].target, "/_velmont/api/local/run");
  EXPECT_EQ(seen[1].header["x-pelmar"], "1");
  EXPECT_EQ(seen[1].header["content-type"], "application/json");
  EXPECT_EQ(seen[1].header["x-pelmar-project"], "p1");
  EXPECT_EQ(seen[1].header["x-pelmar-token"], "secret-of-this-computer");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_FALSE(seen[2].header.contains("x-pelmar-project"));
  EXPECT_EQ(seen[3].header["x-pelmar-project"], "from-env");
  EXPECT_EQ(seen[4].header["x-pelmar-token"], "secret-of-this-computer");
  EXPECT_EQ(seen[5].header["x-pelmar-token"], "after-a-restart");
  EXPECT_EQ(seen[5].header["x-pelmar-project"], "p1");
}

// Refusals come back as the service's own text, else the status line;
// undelivered requests as the unreachable text; a redirect to another host
// carries no credentials.
TEST_F(Data, ServerAnswersAndFailures) {
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  testkit::TestServer other([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    c.Respond(200, {}, R"({"user":{"id":"u1","name":"ann","role":"member"},"backend":false})");
  });
  testkit::TestServer fake([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/_pelmar/api/refused") return c.Respond(403, {}, R"({"error":"Only admins may do this"})");
    if (r.target == "/_pelmar/api/gateway") return c.Respond(502, {{"Content-Type", "text/html"}}, "<h1>x</h1>");
    if (r.target == "/_pelmar/api/auth/me")
      return c.Respond(302, {{"Location", "http://localhost:" + std::to_string(other.port()) + "/me"}}, "");
    c.Respond(200, {}, R"({"user":{"id":""}})");
  });
  Target t{"http://127.0.0.1:" + std::to_string(fake.port()), "pelmar_pat_secret", "p1", "", ""};
  EXPECT_EQ(t.call("GET", "refused").error().Message(), "Only admins may do this");
  EXPECT_EQ(t.call("GET", "gateway").error().Message(), "502 X");  // the peer's own reason phrase

  auto who = t.me();
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(who->user.name, "ann");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header.contains("authorization"));
  }

  Target gone{"http://127.0.0.1:" + std::to_string(testkit::FreePort()), "t", "", "", ""};
  EXPECT_EQ(gone.me().error().Message(),
            "Can't reach the server " + gone.Server + " (" + gone.Server + "/_pelmar/api/auth/me)");
  Target local{"", "", "", "", "127.0.0.1:" + std::to_string(testkit::FreePort())};
  EXPECT_EQ(local.call("GET", "status").error().Message(),
            "Can't reach Pelmar on this machine (http://" + local.local +
                "/_velmont/api/status): open the Pelmar app or run pelmar first");
  EXPECT_EQ(
      VelmontReq("GET", "http://" + local.local + "/x").error().Message(),
      "Can't reach Pelmar on this machine (http://" + local.local + "/x): open the Pelmar app or run velmont first");
}

TEST_F(Data, MeRefusesAnAnswerWithoutUser) {
  testkit::TestServer fake(
      [&](const testkit::TestRequest&, testkit::TestConn& c) { c.Respond(200, {}, R"({"server":true})"); });
  Target t{"http://127.0.0.1:" + std::to_string(fake.port()), "pelmar_pat_x", "", "", ""};
  EXPECT_EQ(t.me().error().Message(), "The token is invalid or expired: run pelmar login again");
}

// remote.json: private, replaced whole, never read as a reason to fail; a
// torn file is kept aside rather than overwritten.
TEST_F(Data, RemoteStoreSurvivesTornAndLargeFiles) {
  const std::string path = top.str("data/remote.json");
  EXPECT_TRUE(LoadRemoteStore().servers.empty());

  top.Write("data/remote.json", R"({"servers":{"https://a.example":"pelmar_pat_a"},"def)");
  RemoteStore s = LoadRemoteStore();
  EXPECT_TRUE(s.servers.empty());
  s.servers["https://b.example"] = "pelmar_pat_b";
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(base::ReadFile(path + ".bad").value_or(""), R"({"servers":{"https://a.example":"pelmar_pat_a"},"def)");
  EXPECT_EQ(LoadRemoteStore().servers.size(), 1u);

  RemoteStore big;
  for (int i = 0; i < 10000; ++i)
    big.servers["https://s" + std::to_string(i) + ".example"] = "pelmar_pat_" + std::to_string(i);
  big.defaultServer = "https://s42.example";
  ASSERT_TRUE(big.save().ok());
  RemoteStore back = LoadRemoteStore();
  EXPECT_EQ(back.servers.size(), 10000u);
  EXPECT_EQ(back.servers["https://s9999.example"], "pelmar_pat_9999");
  EXPECT_EQ(back.defaultServer, "https://s42.example");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(top.path() / "data"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  // The folder is made private when missing.
  env.Set("PELMAR_DIR", top.str("fresh/data"));
  RemoteStore fresh;
  fresh.servers["https://a.example"] = "t";
  ASSERT_TRUE(fresh.save().ok());
  ASSERT_EQ(::stat(top.str("fresh/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto saved = base::json::Parse(base::ReadFile(top.str("fresh/data/remote.json")).value_or(""));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, (bj::object{{"servers", {{"https://a.example", "t"}}}}));
}

}  // namespace
}  // namespace pelmar::cli
