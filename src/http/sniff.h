// The media type of content by its first bytes, following the MIME Sniffing
// standard's rules as browsers and Go's DetectContentType apply them:
// markup, signatures of common image, audio, video, font and archive
// formats, text, or opaque bytes. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::http {

// How many leading bytes the rules look at.
inline constexpr size_t kSniffBytes = 512;

// The media type of data (only its first kSniffBytes count);
// "text/plain; charset=utf-8" for empty or textual data,
// "application/octet-stream" for other bytes no rule knows.
std::string DetectContentType(std::string_view data);

}  // namespace pelmar::http
