/*
 * Checks web search answers from the smallest piece outwards: merging sources, reading each
 * agent's output, running an agent through a fake child program, calling the Responses endpoint on
 * a local fake server, and choosing between these in llmAsk. The fakes are driven by JSON
 * scenarios and keep a record of what they received, so the tests compare the arguments, standard
 * input and request bodies as well as the answers. Expected messages are in English, while the
 * readers' default is not, which is why several tests switch the locale and put it back.
 */
#include "assistant/fnmodels/websearch.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "assistant/fnmodels/fn_fixture.h"
#include "assistant/fnmodels/providers.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "httpc/policy_fetch.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant::fnmodels {
namespace {

namespace bj = boost::json;

// One line per source, in list order, so a single string comparison checks addresses, titles and
// order together.
std::string show(const std::vector<WebSource>& list) {
  std::string out;
  for (const auto& s : list) out += s.URL + " [" + s.Title + "]\n";
  return out;
}

// Puts each query in angle brackets, so that stray spaces or an empty query would show, and gives
// only the number of sources.
std::string show(const WebSearch& s) {
  std::string out = s.Type + " q=";
  for (const auto& q : s.Queries) out += "<" + q + ">";
  out += " url=" + s.URL + " sources=" + std::to_string(s.Sources.size());
  return out;
}

// In the case with end marks, the linked g.example address is expected first although it stands
// last in the text: links are gathered before bare addresses. In the first case three mentions of
// one page, two of them followed by a full stop, collapse into the known entry with its own title.
TEST(Sources, KnownLinksAndBareAddressesMerged) {
  struct Case {
    const char* name;
    std::vector<WebSource> known;
    std::string text;
    std::string want;
  } cases[] = {
      {"annotation and link with a full stop after it are one source",
       {{"https://a.example/x", "A"}},
       "See [Link A](https://a.example/x). Then https://a.example/x.",
       "https://a.example/x [A]\n"},
      {"a link fills an empty title",
       {{"https://a.example/x", ""}},
       "[ Link A ](https://a.example/x)",
       "https://a.example/x [Link A]\n"},
      {"full-width full stop stripped, full-width bracket kept",
       {},
       "看 https://b.example/p。\n以及（https://c.example/q） 后面",
       "https://b.example/p []\nhttps://c.example/q） []\n"},
      {"end marks in any run, the pattern's stops",
       {},
       "x https://d.example/a_*!? and <https://e.example/b> 'https://f.example/c' [t](https://g.example/d)",
       "https://g.example/d [t]\nhttps://d.example/a []\nhttps://e.example/b []\nhttps://f.example/c []\n"},
      {"a link title on two lines is no link; nothing at all is an empty list", {}, "[a\nb](ftp://x) none", ""},
  };
  // The case name is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(show(SourcesInText(c.text, c.known)), c.want) << c.name;
}

// --- Command-line output ----------------------------------------------------------

std::string lines(std::initializer_list<const char*> ls) {
  // Ends each entry with a newline, the form in which the agents write their output.
  std::string out;
  for (const char* l : ls) out += std::string(l) + "\n";
  return out;
}

TEST(AgentOutput, ClaudeStreamJSON) {
  std::string results;
  // Twenty addresses, five over the limit for a step, numbered so that the last one kept can be
  // told.
  for (int i = 0; i < 20; ++i)
    results += std::string(i ? "," : "") + R"({"url":"https://r.example/)" + std::to_string(i) + R"("})";
  // Mixes in a line that isn't JSON, an assistant text block and a plain string among the results;
  // none of them may disturb the answer or add a step.
  auto a = parseClaudeSearch(lines({
      R"({"type":"system","subtype":"init"})",
      "not json",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"hm"},{"type":"tool_use","name":"WebFetch","input":{"url":"https://page.example/"}}]}})",
      (std::string(R"({"type":"user","tool_use_result":{"query":"weather","results":[{"content":[)") + results +
       R"(]},"text only"]}})")
          .c_str(),
      R"({"type":"result","result":"  Sunny.  ","usage":{"input_tokens":10,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":5}})",
  }));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Text, "Sunny.");
  // 10 + 2 + 3 + 5: both cache counts are part of the total.
  EXPECT_EQ(a->Tokens, 20);
  // One step from the page read and one from the search result, in the order of their lines.
  ASSERT_EQ(a->Searches.size(), 2u);
  EXPECT_EQ(show(a->Searches[0]), "open_page q= url=https://page.example/ sources=0");
  EXPECT_EQ(show(a->Searches[1]), "search q=<weather> url= sources=15");
  // Number 14 is the fifteenth address, so the first fifteen are kept and the rest dropped.
  EXPECT_EQ(a->Searches[1].Sources.back(), "https://r.example/14");

  // The unfinished message is translated, so the language is fixed before it is compared. The
  // full-width colon after the agent's name is the same in both languages.
  i18n::SetLocale([] { return std::string("en"); });
  auto failed = parseClaudeSearch(lines({R"({"type":"result","is_error":true,"result":"quota"})"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "Claude Code：quota");
  // Four lines without a result object: the message shows the last three.
  auto unfinished = parseClaudeSearch(lines({"one", "two", "three", "four"}));
  ASSERT_FALSE(unfinished.ok());
  EXPECT_EQ(unfinished.error().Message(), "Claude Code didn't finish answering: two\nthree\nfour");
  i18n::SetLocale([] { return std::string("zh"); });
}

TEST(AgentOutput, CodexJSONLines) {
  // The two agent messages show that the later one replaces the first, and the spaces around it
  // that the text is trimmed.
  auto a = parseCodexSearch(lines({
      R"({"type":"item.completed","item":{"type":"web_search","action":{"type":"other","queries":[" rain ","rain",""],"query":"snow"},"results":[{"url":"https://w.example/"},{"url":""}]}})",
      R"({"type":"item.completed","item":{"type":"web_search","action":{"type":"open_page","url":"https://w.example/p"}}})",
      R"({"type":"item.completed","item":{"type":"agent_message","text":"first"}})",
      R"({"type":"item.completed","item":{"type":"agent_message","text":" Rain and snow. "}})",
      R"({"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":4}})",
  }));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Text, "Rain and snow.");
  // 7 + 4, the input and output tokens of the completed turn.
  EXPECT_EQ(a->Tokens, 11);
  ASSERT_EQ(a->Searches.size(), 2u);
  // The type "other" is shown as a search. " rain ", "rain" and "" come down to one query with
  // "snow" after it, and the result with an empty address isn't counted.
  EXPECT_EQ(show(a->Searches[0]), "search q=<rain><snow> url= sources=1");
  EXPECT_EQ(show(a->Searches[1]), "open_page q= url=https://w.example/p sources=0");

  // The three cases cover the rules for failures: the first error is kept, a failed turn replaces
  // it, and an answer outweighs an error even though the turn never completes.
  struct Case {
    std::string out;
    std::string want;  // the error; empty: an answer
  } cases[] = {
      {lines({R"({"type":"error","message":"first"})", R"({"type":"error","message":"second"})"}), "Codex：first"},
      {lines({R"({"type":"error","message":"first"})", R"({"type":"error","message":"second"})",
              R"({"type":"turn.failed","error":{"message":"failed turn"}})"}),
       "Codex：failed turn"},
      {lines({R"({"type":"error","message":"first"})",
              R"({"type":"item.completed","item":{"type":"agent_message","text":"still"}})"}),
       ""},
  };
  for (const auto& c : cases) {
    auto r = parseCodexSearch(c.out);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Text, "still");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// The command-line search played by the fake child program.
class CLISearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The failure messages checked below are the English ones; TearDown restores the other locale
    // for tests that run later in the same process.
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }
  // Each call overwrites the scenario file, so an Env describes the latest scenario and its run
  // has to come before the next call.
  complete::Env env(const std::string& scenario) {
    dir.Write("scenario.json", scenario);
    complete::Env e;
    // Finds the fake program whatever command is asked for, so no agent needs to be installed.
    e.Find = [](const std::string&) { return std::string(FAKE_CHILD); };
    // The child learns where its scenario and log are from these variables. The function captures
    // this, so the Env must not outlive the fixture.
    e.CliEnv = [this] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "FAKE_LOG=" + dir / "log.jsonl",
                                      "FAKE_SCENARIO=" + dir / "scenario.json"};
    };
    e.TempDir = dir.str();
    return e;
  }
  // The first line of the log holds the arguments of the first run; what was sent to standard
  // input comes in a later line.
  std::string started() {
    std::ifstream in(dir / "log.jsonl");
    std::string first;
    std::getline(in, first);
    return first;
  }
  // role is the key under which the fake program finds its part: "oneshot" for the Claude Code
  // runs here and "exec" for the Codex ones. Standard error is left out when empty.
  static std::string scenario(const char* role, const std::string& out, int exit, const std::string& err = "") {
    bj::object o{{"stdout", out}, {"exit", exit}};
    if (!err.empty()) o["stderr"] = err;
    return base::json::Write(bj::object{{role, o}});
  }
  // Bounds the whole test, so a child that hangs ends it with an error instead of blocking.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  testkit::TempDir dir{"fn-cli-search"};
};

