// The short endpoints that the route table answers itself: chat management of
// the project's assistant, the interface language, the usage report, the
// platform's AI credit, the account-connection settings, starting Chrome, the
// page renderer's reset and the command-line installer question. Each decodes
// the request, calls its owning subsystem and shapes the answer.
#include <charconv>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"
#include "connect/store.h"
#include "i18n/i18n.h"
#include "localsite/renderer.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/settings/small_api.h"

namespace pelmar::server::settings {

namespace bj = boost::json;

namespace {

// Bodies that these endpoints read themselves, decoding errors ignored.
constexpr size_t kSmallBody = 4096;

// An undecodable body leaves the title empty, and SetTitle then decides whether to accept that.
struct titleBody {
  std::string title;
};
constexpr auto JSONMembers(const titleBody*) {
  using namespace base::json;
  return Members(Member("title", &titleBody::title));
}

struct abortBody {
  std::string chat_id;
};
constexpr auto JSONMembers(const abortBody*) {
  using namespace base::json;
  return Members(Member("chat_id", &abortBody::chat_id));
}

struct languageBody {
  std::string language;
};
constexpr auto JSONMembers(const languageBody*) {
  using namespace base::json;
  return Members(Member("language", &languageBody::language));
}

// Read only on PUT. The secret goes into the store and is not part of the answer.
struct clientBody {
  std::string client_id;
  std::string client_secret;
};
constexpr auto JSONMembers(const clientBody*) {
  using namespace base::json;
  return Members(Member("client_id", &clientBody::client_id), Member("client_secret", &clientBody::client_secret));
}

// Optional: a start request without a body leaves return_to empty.
struct connectBody {
  std::string return_to;
};
constexpr auto JSONMembers(const connectBody*) {
  using namespace base::json;
  return Members(Member("return_to", &connectBody::return_to));
}

void writeOK(http::ResponseWriter& w) { writeJSON(w, bj::object{{"ok", true}}); }

// Decodes the first JSON value in at most kSmallBody bytes of the body into
// target (what follows that value is not read); a body that does not decode
// leaves target as it is.
template <typename T>
void readSmallBody(http::Request& r, T& target) {
  auto body = r.ReadBody(kSmallBody);
  if (!body.ok()) return;  // an unreadable body counts as an empty one
  auto v = base::json::ParseFirst(*body);
  if (!v.ok()) return;  // likewise an undecodable one
  // Bind works on a fresh object, so a body that fails halfway can't leave target partly filled.
  T decoded;
  if (base::json::Bind(*v, decoded).ok()) target = std::move(decoded);
}

// Copies the values, since the list is const and stays with the caller.
bj::array jsonList(const std::vector<bj::value>& items) {
  bj::array a;
  for (const auto& x : items) a.push_back(x);
  return a;
}

// The open project's id, empty without a ready project.
std::string projectID(const Server& s) { return projectReady(s) ? projectWS(s).ProjectID : std::string(); }

// --- Assistant chats ------------------------------------------------------------

void apiChatList(const Server& s, http::ResponseWriter& w) {
  auto chats = projectAgent(s)->ListChats();
  if (!chats.ok()) return fail(w, 500, chats.error());
  bj::array list;
  for (const pelmar::agent::ChatSummary& c : *chats) {
    bj::object o;
    o["id"] = c.id;
    o["title"] = c.title;
    o["updated_at"] = c.updated_at;
    o["messages"] = c.messages;
    // The member is absent, not empty, for a chat without a status, so readers must test for its
    // presence.
    if (!c.status.empty()) o["status"] = c.status;
    list.push_back(std::move(o));
  }
  writeJSON(w, bj::object{{"list", std::move(list)}});
}

void apiChatGet(const Server& s, http::ResponseWriter& w, const std::string& id) {
  auto chat = projectAgent(s)->LoadChat(id);
  // Whatever the load's own error was, the caller gets this one message with 404.
  if (!chat.ok()) return fail(w, 404, i18n::New("没有这段对话", "No such chat", base::Kind::kNotExist));
  writeJSON(w, *chat);
}

void apiChatTitle(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& id) {
  titleBody body;
  readSmallBody(r, body);
  // Uses the lenient reader, so the 400 here comes from SetTitle and not from decoding.
  if (auto st = projectAgent(s)->SetTitle(id, body.title, "user"); !st.ok()) return fail(w, 400, st.error());
  writeOK(w);
}

void apiChatDelete(const Server& s, http::ResponseWriter& w, const std::string& id) {
  if (auto st = projectAgent(s)->DeleteChat(id); !st.ok()) return fail(w, 400, st.error());
  writeOK(w);
}

void apiAgentRunning(const Server& s, http::ResponseWriter& w) {
  // Keyed by chat id, with the state as the value; with no statuses the answer holds an empty
  // object.
  bj::object chats;
  for (const auto& [id, state] : projectAgent(s)->ChatStatuses()) chats[id] = state;
  writeJSON(w, bj::object{{"chats", std::move(chats)}});
}

void apiAgentAbort(const Server& s, http::ResponseWriter& w, http::Request& r) {
  abortBody body;
  // No body is needed: without one, chat_id stays empty.
  readSmallBody(r, body);
  projectAgent(s)->Abort(body.chat_id);  // an empty id stops every chat; runs in the background
  writeOK(w);
}

void apiAgentReset(const Server& s, http::ResponseWriter& w) {
  projectAgent(s)->Reset();
  writeOK(w);
}

// --- Language and usage ---------------------------------------------------------

void apiLanguage(const Server& s, http::ResponseWriter& w, http::Request& r) {
  languageBody body;
  // Strict, unlike the chat endpoints: a body that does not decode is refused, and the language
  // setting stays untouched.
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  pelmar::agent::Agent& ag = *projectAgent(s);
  if (auto st = ag.SetLanguage(body.language); !st.ok()) {
    // A refused value is the caller's; a failed save is ours.
    return fail(w, base::Is(st.error(), base::Kind::kInvalid) ? 400 : 500, st.error());
  }
  // Both values are read back from the agent after the change instead of echoing the request, so
  // the page sees what is now in force.
  bj::object o;
  o["language"] = ag.LanguagePref();
  o["locale"] = ag.Locale();
  writeJSON(w, o);
}

}  // namespace

// Turns the days parameter into a number from 1 to 365. Missing, malformed, zero or negative input
// gives 30, and a larger number is cut to 365: "7" gives 7, "0" gives 30, "400" gives 365. It
// stands outside the unnamed namespace, so it has external linkage, unlike the handlers.
int parseDays(std::string_view text) {
  constexpr int kDefault = 30, kMost = 365;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus, so one leading plus is removed by hand: "+7"
  // gives 7, while "++7" still fails and gives 30.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Wider than int, so that 3000000000 still parses and is cut to 365. A number too long even for
  // this type sets ec and gives 30 instead.
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text, so "7d" counts as malformed and not as 7.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  if (n < 1) return kDefault;
  if (n > kMost) return kMost;
  return static_cast<int>(n);
}

namespace {

void apiUsage(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Needs no error path for the parameter, because parseDays gives a usable number for every
  // input.
  auto report = projectAgent(s)->Usage(parseDays(r.Query().Get("days")));
  if (!report.ok()) return fail(w, 500, report.error());
  writeJSON(w, *report);
}

// --- Platform credit ------------------------------------------------------------

void apiLumbraCredits(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // An empty setting means the platform's default host; a configured one is normalised before use.
  const std::string configured = configOf(s)->Current()->Lumbra;
  std::string host = configured.empty() ? pelmar::lumbra::DefaultHost() : pelmar::lumbra::normHost(configured);
  // The balance of the platform account signed in on that host; signed out
  // (or refused) the answer is the not-connected error, which is 401.
  auto credit = pelmar::lumbra::NewClient(host).AICredit(r.ctx);
  // 502 marks a failure of the platform's side as opposed to one of this server.
  if (!credit.ok()) return fail(w, 502, credit.error());
  writeJSON(w, bj::object{{"ai_credit", *credit}});
}

// --- Account connections --------------------------------------------------------

void apiConnections(const Server& s, http::ResponseWriter& w) {
  // Works without an open project too: projectID is then empty, and the store is asked with that.
  writeJSON(w, bj::object{{"list", jsonList(connectionsOf(s)->List(projectID(s)))}});
}

void apiConnectionAssets(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& provider) {
  // Takes the request's context, so the call can end early when the request does.
  auto list = connectionsOf(s)->ManagedConnections(r.ctx, projectID(s), provider);
  if (!list.ok()) return fail(w, 400, list.error());
  writeJSON(w, bj::object{{"list", jsonList(*list)}});
}

// Serves reading and writing. A PUT stores the client first and then falls through to the answer
// of a GET, so both return the same shape, read from the store after the change.
void apiConnectionClient(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& provider) {
  connect::Store& store = *connectionsOf(s);
  if (r.method == "PUT") {
    clientBody body;
    if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
    if (auto st = store.SetClient(provider, body.client_id, body.client_secret); !st.ok())
      return fail(w, 400, st.error());
  }
  connect::ClientInfo info = store.Client(provider);
  // Checked for both methods, before any member is filled in, so an unknown provider is never
  // answered with an empty client.
  if (!info.exists)
    return fail(w, 404,
                i18n::KindErrorf(base::Kind::kNotExist, "没有这种连接：%s", "No such connection: %s", provider));
  bj::object o;
  o["client_id"] = info.id;
  o["custom"] = info.own;
  // Not checked for being empty here, whereas starting a connection refuses an empty callback
  // address.
  o["redirect_uri"] = callbackURL(s, r);
  writeJSON(w, o);
}

void apiConnectionStart(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& provider) {
  connectBody body;
  // With a length of zero the body is not read at all, so a bare POST is valid; anything longer
  // must decode.
  if (r.contentLength != 0) {
    if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  }
  // Worked out before the store is asked, so that no sign-in begins when there is no address for
  // it to come back to.
  std::string callback = callbackURL(s, r);
  if (callback.empty()) return fail(w, 400, errNoCallbackURL());
  // The same callback address that apiConnectionClient shows as redirect_uri. The answer carries
  // the resulting address for the caller to open; nothing is redirected here.
  auto url = connectionsOf(s)->StartContextReturn(r.ctx, projectID(s), provider, callback, body.return_to);
  if (!url.ok()) return fail(w, 400, url.error());
  writeJSON(w, bj::object{{"auth_url", *url}});
}

void apiConnectionDelete(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& provider) {
  // Kept in a variable so that the disconnect and the list in the answer concern the same project.
  const std::string id = projectID(s);
  if (auto st = connectionsOf(s)->DisconnectContext(r.ctx, id, provider, r.Query().Get("account")); !st.ok())
    return fail(w, 400, st.error());
  writeJSON(w, bj::object{{"list", jsonList(connectionsOf(s)->List(id))}});
}

// --- Renderer, command line --------------------------------------------

void apiRenderReset(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // There may be no site; then nothing needs resetting and the answer is still ok.
  if (projectSite(s)) projectSite(s)->Reset(r.ctx);
  writeOK(w);
}

// A fixed answer that depends on neither the server nor the request, so the handler takes only the
// writer.
void apiCLIInstall(http::ResponseWriter& w) { writeJSON(w, bj::object{{"supported", false}}); }

}  // namespace

// The last handler parameter is the variable part of the path: a chat id for the chat routes, a
// provider for the connection routes. Handlers that leave it unnamed ignore it. Each line assigns
// its slot, so registering the same key again would replace the earlier handler without notice.
void registerSmallAPI(Registry& r) {
  using R = http::Request;
  using W = http::ResponseWriter;
  using S = std::string;
  // Chats.
  r.api[kApiChatList] = [](const Server& s, W& w, R&, const S&) { apiChatList(s, w); };
  r.api[kApiChatGet] = [](const Server& s, W& w, R&, const S& id) { apiChatGet(s, w, id); };
  r.api[kApiChatTitle] = [](const Server& s, W& w, R& req, const S& id) { apiChatTitle(s, w, req, id); };
  r.api[kApiChatDelete] = [](const Server& s, W& w, R&, const S& id) { apiChatDelete(s, w, id); };
  r.api[kApiAgentRunning] = [](const Server& s, W& w, R&, const S&) { apiAgentRunning(s, w); };
  r.api[kApiAgentAbort] = [](const Server& s, W& w, R& req, const S&) { apiAgentAbort(s, w, req); };
  r.api[kApiAgentReset] = [](const Server& s, W& w, R&, const S&) { apiAgentReset(s, w); };
  // Language, usage, credit.
  r.api[kApiLanguage] = [](const Server& s, W& w, R& req, const S&) { apiLanguage(s, w, req); };
  r.api[kApiUsage] = [](const Server& s, W& w, R& req, const S&) { apiUsage(s, w, req); };
  r.api[kApiLumbraCredits] = [](const Server& s, W& w, R& req, const S&) { apiLumbraCredits(s, w, req); };
  // Connections.
  r.api[kApiConnections] = [](const Server& s, W& w, R&, const S&) { apiConnections(s, w); };
  r.api[kApiConnectionAssets] = [](const Server& s, W& w, R& req, const S& p) { apiConnectionAssets(s, w, req, p); };
  r.api[kApiConnectionClient] = [](const Server& s, W& w, R& req, const S& p) { apiConnectionClient(s, w, req, p); };
  r.api[kApiConnectionStart] = [](const Server& s, W& w, R& req, const S& p) { apiConnectionStart(s, w, req, p); };
  r.api[kApiConnectionDelete] = [](const Server& s, W& w, R& req, const S& p) { apiConnectionDelete(s, w, req, p); };
  // Renderer, command line.
  r.api[kApiRenderReset] = [](const Server& s, W& w, R& req, const S&) { apiRenderReset(s, w, req); };
  r.api[kApiCLIInstall] = [](const Server&, W& w, R&, const S&) { apiCLIInstall(w); };
}

}  // namespace pelmar::server::settings
