/*
 * Folds a chat's event list into user and assistant messages in one forward pass. UIMessages keeps
 * the turn under way in a single `reply`; update events pass through addText or addTool into its
 * parts, and a turn_start, a turn_end or the end of the list moves it to the output. User events
 * are written at once, which is why a message steered into a turn lands before that turn's reply.
 */
#include "hoxel/chatlog/replies.h"

#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace hoxel::chatlog {

namespace {

struct reply {
  std::string id;
  bj::array parts;
  std::map<std::string, size_t, std::less<>> tools;  // tool call id -> index in parts
};

// A missing key and a value that is no string both give an empty view; the view points into o and
// is good only while that string stays as it is.
std::string_view str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void addText(reply& r, std::string_view text) {
  if (text.empty()) return;
  if (!r.parts.empty()) {
    bj::object& last = r.parts.back().as_object();
    if (str(last, "type") == "text") {
      // Joined in a string of its own, because the view from str points into the value that the
      // assignment replaces.
      std::string joined(str(last, "text"));
      joined += text;
      last["text"] = joined;
      return;
    }
  }
  r.parts.push_back(bj::object{{"type", "text"}, {"text", text}});
}

void addTool(reply& r, const bj::object& u) {
  std::string id(str(u, "toolCallId"));
  const bj::value* input = u.if_contains("rawInput");
  // A call without an id is neither looked up nor stored, so each such tool_call gets a part of
  // its own.
  auto it = id.empty() ? r.tools.end() : r.tools.find(id);
  if (it == r.tools.end()) {
    if (str(u, "sessionUpdate") != "tool_call") return;  // an update of a call never announced
    std::string name(str(u, "title"));
    if (name.empty()) name = str(u, "kind");
    bj::object part{{"type", "dynamic-tool"}, {"toolName", name}};
    if (input && !input->is_null()) part["input"] = *input;
    // Taken before the push, so it is the new part's index; parts only grow, so it stays right
    // where a pointer could dangle.
    if (!id.empty()) r.tools[id] = r.parts.size();
    r.parts.push_back(std::move(part));
    return;
  }
  bj::object& part = r.parts[it->second].as_object();
  if (input && !input->is_null() && !part.contains("input")) part["input"] = *input;
}

}  // namespace

std::string ReplyID(std::string_view messageId) { return std::string(messageId) + ":reply"; }

std::vector<bj::value> UIMessages(const std::vector<Event>& events) {
  std::vector<bj::value> out;
  // The reply of the turn under way; `open` says whether there is one. (A
  // std::optional here made GCC 12 at -O3 warn of a map it thought unset.)
  reply current;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    out.push_back(bj::object{{"id", current.id}, {"role", "assistant"}, {"parts", std::move(current.parts)}});
    // The fresh reply also drops the tool indexes, which belong to the parts just moved out.
    current = reply{};
    open = false;
  };
  for (const Event& e : events) {
    if (e.Kind == "user") {
      bj::array parts;
      for (const bj::value& block : e.Content)
        if (block.is_object() && str(block.as_object(), "type") == "text")
          parts.push_back(bj::object{{"type", "text"}, {"text", str(block.as_object(), "text")}});
      out.push_back(bj::object{{"id", e.MessageID}, {"role", "user"}, {"parts", std::move(parts)}});
    } else if (e.Kind == "turn_start") {
      // A reply still open here is written first, so a log that lacks a turn_end loses no text.
      close();
      current = reply{ReplyID(e.MessageID), {}, {}};
      open = true;
    } else if (e.Kind == "turn_end") {
      close();
    } else if (e.Kind == "update" && open && e.Update.is_object()) {
      const bj::object& u = e.Update.as_object();
      std::string_view kind = str(u, "sessionUpdate");
      if (kind == "agent_message_chunk") {
        const bj::value* content = u.if_contains("content");
        if (content && content->is_object() && str(content->as_object(), "type") == "text")
          addText(current, str(content->as_object(), "text"));
      } else if (kind == "tool_call" || kind == "tool_call_update") {
        addTool(current, u);
      }
    }
  }
  close();
  return out;
}

}  // namespace hoxel::chatlog
