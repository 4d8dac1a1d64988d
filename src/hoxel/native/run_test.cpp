// A turn's run: the effort sent, content blocks as model parts, and tool
// calls run in parallel on a bounded set of threads.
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

// Each row gives the model's listed efforts, its thinking mode, its default, the user's choice and
// the value expected. Without a list the choice is passed on unchecked. With one, a listed choice
// is kept, while an empty or unlisted one ends as "high" here. "off" survives only with "adaptive"
// thinking; otherwise it becomes the first entry of the list.
TEST(Run, EffortSent) {
  struct Case {
    std::vector<std::string> efforts;
    std::string thinking, dflt, chosen, want;
  } cases[] = {
      {{}, "", "", "whatever", "whatever"},
      {{"low", "high"}, "", "high", "low", "low"},
      {{"low", "high"}, "adaptive", "high", "off", "off"},
      {{"minimal", "low", "high"}, "", "high", "off", "minimal"},
      {{"low", "high"}, "", "high", "off", "low"},
      {{"low", "high"}, "", "high", "max", "high"},
      {{"low", "high"}, "", "high", "", "high"},
  };
  for (const Case& c : cases) {
    run r;
    resolved m;
    m.Model.Efforts = c.efforts;
    m.Model.Thinking = c.thinking;
    m.Model.DefaultEffort = c.dflt;
    r.model = m;
    r.effort = c.chosen;
    EXPECT_EQ(r.effortValue(), c.want) << c.chosen;
  }
}

// Uses a model declared with "images":false, so the image branch can be checked without any
// picture reaching a model.
TEST(Run, ContentBlocksToParts) {
  pelmar::testkit::TempDir dir("native-run");
  Options opt;
  opt.Dir = dir.str();
  opt.Config = [] {
    Config c;
    EXPECT_TRUE(pelmar::base::json::Decode(
                    R"({"providers":[{"id":"p","baseUrl":"u","models":[{"id":"m","images":false}]}]})", c)
                    .ok());
    return c;
  };
  // Declared before the session, which keeps a pointer to it, so the agent is destroyed last.
  Agent a(std::move(opt));
  session s(&a, "s", {}, sessionMeta{});
  acp::ContentBlock link;
  link.type = "resource_link";
  link.uri = "file:///tmp/a.txt";
  acp::ContentBlock res;
  res.type = "resource";
  res.resource = acp::EmbeddedResource{};
  res.resource->uri = "file:///x/b.go";
  res.resource->text = "package b";
  auto parts = a.toParts({acp::ContentBlock::Text("one"), acp::ContentBlock::Text("two"), link, res,
                          acp::ContentBlock::Image("not base64", "image/png")},
                         s);
  // Neighbouring texts are joined with newlines into one part. The image whose data is not base64
  // leaves no trace in it, not even the note about images.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Text,
            "one\ntwo\n[The user attached a file or folder on this machine: /tmp/a.txt — open or process it with your "
            "tools]\n<file path=\"/x/b.go\">\npackage b\n</file>");
  // With well-formed base64 the image is recognised, and the model gets an explanation in its
  // place.
  parts = a.toParts({acp::ContentBlock::Image("aGk=", "image/png")}, s);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_NE(parts[0].Text.find("The current model cannot view images."), std::string::npos);
}

// A tool that records the threads its calls run on; with `meet` set, the
// calls wait for each other, so a parallel batch shows two running at once.
struct Probe {
  // Guards the counters and the thread list while calls run. The test reads them without it, which
  // is fine once runTools has returned and no call is left.
  std::mutex mu;
  std::condition_variable cv;
  // "most" is the highest value "running" has reached since it was last reset.
  int running = 0, most = 0;
  bool meet = false;
  std::vector<std::thread::id> threads;
  tool make(std::string name, bool readOnly) {
    tool t;
    t.name = std::move(name);
    t.readOnly = readOnly;
    // Captures this, so the Probe must outlive the tools made from it.
    t.run = [this](const toolInvocation& inv, const bj::object& args) {
      std::unique_lock l(mu);
      threads.push_back(std::this_thread::get_id());
      most = std::max(most, ++running);
      cv.notify_all();
      // Waiting releases the mutex, which lets the other call in. The condition looks at "most"
      // and not at "running" because "most" does not fall again: a call that wakes late still sees
      // that two had met. If calls ran one after another, the wait would end after ten seconds and
      // the test would fail instead of hanging.
      if (meet) cv.wait_for(l, std::chrono::seconds(10), [&] { return most >= 2 || inv.ctx.Done(); });
      --running;
      return toolResult{"ran with " + pelmar::base::json::Write(args), {}, false, std::nullopt};
    };
    return t;
  }
};

