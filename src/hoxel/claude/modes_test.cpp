/*
 * Pins the mode table, the option building and the settings lookup with direct calls, then drives
 * the same features through the protocol. fakeModels feeds both halves: cliModels decodes it for
 * the direct tests, and initWithModels puts it in the initialize answer given to a FakeRun. In the
 * protocol half an AgentHarness supplies the client connection and the agent, and
 * ControlRequestsIn reads back the control requests made so far. The initialize request is the
 * first of those, so the expected counts include it.
 */
#include "hoxel/claude/modes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "hoxel/acp/record.h"
#include "hoxel/claude/shown_texts.h"
#include "hoxel/claude/test_acp.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::FakeRun;

// Each mode is flattened to id|name|description, so one comparison covers order, names and texts
// together.
TEST(Modes, TheStateListsAllFiveInOrder) {
  auto st = modeStateFor("plan");
  EXPECT_EQ(st.currentModeId, "plan");
  std::vector<std::string> modes;
  for (const auto& m : st.availableModes) modes.push_back(m.id + "|" + m.name + "|" + m.description.value_or(""));
  EXPECT_EQ(modes,
            (std::vector<std::string>{
                "default|Default|" + shown("Asks before editing files or running commands"),
                "acceptEdits|Accept edits|" + shown("Edits files without asking; still asks before running commands"),
                "plan|Plan|" + shown("Read-only: drafts a plan for you to approve first"),
                "auto|Auto|" + shown("A classifier decides what needs asking"),
                "bypassPermissions|Bypass|" + shown("Never asks")}));
  EXPECT_FALSE(isMode("dontAsk"));
}

// Claude Code's model list as its initialize answer gives it.
bj::array fakeModels() {
  // The entries differ so that each takes another path: default carries effort levels, opus
  // resolves to the same model as default but reports no effort support, sonnet reports support
  // with an empty level list, and haiku has no effort members at all.
  return bj::parse(R"j([
    {"value":"default","resolvedModel":"claude-opus-4-5[1m]","displayName":"Default (recommended)",
     "description":"Opus 4.5 · Most capable for complex work","supportsEffort":true,
     "supportedEffortLevels":["low","medium","high"]},
    {"value":"opus","resolvedModel":"claude-opus-4-5[1m]","displayName":"Opus","description":"Opus alias"},
    {"value":"sonnet","resolvedModel":"claude-sonnet-4-5","displayName":"Sonnet","description":"",
     "supportsEffort":true,"supportedEffortLevels":[]},
    {"value":"haiku","resolvedModel":"claude-haiku-4-5","displayName":"Haiku","description":"Fast"}
  ])j")
      .as_array();
}

// value=name (description) per choice, for compact comparison.
std::vector<std::string> choices(const acp::SessionConfigOption& o) {
  std::vector<std::string> out;
  for (const auto& c : o.options)
    out.push_back(c.value + "=" + c.name + (c.description ? " (" + *c.description + ")" : ""));
  return out;
}

// The default entry is renamed from its description: "Opus 4.5 · Most capable for complex work" is
// split at the separator, the left part becomes the name and the right part follows "Default · "
// in the description.
TEST(ConfigOptions, ModelChoices) {
  auto models = cliModels(fakeModels());
  std::string def = shown("Default · ") + "Most capable for complex work";
  struct Case {
    std::string model;
    std::vector<std::string> want;
  } cases[] = {
      // The alias of the default's model is hidden unless it is the current one.
      {"", {"default=Opus 4.5 (" + def + ")", "sonnet=Sonnet", "haiku=Haiku (Fast)"}},
      {"opus", {"default=Opus 4.5 (" + def + ")", "opus=Opus (Opus alias)", "sonnet=Sonnet", "haiku=Haiku (Fast)"}},
      // A current model missing from the list comes last, named after itself.
      {"claude-x", {"default=Opus 4.5 (" + def + ")", "sonnet=Sonnet", "haiku=Haiku (Fast)", "claude-x=claude-x"}},
  };
  for (const auto& c : cases) {
    // The null callback must be accepted even where the model has effort levels, as in the first
    // row; calling an empty std::function would throw.
    auto opts = buildConfigOptions(models, c.model, "", nullptr);
    ASSERT_GE(opts.size(), 1u);
    EXPECT_EQ(opts[0].id, "model");
    EXPECT_EQ(opts[0].name, "Model");
    EXPECT_EQ(opts[0].category, "model");
    EXPECT_EQ(opts[0].type, "select");
    EXPECT_EQ(opts[0].currentValue, c.model.empty() ? "default" : c.model);
    EXPECT_EQ(choices(opts[0]), c.want) << c.model;
  }
  // An empty model list yields no option at all, even when the session has a model and an effort
  // chosen.
  EXPECT_TRUE(buildConfigOptions({}, "opus", "high", nullptr).empty());

  // A default entry whose description has no separator keeps its own texts.
  auto plain =
      cliModels(bj::parse(R"j([{"value":"default","displayName":"Default","description":"Sonnet"}])j").as_array());
  EXPECT_EQ(choices(buildConfigOptions(plain, "", "", nullptr)[0]),
            (std::vector<std::string>{"default=Default (Sonnet)"}));
}

