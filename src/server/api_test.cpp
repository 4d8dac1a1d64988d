/*
 * Checks that API requests reach the handler of the first route table row that fits them, and that
 * the table and docs/api.md cover each other. Recording handlers write their name and the path
 * remainder into a Hit owned by the test, and the assertions compare that Hit with the expected
 * row. Requests take one of two ways in: straight to handleAPI with a project made ready, or
 * through ts.serve, where a missing project can stop them first. The documentation test needs no
 * server: it parses the reference's tables and looks each path up with the same matching functions
 * the dispatch test uses.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testkit/temp_dir.h"

#include "base/json.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

using testing::apiRequest;
using testing::TestServer;

// What the last recording handler saw. Both fields stay empty when no recorder ran, which is how
// the tests express "no row answered".
struct Hit {
  std::string handler;
  std::string rest;
};

// Registers a recording handler under every name of the API table, and one
// for the account paths.
void registerAll(Registry& reg, Hit* hit) {
  // The name is copied into each handler, but the Hit is held by pointer, so it must outlive the
  // server. The tests declare the Hit before the TestServer for that reason.
  auto record = [hit](std::string name) {
    return [hit, name](const Server&, http::ResponseWriter& w, http::Request&, const std::string& rest) {
      hit->handler = name;
      hit->rest = rest;
      w.Write("ok");
    };
  };
  // Rows that share a handler name simply overwrite the entry with an equal recorder, so a Hit
  // tells which handler ran but not which of its rows matched.
  for (const APIRoute& row : apiRoutes()) reg.api[row.handler] = record(row.handler);
  reg.api["handleAuth"] = record("handleAuth");
}

// Pins chosen results of the table's order, method filter and remainder cutting. It calls
// handleAPI directly with a ready project, so the check for a selected project plays no part here.
TEST(APIRoutes, OrderAndRemainders) {
  Hit hit;
  TestServer ts([&](Registry& reg) { registerAll(reg, &hit); });
  Server v = ts.readyProject("shop");
  struct Case {
    const char* method;
    const char* path;
    const char* handler;  // empty: no row answers
    const char* rest;
  };
  // Neighbouring cases show the fall-through. POST agent/chats/c1/feedback gives the feedback
  // handler "c1", while GET on the same path passes that row by and gives apiChatGet
  // "c1/feedback". Likewise DELETE local/files/link ends at the delete handler with "link" as the
  // remainder. "pluginsx" against "plugins/abc/x" shows that a match has to end at a segment
  // boundary.
  const Case cases[] = {
      {"POST", "local/files/link", "apiLocalFileLink", ""},
      {"POST", "local/files/from-chunk", "apiLocalFileFromChunk", ""},
      {"DELETE", "local/files/link", "apiLocalFileDelete", "link"},
      {"POST", "local/files", "apiLocalFileUpload", ""},
      {"POST", "nodes/mine/token", "apiNodePAT", ""},
      {"GET", "nodes/mine", "apiMyNodes", ""},
      {"GET", "nodes/mine/x/y", "apiMyNodes", "x/y"},
      {"GET", "agent/engine", "apiAgentEngine", ""},
      {"GET", "nodes", "apiNodes", ""},
      {"DELETE", "nodes/n1", "apiNodes", "n1"},
      {"POST", "setup/move/open", "apiMoveOpen", ""},
      {"GET", "setup/move/estimate", "apiMoveEstimate", ""},
      {"DELETE", "setup/move", "apiMoveProject", ""},
      {"GET", "setup/import/status", "apiImportStatus", ""},
      {"GET", "setup/import", "apiImportProject", ""},
      {"PUT", "setup/import", "", ""},
      {"POST", "agent/chats/c1/feedback", "apiChatFeedback", "c1"},
      {"GET", "agent/chats/c1/feedback", "apiChatGet", "c1/feedback"},
      {"GET", "agent/chats", "apiChatList", ""},
      {"PATCH", "agent/chats/c1", "apiChatTitle", "c1"},
      {"DELETE", "agent/chats/c1", "apiChatDelete", "c1"},
      {"POST", "local/dev-runs/r2/undo", "apiDevUndo", "r2"},
      {"POST", "local/runs/r1/show", "apiLocalShow", "r1"},
      {"POST", "local/runs/r1/abort", "apiLocalAbort", "r1"},
      {"POST", "local/runs/r1", "", ""},
      {"GET", "work", "", ""},
      {"GET", "work/list", "apiWork", "list"},
      {"GET", "plugins", "handlePlugins", ""},
      {"GET", "plugins/abc/x", "handlePlugins", "abc/x"},
      {"GET", "pluginsx", "", ""},
      {"GET", "settings/servers", "apiTeamServers", ""},
      {"GET", "settings/servers/projects", "apiTeamServers", "projects"},
      {"GET", "settings/servers/other", "", ""},
      {"GET", "settings/remote/tunnel", "", ""},  // no tunnel client
      {"GET", "remote/devices", "", ""},
      {"PATCH", "settings/llm", "", ""},
      {"PUT", "settings/llm", "apiLLMUpdate", ""},
      {"DELETE", "settings/llm/models/m1", "apiLLMDeleteModel", "m1"},
      {"DELETE", "settings/llm/providers/p1", "apiLLMDeleteProvider", "p1"},
      {"GET", "settings/connections", "apiConnections", ""},
      {"GET", "settings/connections/google/assets", "apiConnectionAssets", "google"},
      {"PUT", "settings/connections/google/client", "apiConnectionClient", "google"},
      {"DELETE", "settings/connections/google", "apiConnectionDelete", "google"},
      {"GET", "settings/connections/google", "", ""},
      {"POST", "settings/mcp/reconnect", "apiMCPAction", "reconnect"},
      {"POST", "settings/mcp/logout", "apiMCPAction", "logout"},
      {"GET", "settings/browser", "browserSettings", ""},
      {"GET", "settings/domain/check", "apiDomain", "check"},
      {"GET", "settings/storage", "apiStorage", ""},
      {"DELETE", "settings/secrets/API_KEY", "apiSecretsDelete", "API_KEY"},
      {"GET", "db/orders", "apiDB", "orders"},
      {"POST", "desktop/update/check", "apiDesktopUpdate", "check"},
      {"GET", "status", "apiStatus", ""},
      {"POST", "status", "", ""},
      {"GET", "setupx", "", ""},
      {"GET", "agent/acp/c1/events", "apiACP", "c1/events"},
      {"GET", "auth/me", "handleAuth", "me"},
      {"POST", "login", "apiLoginStart", ""},
      {"GET", "login", "apiLoginPoll", ""},
  };
  for (const Case& c : cases) {
    // A request that no row answers leaves the Hit untouched, so without this reset a 404 case
    // would still show the previous case's handler.
    hit = {};
    http::Request r = apiRequest(c.method, std::string("/_velmont/api/") + c.path);
    http::Recorder w;
    handleAPI(v, w, r);
    EXPECT_EQ(hit.handler, c.handler) << c.method << " " << c.path;
    EXPECT_EQ(hit.rest, c.rest) << c.method << " " << c.path;
    if (!*c.handler) {
      EXPECT_EQ(w.code(), 404) << c.method << " " << c.path;
      // The expected body goes through the JSON writer too, so escaping agrees. The message names
      // the path without the /_velmont/api/ prefix, and the body ends with a newline.
      EXPECT_EQ(w.body(), base::json::Write(
                              boost::json::object{{"error", std::string("No such endpoint: ") + c.method + " " +
                                                                c.path + " (the API is described in docs/api.md)"}}) +
                              "\n");
    }
    // Both headers are expected on every answer, 404 included, and must carry the same value.
    EXPECT_FALSE(w.sentHeader().Get("X-Velmont").empty()) << c.path;
    EXPECT_EQ(w.sentHeader().Get("X-Pelmar"), w.sentHeader().Get("X-Velmont")) << c.path;
  }
}

// The dispatcher finds rows by the path's first segment: for paths made from
// every row of the table (whole, one segment deeper, run on past a segment's
// end, with each row's suffix) and every method, the answering row is the
// first one of the whole table whose test, method and condition hold.
TEST(APIRoutes, DispatchAgreesWithTheWholeTable) {
  Hit hit;
  TestServer ts([&](Registry& reg) { registerAll(reg, &hit); });
  Server v = ts.readyProject("shop");
  // Hand-picked edges: empty, a lone slash, an unknown first segment, and first segments with and
  // without a trailing slash. The set drops duplicates that different rows produce.
  std::set<std::string> paths = {"", "/", "x", "status/", "settings", "settings/", "local", "agent/chats/"};
  for (const APIRoute& row : apiRoutes()) {
    std::string p = row.path;
    // A row with path "a/" and suffix "/e" yields "a/", "a/x", "a//x", "a/x/y", "a///e" and
    // "a/x/e", and the step below adds "a". That covers exact, deeper, overrun and suffixed forms.
    for (const std::string& tail : {std::string(), std::string("x"), std::string("/x"), std::string("x/y"),
                                    std::string("/") + row.extra, std::string("x") + row.extra})
      paths.insert(p + tail);
    if (!p.empty() && p.back() == '/') paths.insert(p.substr(0, p.size() - 1));
  }
  for (const std::string& p : paths) {
    if (p.rfind("auth/", 0) == 0) continue;  // the account paths come first
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      // Stays empty when the scan finds no row, and then the dispatcher must not have run a
      // recorder either.
      Hit want;
      std::string rest;
      for (const APIRoute& row : apiRoutes()) {
        // matchRoute fills rest before the method is tested, so rest may come from a row that is
        // then passed over. Only the row that passes all the tests copies it into want.
        if (!matchRoute(row, p, rest) || !methodAllowed(row, method)) continue;
        // Rows can depend on the running server: kLocal rows drop out when the configuration has
        // Server set, kTunnel rows when there is no tunnel. The scan then continues, so a later
        // row may still answer.
        if (row.cond == Cond::kLocal && v.C().cfg->Server) continue;
        if (row.cond == Cond::kTunnel && !v.C().tunnel) continue;
        want = {row.handler, rest};
        break;
      }
      hit = {};
      http::Request r = apiRequest(method, "/_velmont/api/" + p);
      http::Recorder w;
      handleAPI(v, w, r);
      EXPECT_EQ(hit.handler, want.handler) << method << " " << p;
      EXPECT_EQ(hit.rest, want.rest) << method << " " << p;
    }
  }
}

TEST(APIRoutes, UnregisteredRowsAreSkipped) {
  Hit hit;
  // Only the generic chat row is built: the feedback row is skipped, so a
  // feedback POST finds no row that takes POST and answers 404.
  TestServer ts([&](Registry& reg) {
    reg.api["apiChatGet"] = [&](const Server&, http::ResponseWriter&, http::Request&, const std::string& rest) {
      hit = {"apiChatGet", rest};
    };
  });
  Server v = ts.readyProject("shop");
  http::Recorder w;
  http::Request post = apiRequest("POST", "/_velmont/api/agent/chats/c1/feedback");
  handleAPI(v, w, post);
  EXPECT_EQ(w.code(), 404);
  // A second recorder keeps the 404 of the POST apart from the answer to the GET.
  http::Recorder w2;
  http::Request get = apiRequest("GET", "/_velmont/api/agent/chats/c1/feedback");
  handleAPI(v, w2, get);
  EXPECT_EQ(hit.handler, "apiChatGet");
  EXPECT_EQ(hit.rest, "c1/feedback");
}

// No project is made ready here, and requests go through ts.serve rather than handleAPI, so the
// project check runs before routing.
TEST(APIRoutes, GateWithoutAReadyProject) {
  Hit hit;
  TestServer ts([&](Registry& reg) { registerAll(reg, &hit); });
  struct Case {
    const char* method;
    const char* path;
    int want;  // 0: reaches its handler
  };
  // The two misspelt paths differ on purpose: "settingsx" is stopped with 409 like any path that
  // needs a project, while "setupx" gets past that check and ends as 404 because no row matches
  // it.
  const Case cases[] = {
      {"GET", "status", 0},     {"GET", "settings/llm", 0}, {"POST", "setup", 0},
      {"GET", "usage", 0},      {"GET", "login", 0},        {"POST", "desktop/update/check", 0},
      {"GET", "auth/me", 0},    {"GET", "db/orders", 409},  {"GET", "agent/chats", 409},
      {"GET", "template", 409}, {"GET", "settingsx", 409},  {"GET", "setupx", 404},
  };
  for (const Case& c : cases) {
    hit = {};
    auto w = ts.serve(apiRequest(c.method, std::string("/_velmont/api/") + c.path));
    if (c.want == 0) {
      EXPECT_FALSE(hit.handler.empty()) << c.path;
      continue;
    }
    EXPECT_EQ(w.code(), c.want) << c.path;
    // A refused request must not have run a handler, whatever status it got.
    EXPECT_TRUE(hit.handler.empty()) << c.path;
    EXPECT_FALSE(w.sentHeader().Get("X-Velmont").empty()) << c.path;
    if (c.want == 409) {
      // Compared as exact text, so key order, spacing and the final newline count. With no project
      // named, the error is the bare sentence without a reason.
      EXPECT_EQ(w.body(), "{\"error\":\"No project selected yet\",\"setup_required\":true}\n") << c.path;
      EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_FALSE(w.sentHeader().Has("Cache-Control"));
    }
  }
}

TEST(APIRoutes, GateSaysWhyTheNamedProjectIsNotOpen) {
  Hit hit;
  TestServer ts([&](Registry& reg) { registerAll(reg, &hit); });
  // Writes a file below the server's data folder, creating parent folders as needed. The temporary
  // stream closes at the end of its statement, so the file is complete before a request reads it.
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((ts.dir / rel).parent_path());
    std::ofstream(ts.dir / rel) << text;
  };
  // One project file lacks project_id, the other has an id that differs from its folder name.
  // These are two separate reasons for a project not to open.
  put("backends/bad/.pelmar/project.json", R"({"name": "Bad"})");
  put("backends/other/.pelmar/project.json", R"({"project_id": "elsewhere"})");
  struct Case {
    const char* header;   // X-Pelmar-Project; empty: none
    const char* backend;  // config.json's "backend"
    const char* error;
  };
  // The header names the project in the first four cases; with no header, the configured backend
  // is used, and the message says so. "Nope!" fails on the form of the id, whereas "nope" is well
  // formed but has no folder. With neither set, only the general sentence remains.
  const Case cases[] = {
      {"nope", "", "No project selected yet. No such project: nope (the data folder has no folder backends/nope/)"},
      {"Nope!", "", "No project selected yet. No such project: Nope! (a project id is 1 to 63 of a-z, 0-9 and -)"},
      {"bad", "",
       "No project selected yet. The project bad did not open: .velmont/project.json has no project_id (the file "
       "read is .pelmar/project.json) (its project file .pelmar/project.json needs at least {\"project_id\": "
       "\"bad\"})"},
      {"other", "",
       "No project selected yet. The project other did not open: its project_id is elsewhere, not the folder's name "
       "other (its project file .pelmar/project.json needs at least {\"project_id\": \"other\"})"},
      {"", "gone",
       "No project selected yet. \"backend\" in config.json is gone: No such project: gone (the data folder has no "
       "folder backends/gone/)"},
      {"", "", "No project selected yet"},
  };
  for (const Case& c : cases) {
    // Set for each case, empty included, because the setting persists in ts.cfg: the last case
    // depends on "gone" being cleared.
    testing::tweakSettings(*ts.cfg, [&](config::Settings& st) { st.Backend = c.backend; });
    http::Request r = apiRequest("GET", "/_velmont/api/db/orders");
    // An empty entry sends no header at all, rather than a header with an empty value.
    if (*c.header) r.header.Set("X-Pelmar-Project", c.header);
    auto w = ts.serve(r);
    EXPECT_EQ(w.code(), 409) << c.header;
    auto body = base::json::Parse(w.body());
    // Has to be an ASSERT, since the lines after it read from the parsed value.
    ASSERT_TRUE(body.ok()) << w.body();
    EXPECT_EQ(body->at("error").as_string(), c.error) << c.header;
    EXPECT_TRUE(body->at("setup_required").as_bool());
  }
}

// One line of a route table in docs/api.md: its methods ("any" for every
// method) and the paths it names, placeholders as "<…>".
struct docLine {
  // Counted from 1, so failure messages can point at docs/api.md:line.
  int line = 0;
  std::vector<std::string> methods;
  std::vector<std::string> paths;
};

// Keeps table lines with at least three cells whose first cell holds only known methods. For
// example, "| GET, POST | `a/b?q=1`, `…/c` | text |" gives the methods GET and POST and the paths
// "a/b" and "a/c".
std::vector<docLine> docLines(const std::string& text) {
  std::vector<docLine> out;
  const std::set<std::string> known = {"GET", "POST", "PUT", "PATCH", "DELETE", "any"};
  std::vector<std::string> lines = base::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!base::HasPrefix(lines[i], "| ")) continue;
    std::vector<std::string> cells = base::Split(lines[i], " | ");
    if (cells.size() < 3) continue;
    docLine d;
    d.line = static_cast<int>(i + 1);
    for (const std::string& m : base::Split(std::string(base::TrimSpace(cells[0].substr(2))), ", "))
      d.methods.push_back(m);
    if (!std::all_of(d.methods.begin(), d.methods.end(), [&](const std::string& m) { return known.count(m) > 0; }))
      continue;  // a header or another table
    // The paths in backquotes, without a query, "…/x" written after the
    // first one meaning the same path with its last part changed.
    const std::string& cell = cells[1];
    std::string first;
    // Each round takes one backquoted span. Moving at to the closing quote makes the next search
    // begin after it, so text between two spans is never read as a path; an unpaired quote ends
    // the loop.
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
      size_t end = cell.find('`', at + 1);
      if (end == std::string::npos) break;
      std::string path = cell.substr(at + 1, end - at - 1);
      // Without a "?", find returns npos and substr keeps the whole path.
      path = path.substr(0, path.find('?'));
      // "…" takes three bytes in UTF-8, so substr(4) drops it and the slash. The replacement
      // builds on the first path of the cell, not the one just before: after "a/b", both "…/c" and
      // "…/d" become siblings of "a/b".
      if (base::HasPrefix(path, "…/") && !first.empty()) path = first.substr(0, first.rfind('/') + 1) + path.substr(4);
      if (first.empty()) first = path;
      d.paths.push_back(path);
      at = end;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A path of the reference with each placeholder filled in.
std::string concrete(const std::string& path) {
  static const std::regex placeholder("<[^>]*>");
  return std::regex_replace(path, placeholder, "x1");
}

// The first row of the table that answers the method and the path, when
// its handler is registered; null when none.
const APIRoute* firstRow(const std::string& method, const std::string& path) {
  std::string rest;
  for (const APIRoute& row : apiRoutes())
    if (matchRoute(row, path, rest) && methodAllowed(row, method == "any" ? "GET" : method)) return &row;
  return nullptr;
}

TEST(APIDocs, EveryRouteHasALineAndEveryLineARoute) {
  auto text = base::ReadFile(testkit::SourcePath("docs/api.md"));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  std::vector<docLine> lines = docLines(*text);
  // Stops early if the parser recognises too little, for instance after a change of table layout;
  // otherwise the first loop would have nothing to check and the second would report nearly every
  // row.
  ASSERT_GT(lines.size(), 100u);
  // Which rows the lines document, method by method ("" for any).
  std::set<std::pair<const APIRoute*, std::string>> documented;
  // Every path on a line is paired with every method on it, so two methods and two paths need four
  // answers. Only the first matching row gets credit: a row shadowed by an earlier one shows up
  // below as undocumented.
  for (const docLine& d : lines)
    for (const std::string& path : d.paths)
      for (const std::string& m : d.methods) {
        const APIRoute* row = firstRow(m, concrete(path));
        EXPECT_NE(row, nullptr) << "docs/api.md:" << d.line << ": no route answers " << m << " " << path;
        if (row) documented.insert({row, m});
      }
  for (const APIRoute& row : apiRoutes()) {
    // An empty methods string means the row takes every method, and becomes an empty list here.
    std::vector<std::string> methods = row.methods[0] ? base::Split(row.methods, ",") : std::vector<std::string>{};
    if (methods.empty()) {
      // A row for every method: any line of its paths documents it.
      bool any = false;
      // Compares the row alone and ignores the method, so a line for just GET is enough for such a
      // row.
      for (const auto& [r, m] : documented) any = any || r == &row;
      EXPECT_TRUE(any) << "route " << row.row << " (any " << row.path << ") has no line in docs/api.md";
      continue;
    }
    // Each listed method needs its own entry. A line marked "any" is stored under "any" and does
    // not count for these rows.
    for (const std::string& m : methods)
      EXPECT_TRUE(documented.count({&row, m}))
          << "route " << row.row << " (" << m << " " << row.path << ") has no line in docs/api.md";
  }
}

}  // namespace
}  // namespace pelmar::server
