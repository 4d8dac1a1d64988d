// libarchive's functions that this program calls, each going on to
// libarchive's own once the library is loaded.
#include <archive.h>
#include <archive_entry.h>

#include "lazylib/lazylib.h"
#include "lazylib/shim.h"

// X(return type, name, parameters, arguments, answer when libarchive cannot be loaded)
#define PELMAR_ARCHIVE_FUNCTIONS(X)                                                                                   \
  X(struct archive*, archive_read_new, (void), (), nullptr)                                                           \
  X(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)                                                 \
  X(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)                                   \
  X(int, archive_read_open_memory, (struct archive * a, const void* buf, size_t size), (a, buf, size), ARCHIVE_FATAL) \
  X(int, archive_read_open,                                                                                           \
    (struct archive * a, void* client, archive_open_callback* open, archive_read_callback* read,                      \
     archive_close_callback* close),                                                                                  \
    (a, client, open, read, close), ARCHIVE_FATAL)                                                                    \
  X(int, archive_read_next_header, (struct archive * a, struct archive_entry * *entry), (a, entry), ARCHIVE_FATAL)    \
  X(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size), (a, buf, size), ARCHIVE_FATAL)       \
  X(const char*, archive_error_string, (struct archive * a), (a), "libarchive is not loaded")                         \
  X(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)                                    \
  X(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)                                          \
  X(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)

namespace pelmar::lazylib {

namespace {

struct Api {
  PELMAR_ARCHIVE_FUNCTIONS(PELMAR_LAZYLIB_SLOT)
};
Api api;

base::Status load() {
  const Symbol symbols[] = {PELMAR_ARCHIVE_FUNCTIONS(PELMAR_LAZYLIB_SYMBOL)};
  return Open("libarchive.so.13", symbols);
}

}  // namespace

const base::Status& Archive() {
  static const base::Status loaded = load();
  return loaded;
}

namespace {
const base::Status& loaded() { return Archive(); }
}  // namespace

}  // namespace pelmar::lazylib

extern "C" {

PELMAR_ARCHIVE_FUNCTIONS(PELMAR_LAZYLIB_DEFINE)

}  // extern "C"
