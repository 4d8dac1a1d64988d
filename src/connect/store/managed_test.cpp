// Managed connections over in-process brokers: one that keeps its own list
// of connections (a service) and one that does not. Start and callback
// addresses, bindings, listing in step, validated operations, disconnects
// and project removal.
#include <atomic>
#include <thread>

#include "base/codec.h"
#include "connect/store/store_fixture_test.h"
#include "httpc/oauth.h"

namespace pelmar::connect::store::testing {
namespace {

// A broker whose answers the test sets; it records its calls.
class FakeBroker : public ManagedBroker {
 public:
  base::Result<std::string> Authorize(const base::Context&, const ManagedAuthorization& a) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Authorize");
    // The whole request is kept because the store makes the state itself: signIn takes State from
    // here to play the browser's return, and other tests compare Binding and Challenge with what
    // was stored or sent later.
    lastAuth = a;
    return loginURL;
  }
  base::Result<ManagedGrant> Bind(const base::Context&, const ManagedBinding& b) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Bind");
    lastBind = b;
    return bound;
  }
  base::Status Disconnect(const base::Context&, const std::string&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Disconnect " + id);
    return base::Ok();
  }
  // Looks the id up in `listed`, the same vector List answers from, so changing that one field
  // changes both views of a connection at once. An id that isn't there becomes a not-exist error.
  base::Result<ManagedGrant> Inspect(const base::Context&, const std::string&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Inspect " + id);
    for (const ManagedGrant& g : listed)
      if (g.id == id) return g;
    return base::NotExist("connection_not_found");
  }
  base::Result<bj::value> Request(const base::Context&, const std::string&, const ManagedRequest& r) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("Request " + r.operation);
    return bj::value(bj::object{{"ok", true}});
  }
  // Counts recorded calls that begin with the prefix: "Disconnect" counts them for any id,
  // "Disconnect igc_1" for that id. Since it is a prefix match, ids where one begins with another
  // would be counted together.
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }

  // Guards the call list and the recorded arguments, because TwoStoresMakeOneBinding calls one
  // broker from four threads. Tests read lastAuth and lastBind without it, which works because
  // they do so after the call has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  std::string loginURL = "https://login.example/authorize?x=1";
  ManagedGrant bound;
  std::vector<ManagedGrant> listed;  // what List and Inspect answer
  ManagedAuthorization lastAuth;
  ManagedBinding lastBind;
};

// Passed to the same RegisterManaged as FakeBroker; what sets it apart is that it is a
// ManagedService too, with a list, bindings and a scope of its own.
class FakeService : public FakeBroker, public ManagedService {
 public:
  base::Result<std::vector<ManagedGrant>> List(const base::Context&, const std::string&) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("List");
    if (listFails) return base::IOError("invalid authorization service response");
    return listed;
  }
  base::Result<std::string> NewBinding(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("NewBinding");
    // The length stays at 5 + 39 + 1 = 45 characters because the counter is taken modulo 10. The
    // last digit tells bindings apart: the first ends in 0, the second in 1.
    return "pmbn_" + std::string(39, 'b') + std::to_string(bindings++ % 10);
  }
  int bindings = 0;
  base::Result<std::string> Scope(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    return scope;
  }
  // Stands for the platform account in use. Its hash is part of the folder name of stored grants,
  // so a test that changes it to "u2" makes grants stored before belong to another account.
  std::string scope = "http://127.0.0.2:1 u1";
  bool listFails = false;
};

// A grant that sign-in accepts: it has an active asset and the scope withService asks for by
// default. Tests take it and spoil one field, so that a refusal can come only from that field.
ManagedGrant grant(const std::string& id, const std::string& grantID = "g1") {
  ManagedGrant g;
  g.id = id;
  g.grant_id = grantID;
  g.login_method = "instagram";
  g.label = "@alice";
  g.scopes = {"instagram_basic"};
  g.assets = {ManagedAsset{"ig_1", "alice", "instagram_account", "active"}};
  g.connected_at = "2026-01-01T00:00:00Z";
  return g;
}

