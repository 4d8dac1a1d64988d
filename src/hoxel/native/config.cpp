/*
 * Turns configuration data into models that are ready to call. models walks the providers, copies
 * each usable model and lets withDefaults fill its gaps; find and Available build on that list, so
 * they agree on which models exist. A resolved entry then yields its endpoint, its client and its
 * context limits. ConfigFile supplies a Config from disk and keeps the decoded copy under its
 * mutex for as long as the file looks unchanged. The remaining functions build the environment of
 * child processes by merging lists in which later entries win.
 */
#include "hoxel/native/config.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::native {

llm::Endpoint resolved::endpoint() const {
  llm::Endpoint ep;
  ep.BaseURL = Provider.BaseURL;
  ep.APIKey = Provider.APIKey;
  if (ep.APIKey.empty() && !Provider.APIKeyEnv.empty()) ep.APIKey = base::Getenv(Provider.APIKeyEnv);
  ep.Headers = Provider.Headers;
  return ep;
}

std::unique_ptr<llm::Client> resolved::client() const { return llm::New(Model.API, endpoint()); }

// Defaults to nine tenths of the window: 200000 gives 180000. Multiplying first keeps the integer
// division from losing the fraction.
int64_t resolved::compactAt() const { return Model.CompactAt > 0 ? Model.CompactAt : Model.Window * 9 / 10; }

// Four fifths of the compaction point, so it is reached earlier: 144000 for a window of 200000.
int64_t resolved::contextNoteAt() const { return compactAt() * 8 / 10; }

base::Status Available(const Config& cfg) {
  if (!models(cfg).empty()) return {};
  return base::Error(base::Kind::kNotExist,
                     base::Text::Plain(std::string(i18n::T(
                         "没有可用的模型：在设置 → Agent 的「引擎 → Native」里加一个模型服务商",
                         "No models available: add a model provider in Settings → Agent, under Engine → Native"))));
}

Config ConfigFile::Get() {
  std::lock_guard l(mu_);
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {
    // Forgets the cached state, so a file that appears later is read.
    have_ = false;
    return Config{};
  }
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  // Device and inode show that the file was replaced, and the change time shows an edit that kept
  // both size and modification time.
  if (have_ && dev_ == st.st_dev && ino_ == st.st_ino && size_ == st.st_size && mtimeNs_ == ns(st.st_mtim) &&
      ctimeNs_ == ns(st.st_ctim))
    return cfg_;
  have_ = true;
  // These values were taken before the read, so a write that lands during it shows up as a
  // difference on the next call.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtimeNs_ = ns(st.st_mtim);
  ctimeNs_ = ns(st.st_ctim);
  cfg_ = Config{};
  auto text = base::ReadFile(path_);
  if (!text.ok()) {
    have_ = false;  // read again next time
    return cfg_;
  }
  if (auto dec = base::json::Decode(*text, cfg_); !dec.ok()) {
    base::Logf("config %s: %s", path_, dec.error().Message());
    // Decoding may have filled some fields before it failed, so they are cleared. have_ stays
    // true: a broken file is logged once and not decoded again until it changes.
    cfg_ = Config{};
  }
  return cfg_;
}

Config Only(const Config& cfg, const std::vector<std::string>& ids) {
  if (ids.empty()) return cfg;
  Config out = cfg;
  // DefaultModel and SmallModel stay even when their provider is removed. find then falls through
  // to the first model left, and smallModel yields nothing.
  out.Providers.clear();
  for (const Provider& p : cfg.Providers)
    if (std::find(ids.begin(), ids.end(), p.ID) != ids.end()) out.Providers.push_back(p);
  return out;
}

std::vector<std::string> KeyEnvs(const Config& cfg) {
  std::vector<std::string> out;
  for (const Provider& p : cfg.Providers)
    if (!p.APIKeyEnv.empty()) out.push_back(p.APIKeyEnv);
  return out;
}

std::vector<resolved> models(const Config& cfg) {
  std::vector<resolved> out;
  for (const Provider& p : cfg.Providers) {
    if (p.ID.empty() || p.BaseURL.empty()) continue;
    for (const Model& m : p.Models) {
      if (m.ID.empty()) continue;
      Model c = m;
      // An "anthropic" provider overrides the API of its models. Other provider values are not
      // copied, so the model's own value or the name decides.
      if (p.API == "anthropic") c.API = "anthropic";
      out.push_back(resolved{p.ID + "/" + m.ID, p, withDefaults(std::move(c))});
    }
  }
  return out;
}

