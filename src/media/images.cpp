/*
 * Builds the image blocks of a message and charges them to its ImageBudget. Addressed turns an
 * upload address into a path and reports its failures; Optional starts from a path and answers
 * nothing instead. Both open the file first, hold the size found then against the caps, and only
 * then read and encode it. Nothing gives budget back, so count_ and bytes_ only grow.
 */
#include "media/images.h"

#include "base/codec.h"
#include "base/format.h"
#include "base/io.h"
#include "i18n/i18n.h"
#include "media/paths.h"
#include "media/serve.h"
#include "media/uploads.h"

namespace pelmar::media {

namespace {

constexpr std::string_view kUploadsPrefix = "/_velmont/uploads/";

// Reads the whole open file, at most max bytes; more is a failure.
base::Result<std::string> readAll(const OpenFile& f, int64_t max) {
  // Checked before the buffer is allocated, since f.size decides how large that is.
  if (f.size > max) return base::Error(base::Kind::kTooLarge, "too large: " + f.path);
  std::string data(static_cast<size_t>(f.size), '\0');
  auto n = base::ReadFull(f.fd.get(), data.data(), data.size(), "read " + f.path);
  if (!n.ok()) return n.error();
  data.resize(*n);
  return data;
}

// The first n characters (UTF-8 code points) of s.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    // Bytes of the form 10xxxxxx continue a code point, so a cut never splits a character: "é1"
    // with n = 1 stops at i = 2.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

boost::json::object blockOf(const std::string& path, std::string_view bytes) {
  return {{"type", "image"}, {"data", base::Base64Encode(bytes)}, {"mimeType", TypeOf(path)}};
}

}  // namespace

// Tests both caps before changing either total, so a refused image costs nothing. Reaching a cap
// exactly is allowed.
base::Status ImageBudget::take(int64_t bytes) {
  if (count_ + 1 > maxCount_)
    return i18n::KindErrorf(base::Kind::kTooLarge, "一条消息最多带 %d 张图片", "A message can carry at most %d images",
                            maxCount_);
  if (bytes_ + bytes > maxBytes_)
    return i18n::KindErrorf(base::Kind::kTooLarge, "一条消息的图片合计不能超过 %d MB",
                            "The images of one message can't exceed %d MB in all", maxBytes_ / (1024 * 1024));
  ++count_;
  bytes_ += bytes;
  return base::Ok();
}

base::Status ImageBudget::AddInline(int64_t bytes) { return take(bytes); }

base::Result<ImageBlock> ImageBudget::Addressed(const std::string& dataDir, std::string_view url) {
  std::string path;
  if (base::HasPrefix(url, kUploadsPrefix)) path = UploadPath(dataDir, url.substr(kUploadsPrefix.size()));
  if (path.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "不认识的附件地址：%s", "Unrecognized attachment URL: %s",
                            firstChars(url, 80));
  auto f = Open(path);
  if (!f.ok()) return f.error();
  // Charged before the read, so a file over the caps is never loaded.
  if (auto st = take(f->size); !st.ok()) return st.error();
  auto data = readAll(*f, kMaxUploadBytes);
  if (!data.ok()) return data.error();
  return ImageBlock{path, blockOf(path, *data)};
}

std::optional<ImageBlock> ImageBudget::Optional(const std::string& path) {
  auto f = Open(path);
  // A file of exactly kMaxUploadBytes is left out here, though Addressed takes it; the limit given
  // to readAll matches.
  if (!f.ok() || f->size >= kMaxUploadBytes) return std::nullopt;
  if (count_ + 1 > maxCount_ || bytes_ + f->size > maxBytes_) return std::nullopt;
  auto data = readAll(*f, kMaxUploadBytes - 1);
  if (!data.ok()) return std::nullopt;
  ++count_;
  bytes_ += static_cast<int64_t>(data->size());
  return ImageBlock{path, blockOf(path, *data)};
}

}  // namespace pelmar::media
