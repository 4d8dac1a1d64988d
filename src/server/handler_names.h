// The names that tie the core to the handler families: the handler of each
// route-table row, the hooks of the status answer, the steps of Attach, the
// background tasks and the tool builders. The route tables and the lookups
// of the core use them, and each family registers under them; a name here
// whose family this build does not have stays unregistered (the route falls
// through, the hook or step is skipped).
#pragma once

namespace pelmar::server {

// API rows (apiRoutes, in row order; handleAuth is the sign-in family's prefix).
inline constexpr const char kApiLoginStart[] = "apiLoginStart";
// The text, not the constant, is the key: Registry::API takes a string_view and hands it to
// api.find, so a route row and its family meet only when both pass equal text. Taking it from here
// on both sides keeps them together when the text changes, while a literal typed on one side would
// still compile and then miss.
inline constexpr const char kApiLoginPoll[] = "apiLoginPoll";
inline constexpr const char kApiUpload[] = "apiUpload";
inline constexpr const char kApiLogout[] = "apiLogout";
// This is a key of its own beside kApiLumbraToken further down. The lookup compares whole names,
// so the 14 characters of "apiLumbraToken" do not find an entry stored under the 17 of
// "apiLumbraTokenGet", and each needs its own registration.
inline constexpr const char kApiLumbraTokenGet[] = "apiLumbraTokenGet";
inline constexpr const char kApiSetupRename[] = "apiSetupRename";
inline constexpr const char kApiSetupDelete[] = "apiSetupDelete";
inline constexpr const char kApiInstructionsGet[] = "apiInstructionsGet";
inline constexpr const char kApiInstructionsPut[] = "apiInstructionsPut";
inline constexpr const char kApiTemplateGet[] = "apiTemplateGet";
inline constexpr const char kApiTemplateSwitch[] = "apiTemplateSwitch";
inline constexpr const char kApiTemplateUpgrade[] = "apiTemplateUpgrade";
inline constexpr const char kApiTemplateRestore[] = "apiTemplateRestore";
inline constexpr const char kApiTemplateTakeIncoming[] = "apiTemplateTakeIncoming";
// Extends the text of kApiTemplateRestore by "Undo". Registering the shorter name does not cover
// this one, because find knows no prefixes: with only "apiTemplateRestore" registered,
// API("apiTemplateRestoreUndo") returns nullptr.
inline constexpr const char kApiTemplateRestoreUndo[] = "apiTemplateRestoreUndo";
// The handle prefix does not make this a path route. The table a name belongs to is settled by the
// lookup it is passed to, and as an API row this one goes through Registry::API, not
// Registry::Path.
inline constexpr const char kHandlePlugins[] = "handlePlugins";
inline constexpr const char kApiMoveOpen[] = "apiMoveOpen";
inline constexpr const char kApiMoveEstimate[] = "apiMoveEstimate";
inline constexpr const char kApiMoveFolders[] = "apiMoveFolders";
inline constexpr const char kApiMoveProject[] = "apiMoveProject";
inline constexpr const char kApiLocalFileLink[] = "apiLocalFileLink";
inline constexpr const char kApiLocalFileFromChunk[] = "apiLocalFileFromChunk";
inline constexpr const char kApiChunks[] = "apiChunks";
inline constexpr const char kApiImportStatus[] = "apiImportStatus";
inline constexpr const char kApiImportProject[] = "apiImportProject";
// Stands apart from kApiSetupRename and kApiSetupDelete because the list follows the rows and not
// the topics. A new name belongs at the place of its row, even when related names are elsewhere.
inline constexpr const char kApiSetupGet[] = "apiSetupGet";
inline constexpr const char kApiSetupRun[] = "apiSetupRun";
inline constexpr const char kApiStatus[] = "apiStatus";
inline constexpr const char kApiTemplateSourceAdd[] = "apiTemplateSourceAdd";
inline constexpr const char kApiTemplateSourceRemove[] = "apiTemplateSourceRemove";
inline constexpr const char kApiLumbraClusterGet[] = "apiLumbraClusterGet";
inline constexpr const char kApiLumbraToken[] = "apiLumbraToken";
inline constexpr const char kApiLumbraCustom[] = "apiLumbraCustom";
inline constexpr const char kApiLumbraClusterSet[] = "apiLumbraClusterSet";
inline constexpr const char kApiOfflineMode[] = "apiOfflineMode";
inline constexpr const char kApiCodeRemote[] = "apiCodeRemote";
// Has no api prefix, unlike its neighbours. The text is matched as it stands, so
// "apiBrowserSettings" would be a different key.
inline constexpr const char kBrowserSettings[] = "browserSettings";
inline constexpr const char kApiBrowserRevoke[] = "apiBrowserRevoke";
inline constexpr const char kApiStartChrome[] = "apiStartChrome";
inline constexpr const char kApiDomain[] = "apiDomain";
inline constexpr const char kApiServerVersion[] = "apiServerVersion";
inline constexpr const char kApiMainView[] = "apiMainView";
inline constexpr const char kApiTeamServers[] = "apiTeamServers";
inline constexpr const char kApiCLIInstall[] = "apiCLIInstall";
inline constexpr const char kApiStorage[] = "apiStorage";
inline constexpr const char kApiFolders[] = "apiFolders";
inline constexpr const char kApiWork[] = "apiWork";
inline constexpr const char kApiRemoteProjects[] = "apiRemoteProjects";
inline constexpr const char kApiNodePAT[] = "apiNodePAT";
inline constexpr const char kApiMyNodes[] = "apiMyNodes";
inline constexpr const char kApiAgentEngine[] = "apiAgentEngine";
inline constexpr const char kApiNodes[] = "apiNodes";
inline constexpr const char kApiRemoteTunnel[] = "apiRemoteTunnel";
inline constexpr const char kApiRemoteDevices[] = "apiRemoteDevices";
inline constexpr const char kApiLanguage[] = "apiLanguage";
inline constexpr const char kApiLLMGet[] = "apiLLMGet";
inline constexpr const char kApiLLMUpdate[] = "apiLLMUpdate";
inline constexpr const char kApiLLMSaveModel[] = "apiLLMSaveModel";
inline constexpr const char kApiLLMDeleteModel[] = "apiLLMDeleteModel";
inline constexpr const char kApiLLMSaveProvider[] = "apiLLMSaveProvider";
inline constexpr const char kApiLLMDeleteProvider[] = "apiLLMDeleteProvider";
inline constexpr const char kApiLLMModelDefaults[] = "apiLLMModelDefaults";
inline constexpr const char kApiLLMProviderModels[] = "apiLLMProviderModels";
inline constexpr const char kApiLLMTest[] = "apiLLMTest";
inline constexpr const char kApiLumbraCredits[] = "apiLumbraCredits";
inline constexpr const char kApiUsage[] = "apiUsage";
inline constexpr const char kApiSkills[] = "apiSkills";
inline constexpr const char kApiSkillRemove[] = "apiSkillRemove";
inline constexpr const char kApiSkillInstall[] = "apiSkillInstall";
inline constexpr const char kApiSkillToggle[] = "apiSkillToggle";
inline constexpr const char kApiMCPGet[] = "apiMCPGet";
inline constexpr const char kApiMCPSave[] = "apiMCPSave";
inline constexpr const char kApiMCPTool[] = "apiMCPTool";
inline constexpr const char kApiMCPAction[] = "apiMCPAction";
inline constexpr const char kApiACP[] = "apiACP";
inline constexpr const char kApiChatList[] = "apiChatList";
inline constexpr const char kApiChatFeedback[] = "apiChatFeedback";
inline constexpr const char kApiChatGet[] = "apiChatGet";
inline constexpr const char kApiChatTitle[] = "apiChatTitle";
inline constexpr const char kApiChatDelete[] = "apiChatDelete";
inline constexpr const char kApiDB[] = "apiDB";
inline constexpr const char kApiFetch[] = "apiFetch";
inline constexpr const char kApiLocalFunctions[] = "apiLocalFunctions";
// Easy to confuse with kApiLLMProviderModels above. Both are plain character arrays, so the
// compiler accepts either one where the other is meant, and the mistake shows only as the wrong
// handler or none.
inline constexpr const char kApiLLMProviders[] = "apiLLMProviders";
inline constexpr const char kApiLocalSecretsGet[] = "apiLocalSecretsGet";
inline constexpr const char kApiLocalSecretsPut[] = "apiLocalSecretsPut";
inline constexpr const char kApiPage[] = "apiPage";
inline constexpr const char kApiSymbolicate[] = "apiSymbolicate";
inline constexpr const char kApiAssetUpload[] = "apiAssetUpload";
inline constexpr const char kApiLocalFileUpload[] = "apiLocalFileUpload";
inline constexpr const char kApiLocalFileDelete[] = "apiLocalFileDelete";
// Shares its beginning with kApiChatMediaOpen two names below, yet the two are registered and
// looked up separately.
inline constexpr const char kApiChatMedia[] = "apiChatMedia";
inline constexpr const char kApiRefsResolve[] = "apiRefsResolve";
inline constexpr const char kApiChatMediaOpen[] = "apiChatMediaOpen";
inline constexpr const char kApiOpenURL[] = "apiOpenURL";
inline constexpr const char kApiDesktopUpdate[] = "apiDesktopUpdate";
inline constexpr const char kApiLocalAsk[] = "apiLocalAsk";
inline constexpr const char kApiLocalRun[] = "apiLocalRun";
inline constexpr const char kApiRunLogs[] = "apiRunLogs";
inline constexpr const char kApiRenderReset[] = "apiRenderReset";
inline constexpr const char kApiLocalBrowsers[] = "apiLocalBrowsers";
inline constexpr const char kApiDevUndo[] = "apiDevUndo";
inline constexpr const char kApiLocalShow[] = "apiLocalShow";
inline constexpr const char kApiLocalAbort[] = "apiLocalAbort";
inline constexpr const char kApiTasks[] = "apiTasks";
inline constexpr const char kApiInboxes[] = "apiInboxes";
inline constexpr const char kApiSchedules[] = "apiSchedules";
// The plural is part of the key: this text is "apiConnections", while the four names after it
// begin with the singular "apiConnection". A key put together from the singular would not find
// this entry.
inline constexpr const char kApiConnections[] = "apiConnections";
inline constexpr const char kApiConnectionAssets[] = "apiConnectionAssets";
inline constexpr const char kApiConnectionClient[] = "apiConnectionClient";
inline constexpr const char kApiConnectionStart[] = "apiConnectionStart";
inline constexpr const char kApiConnectionDelete[] = "apiConnectionDelete";
inline constexpr const char kApiSecretsList[] = "apiSecretsList";
inline constexpr const char kApiSecretsPut[] = "apiSecretsPut";
inline constexpr const char kApiSecretsDelete[] = "apiSecretsDelete";
inline constexpr const char kApiAgentRunning[] = "apiAgentRunning";
inline constexpr const char kApiAgentAbort[] = "apiAgentAbort";
inline constexpr const char kApiAgentReset[] = "apiAgentReset";
// Kept with the API rows although the path routes below use the same handle prefix. Registered
// among the paths, it would be invisible to Registry::API, which searches the api map alone.
inline constexpr const char kHandleAuth[] = "handleAuth";

// Path routes of a project's route table (pathRoutes).
inline constexpr const char kHandleBrowserExt[] = "handleBrowserExt";
// From this group on the lookup is Registry::Path, which yields a PathFactory where the API rows
// yield an APIHandler. A name moved between the groups therefore needs a registration of the other
// type as well.
inline constexpr const char kNodeHub[] = "nodeHub";
inline constexpr const char kHandleOAuthCallback[] = "handleOAuthCallback";
inline constexpr const char kHandleProjectReturn[] = "handleProjectReturn";
inline constexpr const char kHandleInbox[] = "handleInbox";
inline constexpr const char kHandleUploads[] = "handleUploads";
inline constexpr const char kHandleLocalFile[] = "handleLocalFile";
inline constexpr const char kHandleMedia[] = "handleMedia";
inline constexpr const char kHandleImage[] = "handleImage";
// Differs from kHandleUploads only in its ending, "Uploaded" against "Uploads". Swapping the two
// compiles without complaint, so check the ending when editing a row or a registration.
inline constexpr const char kHandleUploaded[] = "handleUploaded";
inline constexpr const char kHandleProjectFiles[] = "handleProjectFiles";
inline constexpr const char kHandleWorkRef[] = "handleWorkRef";
inline constexpr const char kHandleWorkFile[] = "handleWorkFile";
inline constexpr const char kHandlePort[] = "handlePort";
inline constexpr const char kHandleGit[] = "handleGit";
// The word order is turned round here: the key is "mcpHandler", not "handleMcp", and a name built
// on the pattern of the neighbours would miss it.
inline constexpr const char kMcpHandler[] = "mcpHandler";
inline constexpr const char kHandleManifest[] = "handleManifest";
inline constexpr const char kHandleStatic[] = "handleStatic";

// Values of the status answer (Registry::status).
inline constexpr const char kCertWarning[] = "certWarning";
// Status hooks live in a map of their own, so a text used here could also appear among the tasks
// or routes without the entries touching. Within this group two constants with equal text would
// name the same hook.
inline constexpr const char kCurrentUser[] = "currentUser";
inline constexpr const char kDirMinAPI[] = "dirMinAPI";
inline constexpr const char kMainViewSwitchedTo[] = "mainViewSwitchedTo";
inline constexpr const char kMovedTo[] = "movedTo";
inline constexpr const char kProjectAssistant[] = "projectAssistant";
inline constexpr const char kProjectFileName[] = "projectFileName";
inline constexpr const char kSiteRemote[] = "siteRemote";
inline constexpr const char kUpdateNotice[] = "updateNotice";

// Steps of Attach (Registry::attach).
inline constexpr const char kEnsureLumbraMCP[] = "ensureLumbraMCP";
// Registry::AttachStepOf finds one step by name and says nothing about when it runs. Moving a
// constant within this group changes no order of execution.
inline constexpr const char kEnsureProjectPlugins[] = "ensureProjectPlugins";
inline constexpr const char kGitEnsure[] = "gitEnsure";
inline constexpr const char kMigrateTablesFile[] = "migrateTablesFile";
inline constexpr const char kNodeACP[] = "nodeACP";
// Names the step only. The project import calls openLocalData(s, id) directly as a function to get
// its database and does not pass through this key.
inline constexpr const char kOpenLocalData[] = "openLocalData";

// Background and start-up tasks (Registry::tasks).
inline constexpr const char kMoveInAll[] = "moveInAll";
// Tasks are found one at a time with Registry::FindTask, which returns the stored Task without
// starting it. Running it, and coping with nullptr for an unregistered name, is up to the caller.
inline constexpr const char kRegisterBrowserHost[] = "registerBrowserHost";
inline constexpr const char kRetryFeedback[] = "retryFeedback";
inline constexpr const char kRunInboxRelay[] = "runInboxRelay";
// A separate task from kRunInboxRelay, with its own key; finding or registering one has no effect
// on the other.
inline constexpr const char kRunInboxes[] = "runInboxes";
inline constexpr const char kRunSchedules[] = "runSchedules";
inline constexpr const char kSetTemplateSources[] = "setTemplateSources";
inline constexpr const char kSyncTeamServers[] = "syncTeamServers";
inline constexpr const char kWarmSetup[] = "warmSetup";

// Builders of a view's project tools (Registry::tools), in the order they are joined.
inline constexpr const char kDbTools[] = "dbTools";
// Second in the joining order, after kDbTools. The constant carries no position itself, so
// whatever joins the builders has to name the two in this order.
inline constexpr const char kPageTools[] = "pageTools";

}  // namespace pelmar::server
