// The app server's requests to the user: approvals of commands, file changes
// and extra permissions as session/request_permission, the agent's questions
// as _hoxel/ask, and MCP elicitations, which are declined.
//
// Each request runs on a task of its own (rpcline). The wait for the user has
// no limit of its own; it ends with the thread's request scope, which closes
// when the thread's turn completes or the server exits, so no prompt is left
// on screen for a turn that is over.
#include <boost/json.hpp>

#include "base/json.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/texts.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::codex {

namespace bjson = pelmar::base::json;

namespace {

struct CommandAction {
  std::string type, command, name;
  std::optional<std::string> path, query;
};
// The pointer only selects the overload for its type; its value is never read. The strings are the
// member names in the app server's JSON and must match it exactly.
constexpr auto JSONMembers(const CommandAction*) {
  using namespace pelmar::base::json;
  return Members(Member("type", &CommandAction::type), Member("command", &CommandAction::command),
                 Member("name", &CommandAction::name), Member("path", &CommandAction::path),
                 Member("query", &CommandAction::query));
}

// The optional members tell "not sent" from "empty", and only those sent are copied into the input
// shown to the user.
struct CommandApprovalParams {
  std::string threadId, turnId, itemId;
  std::optional<std::string> reason, command, cwd;
  std::string kind;
  std::vector<CommandAction> commandActions;
};
constexpr auto JSONMembers(const CommandApprovalParams*) {
  using namespace pelmar::base::json;
  return Members(Member("threadId", &CommandApprovalParams::threadId), Member("turnId", &CommandApprovalParams::turnId),
                 Member("itemId", &CommandApprovalParams::itemId), Member("reason", &CommandApprovalParams::reason),
                 Member("command", &CommandApprovalParams::command), Member("cwd", &CommandApprovalParams::cwd),
                 Member("kind", &CommandApprovalParams::kind),
                 Member("commandActions", &CommandApprovalParams::commandActions));
}

struct FileApprovalParams {
  std::string threadId, turnId, itemId;
  std::optional<std::string> reason, grantRoot;
};
constexpr auto JSONMembers(const FileApprovalParams*) {
  using namespace pelmar::base::json;
  return Members(Member("threadId", &FileApprovalParams::threadId), Member("turnId", &FileApprovalParams::turnId),
                 Member("itemId", &FileApprovalParams::itemId), Member("reason", &FileApprovalParams::reason),
                 Member("grantRoot", &FileApprovalParams::grantRoot));
}

struct PermissionsApprovalParams {
  std::string threadId, turnId, itemId, cwd;
  std::optional<std::string> reason;
  // Kept as raw JSON, since it is shown to the user and then used to build the answer.
  bj::value permissions;
};
constexpr auto JSONMembers(const PermissionsApprovalParams*) {
  using namespace pelmar::base::json;
  return Members(Member("threadId", &PermissionsApprovalParams::threadId),
                 Member("turnId", &PermissionsApprovalParams::turnId),
                 Member("itemId", &PermissionsApprovalParams::itemId), Member("cwd", &PermissionsApprovalParams::cwd),
                 Member("reason", &PermissionsApprovalParams::reason),
                 Member("permissions", &PermissionsApprovalParams::permissions));
}

struct QuestionOption {
  std::string label, description;
};
constexpr auto JSONMembers(const QuestionOption*) {
  using namespace pelmar::base::json;
  return Members(Member("label", &QuestionOption::label), Member("description", &QuestionOption::description));
}

struct Question {
  std::string id, header, question;
  bool isOther = false, isSecret = false;
  std::vector<QuestionOption> options;
};
constexpr auto JSONMembers(const Question*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Question::id), Member("header", &Question::header),
                 Member("question", &Question::question), Member("isOther", &Question::isOther),
                 Member("isSecret", &Question::isSecret), Member("options", &Question::options));
}

struct UserInputParams {
  std::string threadId, turnId, itemId;
  std::vector<Question> questions;
};
constexpr auto JSONMembers(const UserInputParams*) {
  using namespace pelmar::base::json;
  return Members(Member("threadId", &UserInputParams::threadId), Member("turnId", &UserInputParams::turnId),
                 Member("itemId", &UserInputParams::itemId), Member("questions", &UserInputParams::questions));
}

