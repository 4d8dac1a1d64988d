/*
 * Sends requests to the project file and port preview handlers and compares status, body and
 * headers with what a browser should get. The file tests write real files and symlinks into the
 * project folder of the fixture's view; the port tests run a small local server and look at the
 * request that reached it. Access is varied by changing the fixture's project state and
 * configuration and by putting a user into the request's context.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/user.h"
#include "server/handler_names.h"
#include "server/pages/test_fixture.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::pages {
namespace {

namespace fs = std::filesystem;

class Previews : public ::testing::Test, public PagesFixture {
 protected:
  http::Recorder file(const std::string& target, const std::string& method = "GET") {
    return path(kHandleProjectFiles, testing::localRequest(method, target));
  }
  http::Recorder port(http::Request r) { return path(kHandlePort, std::move(r)); }
  // For plain GETs; a test that needs its own fields, method or body builds the request and uses
  // the overload above.
  http::Recorder port(const std::string& target) { return port(testing::localRequest("GET", target)); }
};

TEST_F(Previews, ProjectFilesStayInsideAndOutOfHiddenEntries) {
  write("site/index.html", "<h1>hi</h1>");
  write("notes.md", "# notes");
  write(".git/config", "[remote] url = https://token@example.com");
  write("a/.env", "KEY=1");
  write("empty/x.txt", "x");
  testkit::TempDir outside("outside");
  outside.Write("secret.txt", "secret");
  // The link's name is harmless but it resolves outside the project folder, so the containment
  // check on the resolved path refuses it.
  fs::create_symlink(outside.str("secret.txt"), fs::path(view.P().ws.Dir) / "leak.txt");
  // This link stays inside the project and its own name isn't hidden; it is refused because the
  // resolved path goes through .git.
  fs::create_symlink(fs::path(view.P().ws.Dir) / ".git" / "config", fs::path(view.P().ws.Dir) / "cfg");
  fs::create_symlink(fs::path(view.P().ws.Dir) / "notes.md", fs::path(view.P().ws.Dir) / "link.md");

  // A folder gives its index.html with or without the final slash. A folder without one also
  // answers 404 but with a text of its own, so the body tells which branch refused.
  struct Case {
    const char* target;
    int status;
    const char* body;  // the start of the body
  } cases[] = {
      {"/_velmont/project-files/notes.md", 200, "# notes"},
      {"/_velmont/project-files/link.md", 200, "# notes"},
      {"/_velmont/project-files/site/", 200, "<h1>hi</h1>"},
      {"/_velmont/project-files/site", 200, "<h1>hi</h1>"},
      {"/_velmont/project-files/.git/config", 404, "404 page not found"},
      {"/_velmont/project-files/a/.env", 404, "404 page not found"},
      {"/_velmont/project-files/a/../.git/config", 404, "404 page not found"},
      {"/_velmont/project-files/../../etc/passwd", 404, "404 page not found"},
      {"/_velmont/project-files/leak.txt", 404, "404 page not found"},
      {"/_velmont/project-files/cfg", 404, "404 page not found"},
      {"/_velmont/project-files/missing.txt", 404, "404 page not found"},
      {"/_velmont/project-files/empty", 404, "This is a directory"},
  };
  for (const auto& c : cases) {
    auto w = file(c.target);
    EXPECT_EQ(w.code(), c.status) << c.target;
    // Compares the start only, as the error bodies end in a newline that the table leaves out.
    EXPECT_EQ(w.body().rfind(c.body, 0), 0u) << c.target << ": " << w.body();
  }
  auto served = file("/_velmont/project-files/notes.md");
  // The list has no allow-same-origin, so a previewed page may run scripts but gets an opaque
  // origin and can't act as the application's own.
  EXPECT_EQ(served.sentHeader().Get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
  EXPECT_EQ(served.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.sentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(file("/_velmont/project-files/notes.md", "POST").code(), 405);
}

TEST_F(Previews, WhoMaySee) {
  write("notes.md", "n");
  // A project that isn't ready answers 404 even to a local request that is served otherwise.
  view.P().ready = false;
  auto closed = file("/_velmont/project-files/notes.md");
  EXPECT_EQ(closed.code(), 404);
  EXPECT_EQ(closed.body(), "No project is open\n");
  view.P().ready = true;

  ts.cfg->Server = true;
  // An empty role puts no user into the context at all, which differs from a user without rights.
  auto as = [&](const char* role, const std::string& target) {
    http::Request r = testing::localRequest("GET", target);
    if (*role) {
      auth::User u;
      u.id = "u1";
      u.role = role;
      r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, u);
    }
    return path(target.find("/port/") != std::string::npos ? kHandlePort : kHandleProjectFiles, std::move(r));
  };
  for (const char* role : {"", "viewer"})
    for (const char* target : {"/_velmont/project-files/notes.md", "/_velmont/port/5173/"}) {
      auto w = as(role, target);
      // Port 5173 isn't opened either, yet the body below is the role's message: the role is
      // checked before the port.
      EXPECT_EQ(w.code(), 403) << role << " " << target;
      EXPECT_EQ(w.body(), "Your role doesn't allow this; ask an admin\n");
    }
  EXPECT_EQ(as("member", "/_velmont/project-files/notes.md").code(), 200);
  // A member reaches only the ports an administrator opened.
  testkit::ScopedEnv env({{"PELMAR_PREVIEW_PORTS", "3000, 8080"}, {"VELMONT_PREVIEW_PORTS", std::nullopt}});
  // The spaces in "3000, 8080" are trimmed, giving the set {3000, 8080}; 5173 isn't in it.
  auto shut = as("member", "/_velmont/port/5173/");
  EXPECT_EQ(shut.code(), 403);
  EXPECT_EQ(shut.body(), "The preview of port 5173 isn't open on this server; ask an admin\n");
  // The redirect to the address with a final slash comes before the dial, so nothing has to listen
  // on 8080.
  EXPECT_EQ(as("member", "/_velmont/port/8080").code(), 302);
}

TEST_F(Previews, PortAddresses) {
  // 80 and 1023 are too low and 70000 too high; 7799 is in range but is the server's own port.
  // "-5173" fails the digits-only check, and the long run of nines is refused by its length before
  // it is parsed.
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/_velmont/port/80/", 400},    {"/_velmont/port/70000/", 400},
      {"/_velmont/port/7799/", 400},  {"/_velmont/port/abc/", 400},
      {"/_velmont/port/-5173/", 400}, {"/_velmont/port//", 400},
      {"/_velmont/port/1023/", 400},  {"/_velmont/port/99999999999999999999/", 400},
  };
  for (const auto& c : cases) {
    auto w = port(c.target);
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), "The port must be between 1024 and 65535 and not Pelmar's own\n") << c.target;
  }
  auto moved = port("/_velmont/port/5173?x=1");
  // The final slash makes relative links of the page resolve below the port's prefix. The new
  // address is built from the path alone, so ?x=1 isn't in it.
  EXPECT_EQ(moved.code(), 302);
  EXPECT_EQ(moved.sentHeader().Get("Location"), "/_velmont/port/5173/");

  // A port nobody listens on: one taken and let go again.
  int freePort = 0;
  {
    // The port is read while the server exists and used once the block's end has destroyed it.
    testkit::TestServer gone([](const testkit::TestRequest&, testkit::TestConn&) {});
    freePort = gone.port();
  }
  auto nothing = port("/_velmont/port/" + std::to_string(freePort) + "/");
  EXPECT_EQ(nothing.code(), 502);
  EXPECT_EQ(nothing.body(), "Nothing is running on port " + std::to_string(freePort) + " on this machine\n");
}

TEST_F(Previews, PortProxyKeepsTheServiceCredentialsAtHome) {
  // Declared before dev, so it outlives the server whose handler writes to it.
  testkit::TestRequest seen;
  testkit::TestServer dev([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    seen = r;
    if (r.target.rfind("/old", 0) == 0)
      return c.Respond(302, {{"Location", "/login?next=%2F"}, {"Set-Cookie", "sid=1"}, {"Set-Cookie", "b=2"}}, "");
    c.Respond(200,
              {{"Content-Type", "text/html"},
               {"Content-Security-Policy", "default-src *"},
               {"Set-Cookie", "sid=1"},
               {"X-Dev", "vite"}},
              "<p>dev " + r.method + " " + r.body + "</p>");
  });
  const std::string base = "/_velmont/port/" + std::to_string(dev.port());

  http::Request r = testing::localRequest("POST", base + "/a%20b/c?q=1&r=2", "payload");
  // The length of "payload".
  r.contentLength = 7;
  r.header.Set("Cookie", "pelmar_project=demo");
  r.header.Set("X-Pelmar-Token", "secret");
  r.header.Set("X-Forwarded-For", "10.0.0.1");
  r.header.Set("Accept", "text/html");
  auto w = port(std::move(r));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "<p>dev POST payload</p>");
  // The target is escaped again from the path, so the space must come out as %20, with the query
  // unchanged.
  EXPECT_EQ(seen.target, "/a%20b/c?q=1&r=2");
  EXPECT_EQ(seen.header["host"], "127.0.0.1:" + std::to_string(dev.port()));
  EXPECT_EQ(seen.header["x-forwarded-prefix"], base);
  EXPECT_EQ(seen.header["accept"], "text/html");
  for (const char* gone : {"cookie", "x-pelmar-token", "x-forwarded-for"})
    EXPECT_FALSE(seen.header.count(gone)) << gone;
  EXPECT_FALSE(w.sentHeader().Has("Set-Cookie"));
  // Browsers enforce every policy they receive, so the service's "default-src *" has to be
  // replaced, not joined by a second one.
  EXPECT_EQ(w.sentHeader().Values("Content-Security-Policy").size(), 1u);
  EXPECT_EQ(w.sentHeader().Get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
  EXPECT_EQ(w.sentHeader().Get("X-Dev"), "vite");

  // A service that refuses to switch protocols: the proxy's own 502.
  http::Request up = testing::localRequest("GET", base + "/ws");
  up.header.Set("Upgrade", "websocket");
  up.header.Set("Connection", "Upgrade");
  auto refused = port(std::move(up));
  EXPECT_EQ(refused.code(), 502);
  EXPECT_EQ(refused.body(), "The service on port " + std::to_string(dev.port()) + " didn't answer properly\n");
  // The service did get the request, with the Upgrade field put back by the proxy; its 200 in
  // place of 101 caused the refusal.
  EXPECT_EQ(seen.target, "/ws");
  EXPECT_EQ(seen.header["upgrade"], "websocket");

  auto moved = port(base + "/old");
  EXPECT_EQ(moved.code(), 302);
  // The proxy doesn't follow the redirect itself. It puts the prefix before "/login?next=%2F", so
  // the browser stays inside the preview.
  EXPECT_EQ(moved.sentHeader().Get("Location"), base + "/login?next=%2F");
  EXPECT_FALSE(moved.sentHeader().Has("Set-Cookie"));
}

}  // namespace
}  // namespace pelmar::server::pages
