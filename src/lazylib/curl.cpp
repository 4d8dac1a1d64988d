// libcurl's functions that this program calls, each going on to libcurl's own
// once the library is loaded.
#include <cstdarg>

// The checked forms of curl_easy_setopt and curl_easy_getinfo are macros;
// here the functions themselves are defined.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "lazylib/lazylib.h"
#include "lazylib/shim.h"

// X(return type, name, parameters, arguments, answer when libcurl cannot be loaded)
#define PELMAR_CURL_FUNCTIONS(X)                                                                                       \
  X(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)                                              \
  X(CURL*, curl_easy_init, (void), (), nullptr)                                                                        \
  X(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)                                                   \
  X(void, curl_easy_cleanup, (CURL * h), (h), )                                                                        \
  X(void, curl_easy_reset, (CURL * h), (h), )                                                                          \
  X(CURLcode, curl_easy_pause, (CURL * h, int bitmask), (h, bitmask), CURLE_FAILED_INIT)                               \
  X(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl is not loaded")                                 \
  X(const char*, curl_multi_strerror, (CURLMcode code), (code), "libcurl is not loaded")                               \
  X(void, curl_free, (void* p), (p), )                                                                                 \
  X(time_t, curl_getdate, (const char* p, const time_t* unused), (p, unused), -1)                                      \
  X(CURLM*, curl_multi_init, (void), (), nullptr)                                                                      \
  X(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                                 \
  X(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL * h), (m, h), CURLM_BAD_HANDLE)                              \
  X(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                                 \
  X(CURLMsg*, curl_multi_info_read, (CURLM * m, int* queued), (m, queued), nullptr)                                    \
  X(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_BAD_HANDLE)                          \
  X(CURLMcode, curl_multi_poll, (CURLM * m, struct curl_waitfd extra[], unsigned int nextra, int timeoutMs, int* ret), \
    (m, extra, nextra, timeoutMs, ret), CURLM_BAD_HANDLE)                                                              \
  X(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_BAD_HANDLE)                                                  \
  X(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data), (list, data), nullptr)        \
  X(void, curl_slist_free_all, (struct curl_slist * list), (list), )                                                   \
  X(CURLU*, curl_url, (void), (), nullptr)                                                                             \
  X(void, curl_url_cleanup, (CURLU * u), (u), )                                                                        \
  X(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags), (u, what, part, flags),     \
    CURLUE_BAD_HANDLE)                                                                                                 \
  X(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),                        \
    (u, what, part, flags), CURLUE_BAD_HANDLE)

namespace pelmar::lazylib {

namespace {

// The two variadic functions cannot come from the list: a generated definition passes its
// arguments on by name, and "..." has no names to pass. Each of them therefore has a slot here, an
// entry in load() and a definition below, written by hand, and the three have to be kept in step.
struct Api {
  PELMAR_CURL_FUNCTIONS(PELMAR_LAZYLIB_SLOT)
  CURLcode (*curl_easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  // The pointer type has to stay variadic. Calling a variadic function through a type with fixed
  // parameters is undefined, and some platforms pass the two kinds of arguments differently.
  CURLcode (*curl_easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
};
Api api;

base::Status load() {
  // No comma stands between the macro and the first entry written by hand, because the last
  // generated entry already ends in one.
  const Symbol symbols[] = {
      PELMAR_CURL_FUNCTIONS(PELMAR_LAZYLIB_SYMBOL){"curl_easy_setopt", reinterpret_cast<void**>(&api.curl_easy_setopt)},
      {"curl_easy_getinfo", reinterpret_cast<void**>(&api.curl_easy_getinfo)},
  };
  // The entries written by hand count like the others: a library without curl_easy_getinfo fails
  // the whole load and leaves every slot null.
  return Open("libcurl.so.4", symbols);
}

}  // namespace

// OK means that the slots are filled and nothing more. load() does not call curl_global_init,
// which is an ordinary entry of the list.
const base::Status& Curl() {
  static const base::Status loaded = load();
  return loaded;
}

namespace {
const base::Status& loaded() { return Curl(); }
}  // namespace

}  // namespace pelmar::lazylib

using pelmar::lazylib::api;

extern "C" {

// After a failed load only the return value carries the answer. curl_multi_perform gives
// CURLM_BAD_HANDLE and leaves *running as it was, and curl_url_get does the same with *part, so
// callers have to look at the code before the output.
PELMAR_CURL_FUNCTIONS(PELMAR_LAZYLIB_DEFINE)

// The option's number says the type of its one value (curl.h's CURLOPTTYPE_
// ranges), which goes on as that type.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  // Has to come before the slot is used, which is null after a failed load. Returning ahead of
  // va_start also means that no va_end is owed.
  if (!pelmar::lazylib::Curl().ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  // The tests give only upper bounds, so they have to stay in ascending order. CURLOPT_TIMEOUT
  // (13) stops at the first, CURLOPT_URL (10002) at the second, CURLOPT_WRITEFUNCTION (20011) at
  // the third and CURLOPT_INFILESIZE_LARGE (30115) at the fourth. With a higher bound tested
  // first, option 13 would be read as the wrong type.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    // The caller has to pass a real long, as with libcurl itself: 1L and not 1, since va_arg with
    // another type than the one passed is undefined.
    r = api.curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = api.curl_easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // The type serves only to carry the address. Nothing here calls through it, and libcurl reads
    // it back as the callback type of the option.
    r = api.curl_easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t has 64 bits even where long has 32, so reading it as a long could cut a large
    // size.
    r = api.curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    // Blob options pass a pointer to a struct curl_blob. This branch has no upper bound, so it
    // also takes any higher range.
    r = api.curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  // The result waits in r so that every branch passes through va_end before the return.
  va_end(ap);
  return r;
}

// Every piece of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!pelmar::lazylib::Curl().ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // What the pointer points to depends on info: a long for CURLINFO_RESPONSE_CODE, a char* for
  // CURLINFO_EFFECTIVE_URL. libcurl works that out from info itself, so one void* serves for all
  // of them.
  CURLcode r = api.curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

}  // extern "C"
