// Chunked uploads: the protocol by which large files reach a server
// deployment in pieces, and its client.
//
// A client announces the total size (POST chunks), receives an upload id,
// sends the bytes in consecutive pieces with their offsets (PUT
// chunks/<id>?offset=N), and finally names the id in the request that consumes
// the finished upload. A piece that fails is retried after asking the server
// how much it already holds (GET chunks/<id>). The server side lives in the
// service (server package); the command-line client and project moves send
// files with Client::Upload.
//
// A Client is a plain value; one Upload runs on the calling thread and never
// has more than one request of its upload in flight. Several Uploads may run
// at once on copies or on the same value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"

namespace pelmar::chunkup {

// The piece size the server announces and the client sends.
inline constexpr int64_t kChunkSize = 8388608;
// The largest piece the server accepts.
inline constexpr int64_t kMaxChunk = 67108864;

// The whole text is "c" and 24 lower-case hexadecimal digits.
bool ValidID(std::string_view id);
// A new upload id from 12 bytes of the cryptographic random source.
std::string NewID();

// The refusal of an answer whose status is not 200. Its error message is Msg
// alone.
struct StatusError {
  int Code = 0;
  std::string Msg;

  // The error value carrying this refusal (recognised again by AsStatusError,
  // also through wrapping).
  base::Error Err() const;
};
// The refusal an error carries, or none for transport and other failures.
std::optional<StatusError> AsStatusError(const base::Error& err);

// Whether a failed piece may be sent again: refusals with status 408, 429 or
// 500 and above, and every failure that is not a refusal.
bool retryable(const base::Error& err);

// The source of an upload's bytes.
using Reader = base::Reader;

class Client {
 public:
  // The API base address, ending with the API prefix and a slash
  // ("http://host:port/_velmont/api/").
  std::string Base;
  // Adds headers (credentials) to each outgoing request; may be empty.
  std::function<void(httpc::Request&)> Decorate;
  // Waits before a repeated attempt; returns false when ctx ended first.
  // Defaults to ctx.Wait; tests replace it.
  std::function<bool(const base::Context&, std::chrono::seconds)> Wait;

  // Sends exactly size bytes read from r and returns the upload id. progress,
  // when given, is called with the bytes confirmed so far after each piece.
  base::Result<std::string> Upload(const base::Context& ctx, Reader& r, int64_t size,
                                   const std::function<void(int64_t)>& progress = {}) const;

  // One request of the protocol: method, the path after Base, an optional
  // body of `length` bytes (negative: sent without a declared length), and the
  // decoded JSON answer into *out when given. A status other than 200 is a
  // StatusError; transport failures are returned unchanged.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const std::shared_ptr<Reader>& body, int64_t length, boost::json::value* out) const;
};

}  // namespace pelmar::chunkup
