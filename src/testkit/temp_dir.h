// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the value goes away; and names unique in the
// process.
//
// Owns its folder: not copyable. Use from the test's own thread.
#pragma once

#include <filesystem>
#include <string>

namespace pelmar::testkit {

class TempDir {
 public:
  // The folder is named "<prefix>-XXXXXX"; a failure to make it fails the
  // calling test (path() is then empty).
  explicit TempDir(const std::string& prefix = "pelmar-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The folder, or a path below it, as text.
  std::string str(const std::string& rel = "") const;
  std::string operator/(const std::string& rel) const { return str(rel); }

  // Writes a file below the folder, creating its parents; fails the calling
  // test when it cannot.
  void Write(const std::string& rel, const std::string& data) const;

 private:
  std::filesystem::path path_;
};

// A file of the source tree (e.g. "src/workfs/testdata/fake_s3.py"), by its
// absolute path: test data is found wherever the test binary runs from.
std::string SourcePath(const std::string& rel);

// "<prefix>-<process id>-<n>", a name not given before in this process (for
// projects, tables and files that must not meet another case's). Any thread.
std::string Unique(const std::string& prefix);

}  // namespace pelmar::testkit
