// One line of a chat log for the chat benchmarks: an event of that seq and
// kind, with `extra` (keys and values, without braces) added at its end.
#pragma once

#include <cstdint>
#include <string>

#include "hoxel/chatlog/event.h"

namespace pelmar::bench {

inline std::string logLine(int64_t seq, const char* kind, const std::string& extra) {
  hoxel::chatlog::Event e;
  e.Seq = seq;
  e.TS = 1700000000000 + seq;
  e.Kind = kind;
  std::string line = hoxel::chatlog::EncodeLine(e);
  if (!extra.empty()) line.insert(line.size() - 1, "," + extra);
  return line + "\n";
}

}  // namespace pelmar::bench
