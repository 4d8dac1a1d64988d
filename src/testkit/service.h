// A service on loopback: the built `pelmar` program started as a user would,
// with a data folder and a home of the test's own, listening on a free port of
// 127.0.0.1, and stopped by its process id when the object goes.
//
// The constructor returns once the service answers its status route (auth/me
// in a server deployment), or it failed to: error() says why. Raw HTTP/1.1 requests go to it with Call.
// One object belongs to one test; it is not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelmar::platform {
class Process;
}

namespace pelmar::testkit {

class Service {
 public:
  struct Options {
    std::string program;           // the built program
    std::string dataDir;           // PELMAR_DIR: made when missing, kept after the stop
    std::string home;              // HOME: the data folder's parent when empty
    bool server = false;           // PELMAR_MODE=server
    std::vector<std::string> env;  // more "NAME=value" entries, in place of inherited ones of their names
    int port = 0;                  // PELMAR_PORT: a free one when 0
  };
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://127.0.0.1:<port>"; empty when it did not start.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The service's process id; 0 when it did not start.
  int pid() const;
  const std::string& error() const { return error_; }
  // The service's standard error so far.
  std::string log() const;

  // One request: the status and the body of the answer (0 when there was
  // none). The request goes as given, so it carries its own headers.
  std::pair<int, std::string> Call(const std::string& rawRequest) const;
  // An API request of this computer (X-Pelmar: 1, Connection: close) to
  // /_velmont/api/<path>.
  std::pair<int, std::string> API(const std::string& method, const std::string& path,
                                  const std::string& body = "") const;

 private:
  Options o_;
  std::unique_ptr<platform::Process> proc_;
  std::string url_, error_, logFile_;
  int port_ = 0;
};

// Sends a raw HTTP request to 127.0.0.1:port and reads the answer to its end
// (at most 30 s): the status and the body (chunked bodies are decoded).
std::pair<int, std::string> RawCall(int port, const std::string& rawRequest);

}  // namespace pelmar::testkit
