// Images fitted to a model's limits (ImageLimits): one converter for pasted
// images, image files, tool results and the images of a loaded session. An
// image within the limits, one that cannot be decoded (WebP, say) and one
// whose header declares more than kMaxPixels pixels pass unchanged; others are
// scaled down (box filter) and re-encoded, then compressed as JPEG until they
// fit the byte limit.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hoxel/llm/llm.h"
#include "hoxel/native/config.h"
#include "hoxel/native/store.h"

namespace hoxel::native {

// The largest image (width × height) that is ever decoded: a small file can
// declare a huge canvas, and decoding it whole would exhaust memory.
inline constexpr int64_t kMaxPixels = 50'000'000;

// An 8-bit RGBA image, rows top to bottom, not premultiplied.
struct rgba {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> px;
};

std::pair<int64_t, int64_t> fitImage(int64_t w, int64_t h, const ImageLimits& limits);
rgba downscale(const rgba& img, int w, int h);
rgba flatten(const rgba& img);
// The MIME type and bytes to send.
std::pair<std::string, std::string> limitImage(const std::string& mime, const std::string& bytes,
                                               const ImageLimits& limits);

llm::Part imagePart(const std::string& mime, const std::string& bytes, const ImageLimits& limits);
llm::Part imagePartB64(const std::string& mime, const std::string& b64, const ImageLimits& limits);
// Fits the images of every non-assistant message, in memory only.
void limitHistory(std::vector<entry>& entries, const ImageLimits& limits);

}  // namespace hoxel::native
