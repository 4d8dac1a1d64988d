// Chunked uploads, the server side: the routes under "chunks" and the hand-over
// of a finished upload to the request that consumes it (work/from-chunk, and
// project setup's local-file and bundle routes).
//
// Uploads live in "chunks" of the data folder as "<id>.json" (the chunkMeta
// record, written once) and "<id>.part" (the bytes so far). Every request of
// one upload id runs under that id's own lock (`uploadMu`), taken before the
// offset test and held until the piece is appended or cut back, so two pieces
// arriving together can never both append.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json_members.h"
#include "http/http.h"
#include "server/server.h"

namespace pelmar::server::work {

struct chunkMeta {
  std::string owner;    // the user who started the upload
  int64_t total = 0;    // announced size in bytes
  std::string created;  // start time, RFC 3339 in UTC, whole seconds
};
constexpr auto JSONMembers(const chunkMeta*) {
  using namespace base::json;
  return Members(Member("owner", &chunkMeta::owner), Member("total", &chunkMeta::total),
                 Member("created", &chunkMeta::created));
}

// A finished upload handed to its consumer.
struct takenChunk {
  std::string path;               // the data file
  int64_t total = 0;              // its size
  std::function<void()> cleanup;  // deletes both files; call when done, whatever the outcome
};

// Hands over the finished upload id of the request's user: "No such upload
// (expired? upload again)" for an invalid id, missing metadata, no user or
// another user's upload; "The upload isn't finished" while the data file does
// not hold the announced size (nothing is deleted then). Exactly one caller
// gets a given upload: from the hand-over on, the id names no upload for
// anyone (a second consumer gets "No such upload").
base::Result<takenChunk> takeChunk(const Server& s, const http::Request& r, const std::string& id);

// "1.5 GB", "12.0 MB", "300 KB".
std::string fmtBytes(int64_t n);

// The routes "chunks" and "chunks/<id>"; rest is the part after "chunks/".
void apiChunks(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest);

// The free bytes of the volume holding a folder, as the start of an upload
// asks for them; freeDisk unless a test replaces it.
std::function<int64_t(const std::string&)>& chunkFreeDisk();

}  // namespace pelmar::server::work
