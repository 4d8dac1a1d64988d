// A streaming reader of multipart/form-data bodies (RFC 7578): parts are
// taken one by one and a part's content is read in pieces, so a file of
// hundreds of megabytes never sits in memory. Bounded: a part's head is at
// most a few KiB and a body holds at most so many parts; a body that ends
// before its closing delimiter is an error, never a short part taken as
// whole. One reader belongs to one request and is used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/header.h"
#include "base/reader.h"

namespace pelmar::http {

// The boundary that a multipart/form-data Content-Type gives (quoted or
// not); fails with kInvalid when the type is another one or the boundary is
// missing or not 1 to 70 characters.
base::Result<std::string> MultipartBoundary(std::string_view contentType);

struct MultipartLimits {
  size_t maxHeadBytes = 16384;  // one part's header fields, blank line included
  size_t maxParts = 1000;
};

// One part's head.
struct MultipartPart {
  base::Header header;
  std::string name;      // the Content-Disposition name; empty when none
  std::string filename;  // the Content-Disposition filename as sent; empty when none
  bool hasFilename = false;
};

class MultipartReader : public base::Reader {
 public:
  // body outlives the reader.
  MultipartReader(base::Reader& body, std::string boundary, MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part's head, skipping what is left of the current part (or the
  // preamble); nullopt after the closing delimiter. Fails with kInvalid on a
  // malformed body, kTooLarge past a limit, or the body's own read error.
  base::Result<std::optional<MultipartPart>> NextPart();

  // Reads the current part's content: 0 at its end (and before the first
  // part or after the last). The same errors as NextPart.
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  enum class State { kContent, kHead, kDone };
  enum class Edge { kMore, kNext, kFinal };
  struct Scan {
    size_t content = 0;  // bytes from pos_ that are content for sure
    Edge edge = Edge::kMore;
    size_t delimiter = 0;  // the delimiter's length when one starts after content
  };

  Scan scan() const;
  base::Status fill();
  std::string_view buffered() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }

  base::Reader& body_;
  const std::string delimiter_;  // "\r\n--" + boundary
  const MultipartLimits limits_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  size_t known_ = 0;  // bytes from pos_ already known to be content
  bool eof_ = false;
  State state_ = State::kContent;  // the preamble is read as a part's content
  size_t parts_ = 0;
};

}  // namespace pelmar::http