TEST(Run, ParallelCallsShareABoundedSetOfThreads) {
  struct Case {
    const char* name;
    size_t n, limit;
    // With 1 the first start succeeds and the second fails, so one thread has to do all ten items.
    // With 0 not even the first succeeds, and this is the one case that returns an error.
    int failFrom;  // starts from this one on fail; -1: none
    bool ran;
  } cases[] = {
      {"more calls than threads", 40, 4, -1, true},
      {"fewer calls than threads", 3, 16, -1, true},
      {"only one thread could start", 10, 4, 1, true},
      {"no thread could start", 10, 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::set<std::thread::id> threads;
    std::vector<int> done(c.n, 0);
    int starts = 0;
    auto start = [&](std::function<void()> fn) -> base::Result<std::thread> {
      // "starts" is counted only in the failing cases, as the first condition short-circuits at
      // -1.
      if (c.failFrom >= 0 && starts++ >= c.failFrom) return base::Other("cannot start a thread: no more");
      return startThread(std::move(fn));
    };
    auto err = runBounded(
        c.n, c.limit,
        [&](size_t i) {
          std::lock_guard l(m);
          threads.insert(std::this_thread::get_id());
          done[i]++;
        },
        start);
    EXPECT_EQ(err.has_value(), !c.ran);
    if (err) {
      EXPECT_EQ(err->Message(), "cannot start a thread: no more");
    }
    // Each index ran exactly once, or none ran at all when no thread could start. A partial run
    // would show up as a mix of 0 and 1.
    EXPECT_EQ(done, std::vector<int>(c.n, c.ran ? 1 : 0));
    EXPECT_LE(threads.size(), std::min(c.n, c.limit));
    // The work never falls back to the calling thread, even when fewer threads start than were
    // wanted.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

// Runs four batches on one session: read-only, mixed, interrupted by an urgent message, and
// cancelled. The order matters, since the later batches change the state of the turn.
TEST(Run, ToolBatchesParallelOnlyWhenAllReadOnly) {
  pelmar::testkit::TempDir dir("native-run");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s", std::vector<entry>{}, sessionMeta{});
  // Gives a pair: the context that the batches run under, and a function called at the very end to
  // finish the turn.
  auto turn = s->begin();
  ASSERT_TRUE(turn.ok());
  Probe p;
  run r;
  r.s = s;
  r.tools = {p.make("read", true), p.make("edit", false)};
  // Collects the tool messages and empties the history, so that each batch is checked on its own.
  auto toolTexts = [&] {
    std::vector<std::string> out;
    std::lock_guard l(s->mu);
    for (const entry& e : s->entries)
      if (e.Msg && e.Msg->Role == "tool") out.push_back(e.Msg->Content[0].Text);
    s->entries.clear();
    return out;
  };
  p.meet = true;
  // The two reads wait for each other, so they finish promptly only when run at the same time. An
  // unknown tool in the batch does not prevent that. Empty arguments count as an empty object.
  ASSERT_TRUE(r.runTools(turn->first, {{"1", "read", ""}, {"2", "read", "{\"a\":1}"}, {"3", "nosuch", "{}"}}).ok());
  EXPECT_EQ(p.most, 2);
  p.meet = false;
  p.threads.clear();
  // Results stand in the order of the calls, whichever finished first.
  EXPECT_EQ(toolTexts(), (std::vector<std::string>{"ran with {}", "ran with {\"a\":1}", "unknown tool \"nosuch\""}));
  p.most = 0;
  // One tool that is not read-only puts the whole batch in sequence, the read included. "[1]" is
  // valid JSON but no object, so that call is refused before the tool runs; hence two recorded
  // threads for three calls.
  ASSERT_TRUE(r.runTools(turn->first, {{"1", "read", "{}"}, {"2", "edit", "[1]"}, {"3", "edit", "{}"}}).ok());
  // In order, on the turn's own thread.
  EXPECT_EQ(p.threads, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  auto texts = toolTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1].rfind("invalid JSON arguments: ", 0), 0u);
  // An urgent message skips the calls not yet run.
  EXPECT_TRUE(s->enqueue("u", {acp::ContentBlock::Text("stop")}, true));
  // The batch still succeeds: skipped calls get an answer of their own, so no call is left without
  // a result.
  ASSERT_TRUE(r.runTools(turn->first, {{"1", "edit", "{}"}, {"2", "edit", "{}"}}).ok());
  texts = toolTexts();
  EXPECT_EQ(texts[0].rfind("Not run: the user sent a message mid-turn", 0), 0u);
  // A cancelled turn leaves the calls interrupted and the batch "stopped".
  s->drainQueue();
  // The queue has been drained, so the cancel alone decides what happens to the next batch.
  turn->first.Cancel();
  auto st = r.runTools(turn->first, {{"1", "edit", "{}"}});
  EXPECT_TRUE(pelmar::base::Is(st.error(), ErrStopped()));
  EXPECT_EQ(toolTexts(), (std::vector<std::string>{"Interrupted by the user before this tool call finished."}));
  turn->second();
}

}  // namespace
}  // namespace hoxel::native
