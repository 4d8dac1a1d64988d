// Thinking levels and the built-in model catalog: which levels a model
// offers, which level is really used when one is asked for, the word its
// provider expects for it, and a model's default window, image and reasoning
// flags.
//
// The catalog (modelcatalog.json, built into the program) is decoded and
// indexed by normalised model id on the first lookup, under a run-once guard;
// afterwards it is shared read-only. Every function here is a pure function
// of the model record passed in and the catalog, safe from any thread. Users:
// the model settings and their API, chat sessions, completions and the
// service's status answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace pelmar::assistant {

// The thinking levels from none to the most, in clamping order.
const std::vector<std::string>& AllLevels();
// True for one of the seven level names (exact match).
bool IsLevel(std::string_view level);
// The seven levels joined by " / ", for error messages.
std::string LevelsText();

// Level name to the provider's word for it; an entry without a word is a
// level the model lacks, an absent level follows the rule of OfferedLevels.
using LevelMap = std::map<std::string, std::optional<std::string>>;

// One model of the built-in catalog.
struct CatalogEntry {
  std::string ID;        // the id as the catalog's provider writes it
  std::string Provider;  // the catalog provider id
  bool Reasoning = false;
  bool Images = false;
  int64_t Window = 0;
  LevelMap Levels;
  std::string Format;  // tag of the provider's thinking request format
};

// What a model offers.
struct ThinkingInfo {
  std::vector<std::string> levels;            // thinking_levels: in AllLevels order, never empty
  std::string source;                         // thinking_source: agent, custom, catalog or default
  std::map<std::string, std::string> custom;  // thinking_custom: the model's own map as stored
};

// True for the command-line agents' provider ids, claude-code and codex.
bool IsCLIProvider(std::string_view provider);

// Trimmed, lower-cased, after the last "/", before the first ":".
std::string NormModelID(std::string_view id);
// The best catalog entry for the id: an official provider's first, then one
// of the given format, then any; ties go to the byte-first raw id, then to
// the byte-first provider. Null when none.
const CatalogEntry* CatalogModel(std::string_view id, std::string_view format);
// "deepseek" for an openai-completions model whose id names deepseek; else "".
std::string ThinkingFormat(const config::LLM& model);
// The model's level map and its source: custom, catalog or default.
std::pair<LevelMap, std::string> ThinkingMap(const config::LLM& model);
// The levels a map offers under the reasoning flag ("off" alone without it).
std::vector<std::string> OfferedLevels(bool reasoning, const LevelMap& levels);
// A level the model offers: the level itself, else the next one up, else the
// next one down, else the first offered ("off" when none).
std::string ClampLevel(bool reasoning, const LevelMap& levels, std::string_view level);

// The levels a model offers and where they come from.
ThinkingInfo ModelThinking(const config::LLM& model);
// The level really used for that model.
std::string EffectiveThinking(std::string_view level, const config::LLM& model);
// A command-line agent's level: low, medium or high.
std::string CLIThinking(std::string_view level);
// The provider's word for the level (empty for a level the model lacks).
std::string ThinkingValue(std::string_view level, const config::LLM& model);
// The effort the built-in engine gets for one turn; empty means none is sent.
std::string NativeEffort(std::string_view level, const config::LLM& model);
// The efforts the built-in engine may use for the model, not deduplicated.
std::vector<std::string> NativeEfforts(const config::LLM& model);

// The catalog's window, image and reasoning flags for a model.
struct CatalogDefaults {
  int64_t window = 0;
  bool images = false;
  bool reasoning = false;
  bool found = false;
};
CatalogDefaults CatalogDefaultsFor(const config::LLM& model);

}  // namespace pelmar::assistant
