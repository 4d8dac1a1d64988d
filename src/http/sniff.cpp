/*
 * Picks a media type by trying rules in a fixed order and returning at the first that fits. The
 * HTML tags come first, then a table of byte signatures, then the MP4 brand check, and last a scan
 * for control bytes that tells text from opaque data. Each rule sees the same view, already cut to
 * kSniffBytes, so a match never depends on later bytes.
 */
#include "http/sniff.h"

#include <cstdint>
#include <cstring>

namespace pelmar::http {
namespace {

// An empty mask asks for an exact match; any other must be as long as pattern, since matches reads
// both with one index.
struct sig {
  std::string_view mask, pattern;
  bool skipWS;
  const char* type;
};

bool matches(std::string_view data, const sig& s) {
  if (s.skipWS) {
    // strchr also finds the terminator of its own list, so without the second test a zero byte
    // would pass as white space.
    size_t i = 0;
    while (i < data.size() && std::strchr("\t\n\x0c\r ", data[i]) && data[i] != '\0') i++;
    data.remove_prefix(i);
  }
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); i++) {
    // Where the mask is 00 the pattern must hold 00 too: in the RIFF rows bytes 4 to 7, the chunk
    // size, can then be anything.
    unsigned char m = s.mask.empty() ? 0xff : static_cast<unsigned char>(s.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// An HTML tag at the start (after white space), case-insensitive, followed
// by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() &&
         (data[i] == '\t' || data[i] == '\n' || data[i] == '\x0c' || data[i] == '\r' || data[i] == ' '))
    i++;
  data.remove_prefix(i);
  // One byte more than the tag, for the character read into end below.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); k++) {
    char c = data[k];
    // Clearing 0x20 turns 'h' (0x68) into 'H' (0x48). Only positions where the tag has a letter
    // are folded; '<', '!' and '1' must match as they are.
    if (tag[k] >= 'A' && tag[k] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[k]) return false;
  }
  // Keeps "<B" from claiming "<base>".
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// An ISO base media file whose brand says MP4.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // Big-endian: 00 00 00 18 gives 24, so the loop below looks at offsets 8, 16 and 20.
  uint32_t box = (uint8_t(d[0]) << 24) | (uint8_t(d[1]) << 16) | (uint8_t(d[2]) << 8) | uint8_t(d[3]);
  // The whole box must lie within the bytes given, which keeps the reads below in range.
  if (box % 4 != 0 || d.size() < box || box < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  using namespace std::string_view_literals;
  static const char* const htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* tag : htmlTags)
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  // The sv suffix keeps zero bytes, where a conversion from const char* would stop. \x41 and \x61
  // are 'A' and 'a', which the hex escape before them would otherwise swallow as a digit.
  static const sig sigs[] = {
      {"", "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"", "%PDF-"sv, false, "application/pdf"},
      {"", "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"", "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"", "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"", "BM"sv, false, "image/bmp"},
      {"", "GIF87a"sv, false, "image/gif"},
      {"", "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {"", "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"", "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
      {"", "ID3"sv, false, "audio/mpeg"},
      {"", "OggS\x00"sv, false, "application/ogg"},
      {"", "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"", "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {"", "\x00\x01\x00\x00"sv, false, "font/ttf"},
      {"", "OTTO"sv, false, "font/otf"},
      {"", "ttcf"sv, false, "font/collection"},
      {"", "wOFF"sv, false, "font/woff"},
      {"", "wOF2"sv, false, "font/woff2"},
      {"", "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"", "PK\x03\x04"sv, false, "application/zip"},
      {"", "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"", "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"", "\x00\x61sm"sv, false, "application/wasm"},
  };
  for (const sig& s : sigs)
    if (matches(data, s)) return s.type;
  if (mp4(data)) return "video/mp4";
  // Escape (0x1B) and the usual white space pass as text, as does each byte from 0x20 up, with no
  // check for valid UTF-8. The loop variable is unsigned because a signed char would make 0x80 and
  // above negative, hence below 0x08.
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace pelmar::http