std::optional<resolved> find(const Config& cfg, std::string_view key) {
  std::vector<resolved> all = models(cfg);
  if (all.empty()) return std::nullopt;
  // Tries the key, then the default; empty candidates are skipped.
  for (std::string_view cand : {key, std::string_view(cfg.DefaultModel)}) {
    if (cand.empty()) continue;
    for (resolved& r : all)
      if (r.Key == cand) return std::move(r);
  }
  // An unknown key still yields a model, so callers that need an exact match must compare Key, as
  // Complete and smallModel do.
  return std::move(all.front());
}

namespace {

std::string shortName(const std::string& id) {
  std::string s = base::ToLower(id);
  // Drops a path in front of the name, so "org/GPT-X" is matched as "gpt-x".
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

Model anthropicDefaults(const std::string& name, Model m) {
  // Matches versions 4.6 to 4.9, 5 to 9 and two-digit ones, with a dot or a dash:
  // "claude-opus-4-6" matches and "claude-opus-4-5" does not.
  static const RE2 a("claude-(opus|sonnet|haiku|fable|mythos)-(4[.-][6-9]|[5-9]|\\d{2})");
  static const RE2 b("claude-((opus|sonnet)-(5[.-][5-9]|[6-9]|\\d{2})|(fable|mythos)-([5-9]|\\d{2}))");
  if (RE2::PartialMatch(name, a)) {
    // The second pattern picks the later models within the first: "claude-opus-6" gets "updates",
    // "claude-opus-4-6" gets "adaptive".
    if (m.Thinking.empty()) m.Thinking = RE2::PartialMatch(name, b) ? "updates" : "adaptive";
    if (m.Efforts.empty()) {
      if (has(name, "4-6") || has(name, "4.6"))
        m.Efforts = {"low", "medium", "high", "max"};
      else
        m.Efforts = {"low", "medium", "high", "xhigh", "max"};
    }
    if (m.DefaultEffort.empty()) m.DefaultEffort = "high";
    if (m.Window == 0) m.Window = 1000000;
    if (m.MaxOutput == 0) m.MaxOutput = 64000;
  }
  if (m.Window == 0) m.Window = has(name, "deepseek") ? 1000000 : 200000;
  // Tests whether the setting is present, not its value, so a configured false is kept.
  if (!m.Images) m.Images = true;
  if (m.Name.empty()) m.Name = m.ID;
  return m;
}

Model withDefaults(Model m) {
  const std::string name = shortName(m.ID);
  if (m.API == "anthropic") return anthropicDefaults(name, std::move(m));
  const bool gpt = base::HasPrefix(name, "gpt-") || base::HasPrefix(name, "o3") || base::HasPrefix(name, "o4") ||
                   base::HasPrefix(name, "codex");
  const bool deepseek = has(name, "deepseek");
  if (m.API.empty()) m.API = gpt ? "responses" : "chat";
  if (m.Thinking.empty() && deepseek) m.Thinking = "deepseek";
  // The default effort is filled in only together with the list. A model configured with its own
  // efforts but no default keeps an empty one.
  if (m.Efforts.empty()) {
    if (gpt) {
      m.Efforts = {"low", "medium", "high", "xhigh"};
      if (m.DefaultEffort.empty()) m.DefaultEffort = "medium";
    } else if (deepseek) {
      m.Efforts = {"off", "high", "max"};
      if (m.DefaultEffort.empty()) m.DefaultEffort = "high";
    }
  }
  if (m.Window == 0) m.Window = gpt ? 272000 : deepseek ? 1000000 : 128000;
  if (!m.Images) m.Images = true;
  if (m.Name.empty()) m.Name = m.ID;
  return m;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& baseEnv, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  for (const auto* list : {&baseEnv, &extra})
    for (const std::string& e : *list) {
      // at remembers where each key stands in out. Merging A=1, B=2 with A=3, C=4 gives A=3, B=2,
      // C=4. An entry without "=" is its own key.
      std::string key = e.substr(0, e.find('='));
      auto it = at.find(key);
      if (it != at.end()) {
        out[it->second] = e;
      } else {
        at.emplace(std::move(key), out.size());
        out.push_back(e);
      }
    }
  return out;
}

std::vector<std::string> childEnv(const Options& opt, const std::vector<std::string>& extra) {
  if (opt.Env) return opt.Env(extra);
  // The program search PATH: the login shell's once an agent program's
  // finder took it over (the process's own PATH is never changed).
  std::vector<std::string> withPath;
  // Put ahead of extra, so a PATH given there still wins in the merge.
  if (std::string path = sysenv::SearchPath(); !path.empty()) withPath.push_back("PATH=" + path);
  withPath.insert(withPath.end(), extra.begin(), extra.end());
  return mergeEnv(base::Environ(), withPath);
}

}  // namespace hoxel::native
