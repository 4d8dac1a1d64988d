// Media tokens and the serving of files from disk.
//
// A media token stands for an absolute path for the life of the process: the
// first 32 hex digits of HMAC-SHA-256 over the path, keyed with the process's
// own random key, so the same path gives the same token until a restart and a
// token cannot be made without the key. Tokens is safe for concurrent use;
// the serving functions are stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "http/http.h"

namespace pelmar::media {

// The token of a path under a key (raw key bytes).
std::string MediaToken(std::string_view key, std::string_view path);

// The table of handed-out tokens.
class Tokens {
 public:
  explicit Tokens(std::string key) : key_(std::move(key)) {}
  // Remembers path under its token (replacing an entry of the same token)
  // and gives the token.
  std::string Remember(const std::string& path);
  // The path of a token handed out by Remember, or empty.
  std::string PathOf(std::string_view token) const;

 private:
  const std::string key_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> paths_;  // guarded by mu_
};

// A regular file open for reading.
struct OpenFile {
  base::Fd fd;
  std::string path;  // as asked for
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
};

// Opens the regular file at path (kNotExist when it is missing or no regular
// file). With roots, the opened file itself (every link resolved) must lie
// inside one of them, else the refusal of ErrOutside.
base::Result<OpenFile> Open(const std::string& path, const std::vector<std::string>& roots = {});

// Answers r with the file, named by its path for its type, streamed from disk
// in pieces: Last-Modified, If-None-Match/If-Modified-Since, single byte
// ranges, HEAD without a body. Headers already set on w are kept.
void Serve(http::ResponseWriter& w, const http::Request& r, const OpenFile& f);

// The plain-text 404 "404 page not found".
void NotFound(http::ResponseWriter& w);

}  // namespace pelmar::media