class ManagedTest : public StoreTest {
 protected:
  std::shared_ptr<StoreImpl> withService(std::vector<std::string> scopes = {"instagram_basic"}) {
    auto s = makeStore();
    EXPECT_TRUE(s->RegisterManaged("instagram", "Instagram", "zh", "en", scopes, service).ok());
    return s;
  }
  // A whole sign-in; the callback's outcome.
  std::pair<CallbackResult, base::Status> signIn(StoreImpl& s, const std::string& project = "demo") {
    // Bind answers whatever `bound` holds, so a test sets `bound` before calling this. The address
    // "/back" should come back in the result's ReturnTo.
    auto url = s.StartContextReturn(deadline(), project, "instagram", kCallback, "/back");
    EXPECT_TRUE(url.ok()) << (url.ok() ? "" : url.error().Message());
    // Without a successful start, lastAuth could still hold the state of an earlier sign-in, so
    // the callback isn't tried.
    if (!url.ok()) return {{}, url.error()};
    return s.CallbackReturn(deadline(), service->lastAuth.State, "code-1", "");
  }
  // Relative to the connections folder, and built from the scope at the time of the call. A test
  // that switches the scope has to take the path first, or it looks in the other account's folder.
  std::string grantPath(const std::string& project, const std::string& id) {
    return "managed/" + base::SHA256Hex(project) + "/instagram-" + base::SHA256Hex(service->scope) + "/" +
           base::SHA256Hex(id) + ".json";
  }
  // One service for the stores of a test, so its counts add up over them; TwoStoresMakeOneBinding
  // depends on that.
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
};

TEST_F(ManagedTest, Registration) {
  auto s = makeStore();
  auto broker = std::make_shared<FakeBroker>();
  // One key for each rule: empty, a capital letter, a leading digit, 65 characters, and the key of
  // a provider the store already has. They share one message, so the key is printed on failure.
  for (const std::string& key :
       {std::string(), std::string("Instagram"), std::string("9x"), std::string(65, 'a'), std::string("google")})
    EXPECT_EQ(s->RegisterManaged(key, "N", "", "", {}, broker).error().Message(),
              "invalid or duplicate managed provider")
        << key;
  EXPECT_FALSE(s->RegisterManaged("x", "", "", "", {}, broker).ok());
  EXPECT_FALSE(s->RegisterManaged("x", "X", "", "", {}, nullptr).ok());
  // Dots, dashes, underscores and digits are allowed after the first letter. Registering the same
  // key a second time is then refused, even with the same broker.
  ASSERT_TRUE(s->RegisterManaged("x.y-z_1", "X", "", "", {}, broker).ok());
  EXPECT_FALSE(s->RegisterManaged("x.y-z_1", "X", "", "", {}, broker).ok());
}

TEST_F(ManagedTest, CallbackAddresses) {
  auto s = withService();
  // Accepted are plain http, a literal IPv4 or IPv6 loopback address, an explicit port and one of
  // two exact paths. Each refused address breaks one of these: a host name, no port, https, a
  // query, a trailing slash, user info.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:7799/_velmont/oauth/callback", true},
      {"http://[::1]:7799/_pelmar/oauth/callback", true},
      {"http://localhost:7799/_velmont/oauth/callback", false},
      {"http://127.0.0.1/_velmont/oauth/callback", false},
      {"https://127.0.0.1:7799/_velmont/oauth/callback", false},
      {"http://127.0.0.1:7799/_velmont/oauth/callback?x=1", false},
      {"http://127.0.0.1:7799/_velmont/oauth/callback/", false},
      {"http://u@127.0.0.1:7799/_velmont/oauth/callback", false},
  };
  for (const Case& c : cases) {
    auto url = s->StartContextReturn(deadline(), "demo", "instagram", c.url, "");
    EXPECT_EQ(url.ok(), c.ok) << c.url << (url.ok() ? "" : ": " + url.error().Message());
    if (!c.ok) {
      EXPECT_EQ(url.error().Message(), "managed authorization requires an exact loopback callback");
    }
  }
  // The login address the service gives must be https to a host.
  for (const std::string bad : {"http://login.example/a", "https:///a", "https://u@login.example/a",
                                "https://login.example/a#f", "not a url"}) {
    // The callback is a valid one here, so the refusal comes from checking the broker's answer.
    // Besides plain http, an empty host, user info and a fragment are refused.
    service->loginURL = bad;
    auto url = s->StartContextReturn(deadline(), "demo", "instagram", kCallback, "");
    ASSERT_FALSE(url.ok()) << bad;
    EXPECT_EQ(url.error().Message(), "authorization service returned an invalid login URL") << bad;
  }
}

