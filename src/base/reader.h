// Reader: the one interface for a source of bytes read in pieces (request and
// response bodies, opened files, uploads).
//
// Read fills up to n bytes and returns how many, 0 at the end; an error ends
// the reading with that error. Destroying a reader closes what it holds. A
// reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace pelmar::base {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A reader over bytes it owns.
std::unique_ptr<Reader> NewStringReader(std::string data);
// A reader over bytes the caller keeps alive for the reader's life.
std::unique_ptr<Reader> NewViewReader(std::string_view data);

// A reader over an owned descriptor (a file, a pipe). A failing read gives
// onError(errno) when set, else FromErrno(errno, "read").
class FdReader : public Reader {
 public:
  explicit FdReader(Fd fd, std::function<Error(int errnum)> onError = nullptr)
      : fd_(std::move(fd)), onError_(std::move(onError)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::function<Error(int)> onError_;
};

// Everything left in r. Fails with kTooLarge when more than limit bytes are left.
Result<std::string> ReadAllFrom(Reader& r, size_t limit = static_cast<size_t>(-1));

}  // namespace pelmar::base
