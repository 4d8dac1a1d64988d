// The move bundle: the one file in which a whole project travels from a
// user's computer to a team server. An uncompressed tar archive with pax
// headers (sub-second times, long names), `manifest.json` first, then the
// tables as JSON Lines, the project's code, its workspace files, local files,
// assets and chat attachments.
//
// The project move writes it (Writer, driven by the move's plan) and the
// team server's import reads it (Reader with the entry rules below), so what
// both sides must agree on lives here: the manifest, the table rows, the
// names of stored files, and how an entry's name and mode are taken.
//
// A Writer or Reader is used by one thread at a time; the free functions are
// stateless and safe from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_members.h"

struct archive;
struct archive_entry;

namespace pelmar::bundle {

// --- What travels ------------------------------------------------------------------

// The manifest, `manifest.json`: keys in this order, empty ones left out
// (but project_id and name).
struct moveManifest {
  int version = 1;
  std::string project_id;
  std::string name;
  std::string template_;  // "template"
  std::string created_at;
  std::string from;  // the writing computer's host name without ".local"
};
constexpr auto JSONMembers(const moveManifest*) {
  using namespace pelmar::base::json;
  return Members(Member("version", &moveManifest::version), Member("project_id", &moveManifest::project_id),
                 Member("name", &moveManifest::name), Member("template", &moveManifest::template_, kOmitEmpty),
                 Member("created_at", &moveManifest::created_at, kOmitEmpty),
                 Member("from", &moveManifest::from, kOmitEmpty));
}

// One line of a `tables/<table>.jsonl` entry: a record with its body as JSON
// text (an object) and its times as the records store keeps them.
struct moveRow {
  std::string id;
  std::string body;
  std::string created_at;
  std::string updated_at;
};

// The manifest as written: compact JSON, no line feed after it.
std::string ManifestText(const moveManifest& m);
// A host name as the manifest's `from`: a trailing ".local" removed.
std::string FromHost(std::string_view host);
// One table line: the row's JSON object and a line feed. A body that is not
// JSON is written as null.
void AppendRow(std::string& out, const moveRow& r);

// Names of stored files that records, code and chats refer to.
// Asset: 32 lower-case hex digits, optionally "." and 1-8 of [a-z0-9].
bool IsAssetName(std::string_view s);
// Local file: 32 lower-case hex digits, optionally "." and 1-6 of [a-z0-9].
bool IsLocalName(std::string_view s);
// Chat attachment: 64 lower-case hex digits, "." and png, jpg, gif or webp.
bool IsAttachmentName(std::string_view s);

// --- Writing -------------------------------------------------------------------------

// Where the bundle goes: takes all of data or fails. Its first failure ends
// the writing and is what the writer returns.
using Sink = std::function<base::Status(std::string_view data)>;

// Streams one bundle to a sink: entries are written as they are added, file
// content in 1 MiB pieces, nothing buffered beyond that.
class Writer {
 public:
  // Fails when libarchive cannot be loaded.
  static base::Result<std::unique_ptr<Writer>> Open(Sink sink);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A regular file entry holding data.
  base::Status AddBytes(std::string_view name, std::string_view data, uint32_t mode, timespec mtime);
  // A regular file entry with the file at path: its permission bits, its
  // time and its size when opened, then exactly that many bytes (a file that
  // has become shorter fails with an end-of-file error). Gives false, having
  // written nothing, when the file cannot be opened or its information read.
  base::Result<bool> AddFile(std::string_view name, const std::string& path);
  // The end-of-archive blocks. Nothing may be added after it.
  base::Status Close();

  struct sinkState;  // the sink and its first failure, for libarchive's callback

 private:
  Writer(std::unique_ptr<sinkState> st, archive* a, archive_entry* e);
  base::Status header(std::string_view name, uint32_t mode, int64_t size, timespec mtime);
  base::Error failed(std::string_view what);

  std::unique_ptr<sinkState> st_;
  archive* a_;
  archive_entry* e_;
};

// --- Reading -------------------------------------------------------------------------

// Where the bundle comes from: fills up to n bytes, 0 at its end.
using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

struct Entry {
  std::string name;  // as stored, `/` separated
  bool regular = false;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits as stored
  timespec mtime{};
};

// Reads one bundle entry by entry. Read errors carry libarchive's text (a
// truncated archive, a broken header) or the source's own error.
class Reader {
 public:
  static base::Result<std::unique_ptr<Reader>> Open(Source source);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry; none at the end of the archive.
  base::Result<std::optional<Entry>> Next();
  // Up to n bytes of the current entry's content; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);

  struct sourceState;  // the source, its buffer and its first failure, for libarchive's callback

 private:
  Reader(std::unique_ptr<sourceState> st, archive* a);
  base::Error failed();

  std::unique_ptr<sourceState> st_;
  archive* a_;
};

// The manifest from the reader's first entry: "不是 Pelmar 的项目包" when
// there is none or it is not `manifest.json`; the format message when it does
// not decode from its first 1 MiB, its version is not 1 or its project_id
// does not match ^[A-Za-z0-9_-]{4,64}$.
base::Result<moveManifest> ReadManifest(Reader& r);
// "不是 Pelmar 的项目包" / "Not an Pelmar project bundle", also for bytes that
// Reader::Open already refuses.
base::Error NotBundle();

// One table line as a row: none when it does not parse as a JSON object or
// has an empty id; a missing body is null.
std::optional<moveRow> ParseRow(std::string_view line);

// Calls each with every row of the current entry (a table), in order; lines
// that do not parse as a row or have an empty id are passed over. A line
// longer than 64 MiB fails (the rest is not read), and so does a read error
// or the first error each gives.
base::Status ReadRows(Reader& r, const std::function<base::Status(moveRow&)>& each);

// What an entry of a bundle is, by its first name segment.
enum class Part { kCode, kWork, kFiles, kAssets, kTables, kUploads, kWorkspace };

// Where an entry goes: its part and its rest (the name after the first `/`,
// cleaned as a `/` path; for tables, the table's name without ".jsonl").
struct Place {
  Part part;
  std::string rest;
};

// The place of an entry, or none when it is passed over: entries that are
// not regular files; a rest that cleans to empty, `.`, `..`, `../…` or an
// absolute path; a first segment that names no part; a rest not of the form
// its part takes (a single name for files, an asset name, a chat-attachment
// name, `<table>.jsonl`, `schedules.json`, `tasks.json`, `chats/<file>.jsonl`);
// and the git hooks of the project's code (`code/.git/hooks/…`), which the
// server would otherwise run.
std::optional<Place> PlaceOf(const Entry& e);

// The mode a file unpacked from an entry gets: 0755 when the entry's owner
// may run it, else 0644 (no setuid, setgid, sticky or foreign write bits).
uint32_t StoredMode(uint32_t mode);

}  // namespace pelmar::bundle
