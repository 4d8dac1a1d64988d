/*
 * Serves the HTTP calls that list, show, edit and run a project's tasks, and the one that hands a
 * text to the assistant. registerAutomation enters the two handlers in the registry; apiTasks
 * splits the path into task id and action, loads the task and passes it to editTask or runTask. A
 * run or an ask is begun inside the request, while the waiting goes to a core task, so the answer
 * carries a chat id and not the outcome. Refused input is answered through fail before anything is
 * written or started.
 */
#include <chrono>
#include <string>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "jsondir/json_dir.h"
#include "server/automation/automation.h"
#include "server/automation/background.h"
#include "server/automation/task_runs.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "tasks/tasks.h"
#include "wsgit/git.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;

constexpr size_t kMaxChars = 20000;
// Bytes, not characters: 20000 characters of three bytes each are 60000 bytes, so a text slightly
// over kMaxChars still parses and gets the length error.
constexpr size_t kMaxEditBody = 512 * 1024;
constexpr size_t kAskTitleChars = 30;

base::Error tooLong() {
  return i18n::KindErrorf(base::Kind::kInvalid, "太长了：最多 %d 字", "Too long: at most %d characters", kMaxChars);
}

// Exactly n characters is not longer; the answer is the cut flag FirstChars sets, so characters
// are counted and not bytes.
bool longerThan(const std::string& s, size_t n) {
  bool cut = false;
  (void)base::FirstChars(s, n, &cut);
  return cut;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The body of PUT local/tasks/<id>: which of the three it holds, as sent.
struct taskEdit {
  // Unset means not sent or null; an empty string is a value, and for the prompt one that gets
  // saved.
  std::optional<std::string> body, prompt;
  bool resetPrompt = false;
};

base::Result<taskEdit> readEdit(http::Request& r) {
  auto raw = r.ReadBody(kMaxEditBody);  // a body cut at the limit does not parse
  if (!raw.ok()) return errBadJSON();
  auto v = base::json::ParseFirst(*raw);
  if (!v.ok() || !v->is_object()) return errBadJSON();
  taskEdit e;
  const bj::object& o = v->get_object();
  // False means a value of the wrong type; a missing key and null both leave `out` unset and count
  // as fine.
  auto text = [&](std::string_view key, std::optional<std::string>& out) -> bool {
    const bj::value* f = base::json::FindFold(o, key);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = std::string(f->get_string());
    return true;
  };
  if (!text("body", e.body) || !text("prompt", e.prompt)) return errBadJSON();
  if (const bj::value* f = base::json::FindFold(o, "reset_prompt"); f && !f->is_null()) {
    if (!f->is_bool()) return errBadJSON();
    e.resetPrompt = f->get_bool();
  }
  return e;
}

// PUT local/tasks/<id>: changes the prompt (reset wins over a new text) or
// else the instructions, then commits the project when git is usable.
void editTask(const Server& s, http::ResponseWriter& w, http::Request& r, tasks::Task& task) {
  auto edit = readEdit(r);
  if (!edit.ok()) return fail(w, 400, edit.error());
  std::string message, failed;
  // Whether a prompt was sent decides, not its text: {"prompt":""} saves an empty prompt, and a
  // body sent beside a prompt is ignored.
  if (edit->prompt || edit->resetPrompt) {
    if (edit->resetPrompt) {
      if (auto st = task.ResetPrompt(); !st.ok()) return fail(w, 500, st.error());
      message = "任务的写法恢复默认（" + task.ID + "）";
    } else {
      if (longerThan(*edit->prompt, kMaxChars)) return fail(w, 400, tooLong());
      if (auto st = task.SavePrompt(*edit->prompt); !st.ok()) return fail(w, 500, st.error());
      // Built after the save, because SavePrompt moves PromptFile to the user's copy, e.g. from
      // prompts/daily.md to user/prompts/daily.md.
      message = "修改任务的写法（" + task.PromptFile + "）";
    }
    failed = "提交任务写法失败：%v";
  } else {
    // A missing body counts as empty, so {} gets the same refusal as a blank text.
    const std::string body = edit->body.value_or("");
    if (base::TrimSpaceView(body).empty())
      return fail(w, 400, i18n::New("说明不能是空的", "The instructions can't be empty", base::Kind::kInvalid));
    if (longerThan(body, kMaxChars)) return fail(w, 400, tooLong());
    if (auto st = task.SaveBody(body); !st.ok()) return fail(w, 500, st.error());
    message = "修改任务说明（" + task.File + "）";
    failed = "提交 " + task.File + " 失败：%v";
  }
  if (wsgit::Available().ok()) {
    // The edit is on disk by now, so a failed commit is logged and the request still succeeds.
    auto committed = wsgit::Commit(projectWS(s).Dir, message);
    if (!committed.ok()) base::Logf(failed, committed.error());
  }
  writeJSON(w, taskInfo(s, task));
}

// POST local/tasks/<id>/run {input?}: claims and starts a run, waits for it
// in a core task of its own, and answers at once.
void runTask(const Server& s, http::ResponseWriter& w, http::Request& r, const tasks::Task& task) {
  bj::value input;
  // Without a body the input stays null, the same as for a body of null or an object without
  // "input".
  if (r.contentLength != 0) {
    auto v = readJSONValue(r);
    if (!v.ok()) return fail(w, 400, v.error());
    if (v->is_object()) {
      if (const bj::value* in = base::json::FindFold(v->get_object(), "input")) input = *in;
    } else if (!v->is_null()) {
      return fail(w, 400, errBadJSON());
    }
  }
  // One reading of the clock serves both the chat id and the claim, so the two agree on the start.
  const auto start = clockOf(s)->Now();
  const std::string chatID = taskChatID(task.ID, start);
  // The claim comes before the start: a second request with the same input is turned away here
  // with 409 and sends nothing.
  auto run = claimTask(s, task, input, chatID, false, start);
  if (!run.ok()) return fail(w, 409, run.error());
  taskWait wait = startTask(s, task, *run, "");
  startTask(s, [wait](const Server& view, const base::Context& ctx) { (void)wait(view, ctx); });
  bj::object out;
  out["chat_id"] = chatID;
  // Read after the claim, so the task's "running" list already holds this run.
  out["task"] = taskInfo(s, task);
  writeJSON(w, out);
}

void apiTasks(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  const std::string& dir = projectWS(s).Dir;
  if (rest.empty() && r.method == "GET") {
    bj::array list;
    for (const tasks::Task& t : tasks::List(dir)) list.push_back(taskInfo(s, t));
    return writeJSON(w, bj::object{{"list", std::move(list)}});
  }
  // The split needs the project folder, since a plugin's task id has a slash itself:
  // social/write-x/run is task social/write-x with action run, if social is a plugin.
  auto [id, action] = jsondir::splitNameAction(dir, rest);
  auto task = tasks::Load(dir, id);
  if (!task.ok()) return fail(w, 404, task.error());
  if (action.empty() && r.method == "GET") return writeJSON(w, taskInfo(s, *task));
  if (action.empty() && r.method == "PUT") return editTask(s, w, r, *task);
  if (action == "run" && r.method == "POST") return runTask(s, w, r, *task);
  fail(w, 404, errNoSuchAction(action));
}

struct askBody {
  std::string text, title;
};
constexpr auto JSONMembers(const askBody*) {
  using namespace base::json;
  return Members(Member("text", &askBody::text), Member("title", &askBody::title));
}

// POST local/ask {text, title?}: a background chat of its own, waited for in
// a core task; only a failure is logged.
void apiLocalAsk(const Server& s, http::ResponseWriter& w, http::Request& r) {
  askBody body;
  if (auto st = readJSON(r, body); !st.ok()) return fail(w, 400, st.error());
  const std::string text = base::TrimSpace(body.text);
  if (text.empty())
    return fail(w, 400, i18n::New("要交给助手的话是空的", "Nothing to hand to the assistant", base::Kind::kInvalid));
  if (longerThan(text, kMaxChars)) return fail(w, 400, tooLong());
  std::string title = base::TrimSpace(body.title);
  if (title.empty()) {
    // The text is trimmed, so its first line is not empty; without a line break, find gives npos
    // and substr takes the whole text.
    const std::string first = text.substr(0, text.find('\n'));
    bool cut = false;
    title = std::string(base::FirstChars(first, kAskTitleChars, &cut));
    if (cut) title += "…";
  }
  const std::string chatID = base::Format("ask-%d", unixMillis(clockOf(s)->Now()));
  // A message that can't be sent shows up here and answers 500; a turn that fails later reaches
  // the log alone.
  auto wait = beginBackgroundChat(s, chatID, title, text);
  if (!wait.ok()) return fail(w, 500, wait.error());
  startTask(s, [wait = *wait, chatID](const Server& view, const base::Context& ctx) {
    pelmar::agent::TurnAnswer a = wait(view, ctx);
    if (!a.err.ok()) base::Logf("交给助手（%s）失败：%v", chatID, a.err.error());
  });
  writeJSON(w, bj::object{{"chat_id", chatID}});
}

}  // namespace

void registerAutomation(Registry& r) {
  r.api[kApiTasks] = apiTasks;
  // The ask has no sub-paths to tell apart, so the rest of the path is dropped.
  r.api[kApiLocalAsk] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiLocalAsk(s, w, req);
  };
}

}  // namespace pelmar::server::automation
