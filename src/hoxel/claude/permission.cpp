#include "hoxel/claude/permission.h"

#include <boost/json.hpp>

#include "hoxel/i18n/i18n.h"

namespace hoxel::claude {

namespace {

acp::PermissionOption option(std::string id, std::string kind, std::string_view zh, std::string_view en) {
  acp::PermissionOption o;
  o.optionId = std::move(id);
  o.kind = std::move(kind);
  o.name = std::string(i18n::T(zh, en));
  return o;
}

}  // namespace

std::vector<acp::PermissionOption> toolOptions(bool withAlways) {
  std::vector<acp::PermissionOption> out;
  out.push_back(option("allow_once", "allow_once", "允许", "Allow"));
  if (withAlways) out.push_back(option("allow_always", "allow_always", "允许，以后不再问", "Allow, and don't ask again"));
  out.push_back(option("reject_once", "reject_once", "拒绝", "Deny"));
  return out;
}

std::vector<acp::PermissionOption> planOptions() {
  return {option("acceptEdits", "allow_always", "开始做，改文件不用问", "Start, and edit files without asking"),
          option("default", "allow_once", "开始做，改文件前问我", "Start, and ask before editing files"),
          option("plan", "reject_once", "接着规划", "Keep planning")};
}

std::vector<acpx::AskQuestion> askQuestions(const bj::value& input) {
  const bj::value* qs = input.is_object() ? input.as_object().if_contains("questions") : nullptr;
  if (!qs || !qs->is_array()) return {};
  std::vector<acpx::AskQuestion> out;
  const auto& list = qs->as_array();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    const auto& q = list[i].as_object();
    auto* text = q.if_contains("question");
    if (!text || !text->is_string() || text->as_string().empty()) continue;
    acpx::AskQuestion aq;
    aq.id = "q" + std::to_string(i);  // by position, so ids keep their places when one is skipped
    aq.question = text->as_string();
    if (auto* h = q.if_contains("header"); h && h->is_string()) aq.header = h->as_string();
    if (auto* m = q.if_contains("multiSelect"); m && m->is_bool()) aq.multiSelect = m->as_bool();
    aq.allowOther = true;
    aq.secret = false;
    if (auto* opts = q.if_contains("options"); opts && opts->is_array())
      for (const auto& o : opts->as_array()) {
        if (!o.is_object()) continue;
        auto* label = o.as_object().if_contains("label");
        if (!label || !label->is_string() || label->as_string().empty()) continue;
        acpx::AskOption ao;
        ao.label = label->as_string();
        if (auto* d = o.as_object().if_contains("description"); d && d->is_string()) ao.description = d->as_string();
        aq.options.push_back(std::move(ao));
      }
    out.push_back(std::move(aq));
  }
  return out;
}

std::string questionDenyText(const acpx::AskResponse* answer) {
  std::string reason = answer ? answer->reason : "";
  if (reason == "replied" && !answer->text.empty())
    return "The user did not pick an option; they answered in the chat instead: \"" + answer->text +
           "\". Treat that as their answer to this question and continue. (The same text also arrives as their next "
           "chat message — no need to acknowledge it twice.) Do not ask this question again.";
  if (reason == "replied")
    return "The user did not pick an option; they replied in the chat instead. Their next message is their answer to "
           "this question — read it and continue. Do not ask this question again.";
  if (reason == "skipped")
    return "The user deliberately chose not to answer this question (they clicked \"skip\" in the Hoxel UI; the "
           "question was displayed fine — this is not a UI problem). Do not ask it again with the question tool. "
           "Continue with your best judgment, or ask in plain text in your reply if you really need the answer.";
  return "The question was withdrawn because the turn was interrupted. Do not re-ask it unless the user brings it up.";
}

bj::object answeredInput(const bj::value& input, const std::vector<acpx::AskQuestion>& questions,
                         const acpx::AskResponse& answer) {
  bj::object answers;
  for (const auto& q : questions) {
    auto it = answer.answers.find(q.id);
    if (it == answer.answers.end() || it->second.empty()) continue;
    std::string joined;
    for (const auto& a : it->second) joined += (joined.empty() ? "" : ", ") + a;
    answers[q.question] = joined;
  }
  bj::object out = input.is_object() ? input.as_object() : bj::object{};
  out["answers"] = std::move(answers);
  return out;
}

}  // namespace hoxel::claude
