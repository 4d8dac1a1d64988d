// Test help of the command line's tests: the working folder for the length of
// a scope (the request target follows the folder a command runs in). Main
// thread only: the working folder belongs to the whole process.
#pragma once

#include <filesystem>
#include <string>

namespace pelmar::cli::testing {

class InFolder {
 public:
  explicit InFolder(const std::string& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(before_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace pelmar::cli::testing
