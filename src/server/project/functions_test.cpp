/*
 * Checks what function runs get from the server: the platform's project list, the hooks localHost
 * builds, the mapping from upload addresses to files, and the table views of projects that are not
 * open. Tests that need a server start their own TestServer and keep their files under its folder,
 * ts.dir, so no cached list, store or machine id carries over from one test to another. The hooks
 * are built on the view that readyProject returns, while otherProject takes the core and a
 * workspace, and assetFile needs neither.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "httpc/policy_fetch.h"
#include "lumbra/workspace.h"
#include "server/project/functions.h"
#include "server/test_util.h"
#include "testkit/file.h"

namespace pelmar::server {
namespace {

using testing::platformRow;
using Rows = std::vector<projects::backendInfo>;

// The platform's project list is asked for at most once in 300 s; a failed
// listing keeps the last good list.
TEST(VelmontProjects, KeptFiveMinutesAndKeptOnFailure) {
  int calls = 0;
  bool failing = false;
  testing::TestServer ts;
  // The stub counts a call before it decides to fail, so calls includes failed listings. Both
  // variables are captured by reference, which lets the test switch the outcome halfway through.
  ts.s.C().listBackends = [&](const config::Config&, const base::Context&, const std::string&) -> base::Result<Rows> {
    calls++;
    if (failing) return base::Other("platform down");
    return Rows{platformRow("p1", "One"), platformRow("p2", "Two")};
  };
  base::ManualClock clock;
  ts.s.C().clock = &clock;
  Server view = ts.readyProject("shop");

  EXPECT_EQ(velmontProjects(view), (std::vector<std::string>{"p1", "p2"}));
  // One second short of the 300 s limit: the list comes from memory and calls stays at 1.
  clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(velmontProjects(view), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(calls, 1);
  failing = true;
  // 299 + 2 = 301 s have now passed, so the list is asked for again. That attempt fails; calls
  // reaching 2 shows it was made, and the unchanged ids show that the old list survived it.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(velmontProjects(view), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(calls, 2);
}

// The hooks of the open project on a single computer: the log folder, the
// workspace record, the machine's id kept across calls, ctx.exec allowed.
TEST(LocalHost, FoldersWorkspaceAndMachine) {
  testing::TestServer ts;
  Server view = ts.readyProject("shop");
  localfn::Host h = localHost(view);
  EXPECT_EQ(h.LogDir, (ts.dir / "logs" / "local" / "shop").string());
  EXPECT_FALSE(h.NoExec);
  EXPECT_TRUE(h.Fetch && h.Download && h.Secret && h.LLM && h.DB);
  // An assertion that stops the test, because the next line dereferences the record.
  ASSERT_TRUE(h.Workspace);
  const localfn::Record& ws = *h.Workspace;
  EXPECT_EQ(ws.at("project_id"), "shop");
  EXPECT_EQ(ws.at("logs_dir"), boost::json::value(h.LogDir));
  // The key must be present even with no projects to name: at() throws on a missing one, so an
  // empty array is a different result from leaving the entry out.
  EXPECT_EQ(ws.at("velmont_projects"), boost::json::array{});

  const std::string id(ws.at("machine").at("id").as_string());
  EXPECT_EQ(id.size(), 24u);
  // The id is also on disk in machine-id. The text is trimmed before the comparison, so
  // surrounding whitespace in the file does not matter.
  auto kept = base::ReadFile(ts.dir / "machine-id");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(base::TrimSpace(*kept), id);
  // A second host built from the same view has to report the same id; making a new one per call
  // would fail here.
  EXPECT_EQ(localHost(view).Workspace->at("machine").at("id"), boost::json::value(id));
}

TEST(Assets, AddressesOfTheServicesOwnUploads) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string url;
    bool asset;
  };
  // An accepted address is a bare path or a loopback origin with a port, then either upload
  // prefix, 32 lowercase hex digits and an optional short extension. Nothing may follow, so a
  // query string is refused, as are uppercase digits and a ".." segment.
  const std::vector<Case> cases = {
      {"/_velmont/uploaded/" + hex, true},
      {"/_pelmar/uploaded/" + hex + ".png", true},
      {"http://127.0.0.1:7799/_velmont/uploaded/" + hex + ".webp", true},
      {"https://localhost:1/_pelmar/uploaded/" + hex, true},
      {"http://example.com:80/_velmont/uploaded/" + hex, false},
      {"http://127.0.0.1/_velmont/uploaded/" + hex, false},  // the origin carries a port
      {"/_velmont/uploaded/" + hex + "?x=1", false},
      {"/_velmont/uploaded/0123456789ABCDEF0123456789ABCDEF", false},
      {"/_velmont/uploaded/" + hex + ".toolongext", false},
      {"/_velmont/uploaded/../" + hex, false},
  };
  for (const Case& c : cases) {
    auto f = assetFile("/data", c.url);
    EXPECT_EQ(f.has_value(), c.asset) << c.url;
    if (f) {
      // rfind with position 0 is a starts-with test. Only the start is compared because the file
      // name may go on with the extension from the address.
      EXPECT_EQ(f->rfind("/data/assets/" + hex, 0), 0u) << *f;
    }
  }
}

// Fetches and downloads of uploaded assets are answered from the asset
// folder; a missing asset is a 404 answer for a fetch and an error for a
// download.
TEST(Assets, FetchAndDownloadFromDisk) {
  testing::TestServer ts;
  Server view = ts.readyProject("shop");
  const std::string hex = "00112233445566778899aabbccddeeff";
  std::filesystem::create_directories(ts.dir / "assets");
  // The two assets share their hex digits and differ in the extension alone, so a lookup that
  // dropped or added an extension would return the wrong body or type.
  ASSERT_TRUE(base::WriteFileAtomic(ts.dir / "assets" / (hex + ".png"), "\x89PNG\r\n\x1a\nrest", 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(ts.dir / "assets" / hex, "%PDF-1.4 body", 0600).ok());
  localfn::Host h = localHost(view);
  const base::Context ctx = base::Context::Background();

  localfn::FetchRequest req;
  req.URL = "/_velmont/uploaded/" + hex + ".png";
  auto png = h.Fetch(ctx, req);
  ASSERT_TRUE(png.ok()) << png.error().Message();
  EXPECT_EQ(png->Status, 200);
  EXPECT_EQ(png->Headers.at("content-type"), "image/png");
  EXPECT_EQ(png->Body, "\x89PNG\r\n\x1a\nrest");
  req.URL = "/_velmont/uploaded/" + hex;  // no extension: the content tells
  EXPECT_EQ(h.Fetch(ctx, req)->Headers.at("content-type"), "application/pdf");
  req.URL = "/_velmont/uploaded/ffffffffffffffffffffffffffffffff";
  auto missing = h.Fetch(ctx, req);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->StatusText, "Not Found");

  const std::string dest = (ts.dir / "copy.bin").string();
  // The full address with the other prefix must lead to the same file as the bare path fetched
  // above. The result carries the content type, while the bytes go to dest.
  auto type = h.Download(ctx, "http://127.0.0.1:7799/_pelmar/uploaded/" + hex + ".png", dest);
  ASSERT_TRUE(type.ok()) << type.error().Message();
  EXPECT_EQ(*type, "image/png");
  EXPECT_EQ(*base::ReadFile(dest), "\x89PNG\r\n\x1a\nrest");
  EXPECT_EQ(*h.Download(ctx, "/_velmont/uploaded/" + hex, dest), "");
  EXPECT_FALSE(h.Download(ctx, "/_velmont/uploaded/ffffffffffffffffffffffffffffffff", dest).ok());
}

// A closed project's records-store view is made once; a store that can't be
// opened fails each call and is tried again next time.
TEST(OtherProject, ViewKeptAndStoreRetried) {
  testing::TestServer ts;
  const std::filesystem::path backends = ts.dir / "backends";
  lumbra::Workspace ws{(backends / "leads").string(), "leads", "", "", ""};
  // The table is known by its file name, reminders, not by the display name "Reminders" inside the
  // declaration.
  testkit::WriteFile(backends / "leads/tables/reminders.json",
                     R"({"name":"Reminders","json_schema":{"type":"object"}})");
  projectDB one = otherProject(ts.s, ws);
  projectDB two = otherProject(ts.s, ws);
  // Comparing the pointers shows that both views share one store client; equal contents would not
  // prove that.
  EXPECT_EQ(one.c.get(), two.c.get());
  EXPECT_FALSE(one.onWrite);
  EXPECT_TRUE(one.isTable("reminders"));
  EXPECT_FALSE(one.isTable("orders"));

  lumbra::Workspace shop{(backends / "shop").string(), "shop", "", "", ""};
  testkit::WriteFile(backends / "shop/tables/orders.json", R"({"name":"Orders","json_schema":{"type":"object"}})");
  const std::filesystem::path dataDB = ts.dir / "workspaces/shop/data.db";
  // A directory at this path keeps the store from opening its database file, which gives a failure
  // the test can later undo.
  std::filesystem::create_directories(dataDB);  // a folder where the store's file would be
  testing::LogCapture logs;
  // Two rounds, so that the second one meets whatever the first failure left behind; it must
  // report the error again.
  for (int i = 0; i < 2; ++i) {
    auto r = localDB(otherProject(ts.s, shop)).Query(base::Context::Background(), "orders", {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "Can't reach the project's database: ")) << r.error().Message();
  }
  std::filesystem::remove_all(dataDB);
  // The workspace is the same and only the obstacle is gone. If the earlier failure had been
  // remembered, this query would still return it.
  auto r = localDB(otherProject(ts.s, shop)).Query(base::Context::Background(), "orders", {});
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

}  // namespace
}  // namespace pelmar::server
