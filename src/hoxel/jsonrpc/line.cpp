/*
 * Finds each line feed in one growable buffer and returns a view into it, without copying. When
 * none is found, the loop checks the limit, compacts, grows and reads before searching again.
 * Compacting or growing overwrites or moves the bytes behind earlier views.
 */
#include "hoxel/jsonrpc/line.h"

#include <cstring>

#include "base/format.h"

namespace hoxel::jsonrpc {

// The floor of 64 lets doubling work; a size of zero would stay zero.
LineReader::LineReader(Reader& in, size_t first, size_t max) : in_(in), max_(max) {
  buf_.resize(first < 64 ? 64 : first);
}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    const char* base = buf_.data() + start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', end_ - start_ - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (len > max_ + 1 || (len == max_ + 1 && base[max_] != '\r'))
        return base::Error(base::Kind::kTooLarge, base::Format("line longer than %d bytes", max_));
      std::string_view line(base, len);
      start_ += len + 1;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // Counted from start_, so it survives the move below and the next search covers only new
    // bytes.
    scanned_ = end_ - start_;
    if (scanned_ > max_) return base::Error(base::Kind::kTooLarge, base::Format("line longer than %d bytes", max_));
    if (eof_) {
      // Also reached on every call after the last line, without reading again.
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(base, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // Make room: move the unread part to the front, then grow when still full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // At most max_ bytes are unread here, so this never shrinks: 64 full bytes with max_ 100
    // become 102.
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 2));
    if (end_ == buf_.size()) return base::Error(base::Kind::kTooLarge, base::Format("line longer than %d bytes", max_));
    auto n = in_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) return n.error();
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace hoxel::jsonrpc
