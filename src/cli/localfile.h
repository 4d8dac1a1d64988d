// Local files sent as request bodies: opened and examined once, then read to
// their end by the request as it sends them, never held in memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/reader.h"

namespace pelmar::cli {

// An open file that is not a folder, and its size.
struct openFile {
  base::Fd fd;
  int64_t size = 0;
};
// The operating system's error when the file cannot be opened or examined;
// "That's a directory; give a file" for a folder.
base::Result<openFile> openChecked(const std::string& path);

// The last element of a local path, trailing "/" ignored.
std::string baseName(const std::string& path);

// Reads a file to its end; the first failing read fails the body.
class fileReader : public base::Reader {
 public:
  explicit fileReader(base::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Fd fd_;
};

}  // namespace pelmar::cli
