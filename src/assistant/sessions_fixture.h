// What the chat-session test files share: the fixture over scripted engines
// and the readers of chat files and logs.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "assistant/test_fixture.h"

namespace pelmar::assistant::sessions_testing {

namespace bj = boost::json;
namespace acp = hoxel::acp;
namespace chatlog = hoxel::chatlog;
using testengine::Script;
using testengine::Step;

// A missing file gives an empty vector, since the loop never runs. Blank lines are skipped; each
// other line must be a whole JSON object, because the parse or as_object throws on anything else.
inline std::vector<bj::object> jsonLines(const std::string& path) {
  std::vector<bj::object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bj::value v = bj::parse(line);
    out.push_back(v.as_object());
  }
  return out;
}

// An absent key and a value that isn't a string both come back as "", so a test that a key is
// absent has to use contains() instead.
inline std::string str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

inline std::vector<acp::ContentBlock> text(const std::string& s) { return {acp::ContentBlock::Text(s)}; }

// Seq and TS keep their defaults, so these events suit readers that go by order in the list, such
// as lastAnswer.
inline chatlog::Event ev(std::string kind, bj::value update = nullptr, std::string error = "") {
  chatlog::Event e;
  e.Kind = std::move(kind);
  e.Update = std::move(update);
  e.Error = std::move(error);
  return e;
}

inline bj::value chunk(const std::string& t) {
  return bj::object{{"sessionUpdate", "agent_message_chunk"}, {"content", bj::object{{"type", "text"}, {"text", t}}}};
}

class Sessions : public AssistantFixture {
 protected:
  void SetUp() override {
    AssistantFixture::SetUp();
    useModel("");
  }

  // The active model: a configured one (provider empty) or a command-line agent.
  void useModel(const std::string& provider) {
    std::filesystem::create_directories(cfg->Dir);
    // A failed ASSERT returns only from this helper, not from the test that called it.
    ASSERT_TRUE(cfg->Update([&](config::Settings& s) -> base::Status {
                     config::LLM m;
                     if (provider.empty()) {
                       m.ID = "m1";
                       m.Model = "test-model";
                       m.Api = "openai-completions";
                       m.BaseURL = "http://127.0.0.1:9";
                       m.APIKey = "k";
                       m.Reasoning = true;
                     } else {
                       // With "claude-code" the ID is "cli:claude-code" and the model equals the
                       // provider; the hand-over test relies on that equality when it expects only
                       // an effort setting.
                       m.ID = "cli:" + provider;
                       m.Provider = provider;
                       m.Model = provider;
                     }
                     // The list is replaced, not extended, so a second call in mid-test switches
                     // the model, and Active has to name the one entry left.
                     s.Models = {m};
                     s.Active = m.ID;
                     return {};
                   })
                    .ok());
  }

  std::string chats() { return cfg->Dir + "/chats"; }
  std::string chatFile(const std::string& id) { return chats() + "/" + id + ".jsonl"; }
  // The chat's event log, one numbered event per line; chatFile holds its metadata records, such
  // as title and engine session.
  std::string eventsFile(const std::string& id) { return chats() + "/" + id + ".events.jsonl"; }

  void writeFile(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Replaces existing content; the temporary stream closes at the end of the statement, so the
    // text can be read back at once.
    std::ofstream(path) << body;
  }

  bool idle(Assistant& a, const std::string& id) { return !a.ChatRunning(id); }
};

}  // namespace pelmar::assistant::sessions_testing
