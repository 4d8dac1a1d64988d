// Opening a file or an address with the system's own handler, and showing a
// file selected in the file manager. Every call starts a program and returns
// as soon as it has started (a start failure is returned); the program is
// waited for in the background so that it leaves nothing behind.
//
// On Linux: "xdg-open <file or address>" opens; revealing asks the file
// manager over D-Bus (gdbus, org.freedesktop.FileManager1.ShowItems) and,
// when that fails or takes over 10 s, opens the file's folder with xdg-open.
// Safe for concurrent use.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace pelmar::media {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an absolute file path or an http(s) address.
  virtual base::Status Open(const std::string& target) = 0;
  // Shows the file at an absolute path selected in the file manager.
  virtual base::Status Reveal(const std::string& path) = 0;
};

// The system's opener over a launcher (platform::RealLauncher() in the
// service), which must outlive every program it starts.
std::shared_ptr<Opener> SystemOpener(platform::Launcher& launcher);

// The "file://" address of an absolute path, percent-escaped.
std::string FileURI(const std::string& path);

// An opener for tests: records the calls and opens nothing.
class FakeOpener : public Opener {
 public:
  struct Call {
    bool reveal = false;
    std::string target;
    bool operator==(const Call&) const = default;
  };
  base::Status Open(const std::string& target) override;
  base::Status Reveal(const std::string& path) override;
  // Makes the next call fail with err.
  void FailNext(base::Error err);
  std::vector<Call> Calls() const;

 private:
  base::Status record(Call c);
  mutable std::mutex mu_;
  std::vector<Call> calls_;        // guarded by mu_
  std::deque<base::Error> fails_;  // guarded by mu_
};

}  // namespace pelmar::media
