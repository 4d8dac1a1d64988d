/*
 * Checks the folding of events into messages by comparing the exact JSON text of the result, so
 * the order of keys counts as well as the content. Small builders make the events, and each test
 * feeds whole logs to UIMessages.
 */
#include "hoxel/chatlog/replies.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"

namespace hoxel::chatlog {
namespace {

Event ev(std::string kind, std::string id = "") {
  Event e;
  e.Kind = std::move(kind);
  e.MessageID = std::move(id);
  return e;
}

Event user(std::string id, std::string text, bool steer = false) {
  Event e = ev("user", std::move(id));
  e.Steer = steer;
  // The image block beside the text lets the expected results show that blocks of other types are
  // left out.
  e.Content = {bj::object{{"type", "text"}, {"text", text}}, bj::object{{"type", "image"}, {"data", "x"}}};
  return e;
}

Event update(bj::object u) {
  Event e = ev("update");
  e.Update = std::move(u);
  return e;
}

Event said(std::string text) {
  return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}

std::string dump(const std::vector<bj::value>& list) {
  bj::array a(list.begin(), list.end());
  return pelmar::base::json::Write(a);
}

// "Hel" and "lo" join to "Hello", and the thought chunk adds nothing. Call t1 keeps its first
// input, so "ls" stays when "rm" arrives, and the update for the unannounced id "never" is
// dropped. The steered u2 comes out before u1:reply; "done" is a part of its own because a tool
// call stands before it. The last turn has no turn_end and is written all the same.
TEST(Replies, TurnsBecomeRepliesWithTheirTextAndTools) {
  std::vector<Event> log = {
      user("u1", "hello"),
      ev("turn_start", "u1"),
      said("Hel"),
      said("lo"),
      update({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hmm"}}}}),
      update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "bash"}}),
      update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"rawInput", {{"command", "ls"}}}}),
      update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"rawInput", {{"command", "rm"}}}}),
      update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "never"}, {"rawInput", {{"x", 1}}}}),
      user("u2", "also this", true),
      said("done"),
      ev("turn_end", "u1"),
      user("u3", "next"),
      ev("turn_start", "u3"),
      said("working"),
  };
  EXPECT_EQ(dump(UIMessages(log)),
            R"([{"id":"u1","role":"user","parts":[{"type":"text","text":"hello"}]},)"
            R"({"id":"u2","role":"user","parts":[{"type":"text","text":"also this"}]},)"
            R"({"id":"u1:reply","role":"assistant","parts":[{"type":"text","text":"Hello"},)"
            R"({"type":"dynamic-tool","toolName":"bash","input":{"command":"ls"}},{"type":"text","text":"done"}]},)"
            R"({"id":"u3","role":"user","parts":[{"type":"text","text":"next"}]},)"
            R"({"id":"u3:reply","role":"assistant","parts":[{"type":"text","text":"working"}]}])");
}

TEST(Replies, EmptyAndStrayEvents) {
  // Updates outside a turn belong to no reply; a turn without output is still a reply.
  std::vector<Event> log = {said("stray"), ev("turn_start", "u1"), ev("turn_end", "u1"), update({{"x", 1}})};
  // The first chunk comes before the turn_start and the last update after the turn_end, so neither
  // finds an open reply.
  EXPECT_EQ(dump(UIMessages(log)), R"([{"id":"u1:reply","role":"assistant","parts":[]}])");
  EXPECT_EQ(dump(UIMessages({})), "[]");
}

}  // namespace
}  // namespace hoxel::chatlog