TEST_F(ManagedTest, SignInAndListing) {
  auto s = withService();
  // Before any binding: empty, and the service is not asked.
  auto none = s->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(service->count("List"), 0);

  // `bound` is what sign-in stores and `listed` is what later listings are compared with; they
  // must agree, or the grant just stored would be dropped or refused.
  service->bound = grant("igc_1");
  service->listed = {grant("igc_1")};
  auto [res, st] = signIn(*s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(res.Account, "igc_1");
  EXPECT_EQ(res.ReturnTo, "/back");
  EXPECT_EQ(service->lastAuth.Binding, "pmbn_" + std::string(39, 'b') + "0");
  EXPECT_EQ(service->lastBind.Code, "code-1");
  // Two return addresses are in play: the broker gets the callback address again with the code,
  // while "/back" stays with the store and comes out in the callback's result.
  EXPECT_EQ(service->lastBind.ReturnTo, kCallback);
  // The verifier is sent only with the code, the challenge already at the start. Hashing the one
  // must give the other, which shows that the store kept the verifier of this very sign-in.
  EXPECT_EQ(httpc::PKCEChallenge(service->lastBind.Verifier), service->lastAuth.Challenge);
  // Compact, 0600, under the hashes.
  auto text = base::ReadFile(data.str("connections/" + grantPath("demo", "igc_1")));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_TRUE(s->HasManagedConnections("demo"));
  bj::object row = s->List("demo")[1].as_object();  // Google, Instagram
  EXPECT_EQ(row.at("credential_store").as_string(), "service");
  EXPECT_EQ(row.at("accounts").at(0).at("account").as_string(), "igc_1");
  EXPECT_EQ(row.at("accounts").at(0).at("label").as_string(), "@alice");
  auto list = s->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].at("label").as_string(), "@alice");

  // Unusable grants store nothing.
  fs::remove_all(data.str("connections/managed"));
  // The stored igc_1 was deleted just before this, so the check at the end of this part shows that
  // the refused grants wrote nothing. This first one has the right scope but no asset.
  ManagedGrant bare = grant("igc_2");
  bare.assets.clear();
  service->bound = bare;
  EXPECT_EQ(signIn(*s).second.error().Message(),
            "Authorization did not provide usable accounts or required permissions; reconnect");
  // A second store over the same folder is needed because the required scopes are fixed at
  // registration. This one also wants "publish", which the grant lacks although its asset is fine.
  auto s2 = std::make_shared<StoreImpl>(data.str(), std::vector<std::string>{"demo"}, Options{&clock, {}});
  ASSERT_TRUE(s2->RegisterManaged("instagram", "Instagram", "", "", {"instagram_basic", "publish"}, service).ok());
  service->bound = grant("igc_2");
  EXPECT_EQ(signIn(*s2).second.error().Message(),
            "Authorization did not provide usable accounts or required permissions; reconnect");
  EXPECT_FALSE(s->HasManagedConnections("demo"));

  // Another platform account between start and return.
  auto url = s->StartContextReturn(deadline(), "demo", "instagram", kCallback, "");
  ASSERT_TRUE(url.ok());
  // The switch happens after the state was handed out and before it comes back. The callback must
  // compare the scope with the one at the start, or the grant would be filed under the wrong
  // account.
  service->scope = "http://127.0.0.2:1 u2";
  EXPECT_EQ(s->CallbackReturn(deadline(), service->lastAuth.State, "c", "").second.error().Message(),
            "product account changed during authorization; start again");
}

