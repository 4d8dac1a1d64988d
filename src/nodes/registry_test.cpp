#include "nodes/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "testkit/capture.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::nodes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<Registry> open() { return Registry::Open(dir_.path(), Options{&clock_}); }
  fs::path file() const { return dir_.path() / "nodes.json"; }
  std::vector<fs::path> aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("nodes.json.broken-")) out.push_back(e.path());
    return out;
  }

  testkit::TempDir dir_{"pelmar-nodes"};
  base::ManualClock clock_;
};

TEST_F(RegistryTest, ANodeNameIsTrimmedAndHoldsOneToFortyCharacters) {
  std::string forty;  // characters, not bytes
  for (int i = 0; i < 40; ++i) forty += "机";
  const std::string a40(40, 'a');
  struct Case {
    std::string name;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {forty, forty.c_str()},
      {a40, a40.c_str()},
      {forty + "器", nullptr},
      {a40 + "a", nullptr},
      {"   ", nullptr},
      {"", nullptr},
      {"  Office Mac mini \t", "Office Mac mini"},
  };
  auto r = open();
  size_t made = 0;
  for (const Case& c : cases) {
    auto got = r->CreateFor(c.name, "");
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->record.name, c.stored);
      ++made;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text().zh, "给节点起个名字（最多 40 个字），比如「办公室的 Mac mini」");
      EXPECT_EQ(got.error().text().en, "Name the node (at most 40 characters), e.g. \"Office Mac mini\"");
    }
    EXPECT_EQ(r->List().tokens.size(), made) << "a refused name changes nothing";
  }
}

TEST_F(RegistryTest, OnlyTheTokensHashIsKeptAndOnlyTheTokenItselfIsAccepted) {
  auto r = open();
  auto made = r->CreateFor("Office", "u1");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(std::regex_match(made->token, std::regex("pelmar_node_[0-9a-f]{48}"))) << made->token;
  EXPECT_TRUE(std::regex_match(made->record.id, std::regex("n[0-9a-f]{12}"))) << made->record.id;
  EXPECT_EQ(made->record.hash, base::SHA256Hex(made->token));
  EXPECT_EQ(made->record.owner, "u1");
  EXPECT_EQ(made->record.created_at, base::RFC3339(clock_.Now(), false));

  const std::string text = testkit::ReadFile(file());
  EXPECT_EQ(text.find(made->token), std::string::npos) << "the token text is never stored";
  EXPECT_EQ(text.find(made->token.substr(12)), std::string::npos);
  EXPECT_NE(text.find(made->record.hash), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The listing has no hash; a record looked up by id has it.
  ASSERT_EQ(r->List().tokens.size(), 1u);
  EXPECT_EQ(r->List().tokens[0].hash, "");
  EXPECT_EQ(r->Get(made->record.id)->hash, made->record.hash);
  EXPECT_FALSE(r->Get("n000000000000"));

  auto other = r->CreateFor("Laptop", "");
  ASSERT_TRUE(other.ok());
  struct Case {
    std::string presented;
    std::optional<std::string> id;
  } cases[] = {
      {made->token, made->record.id},
      {other->token, other->record.id},
      {made->record.hash, std::nullopt},  // the stored hash is no token
      {made->token + " ", std::nullopt},
      {made->token.substr(0, 59), std::nullopt},
      {"", std::nullopt},
  };
  auto reopened = open();
  for (Registry* reg : {r.get(), reopened.get()})
    for (const Case& c : cases) EXPECT_EQ(reg->Auth(c.presented), c.id) << c.presented;
}

TEST_F(RegistryTest, RemovingANodeDropsItAsDefaultAndItsBindingsOnly) {
  auto r = open();
  auto a = r->CreateFor("A", "");
  auto b = r->CreateFor("B", "");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(r->SetDefault(a->record.id).ok());
  ASSERT_TRUE(r->BindProfile("p1", "shop", a->record.id).ok());
  ASSERT_TRUE(r->BindProfile("p1", "mail", b->record.id).ok());
  ASSERT_TRUE(r->BindProfile("p2", "shop", a->record.id).ok());

  ASSERT_TRUE(r->Remove(a->record.id).ok());
  auto gone = r->Remove(a->record.id);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), base::Kind::kNotExist));
  EXPECT_EQ(gone.error().text().en, "No such node");
  EXPECT_EQ(gone.error().text().zh, "没有这个节点");

  auto reopened = open();
  for (Registry* reg : {r.get(), reopened.get()}) {
    const Listing l = reg->List();
    ASSERT_EQ(l.tokens.size(), 1u);
    EXPECT_EQ(l.tokens[0].id, b->record.id);
    EXPECT_EQ(l.defaultNode, "");
    EXPECT_EQ(reg->ProfileNode("p1", "shop"), "");
    EXPECT_EQ(reg->ProfileNode("p2", "shop"), "");
    EXPECT_EQ(reg->ProfileNode("p1", "mail"), b->record.id);
  }
}

