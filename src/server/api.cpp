// The API route table and its dispatcher.
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "i18n/i18n.h"
#include "mcphub/hub.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "version/version.h"

namespace pelmar::server {

namespace {
// handleAPI takes this off before matching, so the paths in the table stand without it. It has
// nothing to do with the row test Test::kPrefix, which is written with its type here for that
// reason.
constexpr std::string_view kPrefix = "/_velmont/api/";

using T = Test;
using C = Cond;

// Paths the ready-project gate lets through without a ready project.
bool admittedWithoutProject(std::string_view p) {
  // The tests differ in reach: "setup" and "login" are bare prefixes and also admit setup/import
  // or login/token, "settings/" needs its slash, and nodes and chunks are named both whole and
  // with a slash so that only these two families pass. A new endpoint that must work before a
  // project is chosen has to be covered here as well as in the table.
  return p == "status" || base::HasPrefix(p, "setup") || base::HasPrefix(p, "login") ||
         base::HasPrefix(p, "settings/") || p == "usage" || base::HasPrefix(p, "desktop/update/") ||
         p == "local/upload" ||     // it says itself that there is nowhere to upload to
         p == "remote/projects" ||  // the projects of the service, none of them open
         // A fresh team server gets its first project from a linked
         // computer, which needs a node token first, and uploads it in chunks.
         p == "nodes" || base::HasPrefix(p, "nodes/") || p == "chunks" || base::HasPrefix(p, "chunks/");
}

// The answer without a ready project; it says why the project the request
// names did not open.
void answerSetupRequired(const Server& s, const http::Request& r, http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(409);
  boost::json::object body;
  const std::string why = NotOpenedReason(s, r);
  body["error"] = why.empty() ? i18n::T("还没有选择项目", "No project selected yet")
                              : i18n::Tf("还没有选择项目。%s", "No project selected yet. %s", why);
  // Lets a client tell this answer from another 409 without reading the translated text.
  body["setup_required"] = true;
  w.Write(base::json::Write(body) + "\n");  // a failed write means the client is gone
}
// The rows of the table that may match an API path, found by the path's
// first segment. Every row's test needs the path to begin with the row's
// path, and a row path without a slash matches only whole or up to a slash
// (exact, family and exact-or rows), so a row whose path has a slash, or is
// matched whole, can only match paths of its own first segment. The other
// rows (a prefix without a slash) may match any path and stand in every list.
// Each list keeps the table's order.
class routeIndex {
 public:
  explicit routeIndex(const std::vector<APIRoute>& rows) {
    for (const APIRoute& row : rows) {
      std::string_view path = row.path;
      const bool slash = path.find('/') != std::string_view::npos;
      // Such a row can match in the middle of a first segment, as a prefix "lo" would match
      // "local/open", so it is wanted under every segment. The lists made so far get it here, and
      // later ones copy it from anySegment_.
      if (!slash && (row.test == Test::kPrefix || row.test == Test::kPrefixSuffix)) {
        anySegment_.push_back(&row);
        for (auto& [segment, list] : bySegment_) list.push_back(&row);
        continue;
      }
      // A new list begins as a copy of anySegment_, which puts the any-segment rows that came
      // earlier in the table ahead of this one. The order has to be kept because handleAPI takes
      // the first row that fits.
      auto [it, added] = bySegment_.try_emplace(firstSegment(path));
      if (added) it->second = anySegment_;
      it->second.push_back(&row);
    }
  }

  // Gives candidates, not matches: "settings/llm/test" is looked up as "settings" and gets all
  // rows of that segment, which matchRoute then tests. A segment without a list of its own falls
  // back to the rows that may match any path.
  const std::vector<const APIRoute*>& For(std::string_view apiPath) const {
    auto it = bySegment_.find(firstSegment(apiPath));
    return it == bySegment_.end() ? anySegment_ : it->second;
  }

 private:
  // Without a slash find gives npos and substr returns the whole path, so "status" is its own
  // first segment.
  static std::string_view firstSegment(std::string_view p) { return p.substr(0, p.find('/')); }