// Gives a whole value or an error. In the handlers below, PELMAR_ASSIGN returns that error before
// the user is asked anything.
template <typename T>
base::Result<T> decode(const bj::value& params) {
  T out;
  if (auto st = bjson::Bind(params, out); !st.ok()) return st.error();
  return out;
}

}  // namespace

// Finds the session id to show a request under and the context that bounds the wait. The two
// mutexes are taken one after the other, never nested, and the shared pointer keeps the session
// alive in between. A thread with no session uses its own id and the background context, which no
// turn's end cancels.
std::pair<std::string, base::Context> Agent::requestTarget(const std::string& threadId) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(threadId); it != sessions_.end()) s = it->second;
  }
  if (!s) return {threadId, base::Context::Background()};
  std::string id;
  {
    std::lock_guard sl(s->mu);
    id = s->id;
  }
  // `requestScope` is called after the session's mutex has been released.
  return {id, s->requestScope()};
}

// The caller's context is ignored; the waits use the scope from requestTarget. When an approval
// cannot be obtained, because there is no connection, the user cancels or the scope ends, the
// choice becomes an empty string. The app server thus gets a decision rather than an error.
base::Result<bj::value> Agent::HandleRequest(const base::Context&, std::string_view method, const bj::value& params) {
  if (method == "item/commandExecution/requestApproval") {
    PELMAR_ASSIGN(auto p, decode<CommandApprovalParams>(params));
    std::string title = "Run command";
    if (p.command) {
      title = stripShell(*p.command);
      // Hoxel's own commands that pass this check are accepted without a prompt. The check sees
      // the command after stripShell, the same text the user would see as the title. A request
      // without a command skips it and is asked under the title "Run command".
      if (sysenv::SafeHoxelCLI(title)) return bj::value{{"decision", "accept"}};
    }
    bj::object raw{{"command", title}};
    if (p.cwd) raw["cwd"] = *p.cwd;
    if (p.reason) raw["reason"] = *p.reason;
    auto chosen = askPermission(p.threadId, p.itemId, title, "execute", std::move(raw));
    return bj::value{{"decision", approvalDecision(chosen.ok() ? *chosen : "")}};
  }
  if (method == "item/fileChange/requestApproval") {
    PELMAR_ASSIGN(auto p, decode<FileApprovalParams>(params));
    bj::object raw;
    if (p.reason) raw["reason"] = *p.reason;
    if (p.grantRoot) raw["grantRoot"] = *p.grantRoot;
    // This request brings no title, so the one already stored for the item is used if there is
    // one.
    auto chosen =
        askPermission(p.threadId, p.itemId, itemTitle(p.threadId, p.itemId, "Edit files"), "edit", std::move(raw));
    return bj::value{{"decision", approvalDecision(chosen.ok() ? *chosen : "")}};
  }
  if (method == "item/permissions/requestApproval") {
    PELMAR_ASSIGN(auto p, decode<PermissionsApprovalParams>(params));
    bj::object raw{{"permissions", p.permissions}, {"cwd", p.cwd}};
    if (p.reason) raw["reason"] = *p.reason;
    auto chosen = askPermission(p.threadId, p.itemId, "Grant additional permissions", "other", std::move(raw));
    // Needs the requested permissions as well as the choice, because the answer is built from
    // both.
    return bj::value(permissionsAnswer(chosen.ok() ? *chosen : "", p.permissions));
  }
  if (method == "item/tool/requestUserInput") {
    // Fails only when the parameters cannot be decoded. A question left unanswered still gives a
    // normal result.
    PELMAR_ASSIGN(auto answers, askQuestions(params));
    return bj::value(std::move(answers));
  }
  if (method == "mcpServer/elicitation/request")
    return bj::value{{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}};
  return jsonrpc::MakeError(jsonrpc::kMethodNotFound, "Hoxel does not handle " + std::string(method));
}