// The first choice has an empty value and means that the session chose nothing. With "high" from
// the settings it is labelled high and the plain high is left out, leaving low and medium after
// it; once the session itself picks high, the plain entry returns so that the current value has a
// choice. A settings level the model lacks, such as max against low, medium and high, counts as
// not set.
TEST(ConfigOptions, EffortChoices) {
  auto models = cliModels(fakeModels());
  std::string follows = shown("Default · follows effortLevel in settings");
  std::string notSet = "=" + shown("Default") + " (" + shown("Not set; Claude Code decides") + ")";
  struct Case {
    std::string model, effort, settings;  // settings: what the settings files give
    std::vector<std::string> want;        // empty: no effort option
  } cases[] = {
      {"", "", "high", {"=high (" + follows + ")", "low=low", "medium=medium"}},
      {"", "high", "high", {"=high (" + follows + ")", "low=low", "medium=medium", "high=high"}},
      {"", "medium", "max", {notSet, "low=low", "medium=medium", "high=high"}},  // not a supported level
      {"", "", "", {notSet, "low=low", "medium=medium", "high=high"}},
      {"opus", "", "high", {}},    // no effort support
      {"sonnet", "", "high", {}},  // no levels
      {"claude-x", "", "high", {}},
  };
  for (const auto& c : cases) {
    std::string asked;
    auto opts = buildConfigOptions(models, c.model, c.effort, [&](const std::string& m) {
      asked = m;
      return c.settings;
    });
    if (c.want.empty()) {
      EXPECT_EQ(opts.size(), 1u) << c.model;
      continue;
    }
    ASSERT_EQ(opts.size(), 2u) << c.model;
    // The callback gets the resolved id with its suffix, not "default"; cutting "[1m]" is left to
    // defaultEffort.
    EXPECT_EQ(asked, "claude-opus-4-5[1m]");
    EXPECT_EQ(opts[1].id, "effort");
    EXPECT_EQ(opts[1].name, "Effort");
    EXPECT_EQ(opts[1].category, "thought_level");
    EXPECT_EQ(opts[1].currentValue, c.effort);
    EXPECT_EQ(choices(opts[1]), c.want) << c.effort << " " << c.settings;
  }
}

