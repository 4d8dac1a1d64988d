// The bundle writer: libarchive's pax writer with no blocking of its own, so
// every piece goes straight to the sink.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "bundle/bundle.h"
#include "lazylib/lazylib.h"

namespace pelmar::bundle {

namespace {
constexpr size_t kPiece = 1 << 20;
}  // namespace

struct Writer::sinkState {
  Sink sink;
  base::Status err;  // the sink's first failure
};

namespace {

la_ssize_t writeSink(struct archive*, void* client, const void* buf, size_t n) {
  auto* st = static_cast<Writer::sinkState*>(client);
  if (!st->err.ok()) return -1;
  st->err = st->sink(std::string_view(static_cast<const char*>(buf), n));
  return st->err.ok() ? static_cast<la_ssize_t>(n) : -1;
}

}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::Open(Sink sink) {
  PELMAR_TRY(lazylib::Archive());
  auto st = std::make_unique<sinkState>();
  st->sink = std::move(sink);
  archive* a = archive_write_new();
  archive_entry* e = archive_entry_new();
  if (a == nullptr || e == nullptr) {
    if (a != nullptr) archive_write_free(a);
    if (e != nullptr) archive_entry_free(e);
    return base::Other("archive: out of memory");
  }
  std::unique_ptr<Writer> w(new Writer(std::move(st), a, e));
  // Names are UTF-8 already and go into the pax headers as they are: the
  // service runs in the C locale, where libarchive's own conversion of a
  // UTF-8 name fails (and its error path crashes).
  if (archive_write_set_format_pax(a) != ARCHIVE_OK || archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY") != ARCHIVE_OK ||
      archive_write_open(a, w->st_.get(), nullptr, writeSink, nullptr) != ARCHIVE_OK)
    return w->failed("open the bundle");
  return w;
}

Writer::Writer(std::unique_ptr<sinkState> st, archive* a, archive_entry* e) : st_(std::move(st)), a_(a), e_(e) {}

Writer::~Writer() {
  archive_entry_free(e_);
  archive_write_free(a_);  // after a Close, frees only; else closes quietly
}

base::Error Writer::failed(std::string_view what) {
  if (!st_->err.ok()) return st_->err.error();
  const char* e = archive_error_string(a_);
  return base::IOError(std::string(what) + ": " + (e != nullptr ? e : "archive error"));
}

base::Status Writer::header(std::string_view name, uint32_t mode, int64_t size, timespec mtime) {
  archive_entry_clear(e_);
  const std::string n(name);
  archive_entry_set_pathname(e_, n.c_str());
  archive_entry_set_filetype(e_, AE_IFREG);
  archive_entry_set_perm(e_, mode & 07777);
  archive_entry_set_size(e_, size);
  archive_entry_set_mtime(e_, mtime.tv_sec, mtime.tv_nsec);
  if (archive_write_header(a_, e_) != ARCHIVE_OK) return failed("write " + n);
  return base::Ok();
}

base::Status Writer::AddBytes(std::string_view name, std::string_view data, uint32_t mode, timespec mtime) {
  PELMAR_TRY(header(name, mode, static_cast<int64_t>(data.size()), mtime));
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kPiece);
    if (archive_write_data(a_, data.data(), n) != static_cast<la_ssize_t>(n))
      return failed("write " + std::string(name));
    data.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<bool> Writer::AddFile(std::string_view name, const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) return false;  // gone since it was listed: passed over
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  PELMAR_TRY(header(name, info.st_mode, info.st_size, info.st_mtim));
  std::vector<char> buf(kPiece);
  int64_t left = info.st_size;
  while (left > 0) {
    PELMAR_ASSIGN(size_t got, base::ReadFull(fd->get(), buf.data(), std::min<int64_t>(left, kPiece), "read " + path));
    if (got == 0) return base::IOError("read " + path + ": unexpected EOF");
    if (archive_write_data(a_, buf.data(), got) != static_cast<la_ssize_t>(got))
      return failed("write " + std::string(name));
    left -= static_cast<int64_t>(got);
  }
  return true;
}

base::Status Writer::Close() {
  if (archive_write_close(a_) != ARCHIVE_OK) return failed("close the bundle");
  return base::Ok();
}

}  // namespace pelmar::bundle
