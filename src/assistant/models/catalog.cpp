/*
 * Decodes the embedded model catalog once and answers questions about models and thinking levels
 * from it. A model id is normalised and looked up to find a row; the row, the record's own map or
 * a default then gives a level map. OfferedLevels reads that map to list the usable levels,
 * ClampLevel moves a requested level onto that list, and ThinkingValue turns the result into the
 * provider's word. Command-line agents skip the maps and use three fixed levels.
 */
#include "assistant/models/catalog.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/log.h"

// The bytes of modelcatalog.json, generated at build time.
extern const unsigned char kModelCatalog[];
// Needed beside the array, whose declaration has no bound and so gives no size.
extern const size_t kModelCatalogSize;

namespace pelmar::assistant {
namespace {

namespace bj = boost::json;

// The providers that are a model maker's own API: their entries win a lookup.
constexpr std::array<std::string_view, 11> kOfficialProviders = {"deepseek",      "openai",  "anthropic", "moonshotai",
                                                                 "moonshotai-cn", "google",  "xai",       "zai",
                                                                 "mistral",       "minimax", "alibaba"};

bool official(std::string_view provider) {
  return std::find(kOfficialProviders.begin(), kOfficialProviders.end(), provider) != kOfficialProviders.end();
}

// The index points into the entries' buffer. Moving a Catalog keeps those pointers good, but a
// copy's index would still point into the source.
struct Catalog {
  std::vector<CatalogEntry> entries;
  // Normalised id to its candidates, in ascending byte order of provider id.
  std::unordered_map<std::string, std::vector<const CatalogEntry*>> byID;
};

// True only for a number equal to 1; a missing key, a JSON true or a 2 all read as false.
bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_number() && v->to_number<double>() == 1;
}

// Ends the process, since no lookup can work without the catalog. This happens at the first lookup
// that needs it, not at startup.
[[noreturn]] void brokenCatalog(const std::string& why) {
  base::LogLine("modelcatalog.json: " + why);
  std::abort();
}

Catalog decode() {
  boost::system::error_code ec;
  bj::value doc = bj::parse(std::string_view(reinterpret_cast<const char*>(kModelCatalog), kModelCatalogSize), ec);
  if (ec) brokenCatalog(ec.message());
  if (!doc.is_object()) brokenCatalog("not an object");
  Catalog c;
  std::vector<std::string> providers;
  size_t n = 0;
  for (const auto& [p, models] : doc.as_object()) {
    if (!models.is_object()) brokenCatalog(std::string(p) + ": not an object");
    providers.emplace_back(p);
    n += models.as_object().size();
  }
  // This order carries into each candidate list, and CatalogModel relies on it to settle ties
  // between providers.
  std::sort(providers.begin(), providers.end());
  c.entries.reserve(n);  // never grows again: the index points into it
  for (const auto& p : providers) {
    for (const auto& [id, v] : doc.as_object().at(p).as_object()) {
      if (!v.is_object()) brokenCatalog(p + "/" + std::string(id) + ": not an object");
      const bj::object& o = v.as_object();
      CatalogEntry e;
      e.ID = std::string(id);
      e.Provider = p;
      e.Reasoning = flag(o, "r");
      e.Images = flag(o, "i");
      if (const bj::value* w = o.if_contains("w"); w && w->is_number()) e.Window = w->to_number<int64_t>();
      if (const bj::value* t = o.if_contains("t"); t && t->is_object())
        for (const auto& [level, word] : t->as_object()) {
          // A non-string value such as null records the level as lacking; a level not mentioned
          // gets no entry at all, which OfferedLevels treats differently.
          if (word.is_string())
            e.Levels[std::string(level)] = std::string(word.as_string());
          else
            e.Levels[std::string(level)] = std::nullopt;
        }
      if (const bj::value* f = o.if_contains("f"); f && f->is_string()) e.Format = std::string(f->as_string());
      c.entries.push_back(std::move(e));
    }
  }
  for (const auto& e : c.entries) {
    std::string key = NormModelID(e.ID);
    // A row whose id normalises to nothing stays in the entries but cannot be looked up.
    if (!key.empty()) c.byID[key].push_back(&e);
  }
  return c;
}

const Catalog& catalog() {
  static std::once_flag once;
  static const Catalog* c = nullptr;
  // Never freed, so the entry pointers handed out by CatalogModel stay valid until the process
  // ends.
  std::call_once(once, [] { c = new Catalog(decode()); });
  return *c;
}

// Whether a map entry exists with a word, or exists without one.
enum class Entry { kAbsent, kWord, kNoWord };
Entry lookup(const LevelMap& m, const std::string& level) {
  auto it = m.find(level);
  if (it == m.end()) return Entry::kAbsent;
  return it->second ? Entry::kWord : Entry::kNoWord;
}

}  // namespace

