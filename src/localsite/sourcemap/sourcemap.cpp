/*
 * Parses source map text into segment lists per generated line and uses them to turn compiled
 * stack positions into source ones. Symbolicate finds the positions in a text and asks get for the
 * map of that file and version; get returns the cached map, or fetches the text and runs
 * parseSourceMap, which takes its numbers from decodeVLQ. lookup then picks the segment. Positions
 * are 0-based inside a map and 1-based where lookup takes and returns them.
 */
#include "localsite/sourcemap/sourcemap.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>
#include <boost/json/value.hpp>

#include "base/codec.h"
#include "base/json.h"

namespace pelmar::localsite::sourcemap {

namespace bj = boost::json;

namespace {

// Empty parts are kept: "a;;b" gives three and an empty text gives one, so a part's index is its
// generated line. The parts point into text, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number of a stack position; none when it does not fit.
std::optional<int64_t> decimal(std::string_view digits) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number beyond int64_t sets ec; the end check refuses trailing characters.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<int64_t> decodeVLQ(std::string_view segment) {
  std::vector<int64_t> out;
  uint64_t value = 0;
  int shift = 0;
  for (char c : segment) {
    int digit = base::Base64Value(c);
    // Numbers already decoded are dropped too; parseSourceMap skips a segment that comes back
    // empty.
    if (digit < 0) return {};
    // Each character carries five bits, lowest group first, and bit 32 says that more follow: "gB"
    // gives 0 + (1 << 5) = 32, which is 16 once the sign bit is shifted out. A shift of 64 or more
    // would be undefined.
    if (shift < 64) value |= static_cast<uint64_t>(digit & 31) << shift;
    shift += 5;
    if (digit & 32) continue;
    const int64_t magnitude = static_cast<int64_t>(value >> 1);
    out.push_back((value & 1) ? -magnitude : magnitude);
    value = 0;
    shift = 0;
  }
  return out;
}

base::Result<SourceMap> parseSourceMap(std::string_view bytes) {
  auto bad = [] { return base::Invalid("the source map is not an object with sources and mappings"); };
  auto parsed = base::json::Parse(bytes);
  if (!parsed.ok() || !parsed->is_object()) return bad();
  const bj::object& o = parsed->get_object();
  const bj::value* sources = o.if_contains("sources");
  const bj::value* mappings = o.if_contains("mappings");
  if (!sources || !sources->is_array() || !mappings || !mappings->is_string()) return bad();
  SourceMap m;
  for (const bj::value& s : sources->get_array()) {
    if (!s.is_string()) return bad();
    m.sources.emplace_back(s.get_string());
  }
  // Source index, line and column run across the whole map; the generated
  // column starts again on every line.
  int64_t src = 0, srcLine = 0, srcCol = 0;
  const bj::string& text = mappings->get_string();
  for (std::string_view line : splitOn(std::string_view(text.data(), text.size()), ';')) {
    // A line without segments still gets its list, because lookup indexes lines by number.
    std::vector<Mapping>& segs = m.lines.emplace_back();
    int64_t genCol = 0;
    for (std::string_view seg : splitOn(line, ',')) {
      if (seg.empty()) continue;
      std::vector<int64_t> n = decodeVLQ(seg);
      if (n.empty()) continue;
      // The column moves before the length check, since the next segment counts from it even when
      // this one names no source.
      genCol += n[0];
      if (n.size() < 4) continue;
      src += n[1];
      srcLine += n[2];
      srcCol += n[3];
      segs.push_back({genCol, src, srcLine, srcCol});
    }
  }
  return m;
}

std::optional<Position> lookup(const SourceMap& map, int64_t line, int64_t column) {
  if (line < 1 || line > static_cast<int64_t>(map.lines.size())) return std::nullopt;
  const std::vector<Mapping>& segs = map.lines[static_cast<size_t>(line - 1)];
  // Finds the first segment past the column, so the one before it covers the position. With
  // segments at 0 and 4, column 4 (0-based 3) takes the first and column 5 the second.
  auto after = std::upper_bound(segs.begin(), segs.end(), column - 1,
                                [](int64_t col, const Mapping& m) { return col < m.genCol; });
  if (after == segs.begin()) return std::nullopt;
  const Mapping& m = *(after - 1);
  // src is a sum of deltas that parsing does not check against sources.
  if (m.src < 0 || m.src >= static_cast<int64_t>(map.sources.size())) return std::nullopt;
  return Position{map.sources[static_cast<size_t>(m.src)], m.srcLine + 1, m.srcCol + 1};
}

std::shared_ptr<const SourceMap> MapCache::get(const std::string& file, const std::string& version) {
  const std::string key = file + "@" + version;
  {
    // The block ends the lock before text_ runs; mapsMu is not recursive and is taken again below.
    // Two callers that both miss may each parse the map, and the later store replaces the earlier.
    std::lock_guard<std::mutex> lock(mapsMu);
    auto it = maps.find(key);
    if (it != maps.end()) return it->second;
  }
  std::optional<std::string> text = text_(file, version);
  if (!text || text->empty()) return nullptr;
  auto parsed = parseSourceMap(*text);
  if (!parsed.ok()) return nullptr;
  auto map = std::make_shared<const SourceMap>(std::move(*parsed));
  std::lock_guard<std::mutex> lock(mapsMu);
  // Callers still using a dropped map keep it alive through their shared_ptr.
  if (maps.size() > kMaxMaps) maps.clear();
  maps[key] = map;
  return map;
}

size_t MapCache::size() {
  std::lock_guard<std::mutex> lock(mapsMu);
  return maps.size();
}

std::string MapCache::Symbolicate(const std::string& text) {
  if (text.find("/_client/m/") == std::string::npos) return text;
  // Groups 1 to 4 are file, version, line and column. The optional origin belongs to the match, so
  // a rewrite removes it as well.
  static const re2::RE2 position(R"((?:https?://[^/\s()]+)?/_client/m/([^?\s()]+)\?v=([0-9a-f]+):(\d+):(\d+))");
  std::string out;
  re2::StringPiece input(text);
  size_t pos = 0;
  re2::StringPiece g[5];
  // Matching runs on the whole text from pos, so the groups point into text and give offsets. A
  // match is never empty, so pos always advances.
  while (pos <= text.size() && position.Match(input, pos, text.size(), re2::RE2::UNANCHORED, g, 5)) {
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    const size_t end = start + g[0].size();
    out.append(text, pos, start - pos);
    // Starts as the matched text, which stays when a number does not fit, no map is found or
    // lookup has no answer.
    std::string replaced(g[0].data(), g[0].size());
    auto line = decimal(std::string_view(g[3].data(), g[3].size()));
    auto col = decimal(std::string_view(g[4].data(), g[4].size()));
    if (line && col) {
      if (auto map = get(std::string(g[1].data(), g[1].size()), std::string(g[2].data(), g[2].size())))
        if (auto p = lookup(*map, *line, *col))
          replaced = p->source + ":" + std::to_string(p->line) + ":" + std::to_string(p->column);
    }
    out += replaced;
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace pelmar::localsite::sourcemap
