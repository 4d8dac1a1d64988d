/*
 * FetchLumbraModels decodes the platform's answer into the LumbraModels cache; Registry::Models
 * joins that cached list with the configured and agent entries, Choose picks the active one, and
 * Resolve gets a platform model's endpoint from LumbraEndpoint. Nothing on the path from Models to
 * Resolve fetches the list, so Refresh or RefreshIfDue has to run for platform entries to appear.
 * Freshness times, host versions and generation counters are atomics, so staleness can be checked
 * without a cache lock.
 */
#include "assistant/models/registry.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "assistant/models/catalog.h"
#include "assistant/models/cli_catalog.h"
#include "assistant/models/json_fields.h"
#include "assistant/usage/usage.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"

namespace pelmar::assistant {

namespace bj = boost::json;

namespace {

constexpr auto kFetchLimit = std::chrono::seconds(5);
constexpr auto kFreshAfterGood = std::chrono::seconds(300);
constexpr auto kFreshAfterError = std::chrono::seconds(30);
constexpr auto kMixFresh = std::chrono::seconds(600);

class ClientPlatform : public PlatformAccess {
 public:
  std::string NormHost(std::string_view host) override { return lumbra::normHost(host); }
  std::string DefaultHost() override { return lumbra::DefaultHost(); }
  base::Result<std::string> Token(const std::string& host) override { return lumbra::ReadToken(host); }
  // A token the platform client gives is never empty.
  int TokenHeld(const std::string& host) override { return lumbra::HasToken(host) ? 2 : 0; }
  bool Has(const std::string& host, std::string_view capability) override { return lumbra::Has(host, capability); }
  base::Status Get(const base::Context& ctx, const std::string& host, const std::string& path,
                   const lumbra::Query& query, bj::value* out) override {
    return lumbra::NewClient(host).Get(ctx, path, query, out);
  }
};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

using internal::NumberField;
using internal::TextField;

// The platform entries of one answer.
base::Result<std::vector<config::LLM>> decodeList(const bj::value& v) {
  // An answer without a data array is an error, so Refresh keeps the previous list; an empty array
  // is a good answer and clears it.
  const bj::value* data = v.is_object() ? v.as_object().if_contains("data") : nullptr;
  if (!data || !data->is_array()) return base::Error(base::Kind::kIO, "decode: no data list");
  std::vector<config::LLM> out;
  for (const auto& e : data->as_array()) {
    if (!e.is_object()) continue;
    const bj::object& o = e.as_object();
    std::string id = TextField(o, "id"), api = TextField(o, "api");
    // A bad entry is skipped without failing the rest. A missing api passes and stays empty, which
    // LumbraEndpoint treats as openai-completions.
    if (id.empty() || (!api.empty() && api != "openai-completions" && api != "anthropic-messages")) continue;
    config::LLM m;
    m.ID = "lumbra:" + id;
    m.Name = TextField(o, "name");
    m.Provider = "lumbra";
    m.Model = id;
    m.Api = api;
    m.ContextWindow = static_cast<int>(internal::CountField(o, "context_window"));
    // Without an input array the model is taken to accept images; with one, "image" must be in it,
    // so both ["text"] and [] give false.
    if (const bj::value* in = o.if_contains("input"); in && in->is_array()) {
      const bj::array& kinds = in->as_array();
      m.Images = std::find(kinds.begin(), kinds.end(), bj::value("image")) != kinds.end();
    } else {
      m.Images = true;
    }
    const bj::value* r = o.if_contains("reasoning");
    m.Reasoning = r && r->is_bool() ? r->as_bool() : true;
    // Without a pricing object the price stays unknown, which CheapestLumbra ranks behind any
    // known price; a number missing inside the object counts as 0.
    if (const bj::value* p = o.if_contains("pricing"); p && p->is_object())
      m.Pricing = config::Pricing{NumberField(p->as_object(), "input"), NumberField(p->as_object(), "cached_input"),
                                  NumberField(p->as_object(), "output")};
    const bj::value* ws = o.if_contains("web_search");
    m.WebSearch = ws && ws->is_bool() && ws->as_bool();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::shared_ptr<PlatformAccess> Platform() {
  static const auto p = std::make_shared<ClientPlatform>();
  return p;
}

// A failure comes back as err with an empty list; keeping an older list is left to Refresh.
PlatformList FetchLumbraModels(const base::Context& ctx, PlatformAccess& platform, const std::string& host) {
  base::Context limited = base::Context::WithTimeout(ctx, kFetchLimit);
  bj::value answer;
  base::Status got = platform.Get(limited, host, "/api/p/ai/llm/v1/models",
                                  {{"apis", "openai-completions,anthropic-messages"}}, &answer);
  if (!got.ok() && base::Is(got.error(), lumbra::ErrNotConnected()))
    return {{}, i18n::KindErrorf(base::Kind::kNotConnected, "还没登录 lumbra", "Not signed in to lumbra yet")};
  base::Result<std::vector<config::LLM>> list = got.ok() ? decodeList(answer) : got.error();
  if (list.ok()) return {std::move(*list), std::nullopt};
  std::string why = list.error().Message();
  // The missing route is recognised by its message text alone, so rewording that error would lead
  // to the general failure below.
  if (why.find("route not found") != std::string::npos || why.find("HTTP 404") != std::string::npos)
    return {
        {},
        i18n::KindErrorf(base::Kind::kUnsupported, "lumbra 平台的模型接口还没上线，先用自己加的服务商",
                         "The lumbra platform model API isn't live yet; use a provider you added yourself for now")};
  return {{}, i18n::Errorf("拉取平台模型失败：%w", "Failed to fetch platform models: %w", list.error())};
}

// --- Platform cache -------------------------------------------------------------

namespace {

// No clock reading is less than this, so RefreshIfDue finds a cache that was never filled due.
constexpr int64_t kNeverFetched = INT64_MIN;

int64_t monotonicCount(base::Clock& clock) { return clock.Monotonic().time_since_epoch().count(); }

// The source of LumbraModels' host versions.
std::atomic<uint64_t> hostVersions{0};

}  // namespace

LumbraModels::LumbraModels(std::shared_ptr<PlatformAccess> platform, base::Clock* clock)
    : platform_(std::move(platform)), clock_(clock ? clock : &base::SystemClock()), freshUntil_(kNeverFetched) {
  host_ = platform_->DefaultHost();
  // fetch_add returns the old value, so the first version is 1 and 0 stays free to mark an
  // unfilled slot in KeptHost.
  hostVersion_.store(hostVersions.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

void LumbraModels::SetHost(const std::string& host) {
  // Normalising before the comparison lets another spelling of the same host, say in upper case,
  // keep the cached list.
  std::string h = platform_->NormHost(host);
  std::lock_guard<std::mutex> lock(mu_);
  if (h == host_) return;
  host_ = std::move(h);
  list_.clear();
  err_.reset();
  at_.reset();
  // Has to go with the list: a fresh time left from the old host would hold back the first fetch
  // for the new one.
  freshUntil_.store(kNeverFetched, std::memory_order_release);
  hostVersion_.store(hostVersions.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  gen_.fetch_add(1, std::memory_order_release);
}

std::string LumbraModels::Host() {
  std::lock_guard<std::mutex> lock(mu_);
  return host_;
}

const std::string& LumbraModels::KeptHost() {
  struct keptHost {
    uint64_t version = 0;
    std::string host;
  };
  // One slot per thread serves all instances, because versions come from one process-wide counter:
  // with A at version 1 and B at 2, a call on B after A compares 1 with 2 and reloads.
  thread_local keptHost kept;
  if (kept.version != 0 && kept.version == hostVersion_.load(std::memory_order_acquire)) return kept.host;
  std::lock_guard<std::mutex> lock(mu_);
  kept.host = host_;
  // Read under the lock SetHost holds while storing both, so host and version belong together and
  // relaxed order is enough.
  kept.version = hostVersion_.load(std::memory_order_relaxed);
  return kept.host;
}

void LumbraModels::RefreshIfDue(const base::Context& ctx) {
  if (monotonicCount(*clock_) < freshUntil_.load(std::memory_order_acquire)) return;
  (void)Refresh(ctx, false);
}

PlatformList LumbraModels::Cached() {
  std::lock_guard<std::mutex> lock(mu_);
  return {list_, err_};
}

PlatformList LumbraModels::Refresh(const base::Context& ctx, bool force) {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock ends with this block, so Cached and Host need not wait for the network. Callers
    // that find the cache stale at the same time each fetch.
    if (!force && at_ && clock_->Monotonic() - *at_ < (err_ ? kFreshAfterError : kFreshAfterGood)) return {list_, err_};
    host = host_;
  }
  PlatformList got;
  // A host without the llm capability gives an empty list and no error, which is cached like a
  // good answer and replaces any earlier list.
  if (platform_->Has(host, "llm")) got = FetchLumbraModels(ctx, *platform_, host);
  std::lock_guard<std::mutex> lock(mu_);
  // If SetHost changed the host during the request, the caller still gets the answer, but it is
  // not stored under the new host.
  if (host_ == host) {
    if (got.err && !list_.empty()) got.list = list_;  // the previous list survives a failure
    list_ = got.list;
    err_ = got.err;
    // Age counts from the end of the fetch: stored at 100 s, a good answer is fresh until 400 s
    // and a failure until 130 s.
    at_ = clock_->Monotonic();
    const auto fresh = err_ ? std::chrono::steady_clock::duration(kFreshAfterError) : kFreshAfterGood;
    freshUntil_.store((*at_ + fresh).time_since_epoch().count(), std::memory_order_release);
    gen_.fetch_add(1, std::memory_order_release);
  }
  return got;
}

std::string LumbraModels::ApiOf(const std::string& id, const std::string& model) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& m : list_)
    if (m.ID == id || m.Model == model) return m.Api;
  return "";
}

// --- Token mix --------------------------------------------------------------------

TokenMixCache::TokenMixCache(base::Clock* clock, Reader read)
    : clock_(clock ? clock : &base::SystemClock()), read_(read ? std::move(read) : Reader(usage::TokenMix)) {}

namespace {
constexpr int64_t kMixFreshCount = std::chrono::steady_clock::duration(kMixFresh).count();
}  // namespace

config::TokenMix TokenMixCache::Get(const std::string& data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // at is compared with kNever before the subtraction, since now minus INT64_MIN would overflow.
    const int64_t now = monotonicCount(*clock_), at = at_.load(std::memory_order_relaxed);
    if (at != kNever && now - at < kMixFreshCount) return mix_;
    at_.store(now, std::memory_order_release);  // callers meanwhile take the mix computed before
  }
  config::TokenMix mix = read_(std::filesystem::path(data));
  std::lock_guard<std::mutex> lock(mu_);
  mix_ = mix;
  gen_.fetch_add(1, std::memory_order_release);
  return mix;
}

// While a new mix is due, no two calls return the same number, so an answer cached under an
// earlier one is not taken for current. Get ends this by storing at_.
uint64_t TokenMixCache::Generation() {
  const int64_t at = at_.load(std::memory_order_acquire);
  if (at == kNever || monotonicCount(*clock_) - at >= kMixFreshCount)
    return gen_.fetch_add(1, std::memory_order_acq_rel) + 1;  // Get reads the log again
  return gen_.load(std::memory_order_acquire);
}

TokenMixCache& ProcessTokenMix() {
  // Never deleted, so it can still be used while other static objects are destroyed at exit.
  static TokenMixCache* c = new TokenMixCache();
  return *c;
}

// An entry without a price holds its place only until a priced one comes: unpriced A, then B at
// cost 3 and C at cost 2, gives C. Ties keep the earlier entry, and with no prices at all the
// first platform entry wins.
std::optional<config::LLM> CheapestLumbra(const std::vector<config::LLM>& models, const config::TokenMix& mix) {
  const config::LLM* best = nullptr;
  for (const auto& m : models) {
    if (m.Provider != "lumbra") continue;
    if (!best) {
      best = &m;
      continue;
    }
    if (!m.Pricing) continue;
    if (!best->Pricing || config::Cost(*best->Pricing, mix) > config::Cost(*m.Pricing, mix)) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

// --- Registry -----------------------------------------------------------------------

Registry::Registry(std::shared_ptr<config::Config> cfg, std::shared_ptr<LumbraModels> lumbra,
                   std::shared_ptr<EngineCatalogs> cli, TokenMixCache* mix)
    : cfg_(std::move(cfg)), lumbra_(std::move(lumbra)), cli_(std::move(cli)), mix_(mix ? mix : &ProcessTokenMix()) {}

// The order matters to Choose, which takes the first entry with the active id: on a duplicate id
// the platform's entry wins over a configured one.
std::vector<config::LLM> Registry::Models(const config::Settings& set) {
  std::vector<config::LLM> all = lumbra_->Cached().list;
  all.insert(all.end(), set.Models.begin(), set.Models.end());
  std::vector<config::LLM> cli = cli_->CLIModels();
  all.insert(all.end(), std::make_move_iterator(cli.begin()), std::make_move_iterator(cli.end()));
  if (!set.DisabledProviders.empty())
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const config::LLM& m) { return contains(set.DisabledProviders, m.Provider); }),
              all.end());
  return all;
}

// Tries the listed active model, then a record built from a cli: or lumbra: id the list lacks, so
// the user's choice holds before the lists are loaded. After that come the cheapest platform
// model, the first entry and a bare platform record.
config::LLM Registry::Choose(const config::Settings& set, const std::vector<config::LLM>& models,
                             const config::TokenMix& mix) {
  const std::string& active = set.Active;
  const auto& off = set.DisabledProviders;
  for (const auto& m : models)
    if (m.ID == active) return m;
  if (base::HasPrefix(active, "cli:")) {
    // "cli:codex/x" leaves "codex/x", so the engine is codex and the model x. With no slash, or
    // nothing after it, the engine name stands in as the model. An unknown or switched-off agent
    // goes on to the fallbacks below.
    std::string rest = active.substr(4);
    size_t slash = rest.find('/');
    std::string engine = rest.substr(0, slash);
    if (const CLIAgent* a = FindCLIAgent(engine); a && !contains(off, engine)) {
      config::LLM m;
      m.ID = active;
      m.Provider = engine;
      m.ContextWindow = a->window;
      std::string model = slash == std::string::npos ? "" : rest.substr(slash + 1);
      m.Model = model.empty() ? engine : model;
      m.Name = model.empty() ? a->name : a->name + " · " + model;
      return m;
    }
  }
  // The size check leaves out "lumbra:" with no model id. Api stays empty here, and LumbraApi
  // looks it up in the cache later.
  if (base::HasPrefix(active, "lumbra:") && active.size() > 7 && !contains(off, "lumbra")) {
    config::LLM m;
    m.ID = active;
    m.Provider = "lumbra";
    m.Model = active.substr(7);
    m.Reasoning = true;
    return m;
  }
  if (auto cheapest = CheapestLumbra(models, mix)) return *cheapest;
  if (!models.empty()) return models.front();
  // TokenHeld gives 1 for an empty token, so only a failed token lookup or a switched-off platform
  // yields the empty record; otherwise the result names the platform without a model.
  if (contains(off, "lumbra") || lumbra_->platform().TokenHeld(lumbra_->KeptHost()) == 0) return {};
  config::LLM bare;
  bare.Provider = "lumbra";
  return bare;
}

config::TokenMix Registry::Mix() { return mix_->Get(cfg_->Dir); }

config::LLM Registry::Current() {
  // Taken before the snapshot because it may read the usage log; settings changed during that read
  // are then still seen.
  config::TokenMix mix = Mix();
  auto set = cfg_->Current();
  return Choose(*set, Models(*set), mix);
}

config::Resolved Registry::Resolve(const config::Settings& set, const config::LLM& model) {
  return set.Resolve(model, [this](const config::LLM& m) { return LumbraEndpoint(m); });
}

config::Resolved Registry::LLM() {
  config::TokenMix mix = Mix();
  auto set = cfg_->Current();
  config::LLM cur = Choose(*set, Models(*set), mix);
  config::Resolved r = Resolve(*set, cur);
  // Puts the entry as listed back over the filled-in one, while the error from resolving stays in
  // r. Resolved() returns the filled-in model.
  r.Model = std::move(cur);
  return r;
}

// If the parts add up to 5, the result is 15, 16 or 17 by token state, and a sum of 6 starts at
// 18, so a token change can't cancel out a change in the parts.
uint64_t Registry::Generation() {
  // Each part only grows, so their sum moves whenever one of them does.
  uint64_t g = lumbra_->Generation() + cli_->Generation() + mix_->Generation();
  // The token counts by whether there is one and whether it is empty.
  return g * 3 + static_cast<uint64_t>(lumbra_->platform().TokenHeld(lumbra_->KeptHost()));
}

config::Resolved Registry::Resolved() {
  config::TokenMix mix = Mix();
  auto set = cfg_->Current();
  return Resolve(*set, Choose(*set, Models(*set), mix));
}

std::optional<config::LLM> Registry::Model(std::string_view id) {
  // The list is a temporary made for this call, so the match can be moved out of it.
  for (auto& m : Models())
    if (m.ID == id) return std::move(m);
  return std::nullopt;
}

std::optional<config::Provider> Registry::Provider(std::string_view id) {
  auto [p, ok] = cfg_->Current()->ProviderByID(id);
  if (!ok) return std::nullopt;
  return p;
}

std::vector<std::string> Registry::DisabledProviders() { return cfg_->Current()->DisabledProviders; }

base::Result<config::Provider> Registry::ProviderEndpoint(const std::string& id) {
  auto set = cfg_->Current();
  // Comes before the lumbra branch, so a switched-off platform is refused without asking for its
  // token.
  if (contains(set->DisabledProviders, id))
    return i18n::KindErrorf(base::Kind::kRefused, "服务商「%s」在 设置 → 模型 里关掉了",
                            "Provider \"%s\" is turned off in Settings → Models", id);
  if (id == "lumbra") {
    config::LLM m;
    // With Api set, LumbraApi returns it without searching the cache, and the endpoint is the one
    // ending in /v1.
    m.Api = "openai-completions";
    return LumbraEndpoint(m);
  }
  if (IsCLIProvider(id))
    return i18n::KindErrorf(base::Kind::kInvalid, "「%s」是本机的 agent，没有接口地址",
                            "\"%s\" is a local agent and has no API URL", id);
  auto [p, ok] = set->ProviderByID(id);
  if (!ok)
    return i18n::KindErrorf(base::Kind::kNotExist, "没有这个服务商：%s（到 设置 → 模型 里添加）",
                            "No such provider: %s (add it in Settings → Models)", id);
  if (p.BaseURL.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "服务商「%s」没填地址", "Provider \"%s\" has no URL", p.Name);
  return p;
}

base::Result<config::Provider> Registry::LumbraEndpoint(const config::LLM& model) {
  std::string host = lumbra_->Host();
  auto token = lumbra_->platform().Token(host);
  if (!token.ok())
    return i18n::KindErrorf(base::Kind::kNotConnected, "还没登录 lumbra，平台的模型登录后才能用",
                            "Not signed in to lumbra; the platform's models are available after signing in");
  config::Provider p;
  p.ID = "lumbra";
  p.Name = "lumbra 平台";
  p.Api = "openai-completions";
  p.BaseURL = host + "/api/p/ai/llm/v1";
  p.APIKey = *token;
  // The Messages API's own path starts with /v1, so this base stops before it.
  if (LumbraApi(model) == "anthropic-messages") {
    p.Api = "anthropic-messages";
    p.BaseURL = host + "/api/p/ai/llm";
  }
  return p;
}

// The cache lookup serves records without an Api, such as those Choose builds from an id. The
// answer may still be empty, and LumbraEndpoint then keeps openai-completions.
std::string Registry::LumbraApi(const config::LLM& model) {
  if (!model.Api.empty()) return model.Api;
  return lumbra_->ApiOf(model.ID, model.Model);
}

}  // namespace pelmar::assistant
