/*
 * Scales and re-encodes images so that they stay within a model's edge, token and byte limits. Raw
 * bytes and base64 input both end in limitImage, which reads the size from the header, asks
 * fitImage for a target size, and decodes only when something has to change. The pixels then go
 * through downscale, and through flatten before any JPEG encoding. Input that cannot be handled
 * comes back as it was given, so callers get a usable pair of MIME type and bytes without an error
 * path. No state is kept between calls.
 */
#include "hoxel/native/image.h"
#include "base/codec.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace hoxel::native {

namespace {

// Judges by the leading bytes, not by the declared MIME type: PNG, JPEG and GIF go on to the
// decoder, anything else is passed through by limitImage.
bool decodable(const std::string& b) {
  auto starts = [&](std::string_view m) {
    return b.size() >= m.size() && std::memcmp(b.data(), m.data(), m.size()) == 0;
  };
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") || starts("GIF89a");
}

// Counts 28-pixel squares, partial ones rounded up: 1000×800 gives 36 × 29 = 1044.
int64_t tokens(int64_t w, int64_t h) { return ((w + 27) / 28) * ((h + 27) / 28); }

int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::llround(x)); }

// Appends, because the stb writers may hand over the encoded data in several pieces; the encoders
// therefore clear their output string first.
void toString(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

bool encodePNG(const rgba& img, std::string& out) {
  out.clear();
  return stbi_write_png_to_func(toString, &out, img.w, img.h, 4, img.px.data(), img.w * 4) != 0 && !out.empty();
}

bool encodeJPEG(const rgba& img, int quality, std::string& out) {
  // The image is opaque after flatten; JPEG takes the colour channels.
  std::vector<uint8_t> rgb(static_cast<size_t>(img.w) * img.h * 3);
  for (size_t i = 0, j = 0; i < img.px.size(); i += 4, j += 3) std::memcpy(&rgb[j], &img.px[i], 3);
  out.clear();
  return stbi_write_jpg_to_func(toString, &out, img.w, img.h, 3, rgb.data(), quality) != 0 && !out.empty();
}

}  // namespace

std::pair<int64_t, int64_t> fitImage(int64_t W, int64_t H, const ImageLimits& l) {
  // The width is capped first and the height is then checked on the result, so a portrait image
  // may pass both steps: 3000×4000 with an edge of 1000 becomes 1000×1333, then 750×1000. The
  // floor of 1 keeps very thin images from losing a side.
  if (l.MaxEdge > 0 && W > l.MaxEdge) {
    H = std::max<int64_t>(1, roundHalfAway(static_cast<double>(H) * l.MaxEdge / W));
    W = l.MaxEdge;
  }
  if (l.MaxEdge > 0 && H > l.MaxEdge) {
    W = std::max<int64_t>(1, roundHalfAway(static_cast<double>(W) * l.MaxEdge / H));
    H = l.MaxEdge;
  }
  if (l.MaxTokens < 1 || tokens(W, H) <= l.MaxTokens) return {W, H};
  // Solved as landscape with the sides swapped back afterwards. The edge limit is already met
  // here, so only the token budget is handed on.
  if (W < H) {
    ImageLimits t{0, l.MaxTokens, 0};
    auto [h, w] = fitImage(H, W, t);
    return {w, h};
  }
  const double ratio = static_cast<double>(W) / static_cast<double>(H);
  auto height = [&](int64_t w) { return std::max<int64_t>(1, roundHalfAway(static_cast<double>(w) / ratio)); };
  int64_t lo = 1, hi = W;
  // Bisects the width: hi is always over budget, lo always within it. Width 1 is a valid start
  // because W >= H makes its height 1 as well, which costs one token.
  while (lo + 1 < hi) {
    int64_t mid = (lo + hi) / 2;
    if (tokens(mid, height(mid)) > l.MaxTokens)
      hi = mid;
    else
      lo = mid;
  }
  return {lo, height(lo)};
}

// Averages a box of source pixels for each target pixel. Integer bounds make neighbouring boxes
// meet without gap or overlap when shrinking: 5 columns to 2 gives columns 0-1 and 2-4.
rgba downscale(const rgba& src, int w, int h) {
  rgba out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  const int64_t SW = src.w, SH = src.h;
  for (int y = 0; y < h; ++y) {
    int64_t y0 = y * SH / h, y1 = (y + 1) * SH / h;
    // A box holds at least one row, so the division by n below cannot be by zero.
    if (y1 <= y0) y1 = y0 + 1;
    for (int x = 0; x < w; ++x) {
      int64_t x0 = x * SW / w, x1 = (x + 1) * SW / w;
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int64_t sy = y0; sy < y1; ++sy) {
        const uint8_t* row = &src.px[static_cast<size_t>(sy * SW + x0) * 4];
        for (int64_t sx = x0; sx < x1; ++sx, row += 4)
          for (int c = 0; c < 4; ++c) sum[c] += static_cast<uint64_t>(row[c]) * 257;  // to 16 bits
      }
      const uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
      uint8_t* d = &out.px[(static_cast<size_t>(y) * w + x) * 4];
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>((sum[c] / n) >> 8);
    }
  }
  return out;
}

