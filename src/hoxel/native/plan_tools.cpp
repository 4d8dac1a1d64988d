// The todo_write and ask_user tools: the model's task list as the client's
// plan checklist, and multiple-choice questions put to the user through the
// `_hoxel/ask` extension request.
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

namespace {

toolResult failed(std::string text) { return toolResult{std::move(text), {}, true, std::nullopt}; }

// A member that must be text when present; false when it is another type.
bool textField(const bj::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

struct question {
  std::string text, header;
  bool multi = false;
  std::vector<acpx::AskOption> options;
};

bool readQuestions(const bj::value* v, std::vector<question>& out) {
  if (!v || !v->is_array()) return false;
  for (const bj::value& e : v->get_array()) {
    if (!e.is_object()) return false;
    const bj::object& o = e.get_object();
    question q;
    if (!textField(o, "question", q.text) || !textField(o, "header", q.header)) return false;
    if (auto it = o.find("multi_select"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_bool()) return false;
      q.multi = it->value().get_bool();
    }
    if (auto it = o.find("options"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_array()) return false;
      for (const bj::value& ov : it->value().get_array()) {
        if (!ov.is_object()) return false;
        acpx::AskOption opt;
        if (!textField(ov.get_object(), "label", opt.label) ||
            !textField(ov.get_object(), "description", opt.description))
          return false;
        q.options.push_back(std::move(opt));
      }
    }
    out.push_back(std::move(q));
  }
  return !out.empty();
}

}  // namespace

toolResult todoWrite(const toolInvocation& inv, const bj::object& args) {
  bj::array entries;
  auto it = args.find("todos");
  if (it != args.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return failed("todos must be an array of {content, status}");
    for (const bj::value& e : it->value().get_array()) {
      std::string content, status;
      if (!e.is_object() || !textField(e.get_object(), "content", content) ||
          !textField(e.get_object(), "status", status))
        return failed("todos must be an array of {content, status}");
      if (status != "completed" && status != "in_progress") status = "pending";
      entries.push_back(bj::object{{"content", content}, {"priority", "medium"}, {"status", status}});
    }
  }
  inv.r->out(acp::SessionUpdate(bj::object{{"sessionUpdate", "plan"}, {"entries", std::move(entries)}}));
  return toolResult{"Todo list updated.", {}, false, bj::array{}};
}

toolResult askUser(const toolInvocation& inv, const bj::object& args) {
  std::vector<question> qs;
  auto it = args.find("questions");
  if (!readQuestions(it == args.end() ? nullptr : &it->value(), qs))
    return failed("questions must be a non-empty array of {question, options}");
  acpx::AskRequest req;
  req.sessionId = inv.r->s->currentID();
  req.toolCallId = inv.callId;
  for (size_t i = 0; i < qs.size(); ++i) {
    acpx::AskQuestion q;
    q.id = std::to_string(i);
    q.header = qs[i].header;
    q.question = qs[i].text;
    q.options = qs[i].options;
    q.multiSelect = qs[i].multi;
    q.allowOther = true;
    q.secret = false;
    req.questions.push_back(std::move(q));
  }
  acp::AgentSideConnection* conn = inv.r->s->a->conn();
  base::Result<bj::value> res = conn ? conn->CallExtension(inv.ctx, acpx::kAsk, pelmar::base::json::ToValue(req))
                                     : base::Result<bj::value>(base::Other("no client connection"));
  if (!res.ok()) {
    if (inv.ctx.Done()) return toolResult{};
    return failed(base::Format("asking the user failed: %v", englishText(res.error())));
  }
  acpx::AskResponse ans;
  if (!pelmar::base::json::Bind(*res, ans).ok()) ans = acpx::AskResponse{};
  if (ans.cancelled) return failed(acpx::AskUnansweredText(&ans));
  std::string out;
  for (size_t i = 0; i < qs.size(); ++i) {
    std::string joined;
    if (auto a = ans.answers.find(std::to_string(i)); a != ans.answers.end())
      for (const std::string& s : a->second) joined += (joined.empty() ? "" : ", ") + s;
    out += base::Format("Q: %s\nA: %s\n", qs[i].text, joined);
  }
  return toolResult{base::TrimSpace(out), {}, false, std::nullopt};
}

}  // namespace hoxel::native
