/*
 * Shared helpers for tests: temporary folders, files, environment settings and captured output.
 * Most objects here change something on construction and undo it in the destructor, so a test's
 * scope sets how long the change lasts. LogCapture and OutputCapture send output to a temporary
 * file and read it back from there. Failures to make a TempDir or write a file are reported as
 * gtest failures rather than returned.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::testkit {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the six X's inside tmpl itself, so tmpl is the real path only after success.
  if (::mkdtemp(tmpl.data()))
    path_ = tmpl;
  else
    ADD_FAILURE() << "cannot make a temporary folder under " << tmp;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::str(const std::string& rel) const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

void TempDir::Write(const std::string& rel, const std::string& data) const {
  fs::path p = path_ / rel;
  std::error_code ec;
  // An error here is not checked, as the write below then fails and reports it.
  fs::create_directories(p.parent_path(), ec);
  EXPECT_TRUE(base::WriteFileAtomic(p, data, 0644).ok()) << p;
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, is seen by
  // fail().
  out.close();
  EXPECT_FALSE(out.fail()) << "cannot write " << p;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SourcePath(const std::string& rel) { return (fs::path(PELMAR_SOURCE_DIR) / rel).string(); }

std::string Unique(const std::string& prefix) {
  // Counting starts at 1: in process 42, prefix "t" gives "t-42-1", then "t-42-2".
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A name set twice must pass back through its first value to the one before it.
ScopedEnv::~ScopedEnv() {
  while (!set_.empty()) set_.pop_back();  // in reverse order
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  set_.push_back(std::make_unique<base::ScopedEnv>(name, std::move(value)));
}

NetEnv::NetEnv(const Vars& vars) {
  // These are cleared first, so that a test's own vars can set any of them again.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "PELMAR_FETCH_ALLOW_PRIVATE", "VELMONT_FETCH_ALLOW_PRIVATE"})
    Set(name, std::nullopt);
  for (const auto& [k, v] : vars) Set(k, v);
}

bool UnderCI() {
  std::string s = base::Getenv("CI");
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true" || s == "1" || s == "yes";
}

std::string NeedMessage(const std::string& why) {
  return why + "\n(CI is set: a real part the install step provides is missing, so the test fails instead of skipping)";
}

LogCapture::LogCapture() {
  std::string tmpl = (fs::temp_directory_path() / "pelmar-log-XXXXXX").string();
  fd_ = ::mkstemp(tmpl.data());
  path_ = tmpl;
  base::SetLogFd(fd_);
}

LogCapture::~LogCapture() {
  // The log must leave fd_ before it is closed, or later lines could reach whatever file gets that
  // number next.
  base::SetLogFd(-1);
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string LogCapture::text() const {
  std::ifstream in(path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  std::string tmpl = (fs::temp_directory_path() / "pelmar-capture-XXXXXX").string();
  file_ = ::mkstemp(tmpl.data());
  ::unlink(tmpl.c_str());
  // Keeps the original target of fd_, which dup2 is about to replace, for restore().
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

OutputCapture::~OutputCapture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

// Ends the capture. fd_ shares its file offset with file_, so reading must first go back to the
// start.
std::string OutputCapture::Text() {
  restore();
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(file_, 0, SEEK_SET);
  while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs from both Text() and the destructor; saved_ at -1 makes the second call do nothing.
void OutputCapture::restore() {
  if (saved_ < 0) return;
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace pelmar::testkit