// Blends over white and makes the result opaque, since JPEG has no alpha. Black at alpha 128
// becomes 127. The sum peaks at 65535 × 65535, which still fits in 32 unsigned bits.
rgba flatten(const rgba& src) {
  rgba out{src.w, src.h, std::vector<uint8_t>(src.px.size())};
  for (size_t i = 0; i < src.px.size(); i += 4) {
    const uint32_t a = static_cast<uint32_t>(src.px[i + 3]) * 257;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = static_cast<uint32_t>(src.px[i + c]) * 257;
      out.px[i + c] = static_cast<uint8_t>((v * a + 65535u * (65535u - a)) / 65535u / 256u);
    }
    out.px[i + 3] = 255;
  }
  return out;
}

std::pair<std::string, std::string> limitImage(const std::string& mime, const std::string& bytes,
                                               const ImageLimits& l) {
  if (l.Off() || !decodable(bytes)) return {mime, bytes};
  int W = 0, H = 0, comp = 0;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX));
  if (!stbi_info_from_memory(data, len, &W, &H, &comp) || W <= 0 || H <= 0) return {mime, bytes};
  auto [tw, th] = fitImage(W, H, l);
  const bool resize = tw != W || th != H;
  // Within all limits the original bytes are returned, so nothing is lost to re-encoding.
  if (!resize && (l.MaxBytes == 0 || static_cast<int64_t>(bytes.size()) <= l.MaxBytes)) return {mime, bytes};
  // A canvas this large is not decoded at all: it passes as it came.
  if (static_cast<int64_t>(W) * H > kMaxPixels) return {mime, bytes};
  int w = 0, h = 0, n = 0;
  // Four channels are forced whatever the file holds, as rgba expects. For an animated GIF this
  // call gives the first frame only.
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  if (!px) return {mime, bytes};
  rgba img{w, h, std::vector<uint8_t>(px, px + static_cast<size_t>(w) * h * 4)};
  stbi_image_free(px);

  // Starts from the original pair; type and bytes are replaced together after a successful
  // encoding, so they always match.
  std::string outMime = mime, out = bytes, enc;
  if (resize) {
    img = downscale(img, static_cast<int>(tw), static_cast<int>(th));
    // PNG stays PNG and keeps its transparency; other types, or a failed PNG encoding, go to JPEG.
    if (mime == "image/png" && encodePNG(img, enc)) {
      outMime = "image/png";
      out = std::move(enc);
    } else if (encodeJPEG(flatten(img), 90, enc)) {
      outMime = "image/jpeg";
      out = std::move(enc);
    }
  }
  if (l.MaxBytes > 0 && static_cast<int64_t>(out.size()) > l.MaxBytes) {
    const rgba flat = flatten(img);
    // Each step encodes the same pixels rather than the previous JPEG, so losses do not add up.
    // The first result that fits wins; otherwise the last one encoded is returned.
    for (int q : {80, 60, 40, 20}) {
      if (!encodeJPEG(flat, q, enc)) break;
      outMime = "image/jpeg";
      out = std::move(enc);
      if (static_cast<int64_t>(out.size()) <= l.MaxBytes) break;
    }
  }
  return {outMime, out};
}

llm::Part imagePart(const std::string& mime, const std::string& bytes, const ImageLimits& limits) {
  auto [m, b] = limitImage(mime, bytes, limits);
  return llm::Part{"image", "", m, pelmar::base::Base64Encode(b)};
}

llm::Part imagePartB64(const std::string& mime, const std::string& b64, const ImageLimits& limits) {
  if (limits.Off()) return llm::Part{"image", "", mime, b64};
  std::optional<std::string> decoded = pelmar::base::Base64Decode(b64);
  if (!decoded || decoded->empty()) return llm::Part{"image", "", mime, b64};
  const std::string& bytes = *decoded;
  auto [m, b] = limitImage(mime, bytes, limits);
  // Unchanged bytes reuse the given base64 text instead of encoding it again.
  if (b == bytes) return llm::Part{"image", "", mime, b64};
  return llm::Part{"image", "", m, pelmar::base::Base64Encode(b)};
}

void limitHistory(std::vector<entry>& entries, const ImageLimits& limits) {
  if (limits.Off()) return;
  for (entry& e : entries) {
    // Entries may carry no message, so the pointer is tested before the role.
    if (!e.Msg || e.Msg->Role == "assistant") continue;
    for (llm::Part& p : e.Msg->Content)
      if (p.Type == "image") p = imagePartB64(p.MIME, p.Data, limits);
  }
}

}  // namespace hoxel::native