TEST_F(CLISearch, ClaudeRunAndItsFailures) {
  config::LLM rec;
  rec.ID = "cli:claude-code/sonnet";
  rec.Provider = "claude-code";
  rec.Model = "sonnet";
  // The answer has one Markdown link and one bare address followed by a full stop, which covers
  // both ways a source is found in an agent's text.
  auto a = CLIWebSearch(
      ctx,
      env(scenario("oneshot",
                   lines({R"({"type":"result","result":"See [S](https://s.example/) and https://t.example/."})"}), 0)),
      rec, "be brief", "what?");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(show(a->Sources), "https://s.example/ [S]\nhttps://t.example/ []\n");
  std::string start = started();
  // The match includes the closing bracket, so nothing may follow the model argument. The question
  // is absent from the arguments because it goes to standard input.
  EXPECT_NE(
      start.find(
          R"("-p","--output-format","stream-json","--verbose","--tools","WebSearch,WebFetch","--allowedTools","WebSearch,WebFetch","--strict-mcp-config","--no-session-persistence","--effort","low","--system-prompt","be brief","--model","sonnet"])"),
      std::string::npos)
      << start;

  // An error exit after a complete answer still answers; without any output
  // the last three lines of standard error tell why.
  auto late =
      CLIWebSearch(ctx, env(scenario("oneshot", lines({R"({"type":"result","result":"ok"})"}), 1, "x")), rec, "", "q");
  // Exit status 1 and "x" on standard error are both ignored because a result was read.
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(late->Text, "ok");
  auto failed = CLIWebSearch(ctx, env(scenario("oneshot", "", 3, "l1\nl2\nl3\nl4\n")), rec, "", "q");
  ASSERT_FALSE(failed.ok());
  // Four lines were written to standard error and the last three are shown. They take precedence
  // over the parser's complaint about the empty output.
  EXPECT_EQ(failed.error().Message(), "Claude Code：l2\nl3\nl4");

  complete::Env none;
  // An empty path means not found. The other members can stay unset because the search returns
  // before it runs anything.
  none.Find = [](const std::string&) { return std::string(); };
  auto missing = CLIWebSearch(ctx, none, rec, "", "q");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Claude Code wasn't found on this computer");
}

TEST_F(CLISearch, CodexRun) {
  config::LLM rec;
  rec.ID = "cli:codex";
  rec.Provider = "codex";
  rec.Model = "codex";  // the provider's own id: no model argument
  auto a = CLIWebSearch(
      ctx,
      env(scenario(
          "exec",
          lines({R"({"type":"item.completed","item":{"type":"agent_message","text":"Yes https://y.example/"}})",
                 R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":2}})"}),
          0)),
      rec, "sys", "question");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Text, "Yes https://y.example/");
  EXPECT_EQ(a->Tokens, 3);
  EXPECT_EQ(show(a->Sources), "https://y.example/ []\n");
  std::string start = started();
  // Matches the whole argument list from bracket to bracket, which also shows that no `-m` was
  // added for a model named like its provider.
  EXPECT_NE(
      start.find(
          R"(["--search","exec","--json","--skip-git-repo-check","--ephemeral","-s","read-only","-c","model_reasoning_effort=\"low\"","-"])"),
      std::string::npos)
      << start;
  std::ifstream in(dir / "log.jsonl");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The system text and the question arrive as one prompt with a blank line between them.
  EXPECT_NE(log.find(R"({"stdin":"sys\n\nquestion"})"), std::string::npos);
}

// --- The Responses endpoint on fake-llm ---------------------------------------------

class Responses : public testing::FnTest {
 protected:
  void SetUp() override {
    testing::FnTest::SetUp();
    // The server has to be running before the settings are written, because its URL goes into the
    // provider's base address.
    ASSERT_TRUE(fake.Start().ok());
    Settings(R"({"providers":[
      {"id":"p1","name":"One","api":"openai-completions","base_url":")" +
             fake.URL() + R"(/v1","api_key":"sk-p1"}]})");
    rec.ID = "m1";
    rec.Provider = "p1";
    rec.Model = "gpt-x";
  }
  // Queues the scenes for the fake server and runs one search through the real llmFetch, so the
  // provider lookup and the address are exercised as well.
  base::Result<WebAnswer> search(const std::string& scenes) {
    EXPECT_TRUE(fake.Queue(scenes).ok());
    ProviderFetch f = [this](const base::Context& c, const std::string& p, const localfn::FetchRequest& r) {
      return llmFetch(c, registry, p, r, FetchSender(true));
    };
    // Notes the length of the wait and returns at once, so the retry is tested without spending
    // four seconds on it.
    RetryWait w = [this](const base::Context&, std::chrono::milliseconds d) {
      waits.push_back(d);
      return true;
    };
    // The empty system text makes the request carry the default instructions, which the first test
    // below compares.
    return responsesSearch(base::Context::Background(), f, rec, "", "weather?", w);
  }
  // The blank line at the end is what closes a server-sent event.
  static std::string itemDone(const bj::object& item) {
    return "data: " + base::json::Write(bj::object{{"type", "response.output_item.done"}, {"item", item}}) + "\n\n";
  }
  hoxel::fakellm::Server fake;
  config::LLM rec;
  std::vector<std::chrono::milliseconds> waits;
};

// The first scene refuses with 429 and the second streams two finished items and a usage count, so
// one test covers the retry, the reading of steps and the merging of sources.
TEST_F(Responses, AnswerAfterARetryWithSourcesAndSteps) {
  bj::object call{{"type", "web_search_call"},
                  {"action", bj::object{{"type", "search"},
                                        {"query", "weather"},
                                        {"sources", bj::array{bj::object{{"url", "https://src.example/"}}}}}}};
  bj::object msg{
      {"type", "message"},
      {"content",
       bj::array{bj::object{
           {"type", "output_text"},
           {"text", "Sunny, see [Met](https://met.example/today). Also https://b.example/x。"},
           {"annotations", bj::array{bj::object{{"url", "https://met.example/today"}, {"title", "Met Office"}}}}}}}};
  bj::array scenes{
      bj::object{{"status", 429}, {"body", bj::object{{"error", bj::object{{"message", "slow down"}}}}}},
      bj::object{{"steps", bj::array{bj::object{{"raw", itemDone(call)}}, bj::object{{"raw", itemDone(msg)}},
                                     bj::object{{"usage", bj::object{{"total_tokens", 321}}}}}}}};
  auto a = search(base::json::Write(scenes));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Text, "Sunny, see [Met](https://met.example/today). Also https://b.example/x。");
  EXPECT_EQ(a->Tokens, 321);
  // The annotation's title "Met Office" is kept over the link text "Met", since annotations are
  // merged first. The second address has lost its full-width full stop.
  EXPECT_EQ(show(a->Sources), "https://met.example/today [Met Office]\nhttps://b.example/x []\n");
  ASSERT_EQ(a->Searches.size(), 1u);
  EXPECT_EQ(show(a->Searches[0]), "search q=<weather> url= sources=1");
  // Exactly one wait, of the length the search asks for.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(4)}));

  // The request as sent.
  auto seen = fake.Requests();
  // The refused request and its retry; the checks that follow look at the retry.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/responses");
  auto body = base::json::Parse(seen[1].body);
  ASSERT_TRUE(body.ok());
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(base::json::Write(*body),
            R"({"model":"gpt-x","instructions":"Answer the user's question. When you use web search, cite each )"
            R"(source inline as a Markdown link to the page you used.","input":[{"type":"message","role":"user",)"
            R"("content":[{"type":"input_text","text":"weather?"}]}],"tools":[{"type":"web_search"}],)"
            R"("include":["web_search_call.action.sources"],"store":false,"stream":true})");
}

// Each case gives the message expected and the number of requests made, which shows what is
// retried: 429 and 503 are, 401 and 404 are not. Where two refusals follow each other, the second
// is reported. The "boom" case shows that text already streamed is dropped once an error event
// arrives.
TEST_F(Responses, Refusals) {
  struct Case {
    const char* name;
    std::string scenes;
    std::string want;
    size_t requests;
  } cases[] = {
      {"401", R"({"status":401,"body":{"error":{"message":"bad key"}}})",
       "Provider \"p1\" rejected the key (401); fix it in Settings → Models", 1},
      {"429 twice",
       R"([{"status":429,"body":"busy"},{"status":429,"body":{"error":{"message":"still busy"},"detail":"d"}}])",
       "p1 429：still busy", 2},
      {"503 then 401", R"([{"status":503,"body":"x"},{"status":401,"body":"no"}])",
       "Provider \"p1\" rejected the key (401); fix it in Settings → Models", 2},
      {"404 with a text body", R"({"status":404,"body":"  not here  "})",
       "Provider \"p1\" has no /responses endpoint (no OpenAI Responses support): not here", 1},
      {"an error event before the completion",
       R"({"steps":[{"text":"partial"},{"error":{"type":"x","message":"boom"}}]})", "p1：boom", 1},
      {"failed response", R"({"steps":[{"failed":"overloaded"}]})", "p1：overloaded", 1},
      {"dropped before any answer",
       R"({"steps":[{"raw":"data: {\"type\":\"response.created\"}\n\n"}],"omit_stop":true})",
       "The answer didn't finish (the connection dropped)", 1},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that the request count below belongs to this case
    // alone.
    fake.Reset();
    auto r = search(c.scenes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(fake.Requests().size(), c.requests) << c.name;
  }

  rec.Api = "anthropic-messages";
  // No scenes are queued, as this refusal happens before any request is sent.
  auto anthropic = search("[]");
  ASSERT_FALSE(anthropic.ok());
  EXPECT_EQ(anthropic.error().Message(),
            "Provider \"p1\" uses the Anthropic API; web search needs a provider with the OpenAI Responses API, or "
            "the local Claude Code / Codex");
}

