// Model settings listing figures, run by hand:
//   build/bench/models/models_bench [platform models] [codex models] [calls]
// Serves a platform model list of real catalog ids (150 by default) from a
// loopback fake, with 10 configured models and fake_child as claude (3
// models) and codex (40), about 200 models in all; then builds the answer of
// the model settings listing the way GET settings/llm does (every model's
// view with its thinking levels and resolve result, the local agents, the
// effective level) and prints the time per call. Beside it, the same rows'
// catalog lookups done as a linear pass over every catalog entry (normalising
// each id), which the index of normalised ids replaces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "assistant/models/catalog.h"
#include "assistant/models/cli_catalog.h"
#include "assistant/models/registry.h"
#include "assistant/models/settings.h"
#include "base/json_write.h"
#include "lumbra/client.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelmar;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Stands in for the platform account: one host, a constant token for each host asked about, and
// host names taken as already normalised. This lets the registry fetch its model list from the
// loopback server with no sign-in.
class BenchPlatform : public assistant::PlatformAccess {
 public:
  explicit BenchPlatform(std::string host) : host_(std::move(host)) {}
  std::string NormHost(std::string_view h) override { return std::string(h); }
  std::string DefaultHost() override { return host_; }
  base::Result<std::string> Token(const std::string&) override { return std::string("tok"); }
  bool Has(const std::string&, std::string_view) override { return true; }
  base::Status Get(const base::Context& ctx, const std::string& host, const std::string& path,
                   const lumbra::Query& query, bj::value* out) override {
    // The token repeats the literal that Token returns. The loopback server looks at neither token
    // nor path, so a request reaching it gets the same list.
    return lumbra::NewClient(host).send(ctx, "GET", path, query, nullptr, out, "tok");
  }

 private:
  std::string host_;
};

// Reads the whole catalog file into memory. A missing or malformed file ends in an exception from
// parse, and a top level that is not an object in one from as_object, so the benchmark never runs
// on a partial catalog.
bj::object catalogDoc() {
  std::ifstream in(CATALOG_JSON);
  std::stringstream ss;
  ss << in.rdbuf();
  return bj::parse(ss.str()).as_object();
}

// The answer of GET settings/llm, as far as this package builds it.
std::string listing(assistant::Registry& r) {
  assistant::ModelSettings s = assistant::ModelSettingsOf(r);
  bj::array models;
  for (const auto& m : s.Models) {
    assistant::ThinkingInfo t = assistant::ModelThinking(m);
    // A model without an Images setting is reported as accepting images. The rfind call with
    // position 0 is a prefix test, so an id with "lumbra:" further in does not count as builtin.
    bj::object v{{"id", m.ID},
                 {"name", m.Name},
                 {"provider", m.Provider},
                 {"model", m.Model},
                 {"context_window", m.ContextWindow},
                 {"images", m.Images.value_or(true)},
                 {"reasoning", m.Reasoning},
                 {"builtin", m.ID.rfind("lumbra:", 0) == 0},
                 {"agent", assistant::IsCLIProvider(m.Provider)}};
    bj::array levels;
    for (const auto& l : t.levels) levels.emplace_back(l);
    v["thinking_levels"] = std::move(levels);
    v["thinking_source"] = t.source;
    // A row carries either ready or error, not both. A model that cannot be resolved stays in the
    // listing with its message, so the row count does not depend on how many resolve.
    config::Resolved res = r.Resolve(m);
    if (res.Err.ok())
      v["ready"] = true;
    else
      v["error"] = res.Err.error().Message();
    models.push_back(std::move(v));
  }
  bj::array agents;
  for (const auto& a : r.cli().LocalAgents()) agents.push_back(bj::object{{"id", a.ID}, {"models", a.Models.size()}});
  // The wanted thinking level is judged against the model that is active after resolving, so this
  // has to come before the answer is built.
  config::Resolved active = r.LLM();
  bj::object answer{{"models", std::move(models)},
                    {"agents", std::move(agents)},
                    {"active", s.Active},
                    {"thinking", s.Thinking},
                    {"thinking_effective", assistant::EffectiveThinking(s.Thinking, active.Model)}};
  return base::json::Write(answer);
}

