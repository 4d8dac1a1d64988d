// Chat media on this computer: the media kinds by extension, the check of a
// path a client names (file URLs, drive paths, "~"), the folders a served
// file must lie in, the files that may be opened with the system, and media
// types by extension. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::media {

// "image", "video", "audio" or "pdf" for the extension of the path's last
// element (compared in lower case); empty for any other file.
std::string MediaKind(std::string_view path);

// Whether a local file with this name's extension may be opened with the
// system's handler.
bool Openable(std::string_view name);

// The media type of the path's extension: the built-in table first, then the
// system's table (/etc/mime.types); empty when neither knows it.
std::string TypeOf(std::string_view path);

// A checked media path.
struct MediaFile {
  std::string path;  // absolute and cleaned
  std::string kind;  // empty only when any file was allowed and it is no media
  int64_t size = 0;
};

// Normalises a path a client names and checks the file: "Need an absolute
// local file path: %s", "Only images, videos, audio and PDFs can be shown: %s"
// (unless anyFile), "File not found: %s", "Not a file: %s". home is the
// user's home folder for "~".
base::Result<MediaFile> CheckPath(std::string_view value, bool anyFile, const std::string& home);

// The absolute, cleaned form of a path without touching the disk, or empty
// when the value is no absolute path (after the same rewriting as CheckPath).
std::string CleanPath(std::string_view value, const std::string& home);

// Whether the file at path, with every link resolved, lies inside one of the
// folders (themselves resolved; empty entries are skipped).
bool Inside(const std::string& path, const std::vector<std::string>& roots);

// s with every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~) and those
// in keep written as %XX (upper-case hex); a space as "+" when spaceAsPlus
// (the query form).
std::string PercentEscape(std::string_view s, std::string_view keep = "", bool spaceAsPlus = false);

// The refusal of a file outside the folders media may come from.
base::Error ErrOutside(const std::string& path);

}  // namespace pelmar::media
