#include "hoxel/claude/permission.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "hoxel/i18n/i18n.h"

namespace hoxel::claude {
namespace {

std::vector<std::string> ids(const std::vector<acp::PermissionOption>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.optionId + "/" + o.kind + "/" + o.name);
  return out;
}

TEST(PermissionOptions, ToolAndPlanChoices) {
  bool zh = i18n::Chinese();
  EXPECT_EQ(ids(toolOptions(false)), (std::vector<std::string>{zh ? "allow_once/allow_once/允许" : "allow_once/allow_once/Allow",
                                                                zh ? "reject_once/reject_once/拒绝" : "reject_once/reject_once/Deny"}));
  auto three = ids(toolOptions(true));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1], zh ? "allow_always/allow_always/允许，以后不再问" : "allow_always/allow_always/Allow, and don't ask again");
  EXPECT_EQ(ids(planOptions()),
            (std::vector<std::string>{
                zh ? "acceptEdits/allow_always/开始做，改文件不用问" : "acceptEdits/allow_always/Start, and edit files without asking",
                zh ? "default/allow_once/开始做，改文件前问我" : "default/allow_once/Start, and ask before editing files",
                zh ? "plan/reject_once/接着规划" : "plan/reject_once/Keep planning"}));
}

TEST(AskQuestions, IdsKeepTheirPositions) {
  auto qs = askQuestions(boost::json::parse(R"j({"questions":[
    {"question":"Which database?","header":"DB","multiSelect":true,
     "options":[{"label":"SQLite","description":"small"},{"label":""},{"nolabel":1},"x",{"label":"Postgres"}]},
    {"header":"no text"},
    {"question":"Name?"},
    {"question":""},
    "not an object"
  ]})j"));
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].id, "q0");
  EXPECT_EQ(qs[0].header, "DB");
  EXPECT_TRUE(qs[0].multiSelect);
  EXPECT_TRUE(qs[0].allowOther);
  EXPECT_FALSE(qs[0].secret);
  ASSERT_EQ(qs[0].options.size(), 2u);
  EXPECT_EQ(qs[0].options[0].description, "small");
  EXPECT_EQ(qs[0].options[1].label, "Postgres");
  EXPECT_EQ(qs[1].id, "q2");
  EXPECT_TRUE(qs[1].options.empty());  // kept without options

  for (const char* none : {R"({})", R"({"questions":{}})", R"({"questions":[{"header":"h"}]})", R"([])"})
    EXPECT_TRUE(askQuestions(boost::json::parse(none)).empty()) << none;
}

TEST(AskQuestions, AnswersGoUnderTheQuestionText) {
  auto input = boost::json::parse(R"({"questions":[{"question":"Pick two"},{"question":"Skip me"}],"answers":{"old":"x"}})");
  auto qs = askQuestions(input);
  acpx::AskResponse r;
  r.answers = {{"q0", {"SQLite", "Postgres"}}, {"q1", {}}};
  auto out = answeredInput(input, qs, r);
  EXPECT_EQ(out.at("answers"), (boost::json::value(boost::json::object{{"Pick two", "SQLite, Postgres"}})));
  EXPECT_EQ(out.at("questions"), input.at("questions"));
}

TEST(AskQuestions, DenyTextsByReason) {
  acpx::AskResponse replied;
  replied.cancelled = true;
  replied.reason = "replied";
  replied.text = "use sqlite";
  EXPECT_EQ(questionDenyText(&replied),
            "The user did not pick an option; they answered in the chat instead: \"use sqlite\". Treat that as their "
            "answer to this question and continue. (The same text also arrives as their next chat message — no need "
            "to acknowledge it twice.) Do not ask this question again.");
  replied.text.clear();
  EXPECT_EQ(questionDenyText(&replied),
            "The user did not pick an option; they replied in the chat instead. Their next message is their answer to "
            "this question — read it and continue. Do not ask this question again.");
  acpx::AskResponse skipped;
  skipped.reason = "skipped";
  EXPECT_NE(questionDenyText(&skipped).find("(they clicked \"skip\" in the Hoxel UI;"), std::string::npos);
  std::string withdrawn =
      "The question was withdrawn because the turn was interrupted. Do not re-ask it unless the user brings it up.";
  acpx::AskResponse other;
  other.reason = "timeout";
  EXPECT_EQ(questionDenyText(&other), withdrawn);
  EXPECT_EQ(questionDenyText(nullptr), withdrawn);
}

}  // namespace
}  // namespace hoxel::claude