TEST_F(RegistryTest, TheFileHoldsItsKeysInOrderAndNullUntilATokenWasHeld) {
  auto r = open();
  ASSERT_TRUE(r->SetDefault("n-unknown").ok());  // stored as given
  EXPECT_EQ(testkit::ReadFile(file()), "{\n  \"tokens\": null,\n  \"default\": \"n-unknown\"\n}\n");
  EXPECT_EQ(open()->List().defaultNode, "n-unknown");
  ASSERT_TRUE(r->SetDefault("").ok());
  ASSERT_TRUE(r->BindProfile("p", "b", "n2").ok());
  ASSERT_TRUE(r->BindProfile("p", "a", "n1").ok());
  EXPECT_EQ(testkit::ReadFile(file()),
            "{\n  \"tokens\": null,\n  \"profiles\": {\n    \"p|a\": \"n1\",\n    \"p|b\": \"n2\"\n  }\n}\n");

  auto made = r->CreateFor("Office", "");
  ASSERT_TRUE(made.ok());
  auto v = base::json::Parse(testkit::ReadFile(file()));
  ASSERT_TRUE(v.ok());
  const auto& token = v->at("tokens").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : token) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "hash", "created_at"})) << "no owner: left out";
  ASSERT_TRUE(r->Remove(made->record.id).ok());
  EXPECT_EQ(testkit::ReadFile(file()).substr(0, 17), "{\n  \"tokens\": [],");
}

TEST_F(RegistryTest, BindingAProfileToItsNodeAgainWritesNothing) {
  auto r = open();
  ASSERT_TRUE(r->BindProfile("p", "shop", "n1").ok());
  testkit::WriteFile(file(), "left alone");
  ASSERT_TRUE(r->BindProfile("p", "shop", "n1").ok());
  EXPECT_EQ(testkit::ReadFile(file()), "left alone");
  ASSERT_TRUE(r->BindProfile("p", "shop", "n2").ok());
  EXPECT_EQ(open()->ProfileNode("p", "shop"), "n2");
}

TEST_F(RegistryTest, AFileThatDoesNotParseIsKeptAsideAndTheRegistryStartsEmpty) {
  const std::string torn = "{\"tokens\": [{\"id\": \"n1\", \"hash\": \"ab";
  testkit::WriteFile(file(), torn);
  testkit::LogCapture log;
  auto r = open();
  EXPECT_TRUE(r->List().tokens.empty());
  std::vector<fs::path> kept = aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(kept[0]), torn) << "never silently replaced";
  EXPECT_NE(log.text().find(kept[0].string()), std::string::npos) << log.text();
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(r->CreateFor("Office", "").ok());
  EXPECT_EQ(testkit::ReadFile(kept[0]), torn);
  EXPECT_EQ(open()->List().tokens.size(), 1u);

  // A file of another shape is no registry either.
  testkit::WriteFile(file(), R"({"tokens": {"id": "n1"}})");
  EXPECT_TRUE(open()->List().tokens.empty());
  EXPECT_EQ(aside().size(), 2u);
}

TEST_F(RegistryTest, AFailedSaveIsReturnedAndTheChangeServesUntilRestart) {
  auto r = open();
  fs::remove_all(dir_.path());
  auto made = r->CreateFor("Office", "");
  ASSERT_FALSE(made.ok());
  ASSERT_EQ(r->List().tokens.size(), 1u);
  const std::string id = r->List().tokens[0].id;
  EXPECT_FALSE(r->SetDefault(id).ok());
  EXPECT_EQ(r->List().defaultNode, id);
  EXPECT_FALSE(r->Remove(id).ok());
  EXPECT_TRUE(r->List().tokens.empty());
}

TEST_F(RegistryTest, APendingRebindingIsTakenByItsUserWithinTenMinutes) {
  const int runA = 0, runB = 0;
  struct Case {
    const char* what;
    bool login;
    std::chrono::seconds after;
    const char* user;
    const void* run;
    bool taken;
  } cases[] = {
      {"its user and run", false, 0s, "u1", &runA, true},
      {"at exactly ten minutes", false, 600s, "u1", &runA, true},
      {"after ten minutes", false, 601s, "u1", &runA, false},
      {"another user", false, 0s, "u2", &runA, false},
      {"no user", false, 0s, "", &runA, false},
      {"another run", false, 0s, "u1", &runB, false},
      {"another run of a login open", true, 0s, "u1", &runB, true},
      {"another user of a login open", true, 0s, "u2", &runB, false},
  };
  auto r = open();
  for (const Case& c : cases) {
    r->SetPending("p", "shop", Pending{"nB", "u1", c.login, &runA});
    clock_.Advance(c.after);
    EXPECT_EQ(r->TakePending("p", "shop", c.user, c.run), c.taken ? "nB" : "") << c.what;
    // Taken once; one not taken stays for its own user and run.
    EXPECT_EQ(r->TakePending("p", "shop", "u1", &runA), c.taken || c.after > 600s ? "" : "nB") << c.what;
  }
  EXPECT_EQ(r->TakePending("p", "other", "u1", &runA), "");
  EXPECT_FALSE(fs::exists(file())) << "pending rebindings never touch the file";
}

}  // namespace
}  // namespace pelmar::nodes
