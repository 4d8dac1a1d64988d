// An HTTP-to-CGI bridge: one request answered by a CGI program (RFC 3875),
// such as git's http-backend.
//
// The program gets the caller's environment list first, in its order, then
// the standard request variables (method, query, path information, content
// type and length, remote address, server protocol) and the request's header
// fields as HTTP_* variables, except those that carry credentials
// (Authorization, Cookie, the service's own token fields) and Proxy, so that
// no secret reaches a child. The request body is streamed to the program's
// standard input and its answer streamed back while both flow, so bodies of
// gigabytes never sit in memory; the program's header section ("Status:"
// and the fields before the blank line) is at most 64 KiB. What the program
// writes to its standard error is logged (up to 64 KiB a request).
//
// The child ends with the request: a client that goes away, a body that
// breaks off or a server shutting down ends its whole process tree, so a
// truncated body is never taken as a whole one. Any thread; one call serves
// one request on the calling thread (plus a thread of its own that feeds
// the body).
#pragma once

#include <string>
#include <vector>

#include "http/http.h"

namespace pelmar::platform {
class Launcher;
}

namespace pelmar::http {

struct CGI {
  std::string program;                     // the program's path
  std::vector<std::string> args;           // its arguments
  std::string dir;                         // its working folder
  std::vector<std::string> env;            // "NAME=value", given before the request variables
  platform::Launcher* launcher = nullptr;  // the real launcher when null
};

// Answers r through the program. A program that cannot start, or whose
// answer has no valid header section, is answered 502 with a short text
// (when nothing was sent yet).
void ServeCGI(const CGI& cgi, ResponseWriter& w, Request& r);

}  // namespace pelmar::http
