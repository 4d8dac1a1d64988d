// The images a chat message carries as content blocks: uploads named by
// their address and the images of record references. A message is capped in
// count and in total bytes, so a small request body that names one large
// upload many times cannot make the message, the events log or the model
// request grow without bound. One ImageBudget per message; not for
// concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"

namespace pelmar::media {

// At most this many images per message, inline ones included.
inline constexpr int kMaxMessageImages = 20;
// At most this many image bytes per message (before Base64), in all.
inline constexpr int64_t kMaxMessageImageBytes = 50 * 1024 * 1024;

// An image block of the agent protocol, {"type":"image","data","mimeType"},
// and the file it came from.
struct ImageBlock {
  std::string path;
  boost::json::object block;
};

class ImageBudget {
 public:
  explicit ImageBudget(int maxCount = kMaxMessageImages, int64_t maxBytes = kMaxMessageImageBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // Counts an image that the message holds inline; fails when it goes over
  // either cap.
  base::Status AddInline(int64_t bytes);
  // The block of an upload address ("/_velmont/uploads/<name>"), read from
  // <dataDir>/uploads: "Unrecognized attachment URL: %.80s" for another
  // address, the read failure, or the refusal of an image over either cap.
  base::Result<ImageBlock> Addressed(const std::string& dataDir, std::string_view url);
  // The block of the image file at path, or none when it cannot be read, is
  // 20 MiB or larger, or would go over either cap (left out without a word).
  std::optional<ImageBlock> Optional(const std::string& path);

  int Count() const { return count_; }
  int64_t Bytes() const { return bytes_; }

 private:
  base::Status take(int64_t bytes);
  const int maxCount_;
  const int64_t maxBytes_;
  int count_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace pelmar::media
