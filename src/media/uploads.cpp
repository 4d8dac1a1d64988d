/*
 * Recognises an image by its leading bytes and stores it under the hash of its contents.
 * SaveUpload checks the size, sniffs the type, derives the name and writes only when nothing of
 * that name exists; UploadPath accepts only names of that same form. SniffImage, extensionOf and
 * ValidUploadName have to agree on the supported kinds, so a new one means changing all three.
 */
#include "media/uploads.h"

#include <sys/stat.h>

#include <filesystem>

#include <openssl/evp.h>

#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::media {

namespace fs = std::filesystem;

namespace {

std::string extensionOf(std::string_view type) {
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/gif") return ".gif";
  if (type == "image/webp") return ".webp";
  return "";
}

}  // namespace

std::string SniffImage(std::string_view b) {
  if (base::HasPrefix(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (base::HasPrefix(b, "\xff\xd8\xff")) return "image/jpeg";
  if (base::HasPrefix(b, "GIF87a") || base::HasPrefix(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are not compared. The signature ends at 8 + 6 = 14, and
  // testing the size first keeps substr from throwing on short input.
  if (b.size() >= 14 && base::HasPrefix(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

bool ValidUploadName(std::string_view name) {
  // Past this test there is at least one character after the 64 digits. As those are hex digits
  // and the rest must equal a listed extension, no path separator can pass, which UploadPath
  // relies on. ".jpeg" is refused because extensionOf writes ".jpg".
  if (name.size() < 65) return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  std::string_view ext = name.substr(64);
  return ext == ".png" || ext == ".jpg" || ext == ".gif" || ext == ".webp";
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to 32 for SHA-256, so the text has the 64 digits ValidUploadName expects.
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

base::Result<std::string> SaveUpload(const std::string& dataDir, std::string_view bytes) {
  // An image of exactly 20971520 bytes still passes. Testing first spares hashing an oversized
  // one.
  if (static_cast<int64_t>(bytes.size()) > kMaxUploadBytes)
    return i18n::KindErrorf(base::Kind::kTooLarge, "图片超过 %d MB", "The image is larger than %d MB",
                            kMaxUploadBytes / (1024 * 1024));
  if (bytes.empty()) return i18n::KindErrorf(base::Kind::kInvalid, "图片是空的", "The image is empty");
  std::string ext = extensionOf(SniffImage(bytes));
  if (ext.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "只支持 PNG、JPEG、GIF、WebP 图片",
                            "Only PNG, JPEG, GIF and WebP images are supported");
  std::string name = Sha256Hex(bytes) + ext;
  fs::path dir = fs::path(dataDir) / "uploads";
  if (auto st = base::MkdirAll(dir, 0700); !st.ok()) return st.error();
  fs::path target = dir / name;
  struct stat info;
  // The contents are not compared: the name is their hash, so an entry of that name stands for the
  // same bytes.
  if (::stat(target.c_str(), &info) == 0) return name;
  // A temporary file of its own for each save, renamed into place: two saves
  // of one image at once each put a whole file there.
  if (auto st = base::WriteFileAtomic(target, bytes, 0600); !st.ok()) return st.error();
  return name;
}

std::string UploadPath(const std::string& dataDir, std::string_view name) {
  if (!ValidUploadName(name)) return "";
  return (fs::path(dataDir) / "uploads" / std::string(name)).string();
}

// The name is neither checked nor escaped here; a valid upload name has no character that needs
// escaping.
std::string UploadURL(std::string_view name) { return "/_velmont/uploads/" + std::string(name); }

}  // namespace pelmar::media