TEST_F(ManagedTest, ListingInStepWithTheService) {
  auto s = withService();
  service->bound = grant("igc_1");
  ASSERT_TRUE(signIn(*s).second.ok());
  // Stored with an empty grant_id on purpose: the last part of this test lists it with a new one,
  // which is accepted here but refused for igc_1, whose grant_id is known.
  service->bound = grant("igc_2", "");
  ASSERT_TRUE(signIn(*s).second.ok());
  const std::string f1 = grantPath("demo", "igc_1"), f2 = grantPath("demo", "igc_2");
  const std::string before1 = *base::ReadFile(data.str("connections/" + f1));
  // Answers that change nothing on disk.
  struct Case {
    // None of these lists names igc_2, yet its file must survive. The whole answer has to be
    // checked before any file is removed; removing while checking would lose connections on a bad
    // answer.
    const char* name;
    std::vector<ManagedGrant> listed;
    std::string want;
  } cases[] = {
      {"an id twice", {grant("igc_1"), grant("igc_1")}, "invalid connection metadata"},
      {"another grant_id", {grant("igc_1", "g-other")}, "connection credential source changed"},
      {"an invalid id", {grant(" igc_3")}, "invalid connection metadata"},
  };
  for (const Case& c : cases) {
    service->listed = c.listed;
    auto r = s->ManagedConnections(deadline(), "demo", "instagram");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(*base::ReadFile(data.str("connections/" + f1)), before1) << c.name;
    EXPECT_TRUE(fs::exists(data.str("connections/" + f2))) << c.name;
  }
  // A failed listing must not be taken for an empty one, since a connection that is absent from a
  // good answer is deleted from disk.
  service->listFails = true;
  EXPECT_FALSE(s->ManagedConnections(deadline(), "demo", "instagram").ok());
  EXPECT_TRUE(fs::exists(data.str("connections/" + f1)));
  service->listFails = false;
  // A stored grant without grant_id takes any; one the service dropped goes.
  service->listed = {grant("igc_2", "g-new")};
  auto r = s->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Of the two stored grants, igc_1 is absent from the answer and its file goes, while igc_2 had
  // no grant_id and so accepts "g-new". One remains.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_FALSE(fs::exists(data.str("connections/" + f1)));
  EXPECT_TRUE(fs::exists(data.str("connections/" + f2)));
}

TEST_F(ManagedTest, ValidatedOperations) {
  auto s = withService();
  service->bound = grant("igc_1");
  service->listed = {grant("igc_1")};
  ASSERT_TRUE(signIn(*s).second.ok());
  auto req = [&](bj::object o) { return s->ManagedRequest(deadline(), "demo", "instagram", o); };
  // A request that passes; each case below copies it and changes one key.
  const bj::object good{{"connection_id", "igc_1"},
                        {"asset_id", "ig_1"},
                        {"operation", "media.publish"},
                        {"operation_id", "op-1"},
                        {"input", bj::object{{"caption", "hi"}}}};
  const std::string required = "connection_id, asset_id, operation and operation_id are required";
  for (const std::string& op : {std::string("Media.publish"), std::string(), std::string(65, 'a')}) {
    bj::object o = good;
    o["operation"] = op;
    EXPECT_EQ(req(o).error().Message(), required) << op;
  }
  bj::object noID = good;
  noID.erase("operation_id");
  EXPECT_EQ(req(noID).error().Message(), required);
  // The refusals so far are decided from the request alone, before the broker is asked.
  EXPECT_EQ(service->count("Inspect"), 0);
  bj::object other = good;
  other["connection_id"] = "igc_9";
  EXPECT_EQ(req(other).error().Message(), "not connected");
  // A missing asset, then a connection that needs authorization again.
  ManagedGrant missing = grant("igc_1");
  // The file written at sign-in still says "active". The refusal therefore shows that the
  // service's present answer decides, not the stored copy.
  missing.assets[0].status = "missing";
  service->listed = {missing};
  EXPECT_EQ(req(good).error().Message(), "asset is not authorized for this connection");
  ManagedGrant again = grant("igc_1");
  again.needs_reconnect = true;
  service->listed = {again};
  EXPECT_EQ(req(good).error().Message(), "This connection needs authorization again");
  EXPECT_EQ(service->count("Request"), 0);
  // One inspection and one request per operation.
  service->listed = {grant("igc_1")};
  // Taken as a base because the refused requests above may have inspected the connection too; what
  // counts is the difference made by the one good request.
  const int inspections = service->count("Inspect");
  auto ok = req(good);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(base::json::Write(*ok), R"({"ok":true})");
  EXPECT_EQ(service->count("Inspect"), inspections + 1);
  EXPECT_EQ(service->count("Request media.publish"), 1);
}

