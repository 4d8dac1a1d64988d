// Compaction figures of the built-in engine, run by hand:
//   build/bench/native_context/native_context_bench
// 1. estimate over a 5 MB model context (1,200 messages: prompts, answers
//    with tool calls, tool results, some images), per call.
// 2. shrinkForSummary of the same context to half a 128,000-token window.
// 3. One automatic compaction of that context with a model whose window the
//    context exceeds: the full-size summary request is never sent, only the
//    shrunk one (counted at an in-process fake provider).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "testkit/temp_dir.h"

namespace {

using namespace hoxel::native;
using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::vector<entry> history(size_t& bytes) {
  std::vector<entry> es;
  bytes = 0;
  auto add = [&](hoxel::llm::Message m) {
    bytes += static_cast<size_t>(msgSize(m));
    entry e;
    e.T = "msg";
    e.At = 1764144900000;
    e.Msg = std::move(m);
    es.push_back(std::move(e));
  };
  for (int i = 0; bytes < 5'000'000; ++i) {
    hoxel::llm::Message u;
    u.Role = "user";
    u.Content.push_back(hoxel::llm::TextPart("please look at module " + std::to_string(i) + std::string(300, 'u')));
    if (i % 50 == 0) u.Content.push_back(hoxel::llm::Part{"image", "", "image/png", std::string(20000, 'P')});
    add(u);
    hoxel::llm::Message a;
    a.Role = "assistant";
    a.Text = std::string(400, 'a');
    a.Reasoning.push_back(hoxel::llm::Thought{std::string(300, 't'), "", std::string(600, 'e')});
    a.ToolCalls.push_back(hoxel::llm::ToolCall{"c" + std::to_string(i), "read", R"({"path":"/src/file.cpp"})"});
    add(a);
    hoxel::llm::Message t;
    t.Role = "tool";
    t.CallID = "c" + std::to_string(i);
    t.Content.push_back(hoxel::llm::TextPart(std::string(i % 10 == 0 ? 40000 : 6000, 'r')));
    add(t);
  }
  return es;
}

}  // namespace

int main() {
  pelmar::base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
  size_t bytes = 0;
  std::vector<entry> es = history(bytes);
  std::vector<hoxel::llm::Message> msgs = buildContext(es);
  std::printf("context: %zu messages, %.2f MB counted\n", msgs.size(), static_cast<double>(bytes) / 1e6);

  // The estimate over the whole context.
  const std::string system(6000, 's');
  int64_t sink = 0;
  const int rounds = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) sink += estimate(system, msgs, 0.3 + i * 1e-9);
  std::printf("estimate: %.1f µs per call (%lld tokens)\n", us(Clock::now() - t0) / rounds,
              static_cast<long long>(sink / rounds));

  // Shrinking it to half a window.
  t0 = Clock::now();
  auto [small, changed] = shrinkForSummary(msgs, 64000, 0.3);
  std::printf("shrinkForSummary to 64000 tokens: %.1f ms, %zu messages kept, estimate %lld (changed %d)\n",
              us(Clock::now() - t0) / 1000, small.size(), static_cast<long long>(estimate("", small, 0.3)), changed);

  // One automatic compaction.
  hoxel::fakellm::Server fake;
  if (!fake.Start().ok()) return 1;
  pelmar::testkit::TempDir dir("native-context-bench");
  const std::string cfgText =
      R"({"providers":[{"id":"p","baseUrl":")" + fake.URL() + R"(","models":[{"id":"m","window":128000}]}]})";
  Options opt;
  opt.Dir = dir.str();
  opt.NoMemory = true;
  opt.Config = [cfgText] {
    Config c;
    (void)pelmar::base::json::Decode(cfgText, c);  // a fixed, valid text
    return c;
  };
  Agent agent(opt);
  sessionMeta meta;
  meta.Cwd = dir.str();
  meta.Model = "p/m";
  auto s = std::make_shared<session>(&agent, "bench", es, meta);
  s->setLastInput(120000, static_cast<int64_t>(bytes / 3));  // about 0.07 tokens a byte: over the window
  run r;
  r.s = s;
  r.model = find(agent.config(), "p/m");
  r.system = system;
  const int64_t D = 128000 - 128000 / 16;
  std::printf("estimate %lld tokens against a summary budget of %lld\n",
              static_cast<long long>(estimate(system, msgs, 120000.0 / static_cast<double>(bytes / 3))),
              static_cast<long long>(D));
  (void)fake.Queue(R"({"steps":[{"text":"summary"}]})");
  t0 = Clock::now();
  base::Status st = r.compact(base::Context::Background(), "", true);
  const double took = us(Clock::now() - t0) / 1000;
  auto reqs = fake.Requests();
  size_t largest = 0;
  for (const auto& q : reqs) largest = std::max(largest, q.body.size());
  std::printf("compaction: %s in %.1f ms; %zu request(s) sent, the largest body %.1f KB\n",
              st.ok() ? "done" : st.error().Message().c_str(), took, reqs.size(), static_cast<double>(largest) / 1e3);
  return 0;
}
