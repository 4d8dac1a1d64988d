// The store's files: names, records, the settings list, custom clients, the
// move of older global files and project removal.
#include <sys/stat.h>

#include "connect/store/store_fixture_test.h"

namespace pelmar::connect::store::testing {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(SafeNames, AccountFilesAndLockParts) {
  struct Case {
    std::string account, file, lockPart;
  } cases[] = {
      {"A B/c", "a_b_c", "a_b_c"}, {"U@Example.com", "u@example.com", "u@example.com"},
      {"", "default", ""},         {".", "default", "."},
      {"...", "default", "..."},   {"é+x-1_2", "__+x-1_2", "__+x-1_2"},  // every byte beyond ASCII is one "_"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeAccount(c.account), c.file) << c.account;
    EXPECT_EQ(safeLowerAccount(c.account), c.lockPart) << c.account;
    // The background pass maps folder names it read back through safeName.
    EXPECT_EQ(safeName(safeName(c.account)), safeName(c.account));
  }
}

TEST_F(StoreTest, ConnectionFilesAndWhatCountsAsOne) {
  auto s = makeStore();
  saved rec;
  rec.account = "A B/c";
  rec.token.access_token = "t1";
  rec.connected_at.at = clock.Now();
  ASSERT_TRUE(s->save("demo", "google", rec).ok());
  EXPECT_TRUE(fs::exists(data.str("connections/projects/demo/google/a_b_c.json")));
  EXPECT_EQ(modeOf(data.str("connections/projects/demo/google/a_b_c.json")), 0600u);
  EXPECT_EQ(modeOf(data.str("connections/projects/demo/google")), 0700u);

  // Names differing only in case share one file; load finds either.
  rec.account = "a b/C";
  rec.token.access_token = "t2";
  ASSERT_TRUE(s->save("demo", "google", rec).ok());
  EXPECT_EQ(s->accounts("demo", "google").size(), 1u);
  ASSERT_TRUE(s->load("demo", "google", "A B/C"));
  EXPECT_EQ(s->load("demo", "google", "A B/C")->token.access_token, "t2");

  // A leftover temporary file, a null token and text that is no JSON are
  // not accounts; folders are skipped.
  putFile("projects/demo/google/x.json.tmp", googleFile("tmp@example.com", "r", 3600s));
  bj::object nullToken = googleFile("null@example.com", "r", 3600s);
  nullToken["token"] = nullptr;
  putFile("projects/demo/google/null.json", nullToken);
  data.Write("connections/projects/demo/google/bad.json", "{not json");
  fs::create_directories(data.str("connections/projects/demo/google/folder.json"));
  auto accounts = s->Accounts("demo", "google");
  ASSERT_TRUE(accounts.ok());
  EXPECT_EQ(*accounts, std::vector<std::string>{"a b/C"});

  // Accounts come oldest first.
  bj::object older = googleFile("older@example.com", "r", 3600s);
  older["connected_at"] = at(-86400s);
  putFile("projects/demo/google/z.json", older);
  EXPECT_EQ(*s->Accounts("demo", "google"), (std::vector<std::string>{"older@example.com", "a b/C"}));

  // An unknown key names the ones there are.
  auto unknown = s->Accounts("demo", "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "No connection named \"nope\"; available: 'google'");
}

TEST_F(StoreTest, ListingWithoutConnections) {
  env.Set("PELMAR_GOOGLE_CLIENT_ID", "id-from-env");
  auto s = makeStore();
  std::vector<bj::value> list = s->List("demo");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(
      bj::serialize(list[0]),
      R"({"key":"google","name":"Google","desc":"Reads Search Console search data and Google Analytics (GA4) )"
      R"(traffic data (read-only).","scopes":["openid","email","https://www.googleapis.com/auth/webmasters.readonly",)"
      R"("https://www.googleapis.com/auth/analytics.readonly"],"available":true,"connected":false,"accounts":[],)"
      R"("pending":false})");
  env.Set("PELMAR_GOOGLE_CLIENT_ID", std::nullopt);
  EXPECT_FALSE(makeStore()->List("demo")[0].at("available").as_bool());  // no client in this build
}

