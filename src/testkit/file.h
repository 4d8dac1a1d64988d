// Writing and reading a test's files at paths of its choosing. Use from the test's own
// thread.
#pragma once

#include <filesystem>
#include <string>

namespace pelmar::testkit {

// Writes text to the file at p in place (an existing file keeps its mode, and
// a link is written through), creating the folders above it; fails the
// calling test when it cannot.
void WriteFile(const std::filesystem::path& p, const std::string& text);

// The content of the file at p; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace pelmar::testkit