TEST_F(ManagedTest, DisconnectsAndRemoval) {
  auto s = withService();
  service->bound = grant("igc_1");
  ASSERT_TRUE(signIn(*s).second.ok());
  // The service also lists one this computer never stored.
  service->listed = {grant("igc_1"), grant("igc_remote")};
  // Disconnecting an unknown id succeeds without asking the service to disconnect anything, so
  // repeating a disconnect does no harm.
  EXPECT_TRUE(s->DisconnectContext(deadline(), "demo", "instagram", "igc_none").ok());
  EXPECT_EQ(service->count("Disconnect"), 0);
  // An empty id means every connection of the provider: the stored igc_1 and also igc_remote,
  // which is known only from the service's list.
  ASSERT_TRUE(s->DisconnectContext(deadline(), "demo", "instagram", "").ok());
  EXPECT_EQ(service->count("Disconnect igc_1"), 1);
  EXPECT_EQ(service->count("Disconnect igc_remote"), 1);
  EXPECT_FALSE(s->HasManagedConnections("demo"));

  // Grants of another platform account block the removal of the project.
  service->listed = {};
  service->bound = grant("igc_1");
  ASSERT_TRUE(signIn(*s).second.ok());
  // The path is fixed before the scope changes, since grantPath would otherwise point into the
  // folder of "u2".
  const std::string file = data.str("connections/" + grantPath("demo", "igc_1"));
  service->scope = "http://127.0.0.2:1 u2";
  EXPECT_EQ(s->RemoveProject("demo").error().Message(),
            "This project still has managed connections; disconnect them in a supporting version before deleting it");
  EXPECT_TRUE(fs::exists(file));
  // A renamed grant file is no connection, but still counts.
  fs::rename(file, fs::path(file).parent_path() / "renamed.json");
  // Back to the first account, so the listing looks into the folder that holds the renamed file.
  // Its name no longer matches the hash of its id: no account is shown, but the project doesn't
  // count as empty either.
  service->scope = "http://127.0.0.2:1 u1";
  auto list = s->ManagedConnections(deadline(), "demo", "instagram");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(s->HasManagedConnections("demo"));
  EXPECT_EQ(s->List("demo")[1].at("accounts").as_array().size(), 0u);
}

TEST_F(ManagedTest, TwoStoresMakeOneBinding) {
  // Two stores of one data folder (as two processes would have) start at
  // once: the binding's file lock lets one make it and the other read it.
  auto a = withService();
  // Built directly on the same folder, so the two stores share no memory and can agree only
  // through the files.
  auto b = std::make_shared<StoreImpl>(data.str(), std::vector<std::string>{"demo"}, Options{&clock, {}});
  ASSERT_TRUE(b->RegisterManaged("instagram", "Instagram", "", "", {"instagram_basic"}, service).ok());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Each store is used by two threads, which covers the race inside one store as well as the one
  // between stores.
  for (auto* s : {a.get(), b.get(), a.get(), b.get()})
    ts.emplace_back([&, s] {
      if (s->StartContextReturn(deadline(), "demo", "instagram", kCallback, "").ok()) ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  // All four starts succeed with one call for a binding, so the other three must have used the
  // stored one. Two bindings would leave sign-ins started with one that was overwritten.
  EXPECT_EQ(service->count("NewBinding"), 1);
  const fs::path dir =
      data.str("connections/managed/" + base::SHA256Hex("demo") + "/instagram-" + base::SHA256Hex(service->scope));
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().filename() == "binding";
  EXPECT_EQ(files, 1);
}

TEST_F(ManagedTest, ProjectBindingOfABrokerWithoutService) {
  auto s = makeStore();
  auto broker = std::make_shared<FakeBroker>();
  ASSERT_TRUE(s->RegisterManaged("plain", "Plain", "", "", {}, broker).ok());
  auto url = s->StartContextReturn(deadline(), "demo", "plain", kCallback, "");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  auto b = base::ReadFile(data.str("connections/managed/" + base::SHA256Hex("demo") + "/binding"));
  ASSERT_TRUE(b.ok());
  // FakeBroker has no NewBinding, so the store makes this value itself. It lies directly in the
  // project's folder, with no scope in the path, and the file holds exactly the string passed to
  // Authorize.
  EXPECT_EQ(b->size(), 43u);
  EXPECT_EQ(broker->lastAuth.Binding, *b);
  // One added newline makes 44 characters. The file is neither trimmed nor replaced by a new
  // binding: the start fails, since a silent replacement would cut the project off from what was
  // bound before.
  data.Write("connections/managed/" + base::SHA256Hex("demo") + "/binding", *b + "\n");
  EXPECT_EQ(s->StartContextReturn(deadline(), "demo", "plain", kCallback, "").error().Message(),
            "invalid managed project binding");
}

}  // namespace
}  // namespace pelmar::connect::store::testing