TEST_F(StoreTest, CustomClients) {
  auto s = makeStore();
  const std::string path = data.str("connections/clients.json");
  // An id without any secret: refused, nothing written.
  auto st = s->SetClient("google", "abc", "  ");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "The client secret is required too");
  EXPECT_FALSE(fs::exists(path));
  // With a secret; then an empty secret keeps the stored one.
  ASSERT_TRUE(s->SetClient("google", " abc ", "s1").ok());
  ASSERT_TRUE(s->SetClient("google", "abd", "").ok());
  EXPECT_EQ(bj::serialize(readFile("clients.json")), R"({"google":{"client_id":"abd","client_secret":"s1"}})");
  EXPECT_EQ(modeOf(path), 0600u);
  ClientInfo c = s->Client("google");
  EXPECT_EQ(c.id, "abd");
  EXPECT_TRUE(c.own);
  EXPECT_TRUE(c.exists);
  EXPECT_TRUE(s->List("demo")[0].at("available").as_bool());
  // A new store reads the file.
  EXPECT_EQ(makeStore()->Client("google").id, "abd");
  // An empty id removes the entry and brings back the built-in client.
  env.Set("PELMAR_GOOGLE_CLIENT_ID", "built-in");
  ASSERT_TRUE(s->SetClient("google", "", "").ok());
  EXPECT_EQ(bj::serialize(readFile("clients.json")), "{}");
  EXPECT_EQ(s->Client("google").id, "built-in");
  EXPECT_FALSE(s->Client("google").own);
  // An entry with an empty id changes nothing at start, but counts as custom.
  data.Write("connections/clients.json", R"({"google":{"client_id":"","client_secret":"x"}})");
  auto s2 = makeStore();
  EXPECT_EQ(s2->Client("google").id, "built-in");
  EXPECT_TRUE(s2->Client("google").own);
  // Unknown keys.
  EXPECT_FALSE(s->Client("nope").exists);
  EXPECT_EQ(s->SetClient("nope", "a", "b").error().Message(), "nope's client can't be configured here");
}

TEST_F(StoreTest, OlderGlobalFilesMoveIntoEveryProject) {
  putFile("google.json", googleFile("a@example.com", "ra", 3600s));
  putFile("google/b.json", googleFile("b@example.com", "rb", 3600s));
  // A project that already holds b keeps its own file.
  putFile("projects/p2/google/b@example.com.json", googleFile("b@example.com", "mine", 3600s, "g-own"));
  auto s = makeStore({"p1", "p2", "p3", ""});
  for (const std::string p : {"p1", "p2", "p3"}) {
    EXPECT_EQ(s->accounts(p, "google").size(), 2u) << p;
  }
  // One grant per record, shared by every copy.
  const std::string g = readFile("projects/p1/google/a@example.com.json").at("grant").as_string().c_str();
  EXPECT_EQ(g.size(), 16u);
  EXPECT_EQ(readFile("projects/p3/google/a@example.com.json").at("grant").as_string(), g);
  EXPECT_EQ(readFile("projects/p2/google/b@example.com.json").at("grant").as_string(), "g-own");
  EXPECT_EQ(readFile("projects/p2/google/b@example.com.json").at("token").at("refresh_token").as_string(), "mine");
  // Gone once every copy was saved.
  EXPECT_FALSE(fs::exists(data.str("connections/google.json")));
  EXPECT_FALSE(fs::exists(data.str("connections/google")));
}

TEST_F(StoreTest, OlderGlobalFilesStayWhenACopyFails) {
  putFile("google.json", googleFile("a@example.com", "ra", 3600s));
  // A plain file where p2's projects folder should be: its copy cannot be saved.
  data.Write("connections/projects/p2", "in the way");
  auto s = makeStore({"p1", "p2"});
  EXPECT_EQ(s->accounts("p1", "google").size(), 1u);
  EXPECT_TRUE(fs::exists(data.str("connections/google.json")));
  // Without any project the files wait too.
  fs::remove(data.str("connections/projects/p2"));
  makeStore({});
  EXPECT_TRUE(fs::exists(data.str("connections/google.json")));
}

TEST_F(StoreTest, RemovingAProject) {
  auto s = makeStore({"demo", "other"});
  putFile("projects/demo/google/a.json", googleFile("a", "r", 3600s));
  putFile("projects/other/google/a.json", googleFile("a", "r", 3600s));
  EXPECT_TRUE(s->RemoveProject("").ok());
  for (const std::string bad : {".", "..", "..."}) {
    auto st = s->RemoveProject(bad);
    EXPECT_FALSE(st.ok()) << bad;
  }
  EXPECT_TRUE(fs::exists(data.str("connections/projects/demo")));
  ASSERT_TRUE(s->RemoveProject("demo").ok());
  EXPECT_FALSE(fs::exists(data.str("connections/projects/demo")));
  EXPECT_TRUE(fs::exists(data.str("connections/projects/other/google/a.json")));
}

}  // namespace
}  // namespace pelmar::connect::store::testing