// --- A function's question ----------------------------------------------------------

TEST(Ask, PlainOrSearchedAnswers) {
  AskEnv env;
  // Every fake notes its name here, so the check near the end shows which function answered and in
  // what order.
  std::vector<std::string> calls;
  env.ModelFor = [](const base::Context&, const std::string& provider,
                    const std::string&) -> base::Result<config::LLM> {
    if (provider == "nope") return base::Invalid("no such provider");
    config::LLM m;
    // Gives the two kinds of record apart from each other: codex leads to the command-line search,
    // any other provider to the Responses endpoint.
    m.ID = provider == "codex" ? "cli:codex" : "m1";
    m.Provider = provider.empty() ? "p1" : provider;
    return m;
  };
  env.Complete = [&](const base::Context&, const std::string&, const std::string& prompt, const config::LLM&) {
    calls.push_back("complete");
    return base::Result<std::string>(prompt + "!");
  };
  // Builds both search fakes. The inner function copies which, whose parameter is gone by the time
  // it is called, and refers to calls, which lives as long as the test.
  auto searched = [&](const char* which) {
    return [&calls, which](const base::Context&, const config::LLM&, const std::string&, const std::string&) {
      calls.push_back(which);
      WebAnswer a;
      a.Text = "found";
      a.Tokens = 9;
      a.Sources = {{"https://a.example/", ""}};
      a.Searches = {{"search", {"q"}, "", {}}};
      return base::Result<WebAnswer>(a);
    };
  };
  env.CLISearch = searched("cli");
  env.ResponsesSearch = searched("responses");
  auto ctx = base::Context::Background();

  // Without web search even a command-line provider is answered by Complete, and the returned
  // model is the record's id.
  auto plain = llmAsk(ctx, env, {"", "hi", "codex", "", false});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Text, "hi!");
  EXPECT_EQ(plain->Model, "cli:codex");
  // A plain completion reports no token count, so the field keeps its zero.
  EXPECT_EQ(plain->Tokens, 0);
  EXPECT_TRUE(plain->Sources.empty() && plain->Searches.empty());
  auto cli = llmAsk(ctx, env, {"", "hi", "codex", "", true});
  ASSERT_TRUE(cli.ok());
  EXPECT_EQ(cli->Tokens, 9);
  EXPECT_EQ(cli->Sources.at(0).URL, "https://a.example/");
  EXPECT_EQ(cli->Searches.at(0).Queries, std::vector<std::string>{"q"});
  ASSERT_TRUE(llmAsk(ctx, env, {"", "hi", "", "m1", true}).ok());
  // One entry per request so far, each from a different function: no request reached two of them.
  EXPECT_EQ(calls, (std::vector<std::string>{"complete", "cli", "responses"}));
  // The failure comes from the model lookup and is passed on unchanged.
  auto bad = llmAsk(ctx, env, {"", "hi", "nope", "", true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "no such provider");
}

}  // namespace
}  // namespace pelmar::assistant::fnmodels
