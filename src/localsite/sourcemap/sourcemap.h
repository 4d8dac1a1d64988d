// Source maps of the page modules the renderer compiles: the parsed map, its
// position lookup, and the rewriting of compiled stack positions
// ("/_client/m/<file>?v=<version>:<line>:<col>") into source positions
// ("<source>:<line>:<col>"), used by the page error reports and the
// symbolication route.
//
// The free functions hold no state. A MapCache may be used from any number of
// threads at once: its lock (`mapsMu`) is held only to read or store an entry,
// never while a map is fetched or parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::localsite::sourcemap {

// One segment: 0-based generated column, index into sources, 0-based source
// line and column.
struct Mapping {
  int64_t genCol = 0;
  int64_t src = 0;
  int64_t srcLine = 0;
  int64_t srcCol = 0;
};

struct SourceMap {
  std::vector<std::string> sources;
  // One list per generated line, each in the map's (ascending column) order.
  std::vector<std::vector<Mapping>> lines;
};

// Fails (kInvalid) only when bytes are not a JSON object whose "sources" is a
// list of texts and "mappings" a text; segments that do not decode, and
// segments of fewer than four numbers, are passed over.
base::Result<SourceMap> parseSourceMap(std::string_view bytes);

// The numbers of one Base64 VLQ segment; empty when a character is not of the
// Base64 alphabet. An unfinished last number is dropped.
std::vector<int64_t> decodeVLQ(std::string_view segment);

struct Position {
  std::string source;
  int64_t line = 0;    // 1-based
  int64_t column = 0;  // 1-based
};

// The source position of a 1-based generated line and column: the last
// segment of that line starting at or before the column. None before the
// first segment, outside the lines, or for a source index outside sources.
std::optional<Position> lookup(const SourceMap& map, int64_t line, int64_t column);

// The source map text of one module version, or none when that version is
// not servable (or has no map).
using MapText = std::function<std::optional<std::string>(const std::string& file, const std::string& version)>;

// The parsed maps of module versions, by "<file>@<version>". Holds at most
// kMaxMaps entries: one more empties it in one step.
class MapCache {
 public:
  static constexpr size_t kMaxMaps = 200;

  explicit MapCache(MapText text) : text_(std::move(text)) {}
  MapCache(const MapCache&) = delete;
  MapCache& operator=(const MapCache&) = delete;

  // The parsed map of one module version; none when it is not servable, has
  // no map or its map does not parse (a failure is not kept).
  std::shared_ptr<const SourceMap> get(const std::string& file, const std::string& version);

  // Rewrites every compiled position of text (an optional http(s) origin
  // included) that its map resolves; everything else stays byte for byte.
  std::string Symbolicate(const std::string& text);

  size_t size();

 private:
  MapText text_;
  std::mutex mapsMu;
  std::map<std::string, std::shared_ptr<const SourceMap>> maps;  // guarded by mapsMu
};

}  // namespace pelmar::localsite::sourcemap