// Returns the id of the option the user picked: `allow_once`, `allow_always` or `reject_once`.
// Everything else is an error, which HandleRequest turns into an empty choice.
base::Result<std::string> Agent::askPermission(const std::string& threadId, const std::string& itemId,
                                               const std::string& title, const std::string& kind, bj::object rawInput) {
  auto [sessionId, scope] = requestTarget(threadId);
  acp::RequestPermissionRequest req;
  req.sessionId = sessionId;
  req.toolCall = bj::object{{"toolCallId", itemId},
                            {"title", title},
                            {"kind", kind},
                            {"status", "pending"},
                            {"rawInput", std::move(rawInput)}};
  auto option = [](const char* id, std::string_view zh, std::string_view en) {
    acp::PermissionOption o;
    // The id doubles as the ACP kind, so the ids that come back are the kind names themselves.
    o.optionId = o.kind = id;
    o.name = std::string(i18n::T(zh, en));
    return o;
  };
  req.options = {option("allow_once", "允许", "Allow"),
                 option("allow_always", "本会话都允许", "Always allow in this session"),
                 option("reject_once", "拒绝", "Deny")};
  // Held shared during the whole wait for the user, so `conn_` cannot be replaced while the call
  // uses it. Other requests can wait at the same time, but whoever needs the lock exclusively
  // waits until the user answers or the scope ends. On a failed call the early return releases it.
  std::shared_lock conn(connMu_);
  if (!conn_) return base::Other("no client connection");
  PELMAR_ASSIGN(auto answer, conn_->RequestPermission(scope, req));
  conn.unlock();
  // A "selected" outcome without an option id counts as cancelled too.
  if (answer.outcome.outcome != "selected" || !answer.outcome.optionId) return base::Other("cancelled");
  return *answer.outcome.optionId;
}

// Passes the questions to the client in one request and returns the answers keyed by question id,
// for example {"answers":{"q1":{"answers":["yes"]}}}.
base::Result<bj::object> Agent::askQuestions(const bj::value& params) {
  PELMAR_ASSIGN(auto p, decode<UserInputParams>(params));
  auto [sessionId, scope] = requestTarget(p.threadId);
  acpx::AskRequest req;
  req.sessionId = sessionId;
  req.toolCallId = p.itemId;
  for (const Question& q : p.questions) {
    acpx::AskQuestion aq;
    aq.id = q.id;
    aq.header = q.header;
    aq.question = q.question;
    for (const QuestionOption& o : q.options) {
      acpx::AskOption ao;
      ao.label = o.label;
      ao.description = o.description;
      aq.options.push_back(std::move(ao));
    }
    // A question without options could not be answered at all unless free text is allowed.
    aq.allowOther = q.isOther || q.options.empty();
    aq.secret = q.isSecret;
    req.questions.push_back(std::move(aq));
  }
  // Stays empty when there is no connection, the call fails or the reply does not decode. All
  // three are then treated like a cancelled request.
  std::optional<acpx::AskResponse> answer;
  std::shared_lock conn(connMu_);
  if (conn_) {
    if (auto r = conn_->CallExtension(scope, acpx::kAsk, acp::Encode(req)); r.ok()) {
      acpx::AskResponse a;
      if (bjson::Bind(*r, a).ok()) answer = std::move(a);
    }
  }
  conn.unlock();
  bj::object answers;
  if (!answer || answer->cancelled) {
    // Every question gets the same explanatory text, so the agent finds an entry for each id. The
    // null pointer tells a missing reply from one the user cancelled.
    std::string text = acpx::AskUnansweredText(answer ? &*answer : nullptr);
    for (const Question& q : p.questions) answers[q.id] = bj::object{{"answers", bj::array{bj::value(text)}}};
  } else {
    // The ids come from the client's reply and not from the request, so a question the client left
    // out gets no entry here.
    for (const auto& [id, list] : answer->answers) {
      bj::array a;
      for (const std::string& v : list) a.emplace_back(v);
      answers[id] = bj::object{{"answers", std::move(a)}};
    }
  }
  return bj::object{{"answers", std::move(answers)}};
}

// Falls back when the session or the item is unknown or the title is empty. As in requestTarget,
// `mu_` is released before the session's mutex is taken.
std::string Agent::itemTitle(const std::string& threadId, const std::string& itemId, const std::string& fallback) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(threadId); it != sessions_.end()) s = it->second;
  }
  if (!s) return fallback;
  std::lock_guard sl(s->mu);
  auto it = s->items.find(itemId);
  if (it == s->items.end() || !it->second || it->second->title.empty()) return fallback;
  // The returned copy is made while the session's mutex is still held, so a change to the title
  // cannot interfere.
  return it->second->title;
}

}  // namespace hoxel::codex
