// Permission steps of the Claude Code session role. A scenario asks for a
// permission with an "emit" step writing a control_request of subtype
// can_use_tool (and withdraws one with a control_cancel_request); then:
//   {"await_control_response": id}   read standard input until the
//                                    control_response for request id arrives
//                                    (or the input ends); other lines read
//                                    meanwhile are handled afterwards, in order.
//   {"await_in": text}               read standard input until a line holding
//                                    text arrives (or the input ends); every
//                                    line read, that one too, is handled
//                                    afterwards, in order.
// The answer itself is in the log as the line read ({"in": …}).
#include <boost/json.hpp>

#include "hoxel/fakechild/fake.h"

namespace fakechild {

namespace {

// The request id a control_response line answers; empty for other lines.
std::string answeredID(const std::string& line) {
  boost::system::error_code ec;
  auto v = bj::parse(line, ec);
  if (ec || !v.is_object()) return "";
  const auto& o = v.as_object();
  auto* type = o.if_contains("type");
  auto* resp = o.if_contains("response");
  if (!type || *type != "control_response" || !resp || !resp->is_object()) return "";
  auto* id = resp->as_object().if_contains("request_id");
  return id && id->is_string() ? std::string(id->as_string()) : "";
}

}  // namespace

bool ClaudePermStep(Fake& f, const bj::object& step) {
  auto* want = step.if_contains("await_control_response");
  auto* text = step.if_contains("await_in");
  if (!(want && want->is_string()) && !(text && text->is_string())) return false;
  std::deque<std::string> later;
  if (want && want->is_string()) {
    std::string id(f.Expand(*want).as_string());
    while (auto line = f.ReadLine()) {
      if (answeredID(*line) == id) break;
      later.push_back(std::move(*line));
    }
  } else {
    std::string needle(text->as_string());
    while (auto line = f.ReadLine()) {
      bool hit = line->find(needle) != std::string::npos;
      later.push_back(std::move(*line));
      if (hit) break;
    }
  }
  // What was read meanwhile comes before anything still queued.
  for (auto it = later.rbegin(); it != later.rend(); ++it) f.backlog.push_front(std::move(*it));
  return true;
}

}  // namespace fakechild
