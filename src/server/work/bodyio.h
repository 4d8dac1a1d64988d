// Streaming request bodies into files and into the work folder: the file
// routes (chunked uploads, local files, work-file writes) never hold a body in
// memory. Used on the request's own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "http/http.h"
#include "workfs/fs.h"

namespace pelmar::server::work {

// A reader of the request's body (its text form in tests, else the
// connection). Borrows r, which must outlive it.
std::unique_ptr<workfs::Reader> bodyReader(http::Request& r);

// What copyBody moved.
struct bodyCopy {
  int64_t bytes = 0;  // written to the file
  bool more = false;  // the body went on beyond max
};

// Appends at most max bytes of the body to the open file fd, then reads one
// byte more to tell whether the body went on (that byte is not written). A
// read or write failure is returned; *out then holds what was written.
base::Status copyBody(http::Request& r, int fd, int64_t max, bodyCopy* out);

}  // namespace pelmar::server::work
