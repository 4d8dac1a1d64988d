/*
 * Opens a local file, sizes it and streams it: the type and size come from the descriptor that was
 * opened, not from a second look at the path.
 */
#include "cli/localfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "i18n/i18n.h"

namespace pelmar::cli {

base::Result<openFile> openChecked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  // Wrapped before fstat, so the early returns below hold no close call of their own.
  openFile f{base::Fd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode))
    return i18n::KindErrorf(base::Kind::kInvalid, "这是个目录，要给文件", "That's a directory; give a file");
  f.size = st.st_size;
  return f;
}

std::string baseName(const std::string& path) {
  // "a/b//" gives "b"; the loop keeps a lone "/", whose file name is empty.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return std::filesystem::path(p).filename().string();
}

base::Result<size_t> fileReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::FromErrno(errno, "read");
  }
}

}  // namespace pelmar::cli
