// Background tasks, automatic turns and the extension requests of the Claude
// Code session role.
//
// Default answers (a scenario's "control" entry replaces them):
//   stop_task {}, background_tasks {"backgrounded":true},
//   cancel_async_message {"cancelled":true}, mcp_reconnect {},
//   get_usage: a Pro plan with a 5-hour and a model-scoped weekly limit.
// Steps:
//   {"task_event": {"subtype": …, other members}}
//        emits a system message of that subtype with the members and the
//        session id
//   {"task_notification_line": {"uuid", "task", "status", "age_ms"}}
//        appends to the transcript the user line Claude Code writes when a
//        background task ends (origin kind "task-notification"), dated age_ms
//        before now
#include <boost/json.hpp>
#include <chrono>

#include "base/format.h"
#include "hoxel/fakechild/fake.h"

namespace fakechild {

std::optional<bj::value> ClaudeExtAnswer(const std::string& subtype) {
  if (subtype == "stop_task" || subtype == "mcp_reconnect") return bj::value(bj::object{{"response", bj::object{}}});
  if (subtype == "background_tasks") return bj::value(bj::object{{"response", bj::object{{"backgrounded", true}}}});
  if (subtype == "cancel_async_message") return bj::value(bj::object{{"response", bj::object{{"cancelled", true}}}});
  if (subtype == "get_usage")
    return bj::value(bj::object{
        {"response",
         bj::object{
             {"subscription_type", "pro"},
             {"rate_limits_available", true},
             {"rate_limits",
              bj::object{
                  {"limits",
                   bj::array{bj::object{{"kind", "session"},
                                        {"percent", 12.5},
                                        {"resets_at", "2026-12-27T05:00:00.250+01:00"}},
                             bj::object{{"kind", "weekly_scoped"},
                                        {"percent", 40},
                                        {"resets_at", nullptr},
                                        {"scope", bj::object{{"model", bj::object{{"display_name", "Opus"}}}}}}}}}}}}});
  return std::nullopt;
}

bool ClaudeExtStep(Fake& f, const bj::object& step, const std::function<void(const std::string&)>& appendTranscript) {
  if (auto* e = step.if_contains("task_event"); e && e->is_object()) {
    bj::object msg{{"type", "system"}, {"session_id", f.vars["$session"]}};
    bj::value fields = f.Expand(*e);
    for (const auto& [k, v] : fields.as_object()) msg[k] = v;
    f.WriteLine(msg);
    return true;
  }
  if (auto* n = step.if_contains("task_notification_line"); n && n->is_object()) {
    const auto& o = n->as_object();
    auto text = [&](const char* k) {
      auto* v = o.if_contains(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    int64_t age = 0;
    if (auto* a = o.if_contains("age_ms"); a && a->is_int64()) age = a->as_int64();
    auto at = std::chrono::system_clock::now() - std::chrono::milliseconds(age);
    std::string body = "<task-notification>\n<task-id>" + text("task") + "</task-id>\n<status>" + text("status") +
                       "</status>\n<summary>done</summary>\n</task-notification>";
    bj::object line{{"type", "user"},
                    {"uuid", text("uuid")},
                    {"sessionId", f.vars["$session"]},
                    {"cwd", f.vars["$cwd"]},
                    {"timestamp", pelmar::base::RFC3339Nano(at)},
                    {"origin", bj::object{{"kind", "task-notification"}}},
                    {"message", bj::object{{"role", "user"}, {"content", body}}}};
    appendTranscript(bj::serialize(line));
    return true;
  }
  return false;
}

}  // namespace fakechild
