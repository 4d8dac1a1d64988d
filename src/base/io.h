// Whole reads and writes on descriptors, with the retries every caller needs:
// a call interrupted by a signal (EINTR) is repeated, and a short write goes on
// with the rest.
//
// The *Errno forms make only async-signal-safe calls, so they may be used in a
// signal handler or between fork and exec; they return 0 or the errno of the
// failing call. The other forms return the error as a value (FromErrno with
// `what`, e.g. "write /path"). All are thread-safe as far as the descriptor's
// own use allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::base {

// Writes all n bytes at p.
int WriteAllErrno(int fd, const void* p, size_t n) noexcept;
// Reads until n bytes are at buf or the file ends; *got receives the count
// read, also on failure.
int ReadFullErrno(int fd, void* buf, size_t n, size_t* got) noexcept;

Status WriteAll(int fd, std::string_view data, std::string_view what = "write");
// Reads until n bytes are in buf or the file ends; returns the count (less
// than n only at the end).
Result<size_t> ReadFull(int fd, char* buf, size_t n, std::string_view what = "read");
// One read (repeated only when interrupted): the count, 0 at the end.
Result<size_t> ReadSome(int fd, char* buf, size_t n, std::string_view what = "read");
// One positioned read (repeated only when interrupted): the count, 0 at the end.
Result<size_t> ReadAt(int fd, char* buf, size_t n, int64_t offset, std::string_view what = "read");
// Everything up to the end of the file.
Result<std::string> ReadToEnd(int fd, std::string_view what = "read");

}  // namespace pelmar::base
