// Reading a byte stream as lines, for the line-delimited JSON of the protocol
// peers (one JSON object per line).
//
// A line ends at a line feed; one carriage return before it is removed; a last
// line without a line feed counts at the end of input. The buffer starts at
// `first` bytes and grows only when a longer line comes, up to `max`; a longer
// line is an error (kTooLarge) and ends the reading. Used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::jsonrpc {

class LineReader {
 public:
  LineReader(Reader& in, size_t first, size_t max);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its ending, valid until the next call; nullopt at
  // the end of input.
  base::Result<std::optional<std::string_view>> Next();

 private:
  Reader& in_;
  const size_t max_;
  std::string buf_;  // bytes read; the unread part is [start_, end_)
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace hoxel::jsonrpc
