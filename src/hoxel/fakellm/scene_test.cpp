// fake-llm's own rules: scene choice (queue, marker, built-in), loopback only,
// the renderers' event names.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "hoxel/fakellm/fakellm.h"
#include "hoxel/fakellm/scene.h"

namespace hoxel::fakellm {
namespace {

std::string joined(Dialect d, const std::string& sceneJSON) {
  auto s = parseScene(bj::parse(sceneJSON));
  EXPECT_TRUE(s.ok());
  std::string out;
  for (const auto& e : render(d, *s, "m")) out += e;
  return out;
}

TEST(Scenes, RenderersSpeakEachDialect) {
  const std::string scene = R"({"steps":[{"text":"a"},{"tool":{"id":"c","name":"ls","args":["{}"]}}]})";
  std::string a = joined(Dialect::kAnthropic, scene);
  for (const char* want : {"event: message_start", "\"type\":\"text_delta\"", "\"type\":\"input_json_delta\"",
                           "\"stop_reason\":\"tool_use\"", "event: message_stop"})
    EXPECT_NE(a.find(want), std::string::npos) << want;
  std::string c = joined(Dialect::kChat, scene);
  for (const char* want : {"\"content\":\"a\"", "\"finish_reason\":\"tool_calls\"", "\"choices\":[],\"usage\"", "data: [DONE]"})
    EXPECT_NE(c.find(want), std::string::npos) << want;
  std::string r = joined(Dialect::kResponses, scene);
  for (const char* want : {"response.output_text.delta", "response.function_call_arguments.delta", "response.completed"})
    EXPECT_NE(r.find(want), std::string::npos) << want;
  EXPECT_EQ(joined(Dialect::kChat, R"({"omit_stop":true,"omit_done":true})").find("finish_reason\":\""), std::string::npos);
  EXPECT_FALSE(parseScene(bj::parse(R"({"steps":[{"bogus":1}]})")).ok());
}

TEST(Scenes, ChoiceAndLoopback) {
  Server srv;
  EXPECT_FALSE(srv.Start("0.0.0.0:0").ok());
  EXPECT_FALSE(srv.Start("192.0.2.1:0").ok());
  ASSERT_TRUE(srv.Start("127.0.0.1:0").ok());
  // Built-in scenes by the last user text.
  EXPECT_EQ(defaultScene("say hi").name, "echo");
  Scene t = defaultScene("please [[tool:read {\"path\":\"x\"}]] now");
  ASSERT_EQ(t.steps.size(), 1u);
  EXPECT_EQ(t.steps[0].name, "read");
  EXPECT_EQ(t.steps[0].args[0] + t.steps[0].args[1], "{\"path\":\"x\"}");
}

}  // namespace
}  // namespace hoxel::fakellm