  // The keys are views of the rows' paths and the lists point at the rows, so the table given to
  // the constructor must outlive the index and must not change.
  std::unordered_map<std::string_view, std::vector<const APIRoute*>> bySegment_;
  std::vector<const APIRoute*> anySegment_;
};

const routeIndex& apiIndex() {
  // Built once, by the first request, even when several threads arrive together. The table it
  // points into is a static that is finished earlier and therefore destroyed later.
  static const routeIndex kIndex(apiRoutes());
  return kIndex;
}

// The handler the core's registry holds for a row of the table, or null. A
// core's registry stays as it was made, so each thread resolves a row once
// per core, not with a name lookup on every request.
const APIHandler* rowHandler(const core& c, const APIRoute& row) {
  // A null in byRow may mean that the core has no handler for the row. known tells that apart from
  // a row not yet looked up; without it each request for an absent handler would search by name
  // again.
  struct resolved {
    uint64_t core = 0;
    std::vector<const APIHandler*> byRow;
    std::vector<char> known;
  };
  // Every thread has its own copy, so no lock is needed. It remembers one core at a time: a thread
  // that serves two cores in turn starts afresh at each change.
  thread_local resolved t;
  const std::vector<APIRoute>& rows = apiRoutes();
  // The vectors get their size only here, so 0, the value t.core starts with, must not be the uid
  // of any core: such a core would skip this block and index empty vectors.
  if (t.core != c.uid) {
    t.core = c.uid;
    t.byRow.assign(rows.size(), nullptr);
    t.known.assign(rows.size(), 0);
  }
  // The index is the distance from the first element, so row must be an element of apiRoutes()
  // itself and not a copy. Row 85 gives index 84.
  const size_t i = static_cast<size_t>(&row - rows.data());
  if (!t.known[i]) {
    t.byRow[i] = c.handlers->API(row.handler);
    t.known[i] = 1;
  }
  return t.byRow[i];
}

}  // namespace

// The order of the rows matters, since handleAPI takes the first one whose test, method and
// condition hold. POST nodes/mine/token is row 49 because the family nodes/mine in row 50 would
// take it too, and that row in turn stands before the family nodes in row 52. After the test comes
// the extra, whose meaning depends on the test, then the methods, where an empty text admits every
// method, and the condition. The static is built on first use and its rows never move, which the
// index and rowHandler rely on.
const std::vector<APIRoute>& apiRoutes() {
  // Rows answered by the dispatcher itself carry names of their own.
  static const std::vector<APIRoute> kRoutes = {
      {1, "login", T::kExact, "", "POST", C::kNone, kApiLoginStart},
      {2, "login", T::kExact, "", "GET", C::kNone, kApiLoginPoll},
      {3, "agent/uploads", T::kExact, "", "POST", C::kNone, kApiUpload},
      {4, "login/logout", T::kExact, "", "POST", C::kNone, kApiLogout},
      {5, "login/token", T::kExact, "", "GET", C::kNone, kApiLumbraTokenGet},
      {6, "setup/rename", T::kExact, "", "POST", C::kNone, kApiSetupRename},
      {7, "setup/delete", T::kExact, "", "POST", C::kNone, kApiSetupDelete},
      {8, "project/instructions", T::kExact, "", "GET", C::kNone, kApiInstructionsGet},
      {9, "project/instructions", T::kExact, "", "PUT", C::kNone, kApiInstructionsPut},
      {10, "template", T::kExact, "", "GET", C::kNone, kApiTemplateGet},
      {11, "template/switch", T::kExact, "", "POST", C::kNone, kApiTemplateSwitch},
      {12, "template/upgrade", T::kExact, "", "POST", C::kNone, kApiTemplateUpgrade},
      {13, "template/restore", T::kExact, "", "POST", C::kNone, kApiTemplateRestore},
      {14, "template/take-incoming", T::kExact, "", "POST", C::kNone, kApiTemplateTakeIncoming},
      {15, "template/restore/undo", T::kExact, "", "POST", C::kNone, kApiTemplateRestoreUndo},
      {16, "plugins", T::kFamily, "", "", C::kNone, kHandlePlugins},
      {17, "setup/move/open", T::kExact, "", "POST", C::kLocal, kApiMoveOpen},
      {18, "setup/move/estimate", T::kExact, "", "GET", C::kLocal, kApiMoveEstimate},
      {19, "setup/move/folders", T::kExact, "", "GET", C::kLocal, kApiMoveFolders},
      {20, "setup/move", T::kExact, "", "", C::kLocal, kApiMoveProject},
      {21, "local/files/link", T::kExact, "", "POST", C::kNone, kApiLocalFileLink},
      {22, "local/files/from-chunk", T::kExact, "", "POST", C::kNone, kApiLocalFileFromChunk},
      {23, "chunks", T::kFamily, "", "", C::kNone, kApiChunks},
      {24, "setup/import/status", T::kExact, "", "GET", C::kNone, kApiImportStatus},
      {25, "setup/import", T::kExact, "", "POST,GET", C::kNone, kApiImportProject},
      {26, "setup", T::kExact, "", "GET", C::kNone, kApiSetupGet},
      {27, "setup", T::kExact, "", "POST", C::kNone, kApiSetupRun},
      {28, "status", T::kExact, "", "GET", C::kNone, kApiStatus},
      {29, "settings/templates", T::kExact, "", "POST", C::kNone, kApiTemplateSourceAdd},
      {30, "settings/templates", T::kExact, "", "DELETE", C::kNone, kApiTemplateSourceRemove},
      {31, "settings/lumbra", T::kExact, "", "GET", C::kNone, kApiLumbraClusterGet},
      {32, "settings/lumbra/token", T::kExact, "", "POST", C::kNone, kApiLumbraToken},
      {33, "settings/lumbra/custom", T::kExact, "", "POST,DELETE", C::kNone, kApiLumbraCustom},
      {34, "settings/lumbra", T::kExact, "", "PUT", C::kNone, kApiLumbraClusterSet},
      {35, "settings/offline", T::kExact, "", "PUT", C::kNone, kApiOfflineMode},
      {36, "setup/remote", T::kExact, "", "POST", C::kNone, kApiCodeRemote},
      {37, "settings/browser", T::kExact, "", "GET", C::kNone, kBrowserSettings},
      {38, "settings/browser/revoke", T::kExact, "", "POST", C::kNone, kApiBrowserRevoke},
      {39, "settings/browser/chrome", T::kExact, "", "POST", C::kNone, kApiStartChrome},
      {40, "settings/domain", T::kFamily, "", "", C::kNone, kApiDomain},
      {41, "settings/version", T::kExact, "", "GET", C::kNone, kApiServerVersion},
      {42, "settings/main_view", T::kExact, "", "", C::kLocal, kApiMainView},
      {43, "settings/servers", T::kExactOr, "projects", "", C::kLocal, kApiTeamServers},
      {44, "settings/cli", T::kExact, "", "GET,POST", C::kNone, kApiCLIInstall},
      {45, "settings/storage", T::kFamily, "", "", C::kNone, kApiStorage},
      {46, "folders", T::kFamily, "", "", C::kNone, kApiFolders},
      {47, "work/", T::kPrefix, "", "", C::kNone, kApiWork},
      {48, "remote/projects", T::kExact, "", "GET", C::kNone, kApiRemoteProjects},
      {49, "nodes/mine/token", T::kExact, "", "POST", C::kNone, kApiNodePAT},
      {50, "nodes/mine", T::kFamily, "", "", C::kNone, kApiMyNodes},
      {51, "agent/engine", T::kExact, "", "GET,PUT", C::kNone, kApiAgentEngine},
      {52, "nodes", T::kFamily, "", "", C::kNone, kApiNodes},
      {53, "settings/remote/tunnel", T::kExact, "", "GET,PUT", C::kTunnel, kApiRemoteTunnel},
      {54, "remote/devices", T::kFamily, "", "", C::kTunnel, kApiRemoteDevices},
      {55, "settings/language", T::kExact, "", "PUT", C::kNone, kApiLanguage},
      {56, "settings/llm", T::kExact, "", "GET", C::kNone, kApiLLMGet},
      {57, "settings/llm", T::kExact, "", "PUT", C::kNone, kApiLLMUpdate},
      {58, "settings/llm/models", T::kExact, "", "POST", C::kNone, kApiLLMSaveModel},
      {59, "settings/llm/models/", T::kPrefix, "", "DELETE", C::kNone, kApiLLMDeleteModel},
      {60, "settings/llm/providers", T::kExact, "", "POST", C::kNone, kApiLLMSaveProvider},
      {61, "settings/llm/providers/", T::kPrefix, "", "DELETE", C::kNone, kApiLLMDeleteProvider},
      {62, "settings/llm/model-defaults", T::kExact, "", "POST", C::kNone, kApiLLMModelDefaults},
      {63, "settings/llm/provider-models", T::kExact, "", "POST", C::kNone, kApiLLMProviderModels},
      {64, "settings/llm/test", T::kExact, "", "POST", C::kNone, kApiLLMTest},
      {65, "lumbra/credits", T::kExact, "", "GET", C::kNone, kApiLumbraCredits},
      {66, "usage", T::kExact, "", "GET", C::kNone, kApiUsage},
      {67, "settings/skills", T::kExact, "", "GET", C::kNone, kApiSkills},
      {68, "settings/skills", T::kExact, "", "DELETE", C::kNone, kApiSkillRemove},
      {69, "settings/skills/install", T::kExact, "", "POST", C::kNone, kApiSkillInstall},
      {70, "settings/skills/toggle", T::kExact, "", "POST", C::kNone, kApiSkillToggle},
      {71, "settings/mcp", T::kExact, "", "GET", C::kNone, kApiMCPGet},
      {72, "settings/mcp", T::kExact, "", "PUT", C::kNone, kApiMCPSave},
      {73, "settings/mcp/tool", T::kExact, "", "POST", C::kNone, kApiMCPTool},
      {74, "settings/mcp/reconnect", T::kExact, "reconnect", "POST", C::kNone, kApiMCPAction},
      {75, "settings/mcp/logout", T::kExact, "logout", "POST", C::kNone, kApiMCPAction},
      {76, "agent/acp/", T::kPrefix, "", "", C::kNone, kApiACP},
      {77, "agent/chats", T::kExact, "", "GET", C::kNone, kApiChatList},
      {78, "agent/chats/", T::kPrefixSuffix, "/feedback", "POST", C::kNone, kApiChatFeedback},
      {79, "agent/chats/", T::kPrefix, "", "GET", C::kNone, kApiChatGet},
      {80, "agent/chats/", T::kPrefix, "", "PATCH", C::kNone, kApiChatTitle},
      {81, "agent/chats/", T::kPrefix, "", "DELETE", C::kNone, kApiChatDelete},
      {82, "db/", T::kPrefix, "", "", C::kNone, kApiDB},
      {83, "fetch", T::kExact, "", "POST", C::kNone, kApiFetch},
      {84, "local/functions", T::kExact, "", "GET", C::kNone, kApiLocalFunctions},
      {85, "local/llm/providers", T::kExact, "", "GET", C::kNone, kApiLLMProviders},
      {86, "local/secrets", T::kExact, "", "GET", C::kNone, kApiLocalSecretsGet},
      {87, "local/secrets", T::kExact, "", "PUT", C::kNone, kApiLocalSecretsPut},
      {88, "ui/page", T::kExact, "", "GET,POST", C::kNone, kApiPage},
      {89, "ui/symbolicate", T::kExact, "", "POST", C::kNone, kApiSymbolicate},
      {90, "local/upload", T::kExact, "", "POST", C::kNone, kApiAssetUpload},
      {91, "local/files", T::kExact, "", "POST", C::kNone, kApiLocalFileUpload},
      {92, "local/files/", T::kPrefix, "", "DELETE", C::kNone, kApiLocalFileDelete},
      {93, "local/media", T::kExact, "", "POST", C::kNone, kApiChatMedia},
      {94, "refs/resolve", T::kExact, "", "POST", C::kNone, kApiRefsResolve},
      {95, "local/open", T::kExact, "", "POST", C::kNone, kApiChatMediaOpen},
      {96, "local/open_url", T::kExact, "", "POST", C::kNone, kApiOpenURL},
      {97, "desktop/update/", T::kPrefix, "", "", C::kNone, kApiDesktopUpdate},
      {98, "local/ask", T::kExact, "", "POST", C::kNone, kApiLocalAsk},
      {99, "local/run", T::kExact, "", "POST", C::kNone, kApiLocalRun},
      {100, "local/logs", T::kExact, "", "GET", C::kNone, kApiRunLogs},
      {101, "local/render/reset", T::kExact, "", "POST", C::kNone, kApiRenderReset},
      {102, "local/browsers", T::kExact, "", "GET", C::kNone, kApiLocalBrowsers},
      {103, "local/dev-runs/", T::kPrefixSuffix, "/undo", "POST", C::kNone, kApiDevUndo},
      {104, "local/runs/", T::kPrefixSuffix, "/show", "POST", C::kNone, kApiLocalShow},
      {105, "local/runs/", T::kPrefixSuffix, "/abort", "POST", C::kNone, kApiLocalAbort},
      {106, "local/tasks", T::kFamily, "", "", C::kNone, kApiTasks},
      {107, "local/inboxes", T::kFamily, "", "", C::kNone, kApiInboxes},
      {108, "local/schedules", T::kFamily, "", "", C::kNone, kApiSchedules},
      {109, "settings/connections", T::kExact, "", "GET", C::kNone, kApiConnections},
      {110, "settings/connections/", T::kPrefixSuffix, "/assets", "GET", C::kNone, kApiConnectionAssets},
      {111, "settings/connections/", T::kPrefixSuffix, "/client", "GET,PUT", C::kNone, kApiConnectionClient},
      {112, "settings/connections/", T::kPrefixSuffix, "/connect", "POST", C::kNone, kApiConnectionStart},
      {113, "settings/connections/", T::kPrefix, "", "DELETE", C::kNone, kApiConnectionDelete},
      {114, "settings/secrets", T::kExact, "", "GET", C::kNone, kApiSecretsList},
      {115, "settings/secrets", T::kExact, "", "PUT", C::kNone, kApiSecretsPut},
      {116, "settings/secrets/", T::kPrefix, "", "DELETE", C::kNone, kApiSecretsDelete},
      {117, "agent/running", T::kExact, "", "GET", C::kNone, kApiAgentRunning},
      {118, "agent/abort", T::kExact, "", "POST", C::kNone, kApiAgentAbort},
      {119, "agent/reset", T::kExact, "", "POST", C::kNone, kApiAgentReset},
  };
  return kRoutes;
}

// Tests one row and, on a match, sets rest to what the handler will receive. Without a match rest
// is left as it was. handleAPI uses one string for all rows, which works because every match
// assigns it: a value left by a row with the wrong method is overwritten by the next match.
bool matchRoute(const APIRoute& row, std::string_view p, std::string& rest) {
  std::string_view path = row.path;
  switch (row.test) {
    case Test::kExact:
      // An exact row may name what its handler does (rows 74 and 75 share one
      // handler, told apart by the action).
      if (p != path) return false;
      rest = row.extra;
      return true;
    // "agent/chats/" turns "agent/chats/42" into the rest "42". The rest may be empty, for
    // "agent/chats/" alone, and may hold further slashes, so handlers of such rows must expect
    // both.
    case Test::kPrefix:
      if (!base::HasPrefix(p, path)) return false;
      rest = std::string(p.substr(path.size()));
      return true;
    // "nodes" matches "nodes" with an empty rest and "nodes/a/b" with "a/b", but not "nodesx",
    // because a slash must follow the path.
    case Test::kFamily:
      if (p == path) {
        rest.clear();
        return true;
      }
      // The size is compared first so that the character after the path exists when it is read.
      if (p.size() > path.size() && base::HasPrefix(p, path) && p[path.size()] == '/') {
        rest = std::string(p.substr(path.size() + 1));
        return true;
      }
      return false;
    case Test::kPrefixSuffix: {
      std::string_view suffix = row.extra;
      // The length test keeps prefix and suffix from sharing characters. "local/runs/show" begins
      // with "local/runs/" and ends with "/show", but its 15 characters are fewer than 11 + 5, so
      // it is refused; without the test the length computed below would wrap around.
      // "local/runs/42/show" has 18 characters and leaves a rest of two, "42".
      if (p.size() < path.size() + suffix.size() || !base::HasPrefix(p, path) || !base::HasSuffix(p, suffix))
        return false;
      rest = std::string(p.substr(path.size(), p.size() - path.size() - suffix.size()));
      return true;
    }
    // Takes the path alone or with exactly one given segment behind it: "settings/servers" gives
    // an empty rest and "settings/servers/projects" gives "projects".
    case Test::kExactOr:
      if (p == path) {
        rest.clear();
        return true;
      }
      // The exact length leaves no room between the slash and the extra, so
      // "settings/servers/x/projects" does not match.
      if (p.size() == path.size() + 1 + std::string_view(row.extra).size() && base::HasPrefix(p, path) &&
          p[path.size()] == '/' && base::HasSuffix(p, row.extra)) {
        rest = row.extra;
        return true;
      }
      return false;
  }
  // Each case above returns by itself, so this is reached only with a value that none of them
  // names.
  return false;
}

// The methods are separated by commas without spaces and compared letter for letter, so a row for
// GET does not admit HEAD. For "GET,PUT" and the method PUT, "GET" is compared and cut off with
// its comma, then "PUT" matches.
bool methodAllowed(const APIRoute& row, std::string_view method) {
  std::string_view m = row.methods;
  if (m.empty()) return true;
  for (;;) {
    size_t comma = m.find(',');
    // In the last entry comma is npos, and substr takes all that is left.
    if (m.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) return false;
    m.remove_prefix(comma + 1);
  }
}

// Answers one API request. The steps depend on their order: the version headers come first so that
// refusals carry them too, the role check stands before every handler, account paths are served
// before the project gate, and the table comes last. Each step that answers also returns, so a
// request gets one answer.
void handleAPI(const Server& s, http::ResponseWriter& w, http::Request& r) {
  core& c = s.C();
  // Version headers on every answer.
  w.header().Set("X-Velmont", version::Version());
  w.header().Set("X-Pelmar", version::Version());

  // The API path.
  std::string_view p = r.path;
  if (base::HasPrefix(p, kPrefix)) p.remove_prefix(kPrefix.size());
  // A string of its own, used by all later steps: "/_velmont/api/local/open" becomes "local/open".
  // A path without the prefix is taken as it is.
  const std::string apiPath(p);

  // Roles.
  if (auto st = authorize(s, r, apiPath); !st.ok()) return fail(w, 403, st.error());

  // A server deployment's MCP sign-ins return to this request's address.
  if (c.cfg->Server && base::HasPrefix(apiPath, "settings/mcp") && r.method != "GET")
    c.mcp->SetCallbackURL(callbackURL(s, r));

  const Registry& reg = *c.handlers;
  // Serves both an account path without a handler and a path that no row takes. A known path with
  // a wrong method ends here as well, so it is answered with 404 and not with 405.
  auto notFound = [&] { fail(w, 404, errNoSuchEndpoint(r.method + " " + apiPath)); };

  // Account paths, before the project gate.
  if (base::HasPrefix(apiPath, "auth/")) {
    // "auth/" has five characters, so the handler gets only what follows. These paths have no row
    // in the table.
    if (const APIHandler* h = reg.API(kHandleAuth)) return (*h)(s, w, r, apiPath.substr(5));
    return notFound();
  }

  // Without a ready project only the setup and settings paths answer.
  if (!s.P().ready && !admittedWithoutProject(apiPath)) return answerSetupRequired(s, r, w);

  // The first row whose test, method and condition hold.
  std::string rest;
  // The index only shortens the search: the rows left out could not match this path, so the result
  // is that of going through the whole table.
  for (const APIRoute* rowOf : apiIndex().For(apiPath)) {
    const APIRoute& row = *rowOf;
    // A row with the wrong method is passed over, not refused, which lets several rows share a
    // path: PUT settings/llm passes row 56, which takes GET, and is answered by row 57.
    if (!matchRoute(row, apiPath, rest) || !methodAllowed(row, r.method)) continue;
    // A condition that fails also only skips the row. On a server deployment POST setup/move/open
    // passes row 17, finds no other row that fits and ends as 404, as if the endpoint did not
    // exist.
    if (row.cond == Cond::kLocal && c.cfg->Server) continue;
    // These rows answer only while the core has a tunnel, which is looked at for each request.
    if (row.cond == Cond::kTunnel && !c.tunnel) continue;
    const APIHandler* h = rowHandler(c, row);
    if (!h) continue;  // not built into this program
    return (*h)(s, w, r, rest);
  }

  // Nothing answers.
  notFound();
}

}  // namespace pelmar::server