// Second row, traced: "claude-opus-4-5[1m]" is cut to "claude-opus-4-5", the project's entry gives
// medium, the local file's entry replaces it with max, and the local top-level high does not
// count. The last row keeps "[x]" whole, since cutting at its first character would leave no id to
// look up.
TEST(DefaultEffort, LaterFilesAndModelEntriesWin) {
  struct Case {
    std::string user, project, local, model, want;
  } cases[] = {
      // Only top-level values: the project's local file wins.
      {R"({"effortLevel":"low"})", R"({"effortLevel":"medium"})", R"({"effortLevel":"high"})", "m", "high"},
      // The model's own entry wins over any top-level value, the local file's entry over the project's.
      {R"({"effortLevel":"low"})", R"({"modelSettings":{"claude-opus-4-5":{"effortLevel":"medium"}}})",
       R"({"effortLevel":"high","modelSettings":{"claude-opus-4-5":{"effortLevel":"max"}}})", "claude-opus-4-5[1m]",
       "max"},
      {R"({"effortLevel":"low"})", R"({"modelSettings":{"claude-opus-4-5":{"effortLevel":"medium"}}})", "",
       "claude-opus-4-5[1m]", "medium"},
      // Broken and missing files are skipped.
      {R"({"effortLevel":"low"})", "{broken", "", "m", "low"},
      {"", "", "", "m", ""},
      // A leading "[" is part of the id.
      {R"({"modelSettings":{"[x]":{"effortLevel":"high"}}})", "", "", "[x]", "high"},
  };
  for (const auto& c : cases) {
    // Fresh directories for each row, so a file written for one row cannot answer for the next.
    // The user's file sits directly in the config directory, the project's two under .claude.
    pelmar::testkit::TempDir cfg("cfg"), proj("proj");
    // An empty text means the file is not created, unlike "{broken", which gives a file that
    // exists but does not parse.
    if (!c.user.empty()) cfg.Write("settings.json", c.user);
    if (!c.project.empty()) proj.Write(".claude/settings.json", c.project);
    if (!c.local.empty()) proj.Write(".claude/settings.local.json", c.local);
    EXPECT_EQ(defaultEffort(cfg.str(), proj.str(), c.model), c.want) << c.project << " " << c.local;
  }
  // Without a folder only the user's file counts.
  pelmar::testkit::TempDir cfg("cfg");
  cfg.Write("settings.json", R"({"effortLevel":"low"})");
  EXPECT_EQ(defaultEffort(cfg.str(), "", ""), "low");
}

// --- through the protocol ---

bj::object initWithModels() {
  // Answers are keyed by request subtype under "control". The reported mode is acceptEdits rather
  // than the fallback "default", so a test that sees acceptEdits knows it was learnt from this
  // answer.
  return bj::object{
      {"control", bj::object{{"initialize", bj::object{{"response", bj::object{
                                                                        {"models", fakeModels()},
                                                                        {"commands", bj::array{}},
                                                                        {"current_permission_mode", "acceptEdits"},
                                                                    }}}}}}};
}

// SetSessionMode looks up the session first and checks the mode second, and does both before
// storing or sending anything.
TEST(SetMode, UnknownIdsAreRefusedAndAKnownOneReachesTheChild) {
  FakeRun f(initWithModels());
  AgentHarness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  auto bad = h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, id, "x"});
  ASSERT_FALSE(bad.ok());
  auto [code, data] = test::RpcErrorOf(bad.error());
  EXPECT_EQ(code, -32602);
  EXPECT_EQ(data, (bj::value(bj::object{{"modeId", "x"}})));

  ASSERT_TRUE(h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, id, "plan"}).ok());
  auto reqs = test::ControlRequestsIn(f);
  // The initialize and the one valid change; a third entry would mean that the refused "x" had
  // been sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1], (bj::object{{"subtype", "set_permission_mode"}, {"mode", "plan"}}));

  auto unknown = h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, "nope", "plan"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(test::RpcErrorOf(unknown.error()).second,
            (bj::value(bj::object{{"sessionId", "nope"}, {"error", "unknown session"}})));
}

TEST(SetMode, WithoutAChildItAppliesToTheNextStart) {
  // The initialize request gets no answer, so the start fails once the shortened 300 ms limit runs
  // out.
  FakeRun f(bj::object{{"control", bj::object{{"initialize", "hang"}}}});
  Options o = test::AssistantOptions();
  o.timing.initialize = 300ms;
  AgentHarness h(f, o);
  // A mode outside the table is ignored: the answer shows the default mode.
  auto r = h.NewSessionWith(f.dir.str(), bj::object{{"hoxel", bj::object{{"mode", "dontAsk"}}}});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->modes);
  EXPECT_EQ(r->modes->currentModeId, "default");
  EXPECT_EQ(r->modes->availableModes.size(), 5u);
  EXPECT_FALSE(r->configOptions && !r->configOptions->empty());  // no initialize answer yet
  // Waiting for the start to finish comes first: after it there is no live child, so
  // SetSessionMode only stores the mode and sends no control request.
  ASSERT_TRUE(h.agent->waitStarted(r->sessionId, 10s));          // the start failed

  ASSERT_TRUE(h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, r->sessionId, "plan"}).ok());
  // Before any initialize answer, set_config_option stores the value and answers no options.
  acp::SetSessionConfigOptionRequest set;
  set.sessionId = r->sessionId;
  set.configId = "model";
  set.value = "sonnet";
  auto opts = h.conn->SetSessionConfigOption(AgentHarness::ctx(), set);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  // The options are built from the agent's model list, which is still empty, whatever the session
  // has stored.
  EXPECT_TRUE(opts->configOptions.empty());
  EXPECT_EQ(test::ControlRequestsIn(f).size(), 1u);  // the initialize only
}

