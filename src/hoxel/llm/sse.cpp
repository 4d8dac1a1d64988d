/*
 * Cuts the incoming bytes at newlines, keeping an unfinished line in buf_ until its end arrives.
 * Feed and End hand whole lines to line, which stores a payload in pending_; the next data line, a
 * blank line or End then has dispatch pass it to the handler. A handler's error returns through
 * the same calls, and "[DONE]" sets done_, which stops the loop in Feed.
 */
#include "hoxel/llm/sse.h"

#include "base/format.h"
#include "base/text.h"

namespace hoxel::llm {

namespace base = pelmar::base;

base::Status SSEReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && !done_) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (buf_.size() + bytes.size() > kMaxLine) return base::IOError("event line longer than 32 MiB");
      buf_.append(bytes);
      return {};
    }
    if (buf_.empty()) {
      if (nl > kMaxLine) return base::IOError("event line longer than 32 MiB");
      PELMAR_TRY(line(bytes.substr(0, nl)));
    } else {
      if (buf_.size() + nl > kMaxLine) return base::IOError("event line longer than 32 MiB");
      buf_.append(bytes.substr(0, nl));
      PELMAR_TRY(line(std::move(buf_)));
      buf_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return {};
}

base::Status SSEReader::End() {
  if (done_) return {};
  if (!buf_.empty()) {
    PELMAR_TRY(line(std::move(buf_)));
    buf_.clear();
  }
  // The last line may be a data line, which first dispatches the payload before it; if that was
  // "[DONE]", nothing more is due.
  if (done_) return {};
  return dispatch();
}

base::Status SSEReader::line(std::string_view l) { return line(l, nullptr); }

base::Status SSEReader::line(std::string&& owned) {
  std::string_view l = owned;
  return line(l, &owned);
}

// A long line that the reader already owns becomes the pending data without
// a copy.
base::Status SSEReader::line(std::string_view l, std::string* owned) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.size() >= 5 && l.substr(0, 5) == "data:") {
    PELMAR_TRY(dispatch());
    if (done_) return {};
    l.remove_prefix(5);
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (owned) {
      // Trims in place, tail first so that from stays valid: for "data: hi\r", from is 6 and
      // l.size() 2, so the string is cut to "data: hi" and then loses 6 bytes.
      size_t from = static_cast<size_t>(l.data() - owned->data());
      owned->resize(from + l.size());
      owned->erase(0, from);
      pending_ = std::move(*owned);
    } else {
      pending_.assign(l);
    }
    hasPending_ = true;
    return {};
  }
  if (l.empty()) return dispatch();
  return {};  // "event:", "id:", comments
}

base::Status SSEReader::dispatch() {
  if (!hasPending_) return {};
  // Cleared before the handler runs, so a payload whose handler fails is not delivered a second
  // time.
  hasPending_ = false;
  std::string data = std::move(pending_);
  pending_.clear();
  std::string_view t = base::TrimSpaceView(data);
  if (t == "[DONE]") {
    done_ = true;
    return {};
  }
  return handler_(t);
}

}  // namespace hoxel::llm
