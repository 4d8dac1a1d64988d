// Chat attachments: images stored once, content-addressed, in the data
// folder's "uploads" folder as "<sha256 hex>.<ext>" (png, jpg, gif or webp,
// from the bytes themselves, never from a name or a declared type). Shared by
// every project; nothing here deletes them. Stateless; any thread (two saves
// of one image write the same bytes to the same name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::media {

// The largest image an upload may be (20 MiB).
inline constexpr int64_t kMaxUploadBytes = 20 * 1024 * 1024;

// The media type of the image the bytes begin with, by the content-sniffing
// signatures of PNG, JPEG, GIF and WebP; empty for anything else.
std::string SniffImage(std::string_view bytes);

// The whole text is an upload name: 64 lower-case hex digits and ".png",
// ".jpg", ".gif" or ".webp".
bool ValidUploadName(std::string_view name);

// Stores the image under <dataDir>/uploads (folder 0700, file 0600, through a
// temporary file renamed into place; an existing file of the name is kept as
// it is) and gives its name. Refuses an empty image, one over
// kMaxUploadBytes and anything but the four image kinds, with the messages
// the user sees.
base::Result<std::string> SaveUpload(const std::string& dataDir, std::string_view bytes);

// <dataDir>/uploads/<name> for a valid upload name; empty otherwise.
std::string UploadPath(const std::string& dataDir, std::string_view name);

// The address of an upload: "/_velmont/uploads/<name>".
std::string UploadURL(std::string_view name);

// Lower-case hex of the SHA-256 digest of data.
std::string Sha256Hex(std::string_view data);

}  // namespace pelmar::media