TEST(SetConfigOption, ModelEffortAndRefusals) {
  FakeRun f(initWithModels());
  AgentHarness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  auto set = [&](std::string configId, bj::value value) {
    acp::SetSessionConfigOptionRequest req;
    req.sessionId = id;
    req.configId = std::move(configId);
    req.value = std::move(value);
    return h.conn->SetSessionConfigOption(AgentHarness::ctx(), req);
  };

  // The model reaches the running child at once; "default" goes as null.
  auto r = set("model", "default");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->configOptions.size(), 2u);
  EXPECT_EQ(r->configOptions[0].currentValue, "default");
  auto reqs = test::ControlRequestsIn(f);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1], (bj::object{{"subtype", "set_model"}, {"model", nullptr}}));
  ASSERT_TRUE(set("model", "sonnet").ok());
  EXPECT_EQ(test::ControlRequestsIn(f).back(), (bj::object{{"subtype", "set_model"}, {"model", "sonnet"}}));
  // Back to default, since sonnet has no levels and the effort option checked next would be
  // missing.
  ASSERT_TRUE(set("model", "default").ok());

  // The effort sends nothing; the next prompt restarts the child with it.
  int firstPid = h.agent->childPid(id);
  auto e = set("effort", "high");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  ASSERT_EQ(e->configOptions.size(), 2u);
  EXPECT_EQ(e->configOptions[1].currentValue, "high");
  // The initialize and the three set_model requests; the effort change added none.
  EXPECT_EQ(test::ControlRequestsIn(f).size(), 4u);
  auto turn = h.Prompt(id, "hi");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  EXPECT_NE(h.agent->childPid(id), firstPid);
  std::vector<std::vector<std::string>> argvs;
  for (const auto& rec : f.Records())
    if (rec.contains("argv")) argvs.push_back(test::Strings(rec.at("argv")));
  // Two records carry argv: the first start and the restart.
  ASSERT_EQ(argvs.size(), 2u);
  auto has = [](const std::vector<std::string>& a, const std::string& flag, const std::string& v) {
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag && a[i + 1] == v) return true;
    return false;
  };
  EXPECT_FALSE(has(argvs[0], "--effort", "high"));
  EXPECT_TRUE(has(argvs[1], "--effort", "high"));

  // Refused before the session is looked up; the error data is a plain string here, but an object
  // for an unknown configId.
  auto boolForm = set("effort", true);
  ASSERT_FALSE(boolForm.ok());
  EXPECT_EQ(test::RpcErrorOf(boolForm.error()),
            (std::pair<int64_t, bj::value>{-32602, "only select options are supported"}));
  auto other = set("speed", "fast");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(test::RpcErrorOf(other.error()),
            (std::pair<int64_t, bj::value>{-32602, bj::object{{"configId", "speed"}}}));
}

// The mode and the model list are kept by the agent, not the session, so a session with another id
// that has chosen nothing gets them too: modeState falls back to the learnt default mode, and
// configOptions builds the model and effort options from the learnt list.
TEST(SetConfigOption, ResumedSessionsGetTheReportedDefaultMode) {
  FakeRun f(initWithModels());
  AgentHarness h(f, test::AssistantOptions());
  h.StartedSession(f.dir.str());  // learns "acceptEdits" as the default mode and the model list
  acp::ResumeSessionRequest req;
  req.sessionId = "0123abcd-0000-4000-8000-000000000000";
  req.cwd = f.dir.str();
  auto r = h.conn->ResumeSession(AgentHarness::ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->modes);
  EXPECT_EQ(r->modes->currentModeId, "acceptEdits");
  ASSERT_TRUE(r->configOptions);
  EXPECT_EQ(r->configOptions->size(), 2u);
}

}  // namespace
}  // namespace hoxel::claude
