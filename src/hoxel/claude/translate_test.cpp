// Golden fixtures of the event translation: stream-json lines written by us
// go straight into a session's onLine, and the updates it sends are compared
// with a golden file, one fixture per behaviour (testdata/translate).
//
// Fixture lines beginning with "_" drive the harness: {"_open_turn": {"id"}}
// opens a prompt turn. A turn's end shows in the output as {"_turn": {"stop"}}
// or {"_turn": {"error", "login"}}. "@@N@@" stands for N letters "x" in both
// files; "compact-<uuid>" ids are numbered "compact-#1", … in the output.
// A "<name>.zh.golden.jsonl" holds the output of a Chinese run where it
// differs. CLAUDE_GOLDEN_UPDATE=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/clock.h"
#include "base/env.h"
#include "base/json_write.h"
#include "hoxel/claude/session.h"
#include "hoxel/i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

namespace fs = std::filesystem;
using pelmar::testkit::ReadFile;
using namespace std::chrono_literals;

std::string expandRepeats(std::string s) {
  static const std::regex re("@@([0-9]+)@@");
  std::smatch m;
  std::string out;
  while (std::regex_search(s, m, re)) {
    out += m.prefix().str() + std::string(std::stoul(m[1].str()), 'x');
    s = m.suffix().str();
  }
  return out + s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Runs a fixture through a fresh session and returns its output lines.
std::vector<std::string> run(const std::string& fixture) {
  base::ManualClock clock;
  Options o;
  o.IdleTimeout = -1ms;
  o.clock = &clock;
  auto agent = Agent::New(nullptr, o);
  auto s = std::make_shared<Agent::session>(agent.get());
  s->id = "0b1e6b2c-3f2a-4c1d-9e8f-123456789abc";
  s->cwd = "/work/proj";
  s->mode = "default";
  std::vector<std::string> out;
  std::map<std::string, std::string> compactIDs;
  auto record = [&](const bj::value& v) {
    std::string line = base::json::Write(v);
    // std::regex recurses per character: long lines are searched by hand.
    for (size_t at = 0; (at = line.find("compact-", at)) != std::string::npos;) {
      std::string id = line.substr(at, 8 + 36);
      if (id.size() == 44 && isUUID(id.substr(8))) {
        auto [it, fresh] = compactIDs.emplace(id, "compact-#" + std::to_string(compactIDs.size() + 1));
        line.replace(at, id.size(), it->second);
      }
      at += 8;
    }
    out.push_back(line);
  };
  s->emitHook = [&](const bj::object& u) { record(u); };
  std::shared_ptr<turnState> open;
  auto reportTurn = [&] {
    if (!open || !open->result) return;
    bj::object t;
    if (open->result->err) {
      t["error"] = open->result->err->Message();
      t["login"] = open->result->login;
    } else {
      t["stop"] = open->result->stop;
    }
    record(bj::object{{"_turn", t}});
    open.reset();
  };
  for (const auto& line : lines(expandRepeats(fixture))) {
    bj::value v = bj::parse(line);
    const auto& o = v.as_object();
    if (auto* t = o.if_contains("_open_turn")) {
      open = std::make_shared<turnState>();
      open->id = t->at("id").as_string().c_str();
      std::lock_guard lock(s->mu);
      s->turn = open;
      continue;
    }
    s->onLine(nullptr, o, line);
    reportTurn();
  }
  s->emitHook = nullptr;
  return out;
}

class Translate : public testing::TestWithParam<std::string> {};

TEST_P(Translate, Golden) {
  fs::path dir = pelmar::testkit::SourcePath("src/hoxel/claude/testdata/translate");
  std::string name = GetParam();
  auto got = run(ReadFile(dir / (name + ".jsonl")));
  fs::path golden = dir / (name + ".golden.jsonl");
  if (i18n::Chinese() && fs::exists(dir / (name + ".zh.golden.jsonl"))) golden = dir / (name + ".zh.golden.jsonl");
  if (base::Getenv("CLAUDE_GOLDEN_UPDATE") == "1") {
    std::ofstream outFile(golden);
    for (const auto& l : got) {
      std::string packed;
      for (size_t i = 0; i < l.size();) {
        size_t j = i;
        while (j < l.size() && l[j] == 'x') ++j;
        if (j - i >= 100)
          packed += "@@" + std::to_string(j - i) + "@@";
        else
          packed.append(l, i, std::max(j - i, size_t{1}));
        i = std::max(j, i + 1);
      }
      outFile << packed << "\n";
    }
    GTEST_SKIP() << "rewrote " << golden;
  }
  auto want = lines(expandRepeats(ReadFile(golden)));
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    std::string g = i < got.size() ? got[i] : "(nothing)", w = i < want.size() ? want[i] : "(nothing)";
    if (g == w) continue;
    // Compare as values: key order inside a line is the translation's own.
    boost::system::error_code e1, e2;
    auto gv = bj::parse(g, e1), wv = bj::parse(w, e2);
    EXPECT_TRUE(!e1 && !e2 && gv == wv) << name << " line " << i + 1 << "\n got:  " << g.substr(0, 400)
                                        << "\n want: " << w.substr(0, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Translate,
                         testing::Values("stream_then_message", "bash_card", "edit_results", "task_report",
                                         "async_agent", "compaction", "api_retry", "turn_ends", "auto_denied",
                                         "errors_and_modes"));

// rawOutput goes along only when the tool-use result, as the child wrote it,
// takes fewer than 262,144 bytes: escaped characters count as written.
TEST(TranslateHelpers, RawOutputLimitCountsTheWrittenBytes) {
  const std::string cwd = "/work/proj";
  struct Case {
    const char* name;
    bj::value result;
    bool kept;
  } cases[] = {
      {"262,143 bytes", bj::value(std::string(262141, 'x')), true},
      {"262,144 bytes", bj::value(std::string(262142, 'x')), false},
      {"line feeds take two bytes each", bj::value(std::string(131071, '\n')), false},
      {"control characters take six", bj::object{{"stdout", std::string(43690, '\x1b')}}, false},
      {"quotes inside keys and values", bj::object{{std::string(65536, '"'), std::string(65536, '\\')}}, false},
      {"small with every kind", bj::parse(R"({"a":[1,2.5,true,false,null,"t\tab"],"b":{}})"), true},
      {"1.5 takes three bytes, as JavaScript writes it", bj::value(bj::array(65535, bj::value(1.5))), true},
  };
  for (const auto& c : cases) {
    bj::object use{
        {"type", "assistant"},
        {"message", bj::object{{"id", "m1"},
                               {"content", bj::array{bj::object{{"type", "tool_use"},
                                                                {"id", "tu1"},
                                                                {"name", "Bash"},
                                                                {"input", bj::object{{"command", "ls"}}}}}}}}};
    bj::object res{
        {"type", "user"},
        {"message",
         bj::object{
             {"role", "user"},
             {"content", bj::array{bj::object{{"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "done"}}}}}},
        {"tool_use_result", c.result}};
    auto out = run(base::json::Write(use) + "\n" + base::json::Write(res) + "\n");
    ASSERT_EQ(out.size(), 2u) << c.name;
    auto update = bj::parse(out[1]).as_object();
    EXPECT_EQ(update.at("status"), "completed") << c.name;
    EXPECT_EQ(update.contains("rawOutput"), c.kept) << c.name;
  }
}

TEST(TranslateHelpers, SubReportAndResultText) {
  EXPECT_EQ(subReport("no marker"), "no marker");
  EXPECT_EQ(subReport("x The report follows:\n  a\n   b\n c\n<usage>tokens</usage>"), "a\n b\n c");
  EXPECT_EQ(subReport("The report follows:\n  done  \n"), "done");
  EXPECT_EQ(resultText(bj::parse(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])")), "ab");
  EXPECT_EQ(resultText(bj::value("plain")), "plain");
  EXPECT_EQ(resultText(bj::value(3)), "");
}

}  // namespace
}  // namespace hoxel::claude