const std::vector<std::string>& AllLevels() {
  static const std::vector<std::string> levels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
  return levels;
}

bool IsLevel(std::string_view level) {
  const auto& all = AllLevels();
  return std::find(all.begin(), all.end(), level) != all.end();
}

std::string LevelsText() {
  std::string s;
  for (const auto& l : AllLevels()) s += (s.empty() ? "" : " / ") + l;
  return s;
}

bool IsCLIProvider(std::string_view provider) { return provider == "claude-code" || provider == "codex"; }

std::string NormModelID(std::string_view id) {
  std::string s = base::ToLower(base::TrimSpace(id));
  // The slash is cut before the colon: " a/b/C:d:e " becomes "c:d:e", then "c". In the other order
  // "a:b/c" would give "a" instead of "c".
  if (size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  if (size_t colon = s.find(':'); colon != std::string::npos) s.erase(colon);
  return s;
}

const CatalogEntry* CatalogModel(std::string_view id, std::string_view format) {
  std::string key = NormModelID(id);
  if (key.empty()) return nullptr;
  const Catalog& c = catalog();
  auto it = c.byID.find(key);
  if (it == c.byID.end()) return nullptr;
  const CatalogEntry* best = nullptr;
  int bestRank = 0;
  for (const CatalogEntry* e : it->second) {  // providers in byte order
    // An empty format matches no row, so rows without a tag gain no rank from it.
    int rank = official(e->Provider) ? 3 : (!format.empty() && format == e->Format) ? 2 : 1;
    // With equal rank and equal id the earlier candidate stays, which is the byte-first provider.
    if (!best || rank > bestRank || (rank == bestRank && e->ID < best->ID)) {
      best = e;
      bestRank = rank;
    }
  }
  return best;
}

std::string ThinkingFormat(const config::LLM& model) {
  if (model.Api == "openai-completions" && base::ToLower(model.Model).find("deepseek") != std::string::npos)
    return "deepseek";
  return "";
}

std::pair<LevelMap, std::string> ThinkingMap(const config::LLM& model) {
  // A custom map is expanded to all seven levels, so unlisted ones are marked as lacking. {"high":
  // ""} gives "high" its own name as the word and leaves the other six without one.
  if (!model.ThinkingLevels.empty()) {
    LevelMap m;
    for (const auto& level : AllLevels()) {
      auto it = model.ThinkingLevels.find(level);
      if (it == model.ThinkingLevels.end())
        m[level] = std::nullopt;
      else
        m[level] = it->second.empty() ? level : it->second;
    }
    return {std::move(m), "custom"};
  }
  // A row not marked as reasoning is passed over, and the model gets the default map.
  if (const CatalogEntry* e = CatalogModel(model.Model, ThinkingFormat(model)); e && e->Reasoning)
    return {e->Levels, "catalog"};
  // Denies only "minimal"; with no words for the two strongest levels, a reasoning model is
  // offered off, low, medium and high.
  return {LevelMap{{"minimal", std::nullopt}}, "default"};
}

std::vector<std::string> OfferedLevels(bool reasoning, const LevelMap& levels) {
  if (!reasoning) return {"off"};
  std::vector<std::string> out;
  for (const auto& level : AllLevels()) {
    Entry e = lookup(levels, level);
    bool strong = level == "xhigh" || level == "max";
    // The two strongest levels need an explicit word, while the others are offered unless marked
    // as lacking. An empty map therefore offers "off" through "high".
    if (strong ? e == Entry::kWord : e != Entry::kNoWord) out.push_back(level);
  }
  return out;
}

std::string ClampLevel(bool reasoning, const LevelMap& levels, std::string_view level) {
  std::vector<std::string> offered = OfferedLevels(reasoning, levels);
  auto has = [&](const std::string& l) { return std::find(offered.begin(), offered.end(), l) != offered.end(); };
  const auto& all = AllLevels();
  auto pos = std::find(all.begin(), all.end(), level);
  if (pos != all.end()) {
    if (has(*pos)) return *pos;
    // With off, low, medium and high offered, "xhigh" finds nothing upwards and drops to "high",
    // while "minimal" rises to "low".
    for (auto up = pos; up != all.end(); ++up)
      if (has(*up)) return *up;
    // Decrements before reading, so the scan starts just below the requested level and stops after
    // the first one.
    for (auto down = pos; down != all.begin();)
      if (has(*--down)) return *down;
  }
  // Reached for a name that is not a level, including an empty one.
  return offered.empty() ? "off" : offered.front();
}

ThinkingInfo ModelThinking(const config::LLM& model) {
  if (IsCLIProvider(model.Provider)) return {{"low", "medium", "high"}, "agent", {}};
  auto [levels, source] = ThinkingMap(model);
  return {OfferedLevels(model.Reasoning, levels), source, model.ThinkingLevels};
}

std::string CLIThinking(std::string_view level) {
  if (level == "off" || level == "minimal" || level == "low") return "low";
  if (level == "high" || level == "xhigh" || level == "max") return "high";
  // An unknown or empty level lands in the middle here, unlike in ClampLevel, which takes the
  // first offered.
  return "medium";
}

std::string EffectiveThinking(std::string_view level, const config::LLM& model) {
  if (IsCLIProvider(model.Provider)) return CLIThinking(level);
  return ClampLevel(model.Reasoning, ThinkingMap(model).first, level);
}

std::string ThinkingValue(std::string_view level, const config::LLM& model) {
  LevelMap m = ThinkingMap(model).first;
  auto it = m.find(std::string(level));
  // A level without an entry is sent under its own name; an entry without a word gives an empty
  // string.
  if (it == m.end()) return std::string(level);
  return it->second.value_or("");
}

std::string NativeEffort(std::string_view level, const config::LLM& model) {
  if (!model.Reasoning) return "";
  std::string eff = EffectiveThinking(level, model);
  // Returned before the word lookup, so the engine gets "off" even where the provider's word for
  // it is "none".
  if (eff == "off") return "off";
  return ThinkingValue(eff, model);
}

std::vector<std::string> NativeEfforts(const config::LLM& model) {
  std::vector<std::string> out;
  for (const auto& level : ModelThinking(model).levels) {
    if (level == "off") continue;
    // Levels sharing a word each add it, so the result can hold repeats.
    if (std::string v = ThinkingValue(level, model); !v.empty()) out.push_back(std::move(v));
  }
  return out;
}

CatalogDefaults CatalogDefaultsFor(const config::LLM& model) {
  // Uses the same id and format as ThinkingMap, so the defaults and the levels come from the same
  // row.
  const CatalogEntry* e = CatalogModel(model.Model, ThinkingFormat(model));
  if (!e) return {};
  return {e->Window, e->Images, e->Reasoning, true};
}

}  // namespace pelmar::assistant
