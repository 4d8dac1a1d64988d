// The API route table and its dispatcher.
#include <string>

#include "base/format.h"
#include "i18n/i18n.h"
#include "mcphub/hub.h"
#include "server/core.h"
#include "server/reply.h"
#include "version/version.h"

namespace pelmar::server {

namespace {
constexpr std::string_view kPrefix = "/_velmont/api/";

using T = Test;
using C = Cond;

// Paths the ready-project gate lets through without a ready project.
bool admittedWithoutProject(std::string_view p) {
  return p == "status" || base::HasPrefix(p, "setup") || base::HasPrefix(p, "login") ||
         base::HasPrefix(p, "settings/") || p == "usage" || base::HasPrefix(p, "desktop/update/");
}

void answerSetupRequired(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(409);
  boost::json::object body;
  body["error"] = i18n::T("还没有选择项目", "No project selected yet");
  body["setup_required"] = true;
  w.Write(base::json::Write(body) + "\n");  // a failed write means the client is gone
}
}  // namespace

const std::vector<APIRoute>& apiRoutes() {
  // Rows answered by the dispatcher itself carry names of their own.
  static const std::vector<APIRoute> kRoutes = {
      {1, "login", T::kExact, "", "POST", C::kNone, "apiLoginStart"},
      {2, "login", T::kExact, "", "GET", C::kNone, "apiLoginPoll"},
      {3, "agent/uploads", T::kExact, "", "POST", C::kNone, "apiUpload"},
      {4, "login/logout", T::kExact, "", "POST", C::kNone, "apiLogout"},
      {5, "login/token", T::kExact, "", "GET", C::kNone, "apiLumbraTokenGet"},
      {6, "setup/rename", T::kExact, "", "POST", C::kNone, "apiSetupRename"},
      {7, "setup/delete", T::kExact, "", "POST", C::kNone, "apiSetupDelete"},
      {8, "project/instructions", T::kExact, "", "GET", C::kNone, "apiInstructionsGet"},
      {9, "project/instructions", T::kExact, "", "PUT", C::kNone, "apiInstructionsPut"},
      {10, "template", T::kExact, "", "GET", C::kNone, "apiTemplateGet"},
      {11, "template/switch", T::kExact, "", "POST", C::kNone, "apiTemplateSwitch"},
      {12, "template/upgrade", T::kExact, "", "POST", C::kNone, "apiTemplateUpgrade"},
      {13, "template/restore", T::kExact, "", "POST", C::kNone, "apiTemplateRestore"},
      {14, "template/take-incoming", T::kExact, "", "POST", C::kNone, "apiTemplateTakeIncoming"},
      {15, "template/restore/undo", T::kExact, "", "POST", C::kNone, "apiTemplateRestoreUndo"},
      {16, "plugins", T::kFamily, "", "", C::kNone, "handlePlugins"},
      {17, "setup/move/open", T::kExact, "", "POST", C::kLocal, "apiMoveOpen"},
      {18, "setup/move/estimate", T::kExact, "", "GET", C::kLocal, "apiMoveEstimate"},
      {19, "setup/move/folders", T::kExact, "", "GET", C::kLocal, "apiMoveFolders"},
      {20, "setup/move", T::kExact, "", "", C::kLocal, "apiMoveProject"},
      {21, "local/files/link", T::kExact, "", "POST", C::kNone, "apiLocalFileLink"},
      {22, "local/files/from-chunk", T::kExact, "", "POST", C::kNone, "apiLocalFileFromChunk"},
      {23, "chunks", T::kFamily, "", "", C::kNone, "apiChunks"},
      {24, "setup/import/status", T::kExact, "", "GET", C::kNone, "apiImportStatus"},
      {25, "setup/import", T::kExact, "", "POST,GET", C::kNone, "apiImportProject"},
      {26, "setup", T::kExact, "", "GET", C::kNone, "apiSetupGet"},
      {27, "setup", T::kExact, "", "POST", C::kNone, "apiSetupRun"},
      {28, "status", T::kExact, "", "GET", C::kNone, "apiStatus"},
      {29, "settings/templates", T::kExact, "", "POST", C::kNone, "apiTemplateSourceAdd"},
      {30, "settings/templates", T::kExact, "", "DELETE", C::kNone, "apiTemplateSourceRemove"},
      {31, "settings/lumbra", T::kExact, "", "GET", C::kNone, "apiLumbraClusterGet"},
      {32, "settings/lumbra/token", T::kExact, "", "POST", C::kNone, "apiLumbraToken"},
      {33, "settings/lumbra/custom", T::kExact, "", "POST,DELETE", C::kNone, "apiLumbraCustom"},
      {34, "settings/lumbra", T::kExact, "", "PUT", C::kNone, "apiLumbraClusterSet"},
      {35, "settings/offline", T::kExact, "", "PUT", C::kNone, "apiOfflineMode"},
      {36, "setup/remote", T::kExact, "", "POST", C::kNone, "apiCodeRemote"},
      {37, "settings/browser", T::kExact, "", "GET", C::kNone, "browserSettings"},
      {38, "settings/browser/revoke", T::kExact, "", "POST", C::kNone, "apiBrowserRevoke"},
      {39, "settings/browser/chrome", T::kExact, "", "POST", C::kNone, "apiStartChrome"},
      {40, "settings/domain", T::kFamily, "", "", C::kNone, "apiDomain"},
      {41, "settings/version", T::kExact, "", "GET", C::kNone, "apiServerVersion"},
      {42, "settings/main_view", T::kExact, "", "", C::kLocal, "apiMainView"},
      {43, "settings/servers", T::kExactOr, "projects", "", C::kLocal, "apiTeamServers"},
      {44, "settings/cli", T::kExact, "", "GET,POST", C::kNone, "apiCLIInstall"},
      {45, "settings/storage", T::kFamily, "", "", C::kNone, "apiStorage"},
      {46, "folders", T::kFamily, "", "", C::kNone, "apiFolders"},
      {47, "work/", T::kPrefix, "", "", C::kNone, "apiWork"},
      {48, "remote/projects", T::kExact, "", "GET", C::kNone, "apiRemoteProjects"},
      {49, "nodes/mine/token", T::kExact, "", "POST", C::kNone, "apiNodePAT"},
      {50, "nodes/mine", T::kFamily, "", "", C::kNone, "apiMyNodes"},
      {51, "agent/engine", T::kExact, "", "GET,PUT", C::kNone, "apiAgentEngine"},
      {52, "nodes", T::kFamily, "", "", C::kNone, "apiNodes"},
      {53, "settings/remote/tunnel", T::kExact, "", "GET,PUT", C::kTunnel, "apiRemoteTunnel"},
      {54, "remote/devices", T::kFamily, "", "", C::kTunnel, "apiRemoteDevices"},
      {55, "settings/language", T::kExact, "", "PUT", C::kNone, "apiLanguage"},
      {56, "settings/llm", T::kExact, "", "GET", C::kNone, "apiLLMGet"},
      {57, "settings/llm", T::kExact, "", "PUT", C::kNone, "apiLLMUpdate"},
      {58, "settings/llm/models", T::kExact, "", "POST", C::kNone, "apiLLMSaveModel"},
      {59, "settings/llm/models/", T::kPrefix, "", "DELETE", C::kNone, "apiLLMDeleteModel"},
      {60, "settings/llm/providers", T::kExact, "", "POST", C::kNone, "apiLLMSaveProvider"},
      {61, "settings/llm/providers/", T::kPrefix, "", "DELETE", C::kNone, "apiLLMDeleteProvider"},
      {62, "settings/llm/model-defaults", T::kExact, "", "POST", C::kNone, "apiLLMModelDefaults"},
      {63, "settings/llm/provider-models", T::kExact, "", "POST", C::kNone, "apiLLMProviderModels"},
      {64, "settings/llm/test", T::kExact, "", "POST", C::kNone, "apiLLMTest"},
      {65, "lumbra/credits", T::kExact, "", "GET", C::kNone, "apiLumbraCredits"},
      {66, "usage", T::kExact, "", "GET", C::kNone, "apiUsage"},
      {67, "settings/skills", T::kExact, "", "GET", C::kNone, "apiSkills"},
      {68, "settings/skills", T::kExact, "", "DELETE", C::kNone, "apiSkillRemove"},
      {69, "settings/skills/install", T::kExact, "", "POST", C::kNone, "apiSkillInstall"},
      {70, "settings/skills/toggle", T::kExact, "", "POST", C::kNone, "apiSkillToggle"},
      {71, "settings/mcp", T::kExact, "", "GET", C::kNone, "apiMCPGet"},
      {72, "settings/mcp", T::kExact, "", "PUT", C::kNone, "apiMCPSave"},
      {73, "settings/mcp/tool", T::kExact, "", "POST", C::kNone, "apiMCPTool"},
      {74, "settings/mcp/reconnect", T::kExact, "reconnect", "POST", C::kNone, "apiMCPAction"},
      {75, "settings/mcp/logout", T::kExact, "logout", "POST", C::kNone, "apiMCPAction"},
      {76, "agent/acp/", T::kPrefix, "", "", C::kNone, "apiACP"},
      {77, "agent/chats", T::kExact, "", "GET", C::kNone, "apiChatList"},
      {78, "agent/chats/", T::kPrefixSuffix, "/feedback", "POST", C::kNone, "apiChatFeedback"},
      {79, "agent/chats/", T::kPrefix, "", "GET", C::kNone, "apiChatGet"},
      {80, "agent/chats/", T::kPrefix, "", "PATCH", C::kNone, "apiChatTitle"},
      {81, "agent/chats/", T::kPrefix, "", "DELETE", C::kNone, "apiChatDelete"},
      {82, "db/", T::kPrefix, "", "", C::kNone, "apiDB"},
      {83, "fetch", T::kExact, "", "POST", C::kNone, "apiFetch"},
      {84, "local/functions", T::kExact, "", "GET", C::kNone, "apiLocalFunctions"},
      {85, "local/llm/providers", T::kExact, "", "GET", C::kNone, "apiLLMProviders"},
      {86, "local/secrets", T::kExact, "", "GET", C::kNone, "apiLocalSecretsGet"},
      {87, "local/secrets", T::kExact, "", "PUT", C::kNone, "apiLocalSecretsPut"},
      {88, "ui/page", T::kExact, "", "GET,POST", C::kNone, "apiPage"},
      {89, "ui/symbolicate", T::kExact, "", "POST", C::kNone, "apiSymbolicate"},
      {90, "local/upload", T::kExact, "", "POST", C::kNone, "apiAssetUpload"},
      {91, "local/files", T::kExact, "", "POST", C::kNone, "apiLocalFileUpload"},
      {92, "local/files/", T::kPrefix, "", "DELETE", C::kNone, "apiLocalFileDelete"},
      {93, "local/media", T::kExact, "", "POST", C::kNone, "apiChatMedia"},
      {94, "refs/resolve", T::kExact, "", "POST", C::kNone, "apiRefsResolve"},
      {95, "local/open", T::kExact, "", "POST", C::kNone, "apiChatMediaOpen"},
      {96, "local/open_url", T::kExact, "", "POST", C::kNone, "apiOpenURL"},
      {97, "desktop/update/", T::kPrefix, "", "", C::kNone, "apiDesktopUpdate"},
      {98, "local/ask", T::kExact, "", "POST", C::kNone, "apiLocalAsk"},
      {99, "local/run", T::kExact, "", "POST", C::kNone, "apiLocalRun"},
      {100, "local/logs", T::kExact, "", "GET", C::kNone, "apiRunLogs"},
      {101, "local/render/reset", T::kExact, "", "POST", C::kNone, "apiRenderReset"},
      {102, "local/browsers", T::kExact, "", "GET", C::kNone, "apiLocalBrowsers"},
      {103, "local/dev-runs/", T::kPrefixSuffix, "/undo", "POST", C::kNone, "apiDevUndo"},
      {104, "local/runs/", T::kPrefixSuffix, "/show", "POST", C::kNone, "apiLocalShow"},
      {105, "local/runs/", T::kPrefixSuffix, "/abort", "POST", C::kNone, "apiLocalAbort"},
      {106, "local/tasks", T::kFamily, "", "", C::kNone, "apiTasks"},
      {107, "local/inboxes", T::kFamily, "", "", C::kNone, "apiInboxes"},
      {108, "local/schedules", T::kFamily, "", "", C::kNone, "apiSchedules"},
      {109, "settings/connections", T::kExact, "", "GET", C::kNone, "apiConnections"},
      {110, "settings/connections/", T::kPrefixSuffix, "/assets", "GET", C::kNone, "apiConnectionAssets"},
      {111, "settings/connections/", T::kPrefixSuffix, "/client", "GET,PUT", C::kNone, "apiConnectionClient"},
      {112, "settings/connections/", T::kPrefixSuffix, "/connect", "POST", C::kNone, "apiConnectionStart"},
      {113, "settings/connections/", T::kPrefix, "", "DELETE", C::kNone, "apiConnectionDelete"},
      {114, "settings/secrets", T::kExact, "", "GET", C::kNone, "apiSecretsList"},
      {115, "settings/secrets", T::kExact, "", "PUT", C::kNone, "apiSecretsPut"},
      {116, "settings/secrets/", T::kPrefix, "", "DELETE", C::kNone, "apiSecretsDelete"},
      {117, "agent/running", T::kExact, "", "GET", C::kNone, "apiAgentRunning"},
      {118, "agent/abort", T::kExact, "", "POST", C::kNone, "apiAgentAbort"},
      {119, "agent/reset", T::kExact, "", "POST", C::kNone, "apiAgentReset"},
  };
  return kRoutes;
}

bool matchRoute(const APIRoute& row, std::string_view p, std::string& rest) {
  std::string_view path = row.path;
  switch (row.test) {
    case Test::kExact:
      // An exact row may name what its handler does (rows 74 and 75 share one
      // handler, told apart by the action).
      rest = row.extra;
      return p == path;
    case Test::kPrefix:
      if (!base::HasPrefix(p, path)) return false;
      rest = std::string(p.substr(path.size()));
      return true;
    case Test::kFamily:
      if (p == path) {
        rest.clear();
        return true;
      }
      if (p.size() > path.size() && base::HasPrefix(p, path) && p[path.size()] == '/') {
        rest = std::string(p.substr(path.size() + 1));
        return true;
      }
      return false;
    case Test::kPrefixSuffix: {
      std::string_view suffix = row.extra;
      if (p.size() < path.size() + suffix.size() || !base::HasPrefix(p, path) || !base::HasSuffix(p, suffix))
        return false;
      rest = std::string(p.substr(path.size(), p.size() - path.size() - suffix.size()));
      return true;
    }
    case Test::kExactOr:
      if (p == path) {
        rest.clear();
        return true;
      }
      if (p == std::string(path) + "/" + row.extra) {
        rest = row.extra;
        return true;
      }
      return false;
  }
  return false;
}

bool methodAllowed(const APIRoute& row, std::string_view method) {
  std::string_view m = row.methods;
  if (m.empty()) return true;
  for (const std::string& one : base::Split(m, ","))
    if (one == method) return true;
  return false;
}

void handleAPI(const Server& s, http::ResponseWriter& w, http::Request& r) {
  core& c = s.C();
  // 1. Version headers on every answer.
  w.header().Set("X-Velmont", version::Version());
  w.header().Set("X-Pelmar", version::Version());

  // 2. The API path.
  std::string_view p = r.path;
  if (base::HasPrefix(p, kPrefix)) p.remove_prefix(kPrefix.size());
  const std::string apiPath(p);

  // 3. Roles.
  if (auto st = authorize(s, r, apiPath); !st.ok()) return fail(w, 403, st.error());

  // 4. A server deployment's MCP sign-ins return to this request's address.
  if (c.cfg->Server && base::HasPrefix(apiPath, "settings/mcp") && r.method != "GET")
    c.mcp->SetCallbackURL(callbackURL(s, r));

  const Registry& reg = *c.handlers;
  auto notFound = [&] {
    fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：%s %s", "No such endpoint: %s %s", r.method,
                                  apiPath));
  };

  // 5. Account paths, before the project gate.
  if (base::HasPrefix(apiPath, "auth/")) {
    if (const APIHandler* h = reg.API("handleAuth")) return (*h)(s, w, r, apiPath.substr(5));
    return notFound();
  }

  // 6. Without a ready project only the setup and settings paths answer.
  if (!s.P().ready && !admittedWithoutProject(apiPath)) return answerSetupRequired(w);

  // 7. The first row whose test, method and condition hold.
  std::string rest;
  for (const APIRoute& row : apiRoutes()) {
    if (!matchRoute(row, apiPath, rest) || !methodAllowed(row, r.method)) continue;
    if (row.cond == Cond::kLocal && c.cfg->Server) continue;
    if (row.cond == Cond::kTunnel && !c.tunnel) continue;
    const APIHandler* h = reg.API(row.handler);
    if (!h) continue;  // not built into this program
    return (*h)(s, w, r, rest);
  }

  // 8. Nothing answers.
  notFound();
}

}  // namespace pelmar::server
