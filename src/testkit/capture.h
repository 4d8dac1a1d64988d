// Output capture for tests: the logger's lines, or everything written to a
// descriptor (standard output or error), for the life of the value.
//
// Owns a file: not copyable. Create and read from the test's own thread.
#pragma once

#include <filesystem>
#include <string>

namespace pelmar::testkit {

// Sends the process-wide logger's lines to a file of its own while it lives.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();
  // Everything logged so far.
  std::string text() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Collects what is written to a descriptor (1 or 2) while it lives.
class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture();
  // Puts the descriptor back and gives what was written to it.
  std::string Text();

 private:
  void restore();
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace pelmar::testkit
