#include "base/file.h"
#include "base/file_unsynced.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>

#include "base/codec.h"
#include "base/fd.h"
#include "base/io.h"

namespace pelmar::base {
namespace fs = std::filesystem;

namespace {

Status replaceFile(const fs::path& path, std::string_view data, unsigned mode, bool sync) {
  fs::path tmp = path;
  tmp += ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return FromErrno(errno, "create " + tmp.string());
  // The umask may have narrowed the mode; private files must be exactly `mode`.
  if (::fchmod(fd, mode) != 0) { /* best effort: the umask only narrows */
  }
  if (int e = WriteAllErrno(fd, data.data(), data.size())) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FromErrno(e, "write " + tmp.string());
  }
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return FromErrno(e, "sync " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return FromErrno(e, "rename " + path.string());
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  return replaceFile(path, data, mode, true);
}

Status WriteFilesAtomic(const std::vector<FileContent>& files, unsigned mode, size_t* failed) {
  struct temp {
    fs::path path;
    Fd fd;
  };
  std::vector<temp> temps;
  temps.reserve(files.size());
  auto fail = [&](size_t i, int e, const std::string& what) {
    for (const temp& t : temps) ::unlink(t.path.c_str());
    if (failed) *failed = i;
    return FromErrno(e, what);
  };
  // Every file written, then every file synced.
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path tmp = files[i].path;
    tmp += ".tmp-" + RandomHex(6);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(i, errno, "create " + tmp.string());
    temps.push_back({tmp, Fd(fd)});
    if (::fchmod(fd, mode) != 0) { /* best effort: the umask only narrows */
    }
    if (int e = WriteAllErrno(fd, files[i].data.data(), files[i].data.size()))
      return fail(i, e, "write " + tmp.string());
  }
  // Their writing to the disk begins together, so that the first sync's
  // commit covers them all and the others find little left to wait for. A
  // failure here is only a missed head start: the syncs below decide.
  for (const temp& t : temps) (void)::sync_file_range(t.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  for (size_t i = 0; i < temps.size(); ++i) {
    if (::fsync(temps[i].fd.get()) != 0 || ::close(temps[i].fd.release()) != 0)
      return fail(i, errno, "sync " + temps[i].path.string());
  }
  for (size_t i = 0; i < temps.size(); ++i) {
    if (::rename(temps[i].path.c_str(), files[i].path.c_str()) != 0) {
      int e = errno;
      temps.erase(temps.begin(), temps.begin() + static_cast<std::ptrdiff_t>(i));
      return fail(i, e, "rename " + files[i].path.string());
    }
  }
  return {};
}

Status ReplaceFileUnsynced(const fs::path& path, std::string_view data, unsigned mode) {
  return replaceFile(path, data, mode, false);
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno, "open " + path.string());
  Fd owned(fd);
  return ReadToEnd(fd, "read " + path.string());
}

Status MkdirAll(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) PELMAR_TRY(MkdirAll(dir.parent_path(), mode));
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  // Something else already there is no folder (a file, or a link to one);
  // a folder made meanwhile by someone else is.
  if (err == EEXIST && !fs::is_directory(dir, ec)) err = ENOTDIR;
  if (err != EEXIST) return FromErrno(err, "mkdir " + dir.string());
  return {};
}

std::string RandomBytes(size_t n) {
  std::string raw(n, '\0');
  // The kernel's generator first: OpenSSL's would read its configuration
  // and seed a generator of its own, milliseconds of a start that only needs
  // a temporary file's name.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return raw;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    std::ifstream ur("/dev/urandom", std::ios::binary);
    ur.read(raw.data(), static_cast<std::streamsize>(n));
  }
  return raw;
}

std::string RandomHex(size_t bytes) { return HexEncode(RandomBytes(bytes)); }

}  // namespace pelmar::base
