// The engine through the protocol: a client-side connection over in-memory
// pipes, the fake model provider behind it, and the session files on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

// Checks the encoded form that goes over the wire. agentInfo and _meta are compared as written
// text, so a renamed or reordered key fails too.
TEST_F(Engine, InitializeAnswersFixedCapabilities) {
  auto r = client->Initialize(ctx, acp::InitializeRequest{});
  ASSERT_TRUE(r.ok());
  bj::value v = acp::Encode(*r);
  EXPECT_EQ(v.at("protocolVersion"), 1);
  EXPECT_EQ(pelmar::base::json::Write(v.at("agentInfo")),
            R"({"name":"hoxel-native","title":"Hoxel Agent","version":"1"})");
  // at() and as_array() throw on a missing key or another type, so authMethods has to be present
  // as an array even though it is empty.
  EXPECT_TRUE(v.at("authMethods").as_array().empty());
  EXPECT_EQ(pelmar::base::json::Write(v.at("_meta")), R"({"steering":{"supported":true,"rewind":true}})");
  EXPECT_EQ(v.at("agentCapabilities").at("loadSession"), true);
  EXPECT_EQ(v.at("agentCapabilities").at("promptCapabilities").at("image"), true);
}

// Without a model a session is refused, with a text that tells the user where to add one. Once a
// model exists, bad wishes in _meta are not errors: an unknown model or mode gives way to a
// default.
TEST_F(Engine, NewSessionNeedsAModelAndTakesTheModeFromMeta) {
  {
    std::lock_guard l(cfgMu);
    cfgJSON = "{}";
  }
  auto r = client->NewSession(ctx, acp::NewSessionRequest{{}, dir.str(), {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(
                shown("No models available: add a model provider in Settings → Agent, under Engine → Native")),
            std::string::npos);
  {
    // The configuration changes under the running agent, and the next session/new already has to
    // see it without a restart.
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() + R"(","models":[{"id":"test-model"}]}]})";
  }
  acp::NewSessionRequest req{{}, dir.str(), {}};
  // No provider is called "nope", so the session gets the configured fake/test-model, while the
  // valid mode next to it is still honoured.
  req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "plan"}, {"model", "nope/x"}}}};
  auto ok = client->NewSession(ctx, req);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->modes->currentModeId, "plan");
  EXPECT_EQ((*ok->configOptions)[0].currentValue, "fake/test-model");
  req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "auto"}}}};
  // "auto" is not an offered mode, so the session starts in "default".
  EXPECT_EQ(client->NewSession(ctx, req)->modes->currentModeId, "default");
  // One announcement for each of the two sessions that were made; the refused request announced
  // none.
  EXPECT_EQ(rec.of("available_commands_update").size(), 2u);
}

