// Libraries loaded on first use: libcurl, libpq, libarchive and ICU.
//
// The program is not linked with these: together they pull in some forty
// more libraries whose loading would cost every start of the program (the
// command line, the native host, the service's first answer), while most
// starts never make an outbound request, open a PostgreSQL table, read an
// archive or check an account name. This package defines the libraries' functions under their own
// names (the code that uses them includes the library's header and calls it
// as usual); the first call loads the library by its SONAME and every call
// goes on to the library's own function.
//
// A caller checks Curl(), Postgres(), Archive() or Icu() before its first call, and
// answers the error when the library cannot be loaded (it is not installed,
// or lacks a function this program needs): after a failed load the functions
// answer as the library does when it cannot work (a null handle, a failure
// code, nothing), never crash. The outcome of a load is kept for the life of
// the process. Everything here is safe for concurrent use.
#pragma once

#include <span>

#include "base/error.h"

namespace pelmar::lazylib {

// libcurl (libcurl.so.4), libpq (libpq.so.5), libarchive (libarchive.so.13)
// and ICU's common library (libicuuc of the headers' version): OK once the library is loaded with every function this
// program calls; else the error (kind kUnsupported), in both languages, with
// the loader's own reason.
const base::Status& Curl();
const base::Status& Postgres();
const base::Status& Archive();
const base::Status& Icu();

// One function to find in a library, and where its address goes.
struct Symbol {
  const char* name;
  void** slot;
};

// Loads the library soname (the loader's search rules) and fills every
// symbol's slot; the error names the library and the reason (not found, or
// the first symbol it lacks), and then no slot is filled.
base::Status Open(const char* soname, std::span<const Symbol> symbols);

}  // namespace pelmar::lazylib
