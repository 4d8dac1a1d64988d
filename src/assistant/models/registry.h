// The model registry: one list of usable models assembled on demand from the
// hosting platform's list (fetched and cached), the configured models and the
// command-line agents' entries; the active model chosen from it; and how a
// model is reached (endpoint and key).
//
// A Registry belongs to the root assistant and is shared by its forks, as
// are the platform cache, the command-line catalogs and the configuration it
// holds. Reads work on one settings snapshot (Config::Current) and take no
// assistant lock. The platform cache has its own lock (`mu`), never held
// during the fetch; the token mix has its own lock, never held while the
// usage log is read. Call Current, LLM and Mix without holding the
// assistant's lock: they may read the usage log (at most every 600 s).
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace pelmar::assistant {

class EngineCatalogs;

// The hosting platform as the registry uses it: hosts, sign-in tokens and
// capabilities. Platform() is the platform client's; tests use a fake.
class PlatformAccess {
 public:
  virtual ~PlatformAccess() = default;
  // The normalised form of a host (lower-case scheme and host).
  virtual std::string NormHost(std::string_view host) = 0;
  // The platform client's default host.
  virtual std::string DefaultHost() = 0;
  // The user's access token for the host, or an error.
  virtual base::Result<std::string> Token(const std::string& host) = 0;
  // What Token(host) would give, asked as Token asks it: 0 an error, 1 an
  // empty token, 2 a token. The platform client's answers without a copy.
  virtual int TokenHeld(const std::string& host) {
    const base::Result<std::string> t = Token(host);
    return !t.ok() ? 0 : t->empty() ? 1 : 2;
  }
  // True when the host offers the capability (or declares none).
  virtual bool Has(const std::string& host, std::string_view capability) = 0;
  // A signed-in GET of a platform path (lumbra::Client::Get): the JSON answer
  // of a 200; ErrNotConnected without a sign-in or on 401.
  // (query as lumbra::Query: name and value pairs.)
  virtual base::Status Get(const base::Context& ctx, const std::string& host, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& query, boost::json::value* out) = 0;
};
std::shared_ptr<PlatformAccess> Platform();

// The platform's model list for one host, fetched and cached.
struct PlatformList {
  std::vector<config::LLM> list;
  std::optional<base::Error> err;
};

// One fetch of the platform list (5 s at most), without a cache.
PlatformList FetchLumbraModels(const base::Context& ctx, PlatformAccess& platform, const std::string& host);

// The cache of the platform model list (`lumbraModels`), one per root
// assistant. Fresh for 300 s after a good fetch, 30 s after a failed one; a
// failed fetch keeps the previous list; a host change empties it.
class LumbraModels {
 public:
  explicit LumbraModels(std::shared_ptr<PlatformAccess> platform, base::Clock* clock = nullptr);
  LumbraModels(const LumbraModels&) = delete;
  LumbraModels& operator=(const LumbraModels&) = delete;

  // Sets the host (normalised); a different one empties the cache.
  void SetHost(const std::string& host);
  std::string Host();
  // The same as this thread's own copy, without the lock: valid until the
  // thread's next call of it (on any LumbraModels).
  const std::string& KeptHost();
  // The cached list and error, never fetching.
  PlatformList Cached();
  // The list, fetched unless the cache is fresh (or force is set). Takes no
  // assistant lock: call it before taking one.
  PlatformList Refresh(const base::Context& ctx, bool force);
  // Refresh(ctx, false) for its side effect: while the cache is fresh it
  // returns at once, without the lock and without copying the list.
  void RefreshIfDue(const base::Context& ctx);
  // The api of the first cached entry with that id or that model id
  // (entry by entry, id first); empty when none.
  std::string ApiOf(const std::string& id, const std::string& model);
  // Moves whenever the host, the cached list or its error is replaced.
  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

  PlatformAccess& platform() { return *platform_; }

 private:
  const std::shared_ptr<PlatformAccess> platform_;
  base::Clock* const clock_;
  std::mutex mu_;
  std::string host_;                                         // guarded by mu_
  std::vector<config::LLM> list_;                            // guarded by mu_
  std::optional<base::Error> err_;                           // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> at_;  // guarded by mu_; none: never fetched
  std::atomic<uint64_t> gen_{1};                             // moved under mu_
  // The monotonic time (count since the clock's epoch) until which the cache
  // is fresh; the lowest value while never fetched. Stored under mu_ with
  // at_ and err_.
  std::atomic<int64_t> freshUntil_;
  // Names host_'s value: a number no other host value of any LumbraModels
  // had. Stored under mu_ with host_.
  std::atomic<uint64_t> hostVersion_;
};

// The user's token mix from the usage log of a data folder (usage::TokenMix,
// which also counts the lines already folded into the summary), computed at
// most every 600 s. The log is read outside the mix lock: while one caller
// reads it, others get the mix computed before (the default mix before the
// first).
class TokenMixCache {
 public:
  using Reader = std::function<config::TokenMix(const std::filesystem::path& data)>;
  // Empty read: usage::TokenMix.
  explicit TokenMixCache(base::Clock* clock = nullptr, Reader read = {});
  // (data as text: the folder is made into a path only for a read.)
  config::TokenMix Get(const std::string& data);
  // Moves whenever the next Get may give another mix: when the mix is
  // replaced, and at every call while it is due to be computed again. Takes
  // no lock.
  uint64_t Generation();

 private:
  static constexpr int64_t kNever = INT64_MIN;
  base::Clock* const clock_;
  const Reader read_;
  std::mutex mu_;
  config::TokenMix mix_{0.96, 0.035, 0.005};  // guarded by mu_
  // When the last computation began (monotonic count), kNever before the
  // first; stored under mu_.
  std::atomic<int64_t> at_{kNever};
  std::atomic<uint64_t> gen_{1};  // moved after mix_ is replaced
};
// The process's token mix cache.
TokenMixCache& ProcessTokenMix();

// The cheapest platform entry for the mix; none when no entry is a platform one.
std::optional<config::LLM> CheapestLumbra(const std::vector<config::LLM>& models, const config::TokenMix& mix);

class Registry {
 public:
  Registry(std::shared_ptr<config::Config> cfg, std::shared_ptr<LumbraModels> lumbra,
           std::shared_ptr<EngineCatalogs> cli, TokenMixCache* mix = nullptr);

  // The model list of a settings snapshot: platform, configured, then
  // command-line entries, switched-off providers left out.
  std::vector<config::LLM> Models(const config::Settings& set);
  std::vector<config::LLM> Models() { return Models(*cfg_->Current()); }
  // The active model for a snapshot, its list and the token mix; an empty
  // record when there is none. Reads nothing from disk.
  config::LLM Choose(const config::Settings& set, const std::vector<config::LLM>& models, const config::TokenMix& mix);
  // The active model now (reads the token mix).
  config::LLM Current();
  // The user's token mix.
  config::TokenMix Mix();

  // A model filled with its protocol, base URL and key, and its readiness.
  config::Resolved Resolve(const config::Settings& set, const config::LLM& model);
  config::Resolved Resolve(const config::LLM& model) { return Resolve(*cfg_->Current(), model); }
  // The active model as listed, with the error that resolving it gives.
  config::Resolved LLM();
  // The active model resolved.
  config::Resolved Resolved();
  // A value that moves whenever LLM() may answer otherwise under the same
  // settings snapshot and interface language: the platform list, the
  // command-line catalogs and program lookups, the token mix, and whether
  // the platform host's token can be had (asked here as LLM() asks it, so a
  // token that comes due is refreshed and counted). Never 0.
  uint64_t Generation();
  // The entry of the model list with that id.
  std::optional<config::LLM> Model(std::string_view id);
  // The configured provider with that id, as stored.
  std::optional<config::Provider> Provider(std::string_view id);
  std::vector<std::string> DisabledProviders();
  // A provider's endpoint for direct HTTP use, lumbra included.
  base::Result<config::Provider> ProviderEndpoint(const std::string& id);

  // The platform provider record for a model.
  base::Result<config::Provider> LumbraEndpoint(const config::LLM& model);
  // The protocol of a platform model (empty: openai-completions).
  std::string LumbraApi(const config::LLM& model);
  PlatformList RefreshLumbraModels(const base::Context& ctx, bool force) { return lumbra_->Refresh(ctx, force); }
  // RefreshLumbraModels(ctx, false) without its answer: nearly free while the
  // list is fresh.
  void RefreshLumbraModelsIfDue(const base::Context& ctx) { lumbra_->RefreshIfDue(ctx); }
  // The cached platform list and error, never fetching.
  PlatformList CachedLumbraModels() { return lumbra_->Cached(); }
  void SetLumbraHost(const std::string& host) { lumbra_->SetHost(host); }
  std::string LumbraHost() { return lumbra_->Host(); }

  config::Config& cfg() { return *cfg_; }
  EngineCatalogs& cli() { return *cli_; }

 private:
  const std::shared_ptr<config::Config> cfg_;
  const std::shared_ptr<LumbraModels> lumbra_;
  const std::shared_ptr<EngineCatalogs> cli_;
  TokenMixCache* const mix_;
};

}  // namespace pelmar::assistant
