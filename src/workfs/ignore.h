// Ignore rules of artifact folders and the copy reports of computers.
//
// A folder's ".pelmarignore" (after six built-in rules) says which files stay
// out of synchronisation and of whole-work-folder jobs; each computer that
// keeps a copy of a folder reports which files it holds in
// "<folder>/.pelmar/copies/<name>.json". Used by the folder API, the move to
// object storage, the command line and project moves.
//
// Concurrency: no locks; Ignore values are immutable after parsing and safe to
// share. Each computer writes only its own report file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "workfs/folders.h"
#include "workfs/fs.h"

namespace pelmar::workfs {

struct ignoreRule {
  std::string pat;
  bool dirOnly = false;  // only matches things inside a matching folder
  bool anchor = false;   // matches from the folder's top, not at any depth
};

// The ordered rules of one folder.
class Ignore {
 public:
  // path is relative to the artifact folder, "/"-separated.
  bool Match(std::string_view path) const;

  std::vector<ignoreRule> rules;
};

// The built-in rules, then the lines of text.
Ignore ParseIgnore(std::string_view text);

// A shell pattern over the whole of name, as Go's path.Match: "*" runs of
// non-"/", "?" one non-"/" character, [a-z] / [^a-z] classes, "\" quotes.
// A malformed pattern matches nothing.
bool matchPattern(std::string_view pattern, std::string_view name);

// One file a computer holds.
struct LocalFile {
  std::string Path;   // relative to the artifact folder
  int64_t Size = 0;   // bytes
  int64_t MTime = 0;  // milliseconds since 1970 UTC
};

// One computer's report.
struct LocalCopy {
  std::string User;     // account name; empty on a single computer
  std::string Machine;  // the computer's name
  std::string At;       // when the service stored it: RFC 3339, UTC, whole seconds
  std::vector<LocalFile> Files;
};

struct FolderStatus {
  std::vector<std::string> Ignore;   // the rules for display
  std::vector<LocalFile> Ignored;    // files present and matched by the rules
  std::vector<LocalCopy> Elsewhere;  // reports of computers, newest first
};

// {"path", "size", "mtime"}
constexpr auto JSONMembers(const LocalFile*) {
  using namespace base::json;
  return Members(Member("path", &LocalFile::Path), Member("size", &LocalFile::Size),
                 Member("mtime", &LocalFile::MTime));
}
// {"user" (left out when empty), "machine", "at", "files"}
constexpr auto JSONMembers(const LocalCopy*) {
  using namespace base::json;
  return Members(Member("user", &LocalCopy::User, kOmitEmpty), Member("machine", &LocalCopy::Machine),
                 Member("at", &LocalCopy::At), Member("files", &LocalCopy::Files));
}
// {"ignore", "ignored", "elsewhere"}, lists never null
constexpr auto JSONMembers(const FolderStatus*) {
  using namespace base::json;
  return Members(Member("ignore", &FolderStatus::Ignore), Member("ignored", &FolderStatus::Ignored),
                 Member("elsewhere", &FolderStatus::Elsewhere));
}
boost::json::value ToJSON(const LocalFile& f);
base::Status FromJSON(const boost::json::value& v, LocalFile& f);
boost::json::value ToJSON(const LocalCopy& c);
base::Status FromJSON(const boost::json::value& v, LocalCopy& c);
boost::json::value ToJSON(const FolderStatus& s);

// The report file name of an account on a computer (without ".json"):
// "user@machine" with letters and digits of any script, ".", "_" and "-"
// kept, every other run of characters as one "_", at most 120 bytes of whole
// characters. ReportCopy adds "-" and a short hash of the full name when this
// holds no letter or digit, or another computer's report already uses it.
std::string copyReportName(std::string_view user, std::string_view machine);

// Stores the computer's report (its first 2000 files), or removes it when it
// lists no files.
base::Status ReportCopy(const base::Context& ctx, FS& fs, const Folder& folder, LocalCopy copy);

// The folder's rules, its ignored files and the other computers' reports.
base::Result<FolderStatus> StatusOf(const base::Context& ctx, FS& fs, const Folder& folder);

// One test over work paths for the rules of every artifact folder.
std::function<bool(std::string_view)> IgnoredInFolders(const base::Context& ctx, FS& fs);

}  // namespace pelmar::workfs
