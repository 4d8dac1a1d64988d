// Reading Claude Code's transcripts (see transcript.h for where they lie):
// the line record, a scan over a file, the user's text and images of a line,
// the session listing, titles, user texts after an offset, the parent of a
// message, and the working folder a transcript was recorded in.
//
// Stateless: each call opens the file, reads what it needs and keeps nothing;
// no lock is taken on the files (Claude Code may be appending). A line that
// does not decode as a record is skipped by every reader. Any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hoxel/acp/schema.h"

namespace hoxel::claude {

namespace base = pelmar::base;
namespace bj = boost::json;

// One transcript line. Members of the wrong type make the line undecodable.
struct entry {
  std::string type;
  std::string uuid;
  std::string parentUuid;  // empty for null or missing
  bool isSidechain = false;
  bool isMeta = false;
  bool isCompactSummary = false;
  std::string cwd;
  std::string timestamp;
  std::string summary;
  std::string customTitle;
  std::string aiTitle;
  std::string subtype;
  bj::value message;        // raw; null when missing
  bj::value toolUseResult;  // raw; null when missing
  std::string attachmentType, attachmentSourceUUID;
  int64_t preTokens = 0, postTokens = 0;  // compactMetadata
};
// Decodes one line; false when it is not a record.
bool decodeEntry(std::string_view line, entry& out);

// Calls fn with every decoded line of the file and the raw line, until fn
// answers false or the file ends. Lines may grow to 256 MiB (the error of a
// longer one ends the scan). Returns the error of opening or reading.
base::Status scan(const std::string& path, const std::function<bool(const entry&, std::string_view raw)>& fn);

// The user's own text of a line, or empty (tool results, side conversations,
// meta and compaction lines, command and reminder texts).
std::string userText(const entry& e);
// The base64 images of a user line, as protocol image blocks.
std::vector<acp::ContentBlock> userImages(const entry& e);

// Up to limit sessions of a working folder (every project folder when cwd is
// empty), newest first: transcripts with a title, recorded in cwd or in no
// folder at all. Never fails.
std::vector<acp::SessionInfo> listTranscripts(const std::string& root, const std::string& cwd, size_t limit);

// The last custom and AI titles within the file's last 512 KiB.
std::pair<std::string, std::string> titles(const std::string& path);
// The custom title at the head of the file (within its first 16 KiB), as a
// fork inherits it from its source.
std::string inheritedTitle(const std::string& path);
// The user texts of the lines after byte offset (the whole file when the
// offset lies beyond its end).
std::vector<std::string> userTextsFrom(const std::string& path, int64_t offset);

// The parent line id of a message (empty for the first one); found is false
// when no line carries the id.
struct parentResult {
  std::string parent;
  bool found = false;
};
base::Result<parentResult> parentOf(const std::string& path, const std::string& messageID);

// The first working folder recorded in the file's first 400 lines; empty
// when none is.
std::string recordedCwd(const std::string& path);
// Whether two folder paths name the same folder: equal once cleaned, or
// resolving to the same place.
bool sameFolder(const std::string& a, const std::string& b);

}  // namespace hoxel::claude