// One catalog lookup as a linear pass: providers sorted, every id normalised.
const bj::object* linearLookup(const bj::object& doc, const std::string& id) {
  std::string want = assistant::NormModelID(id);
  // Sorting fixes which entry wins when several providers hold the same normalised id: the one
  // under the alphabetically first provider, whatever the document's own order.
  std::vector<std::string> providers;
  for (const auto& [p, _] : doc) providers.emplace_back(p);
  std::sort(providers.begin(), providers.end());
  // Set on the first match only, yet the scan goes on to the end, so a hit costs as much as a
  // miss. The result points into doc and is valid only while doc lives unchanged; null means no
  // match.
  const bj::object* best = nullptr;
  for (const auto& p : providers)
    for (const auto& [mid, e] : doc.at(p).as_object())
      if (assistant::NormModelID(mid) == want && !best) best = &e.as_object();
  return best;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number gives 0 here, which means an empty platform list rather than
  // the default of 150.
  size_t platformN = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  size_t codexN = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 40;
  int calls = argc > 3 ? std::atoi(argv[3]) : 200;

  bj::object doc = catalogDoc();
  // Ids are gathered over all providers, so one listed by two providers appears twice. The list
  // must not be empty, since its size is the modulus in the picks below.
  std::vector<std::string> ids;
  for (const auto& [p, models] : doc)
    for (const auto& [id, _] : models.as_object()) ids.emplace_back(id);
  bj::array data;
  for (size_t i = 0; i < platformN; ++i) {
    // The stride spreads the picks over the catalog instead of taking one provider's block. With
    // 1000 ids, i = 1 picks index 919 and i = 2 picks 838. As 7919 is prime, no index repeats
    // within one pass unless the id count is a multiple of it.
    const std::string& id = ids[(i * 7919) % ids.size()];
    // Every fifth row gets a suffix, 30 of the default 150, so its id differs from the catalog's
    // spelling while its name keeps the picked id.
    data.push_back(bj::object{{"id", id + (i % 5 == 0 ? "-x" : "")},
                              {"name", id},
                              {"context_window", 128000},
                              {"pricing", bj::object{{"input", 1.0 + i}, {"cached_input", 0.1}, {"output", 2.0}}}});
  }
  // Serialised once, so answering a request costs no JSON work. The handler holds a reference to
  // this string, which therefore has to be declared before the server and outlive it.
  std::string body = bj::serialize(bj::object{{"data", data}});
  testkit::TestServer server([&](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(200, {{"Content-Type", "application/json"}}, body);
  });

  testkit::TempDir dir("models-bench");
  bj::array codex;
  // Priorities run downwards: with 40 models the first gets 40 and the last gets 1.
  for (size_t i = 0; i < codexN; ++i)
    codex.push_back(bj::object{{"slug", "gpt-5." + std::to_string(i)},
                               {"display_name", "GPT-5." + std::to_string(i)},
                               {"visibility", "list"},
                               {"priority", static_cast<int64_t>(codexN - i)}});
  dir.Write("scenario.json", bj::serialize(bj::object{{"codex_models", codex}}));

  auto cfg = std::make_shared<config::Config>();
  cfg->Dir = dir.str();
  config::Settings set;
  set.Providers.push_back({"p1", "One", "openai-completions", "http://127.0.0.1:9", "k", ""});
  for (int i = 1; i <= 10; ++i) {
    config::LLM m;
    m.ID = "m" + std::to_string(i);
    m.Provider = "p1";
    // A second stride picks the configured models from the same ids, without suffixes: m1 takes
    // index 131, m2 index 262, wrapping at the end. Reasoning is on for the even ones, so both
    // kinds are in the listing.
    m.Model = ids[(i * 131) % ids.size()];
    m.Reasoning = i % 2 == 0;
    set.Models.push_back(std::move(m));
  }
  set.Thinking = "xhigh";
  cfg->Set(set);

  assistant::CLIHost host;
  // Whatever program name is asked for, the answer is the same fake executable, so no installed
  // claude or codex is run.
  host.find = [](const std::string&) { return std::string(FAKE_CHILD); };
  std::string scenario = dir / "scenario.json";
  // The scenario path is captured by value because the host is copied into the catalogs. It goes
  // in front of the variables passed in, which are all kept.
  host.env = [scenario](const std::vector<std::string>& e) {
    std::vector<std::string> env = {"FAKE_SCENARIO=" + scenario};
    env.insert(env.end(), e.begin(), e.end());
    return env;
  };
  auto cli = std::make_shared<assistant::EngineCatalogs>(host);
  cli->RefreshCLIModels();
  auto lumbra = std::make_shared<assistant::LumbraModels>(std::make_shared<BenchPlatform>(server.URL("")));
  assistant::Registry reg(cfg, lumbra, cli);
  // Without the platform's rows the timings would describe a much shorter listing, so a failed
  // fetch ends the run.
  auto got = reg.RefreshLumbraModels(base::Context::Background(), true);
  if (got.err) {
    std::fprintf(stderr, "platform list: %s\n", got.err->Message().c_str());
    return 1;
  }
  size_t n = reg.Models().size();

  // Timed apart from the loop below, so that its one-time work does not distort the warm
  // percentiles.
  auto first = Clock::now();
  std::string answer = listing(reg);  // the first call also decodes the catalog
  double firstMs = ms(Clock::now() - first);
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    auto t = Clock::now();
    answer = listing(reg);
    times.push_back(ms(Clock::now() - t));
  }
  // Waits only after the last timed call, so the wait itself is in none of the figures.
  cli->WaitIdle();
  std::sort(times.begin(), times.end());
  std::printf("settings listing: %zu models, answer %zu B\n", n, answer.size());
  std::printf("  first call (catalog decode and index) %8.3f ms\n", firstMs);
  // The percentiles index the sorted times directly, so at least one call is needed. With 200
  // calls p50 is element 100 and p99 is element 198, the second slowest.
  std::printf("  warm calls %4d  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", calls, times[times.size() / 2],
              times[times.size() * 99 / 100], times.back());

  // The same rows' lookups as a linear pass (the catalog without an index).
  auto models = reg.Models();
  std::vector<double> linear;
  // Capped at 20 repeats, since each one walks the whole catalog once per model. The document was
  // parsed earlier, so decoding is not in this figure.
  for (int i = 0; i < std::min(calls, 20); ++i) {
    auto t = Clock::now();
    // Counting the hits uses each lookup's result, and a count of zero is printed, as it would
    // mean the pass compared nothing useful.
    size_t hits = 0;
    for (const auto& m : models)
      if (!assistant::IsCLIProvider(m.Provider) && linearLookup(doc, m.Model)) ++hits;
    linear.push_back(ms(Clock::now() - t));
    if (hits == 0) std::printf("  (no hits)\n");
  }
  std::sort(linear.begin(), linear.end());
  std::printf("  linear-pass lookups of the same rows, per listing  p50 %8.3f ms\n", linear[linear.size() / 2]);
  return 0;
}
