// The web application's files: a read-only tree of files that the server core
// serves under "/_velmont/".
//
// FS() gives the built web application held inside the program (web/dist at
// build time), or none when the program holds no index.html. DirFS(dir) gives
// the files of a folder on disk, as started with --web. Paths are relative and
// "/"-separated without "." or ".." elements ("index.html", "assets/app.js");
// "." names the root. Trees are immutable and safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmar::webui {

// One opened file or folder. For a file, `data` holds its bytes: built-in
// files point into the program's own read-only data, files read from disk are
// kept alive by `hold`.
struct File {
  std::string name;  // the path it was opened by
  bool dir = false;
  std::string_view data;
  std::shared_ptr<const std::string> hold;
  // The file's modification time; none for built-in files.
  std::optional<std::chrono::system_clock::time_point> modTime;

  int64_t size() const { return static_cast<int64_t>(data.size()); }
};

class Tree {
 public:
  virtual ~Tree() = default;
  // Opens a file or folder. Fails with kInvalid for a path that is not a
  // valid tree path and with kNotExist when nothing is there.
  virtual base::Result<File> Open(std::string_view path) const = 0;
};

// True for a path of the tree's form: not empty, no leading or trailing "/",
// no empty, "." or ".." elements; the single "." (the root) is valid too.
bool ValidPath(std::string_view path);

// The built-in web application, or null when it has no index.html.
std::shared_ptr<const Tree> FS();

// The files of a folder on disk; whether the folder exists is not checked.
std::shared_ptr<const Tree> DirFS(std::string dir);

// One file of a table held in the program (made by the build's embedding step).
struct EmbeddedFile {
  const char* path;
  const char* begin;
  const char* end;
};

// A tree over a table of files held in the program; folders are the paths'
// leading elements.
std::shared_ptr<const Tree> TableFS(std::span<const EmbeddedFile> files);

// The table of the built-in web application (generated at build time).
std::span<const EmbeddedFile> BuiltIn();

}  // namespace pelmar::webui
