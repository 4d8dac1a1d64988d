/*
 * Checks browserModel while the platform list fails and again once it answers with no models. Each
 * case writes new settings, while the outcome of the last Fetch stays in force, so the fetch has
 * to come before the cases that depend on it.
 */
#include "assistant/models/browsermodel.h"

#include <gtest/gtest.h>

#include "assistant/models/models_fixture.h"

namespace pelmar::assistant {
namespace {

class BrowserModel_ : public testing::ModelsTest {};

TEST_F(BrowserModel_, TheSettingWhenListedElseTheActiveModel) {
  api.Answer(500, "down");
  Fetch();  // the platform list fails
  struct Case {
    const char* setting;
    const char* want;  // the id, or the error after "ERR "
  } cases[] = {
      {"", ""},
      {"m1", "m1"},
      {"gone", ""},
      {"lumbra:gpt-x", "ERR The browser assistant's model lumbra:gpt-x isn't available right now: "},
  };
  for (const auto& c : cases) {
    Settings(
        std::string(
            R"({"providers":[{"id":"p1","name":"P","api":"openai-completions","base_url":"http://127.0.0.1:9","api_key":"k"}],)"
            R"("models":[{"id":"m1","provider":"p1","model":"x"}],"browser_model":")") +
        c.setting + R"("})");
    auto r = browserModel(registry);
    std::string got = r.ok() ? *r : "ERR " + r.error().Message();
    // Compares only the leading part, because the fetch error's own text follows the expected
    // prefix.
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.setting;
    EXPECT_EQ(r.ok(), std::string(c.want).rfind("ERR", 0) != 0) << c.setting;
  }
  // Once the platform list answers, an unlisted platform model falls back too.
  api.Answer(200, R"({"data":[]})");
  Fetch();
  // The same id that gave an error above now yields an empty one, since the last fetch succeeded.
  Settings(R"({"browser_model":"lumbra:gpt-x"})");
  auto r = browserModel(registry);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace pelmar::assistant
