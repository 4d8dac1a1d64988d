/*
 * Checks the plugin functions, mostly through tables of inputs and expected results whose failures
 * are labelled with the input. The tests for IDs and ReadMeta build real files in a temporary
 * folder, while the others work on values in memory. ReadMeta is also checked after failures,
 * since its output must still hold the start values then.
 */
#include "plugin/plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "testkit/temp_dir.h"

namespace pelmar::plugin {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

TEST(PluginTest, ValidID) {
  // The longest id here has 20 characters, the upper limit; the last one in the failing list has
  // 21, so the two pin the limit from both sides.
  for (const char* id : {"ab", "shop", "a1234567890123456789"}) EXPECT_TRUE(ValidID(id)) << id;
  for (const char* id : {"", "a", "1ab", "my_plugin", "my-plugin", "Shop", "a12345678901234567890"})
    EXPECT_FALSE(ValidID(id)) << id;
}

TEST(PluginTest, IDsKeepsFoldersWithPluginJSON) {
  TempDir d;
  EXPECT_TRUE(IDs(d.path().string()).empty());  // no plugins folder
  d.Write("plugins/shop/plugin.json", "{}");
  d.Write("plugins/crm/plugin.json", "{}");
  d.Write("plugins/bare/tables/x.json", "{}");  // no plugin.json
  d.Write("plugins/filed", "not a folder");     // a file
  d.Write("plugins/Bad_Id/plugin.json", "{}");  // breaks the id rule
  // The link's name keeps the id rule and its target holds a plugin.json, so only the check for
  // links can leave it out.
  fs::create_symlink(d.path() / "plugins/shop", d.path() / "plugins/linked");
  // The folders were written shop first, so this order also checks the sorting.
  EXPECT_EQ(IDs(d.path().string()), (std::vector<std::string>{"crm", "shop"}));
}

TEST(PluginTest, Split) {
  struct Case {
    const char* in;
    SplitName want;
  };
  // A slash at either wrong place fails for its own reason: "shop/a/b" leaves "a/b", which still
  // holds a slash, and "shop/" leaves nothing.
  const Case cases[] = {
      {"daily", {"", "daily", true}}, {"shop/daily", {"shop", "daily", true}}, {"shop/a/b", {"", "", false}},
      {"shop/", {"", "", false}},     {"Shop/daily", {"", "", false}},         {"my_plugin/daily", {"", "", false}},
  };
  for (const auto& c : cases) {
    SplitName got = Split(c.in);
    EXPECT_EQ(got.plugin, c.want.plugin) << c.in;
    EXPECT_EQ(got.name, c.want.name) << c.in;
    EXPECT_EQ(got.ok, c.want.ok) << c.in;
  }
}

TEST(PluginTest, Localized) {
  struct Case {
    const char* json;
    Texts want;
  };
  const Case cases[] = {
      {R"("Shop")", {"Shop", "Shop"}},
      {R"({"en":"Shop"})", {"Shop", "Shop"}},
      {R"({"zh":"商店","en":"Shop"})", {"商店", "Shop"}},
      {R"({"zh":"商店"})", {"商店", "商店"}},
      {R"({"zh":"商店","en":1})", {"", ""}},
      {"3", {"", ""}},
      {"null", {"", ""}},
  };
  // The parse result is dereferenced unchecked, so each case must be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(Localized(*base::json::Parse(c.json)), c.want) << c.json;
}

TEST(PluginTest, ReadMeta) {
  struct Case {
    const char* file;  // nullptr: no plugin.json
    Texts name;
    Texts desc;
    int64_t minAPI;
    bool fails;
  };
  // In the case with "min_pelmar_api":"2" the name stays "shop" although the file says "Shop",
  // because the number is checked before any field is filled.
  const Case cases[] = {
      {R"({"name":"Shop","description":{"zh":"卖东西","en":"Sells"},"min_pelmar_api":3})",
       {"Shop", "Shop"},
       {"卖东西", "Sells"},
       3,
       false},
      {R"({"name":{"en":"Shop"}})", {"Shop", "Shop"}, {}, 0, false},
      {R"({"name":{"zh":"商店","en":"Shop"}})", {"商店", "Shop"}, {}, 0, false},
      {R"({"name":""})", {"shop", "shop"}, {}, 0, false},
      {R"({"other":1})", {"shop", "shop"}, {}, 0, false},
      {"{not json", {"shop", "shop"}, {}, 0, true},
      {R"({"name":"Shop","min_pelmar_api":"2"})", {"shop", "shop"}, {}, 0, true},
      {nullptr, {"shop", "shop"}, {}, 0, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.file) d.Write("plugin.json", c.file);
    Meta m;
    base::Status st = ReadMeta(d.path().string(), "shop", &m);
    std::string label = c.file ? c.file : "(missing)";
    EXPECT_EQ(!st.ok(), c.fails) << label;
    EXPECT_EQ(m.ID, "shop") << label;
    EXPECT_EQ(m.Name, c.name) << label;
    EXPECT_EQ(m.Description, c.desc) << label;
    EXPECT_EQ(m.MinAPI, c.minAPI) << label;
  }
  // The table only knows that a missing file fails; this part pins the kind of the error, which
  // callers can tell apart from a decoding error.
  TempDir d;
  Meta m;
  base::Status st = ReadMeta(d.path().string(), "shop", &m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kNotExist));
}

}  // namespace
}  // namespace pelmar::plugin
