// The uploads of the chunked-upload service as their consumers see them: an
// upload's metadata and lock, and the hand-over of a finished upload to the
// request that consumes it (the work folder's from-chunk, project setup's
// local files, a project import). The routes that make uploads are the work
// folder family's.
//
// Uploads live in "chunks" of the data folder as "<id>.json" (the chunkMeta
// record, written once) and "<id>.part" (the bytes so far). Every request of
// one upload id runs under that id's own lock (chunkLock), taken before the
// offset test and held until the piece is appended or cut back, so two pieces
// arriving together can never both append, and a hand-over never meets a
// piece.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json_members.h"
#include "http/http.h"
#include "server/server.h"

namespace pelmar::server {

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

// "chunks" in the data folder.
std::filesystem::path chunksDir(const Server& s);

// The lock of one upload id, shared by the requests naming it while any holds it.
std::shared_ptr<std::mutex> chunkLock(const std::string& id);

// The metadata of an upload of the request's user: "No such upload
// (expired? upload again)" for an invalid id, missing or unreadable
// metadata, no user or another user's upload. The caller holds the id's lock.
base::Result<chunkMeta> readChunkMeta(const Server& s, const http::Request& r, const std::string& id);

// "没有这个上传（过期了？重新传）" / "No such upload (expired? upload again)".
base::Error errNoUpload();

// Hands over the finished upload id of the request's user: readChunkMeta's
// refusal, or "The upload isn't finished" while the data file does not hold
// the announced size (nothing is deleted then). Exactly one caller gets a
// given upload: from the hand-over on, the id names no upload for anyone (a
// second consumer gets "No such upload").
base::Result<takenChunk> takeChunk(const Server& s, const http::Request& r, const std::string& id);

}  // namespace pelmar::server
