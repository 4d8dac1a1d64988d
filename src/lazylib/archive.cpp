// libarchive's functions that this program calls, each going on to
// libarchive's own once the library is loaded.
#include <archive.h>
#include <archive_entry.h>

#include "lazylib/lazylib.h"
#include "lazylib/shim.h"

// X(return type, name, parameters, arguments, answer when libarchive cannot be loaded)
#define PELMAR_ARCHIVE_FUNCTIONS(X)                                                                                    \
  X(struct archive*, archive_read_new, (void), (), nullptr)                                                            \
  X(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)                                                  \
  X(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)                                    \
  X(int, archive_read_open_memory, (struct archive * a, const void* buf, size_t size), (a, buf, size), ARCHIVE_FATAL)  \
  X(int, archive_read_open,                                                                                            \
    (struct archive * a, void* client, archive_open_callback* open, archive_read_callback* read,                       \
     archive_close_callback* close),                                                                                   \
    (a, client, open, read, close), ARCHIVE_FATAL)                                                                     \
  X(int, archive_read_next_header, (struct archive * a, struct archive_entry * *entry), (a, entry), ARCHIVE_FATAL)     \
  X(la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t size), (a, buf, size), ARCHIVE_FATAL)        \
  X(const char*, archive_error_string, (struct archive * a), (a), "libarchive is not loaded")                          \
  X(const char*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)                                     \
  X(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)                                           \
  X(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)                                                \
  X(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e), nullptr)                                \
  X(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)                                               \
  X(time_t, archive_entry_mtime, (struct archive_entry * e), (e), 0)                                                   \
  X(long, archive_entry_mtime_nsec, (struct archive_entry * e), (e), 0)                                                \
  X(struct archive*, archive_write_new, (void), (), nullptr)                                                           \
  X(int, archive_write_free, (struct archive * a), (a), ARCHIVE_FATAL)                                                 \
  X(int, archive_write_set_format_pax, (struct archive * a), (a), ARCHIVE_FATAL)                                       \
  X(int, archive_write_set_bytes_per_block, (struct archive * a, int n), (a, n), ARCHIVE_FATAL)                        \
  X(int, archive_write_set_format_option, (struct archive * a, const char* m, const char* o, const char* v),           \
    (a, m, o, v), ARCHIVE_FATAL)                                                                                       \
  X(int, archive_write_open,                                                                                           \
    (struct archive * a, void* client, archive_open_callback* open, archive_write_callback* write,                     \
     archive_close_callback* close),                                                                                   \
    (a, client, open, write, close), ARCHIVE_FATAL)                                                                    \
  X(int, archive_write_header, (struct archive * a, struct archive_entry * e), (a, e), ARCHIVE_FATAL)                  \
  X(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t size), (a, buf, size), ARCHIVE_FATAL) \
  X(int, archive_write_finish_entry, (struct archive * a), (a), ARCHIVE_FATAL)                                         \
  X(int, archive_write_close, (struct archive * a), (a), ARCHIVE_FATAL)                                                \
  X(struct archive_entry*, archive_entry_new, (void), (), nullptr)                                                     \
  X(void, archive_entry_free, (struct archive_entry * e), (e), )                                                       \
  X(struct archive_entry*, archive_entry_clear, (struct archive_entry * e), (e), nullptr)                              \
  X(void, archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name), )                       \
  X(void, archive_entry_set_filetype, (struct archive_entry * e, unsigned int type), (e, type), )                      \
  X(void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T perm), (e, perm), )                           \
  X(void, archive_entry_set_size, (struct archive_entry * e, la_int64_t size), (e, size), )                            \
  X(void, archive_entry_set_mtime, (struct archive_entry * e, time_t t, long ns), (e, t, ns), )

namespace pelmar::lazylib {

namespace {

// The slots, the symbol table and the definitions all expand from the one list, so a function is
// added or dropped by editing its X line alone. dlsym checks names and not types; a wrong
// signature in the list is caught instead by the compiler, because the definition at the end of
// the file then conflicts with the declaration in libarchive's header.
struct Api {
  // For archive_read_free this gives "int(*archive_read_free) (struct archive * a) = nullptr;".
  // The member may share the function's name because it lives in the scope of Api.
  PELMAR_ARCHIVE_FUNCTIONS(PELMAR_LAZYLIB_SLOT)
};
// Either every slot is null or every slot is filled, because Open stores the addresses only after
// it has found them all. The slots are written during the one run of load() and only read after
// that. The unnamed namespace keeps this object and its type apart from the Api and api of the
// other libraries' files.
Api api;

base::Status load() {
  // Each expansion ends in its own comma, so the list forms a complete initialiser. The array may
  // live on the stack: Open uses the entries only during the call, and what lasts are the
  // addresses it writes into api.
  const Symbol symbols[] = {PELMAR_ARCHIVE_FUNCTIONS(PELMAR_LAZYLIB_SYMBOL)};
  // The number in the SONAME stands for the library's binary interface, which has to be the one
  // that the included headers describe. A libarchive installed under another number is not found
  // by this name.
  return Open("libarchive.so.13", symbols);
}

}  // namespace

// The first caller runs load(); threads that arrive meanwhile wait for it to finish, as the
// language guarantees for a static local. Whoever sees an OK status therefore also sees the filled
// slots. A failure is kept as well, so installing the library later has no effect until the
// process restarts.
const base::Status& Archive() {
  static const base::Status loaded = load();
  return loaded;
}

namespace {
// The generated definitions call this one fixed name, whichever library they belong to. Internal
// linkage lets each library's file have its own.
const base::Status& loaded() { return Archive(); }
}  // namespace

}  // namespace pelmar::lazylib

extern "C" {

// The functions need C linkage and the global namespace to be the ones that the header declares.
// For the void functions the last argument in the list is empty, so the failure path becomes a
// plain "return ;". archive_read_data answers ARCHIVE_FATAL, which is negative, because 0 would
// read as the end of the entry's data.
PELMAR_ARCHIVE_FUNCTIONS(PELMAR_LAZYLIB_DEFINE)

}  // extern "C"