// What a new session offers the user: the modes (names English in both
// languages), the slash commands and the effort labels of its model.
TEST_F(Engine, ModesCommandsAndEffortsInTheUsersLanguage) {
  {
    // The model lists the efforts that have labels plus "turbo", which has none, to show what
    // happens to an unfamiliar name.
    std::lock_guard l(cfgMu);
    cfgJSON =
        R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() +
        R"(","models":[{"id":"test-model","efforts":["off","none","minimal","low","medium","high","xhigh","max","turbo"]}]}]})";
  }
  auto r = client->NewSession(ctx, acp::NewSessionRequest{{}, dir.str(), {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> modes;
  for (const acp::SessionMode& m : r->modes->availableModes)
    modes.push_back(m.id + "|" + m.name + "|" + m.description.value_or(""));
  // The ids are what clients send back and the names are what users read: "default" is displayed
  // as "Ask", for instance. The order is part of the comparison.
  EXPECT_EQ(modes,
            (std::vector<std::string>{
                "default|Ask|" + shown("Asks before editing files or running commands (read-only commands don't ask)"),
                "acceptEdits|Accept edits|" +
                    shown("Edits files in the working directory freely; asks before running commands"),
                "plan|Read only|" + shown("Looks but doesn't touch: no file edits, only read-only commands"),
                "bypassPermissions|Full access|" + shown("Never asks (except to read keys and credentials)")}));

  ASSERT_EQ(r->configOptions->size(), 2u);
  const acp::SessionConfigOption& effort = (*r->configOptions)[1];
  EXPECT_EQ(effort.name, "Effort");
  std::vector<std::string> efforts;
  for (const acp::ConfigSelectOption& o : effort.options) efforts.push_back(o.value + "|" + o.name);
  // "off" and "none" share one label but remain separate values, and "turbo" is shown under its
  // own id.
  EXPECT_EQ(efforts,
            (std::vector<std::string>{"off|" + shown("Off"), "none|" + shown("Off"), "minimal|" + shown("Minimal"),
                                      "low|" + shown("Low"), "medium|" + shown("Medium"), "high|" + shown("High"),
                                      "xhigh|" + shown("Extra high"), "max|" + shown("Max"), "turbo|turbo"}));

  // The commands come in a notification, separate from the response to session/new, so the test
  // waits until it has arrived.
  ASSERT_TRUE(Eventually([&] { return !rec.of("available_commands_update").empty(); }));
  const bj::value announced = rec.of("available_commands_update")[0].update.Raw().at("availableCommands");
  std::vector<std::string> commands;
  for (const bj::value& c : announced.as_array())
    commands.push_back(std::string(c.at("name").as_string()) + "|" + std::string(c.at("description").as_string()));
  // The whole list is compared in order, so adding, moving or rewording a command means changing
  // this expectation as well.
  EXPECT_EQ(
      commands,
      (std::vector<std::string>{
          "clear|" + shown("Clear the context: start a fresh conversation, leaving earlier messages behind"),
          "compact|" + shown("Compact the context: summarize the conversation so far to free up space (optionally "
                             "followed by instructions)"),
          "memory|" + shown("See what it remembers across sessions; add text to give memory instructions (e.g. "
                            "\"/memory forget xxx\", \"/memory remember xxx\")"),
          "rename|" +
              shown("Rename the session: /rename <name>; without a name, one is generated from the conversation"),
          "mcp|" + shown("MCP servers: connection status, errors and tools; /mcp <name> shows tool descriptions, "
                         "/mcp reconnect [name] reconnects")}));
}

// A provider that fails once with a retryable status: the user sees the
// retry notice with the wait, and the turn then answers as usual.
TEST_F(Engine, ModelAPIRetryNotice) {
  const std::string sid = newSession();
  // The fake serves the array in order: first the 503, then the normal answer. kChunks is JSON
  // itself, so it can be pasted in as the second element.
  ASSERT_TRUE(fake.Queue(R"([{"status":503,"body":{"error":{"message":"busy"}}},)" + std::string(kChunks) + "]").ok());
  auto r = client->Prompt(ctx, prompt(sid, "hi"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto notices = rec.of("session_info_update", "notice");
  // One failed request gives one notice; the successful retry adds none.
  ASSERT_EQ(notices.size(), 1u);
  const bj::object& h = *notices[0].update.HoxelMeta();
  // The error text joins the status with the message from the response body, giving "model API
  // 503: busy". The last two values are the wait in seconds and the attempt number.
  EXPECT_EQ(std::string(h.at("notice").as_string()),
            base::Format(shown("Model API error: %s (retrying in %ds, attempt %d)"), "model API 503: busy", 1, 1));
  EXPECT_EQ(h.at("noticeLevel"), "retry");
  // The same wait as in the text, 1 s, given in milliseconds so that a client need not parse the
  // sentence.
  EXPECT_EQ(h.at("noticeDelayMs"), 1000);
  EXPECT_TRUE(sawText("Hel"));
}

// Follows one prompt to all its outcomes: the response with its usage, the streamed updates, the
// lines in the session file and the file permissions. A second prompt on the same session then
// calls a tool that does not exist.
TEST_F(Engine, PromptStreamsAndWritesTheSessionFile) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  auto r = client->Prompt(ctx, prompt(sid, "hi", "m-1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(r->usage.at("inputTokens"), 10);
  // The total includes the output: 10 input tokens leave 2 for the answer.
  EXPECT_EQ(r->usage.at("totalTokens"), 12);
  auto chunks = rec.of("agent_message_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].update.ContentText(), "Hel");
  // Chunks of one answer share a message id, which lets a client join them into a single message.
  EXPECT_EQ(chunks[0].update.MessageId(), chunks[1].update.MessageId());
  auto lines = fileLines(sid);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("t"), "meta");
  EXPECT_EQ(lines[1].at("t"), "msg");
  // The id the client gave with the prompt is stored with the user's message.
  EXPECT_EQ(lines[1].at("id"), "m-1");
  EXPECT_EQ(lines[1].at("msg").at("role"), "user");
  EXPECT_EQ(lines[2].at("msg").at("role"), "assistant");
  EXPECT_EQ(lines[2].at("msg").at("api"), "chat");
  // The file holds the joined text in one line, not the separate chunks: "Hel" and the rest become
  // "Hello".
  EXPECT_EQ(lines[2].at("msg").at("text"), "Hello");
  struct stat sb {};
  ASSERT_EQ(::stat((dir.str() + "/sessions").c_str(), &sb), 0);
  // The mask drops the file type bits from st_mode. 0700 on the directory and 0600 on the file
  // keep conversations readable by their owner only.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.str() + "/sessions/" + sid + ".jsonl").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(rec.of("session_info_update", "tokens").empty());
  // An unknown tool is answered with a failed card and the turn goes on.
  rec.updates.clear();
  // The recorder was emptied just before, so the cards counted below belong to this prompt alone.
  auto t = client->Prompt(ctx, prompt(sid, "[[tool:nosuch {\"a\":1}]]", "m-2"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto cards = rec.of("tool_call_update");
  // The call goes straight to "failed" with a single update, and the prompt as a whole still
  // succeeds.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].update.Str("status"), "failed");
  // With no tool to take a kind from, the card is announced as "other".
  EXPECT_EQ(rec.of("tool_call")[0].update.Str("kind"), "other");
}

}  // namespace
}  // namespace hoxel::native
