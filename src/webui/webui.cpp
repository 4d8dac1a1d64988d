/*
 * Looks up files by relative path, either in a table of bytes held in the program or in a folder
 * on disk, behind one read-only interface. Both lookups run the same textual path check first, so
 * ".." is refused before a map or the file system is touched. A table file's bytes are views into
 * the table's memory, while a disk file is read afresh on each open and carries its own buffer.
 * The built-in tree is made once and shared by later callers.
 */
#include "webui/webui.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/file.h"
#include "base/format.h"

namespace pelmar::webui {
namespace {

base::Error badPath(std::string_view path) { return base::Invalid(base::Format("open %s: invalid argument", path)); }

base::Error missing(std::string_view path) {
  return base::NotExist(base::Format("open %s: file does not exist", path));
}

class TableTree : public Tree {
 public:
  explicit TableTree(std::span<const EmbeddedFile> files) {
    for (const EmbeddedFile& f : files) {
      std::string_view p(f.path);
      // If a path occurs twice in the table, emplace keeps the first entry.
      files_.emplace(std::string(p), std::string_view(f.begin, static_cast<size_t>(f.end - f.begin)));
      // Each prefix that ends before a slash becomes a folder: "a/b/c.js" adds "a" and "a/b".
      for (size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
        dirs_.emplace(p.substr(0, i));
      }
    }
  }

  base::Result<File> Open(std::string_view path) const override {
    if (!ValidPath(path)) return badPath(path);
    File f;
    f.name = std::string(path);
    if (path == "." || dirs_.count(f.name)) {
      f.dir = true;
      return f;
    }
    auto it = files_.find(f.name);
    if (it == files_.end()) return missing(path);
    f.data = it->second;
    return f;
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

class DirTree : public Tree {
 public:
  explicit DirTree(std::string dir) : dir_(dir.empty() ? "." : std::move(dir)) {}

  base::Result<File> Open(std::string_view path) const override {
    if (!ValidPath(path)) return badPath(path);
    std::string full = path == "." ? dir_ : dir_ + "/" + std::string(path);
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) return base::FromErrno(errno, "open " + full);
    File f;
    f.name = std::string(path);
    f.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (S_ISDIR(st.st_mode)) {
      f.dir = true;
      return f;
    }
    PELMAR_ASSIGN(std::string text, base::ReadFile(full));
    auto hold = std::make_shared<const std::string>(std::move(text));
    // The view points into the string in its shared heap block, so it stays valid when hold is
    // moved and when the File is copied.
    f.data = *hold;
    f.hold = std::move(hold);
    return f;
  }

 private:
  std::string dir_;
};

}  // namespace

bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  // A trailing slash leaves an empty last element: for "assets/" start becomes 7, the length, and
  // substr(7) is empty.
  while (true) {
    size_t end = path.find('/', start);
    std::string_view elem = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::shared_ptr<const Tree> TableFS(std::span<const EmbeddedFile> files) { return std::make_shared<TableTree>(files); }

std::shared_ptr<const Tree> FS() {
  static const std::shared_ptr<const Tree> tree = [] {
    std::shared_ptr<const Tree> t = TableFS(BuiltIn());
    auto index = t->Open("index.html");
    // A table holding "index.html/x" would make index.html a folder, which does not count as an
    // application.
    if (!index.ok() || index->dir) t = nullptr;
    return t;
  }();
  return tree;
}

std::shared_ptr<const Tree> DirFS(std::string dir) { return std::make_shared<DirTree>(std::move(dir)); }

}  // namespace pelmar::webui
