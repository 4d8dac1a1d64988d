/*
 * Runs ServeCGI against small shell scripts and checks the status, fields and body that a Recorder
 * catches. Each script lives in a temporary folder that is also its working folder, so files it
 * leaves there show how far it got. Request bodies are either short texts or readers that make
 * their bytes on demand and can fail at a chosen offset. Together the cases cover the child's
 * environment, the parsing of the header section, streaming in both directions, and the ways a
 * request can end early.
 */
#include "http/cgi.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::http {
namespace {

// A CGI program: a shell script in a folder of the test's own.
class CGIScript {
 public:
  explicit CGIScript(const std::string& body) { dir_.Write("cgi.sh", body); }
  // The shell gets the script as an argument, so the file needs no execute permission. Relative
  // names in a script, such as marker or pid, resolve to the folder that File and Exists look in.
  CGI Handler() const {
    CGI c;
    c.program = "/bin/sh";
    c.args = {dir_.str("cgi.sh")};
    c.dir = dir_.str();
    return c;
  }
  // A missing file reads as empty text, because nothing is copied from a stream that failed to
  // open. The cancellation test polls on this.
  std::string File(const std::string& rel) const {
    std::ifstream in(dir_.str(rel));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(dir_.str(rel)); }
  std::string Path(const std::string& rel) const { return dir_.str(rel); }

 private:
  testkit::TempDir dir_{"cgi"};
};

class CGITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected error texts below are the English ones of each i18n::T pair.
    i18n::SetLocale([] { return std::string("en"); });
  }
};

// A request whose body is given as a reader.
Request streamed(std::shared_ptr<base::Reader> body, int64_t length) {
  Request r = NewRequest("POST", "/x");
  // ServeCGI and feed prefer bodyText over the reader, so it must be unset for the streaming path
  // to run.
  r.bodyText.reset();
  r.body = std::move(body);
  r.contentLength = length;
  return r;
}

// The lines of a text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(CGITest, GivesTheRequestVariablesButNoCredentials) {
  CGIScript script("printf 'Content-Type: text/plain\\n\\n'; env\n");
  CGI c = script.Handler();
  c.env = {"FIRST=1", "SECOND=2"};
  Request r = NewRequest("POST", "/repo/info/refs?service=git-upload-pack", "abc");
  r.remoteAddr = "127.0.0.1:5555";
  r.host = "example.test:8080";
  r.header.Set("Content-Type", "application/x-git-upload-pack-request");
  r.header.Set("Git-Protocol", "version=2");
  r.header.Add("X-Twice", "a");
  r.header.Add("X-Twice", "b");
  // One shared value lets a single search of the output cover all of these fields, whatever
  // variable name they might appear under.
  for (const char* secret :
       {"Authorization", "Proxy-Authorization", "Cookie", "X-Pelmar-Token", "X-Pelmar-Node-Token", "Proxy"})
    r.header.Set(secret, "sekrit");
  Recorder w;
  ServeCGI(c, w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain");
  const std::vector<std::string> env = lines(w.body());
  // Compares whole lines, so the repeated X-Twice field must arrive as exactly one variable
  // holding "a, b".
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  for (const char* want :
       {"FIRST=1", "SECOND=2", "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
        "QUERY_STRING=service=git-upload-pack", "PATH_INFO=/repo/info/refs", "CONTENT_LENGTH=3",
        "CONTENT_TYPE=application/x-git-upload-pack-request", "REMOTE_ADDR=127.0.0.1", "REMOTE_PORT=5555",
        "SERVER_NAME=example.test", "SERVER_PORT=8080", "HTTP_GIT_PROTOCOL=version=2", "HTTP_X_TWICE=a, b"})
    EXPECT_TRUE(has(want)) << want << "\n" << w.body();
  EXPECT_EQ(w.body().find("sekrit"), std::string::npos) << w.body();
  // Nothing but what it was given: not this program's own environment.
  EXPECT_FALSE(has("HOME=" + std::string(getenv("HOME") ? getenv("HOME") : "")));
}

TEST_F(CGITest, TheHeaderSectionDecidesTheAnswer) {
  // The doubled backslashes leave \n and \r for the shell's printf to turn into line ends. The
  // output stands inside single quotes as the format itself, so a new case must avoid single
  // quotes and plain percent signs.
  struct {
    const char* name;
    const char* output;  // what the program prints (printf format)
    int status;
    const char* body;
    const char* header;  // "Name=value" expected, or empty
  } cases[] = {
      {"plain", "Content-Type: text/plain\\n\\nhello", 200, "hello", "Content-Type=text/plain"},
      {"status", "Status: 403 Forbidden\\nContent-Type: text/plain\\n\\nno", 403, "no", ""},
      {"CRLF", "Status: 404 Not Found\\r\\nX-A: b\\r\\n\\r\\nnone", 404, "none", "X-A=b"},
      {"redirect", "Location: /elsewhere\\n\\n", 302, "", "Location=/elsewhere"},
      {"no blank line", "Content-Type: text/plain\\n", 502, "The CGI program gave no valid answer\n", ""},
      {"not a field", "hello world\\n\\nbody", 502, "The CGI program gave no valid answer\n", ""},
      {"bad status", "Status: abc\\n\\n", 502, "The CGI program gave no valid answer\n", ""},
      {"nothing", "", 502, "The CGI program gave no valid answer\n", ""},
  };
  for (const auto& tc : cases) {
    CGIScript script(std::string("printf '") + tc.output + "'\n");
    Request r = NewRequest("GET", "/x");
    Recorder w;
    ServeCGI(script.Handler(), w, r);
    EXPECT_EQ(w.code(), tc.status) << tc.name;
    EXPECT_EQ(w.body(), tc.body) << tc.name;
    if (*tc.header) {
      std::string h = tc.header;
      EXPECT_EQ(w.sentHeader().Get(h.substr(0, h.find('='))), h.substr(h.find('=') + 1)) << tc.name;
    }
  }
}

// Each field is 50 bytes with its newline, so the limit of 65536 bytes is passed within the
// 1311th. The script never ends by itself: the call returns only because ServeCGI kills it.
TEST_F(CGITest, AHeaderSectionWithoutEndIsCutOff) {
  // Fields forever: the runner stops reading at its limit and ends the program.
  CGIScript script("while :; do printf 'X-Field: 0123456789012345678901234567890123456789\\n'; done\n");
  Request r = NewRequest("GET", "/x");
  Recorder w;
  ServeCGI(script.Handler(), w, r);
  EXPECT_EQ(w.code(), 502);
}

TEST_F(CGITest, AProgramThatCannotStartIsBadGateway) {
  CGI c;
  c.program = "/nonexistent/program";
  Request r = NewRequest("GET", "/x");
  Recorder w;
  ServeCGI(c, w, r);
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(w.body(), "The CGI program could not start\n");
}

// A body of n bytes made as it is read: it never exists as a whole.
class madeBody : public base::Reader {
 public:
  madeBody(uint64_t n, uint64_t failAt = UINT64_MAX) : left_(n), failAt_(failAt) {}
  // Returns 0 once nothing is left, which means the end of the body. The failure is checked before
  // each read, so failAt 0 fails the very first one.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (sent_ >= failAt_) return base::Error(base::Kind::kTimeout, "the client stopped sending");
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    std::memset(buf, 'x', k);
    left_ -= k;
    sent_ += k;
    return k;
  }
  uint64_t sent() const { return sent_; }

 private:
  uint64_t left_;
  uint64_t sent_ = 0;
  uint64_t failAt_;
};

// The resident size of this process, in bytes.
int64_t residentBytes() {
  // The VmRSS line gives the size in kB, hence the factor 1024; stoll skips the blanks before the
  // number and stops at the unit.
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stoll(l.substr(6)) * 1024;
  return -1;
}

TEST_F(CGITest, StreamsABodyOfGigabytesThrough) {
  // Widened before the shift, since 2 << 30 does not fit a 32-bit int.
  constexpr uint64_t kSize = uint64_t(2) << 30;
  CGIScript script("printf 'Content-Type: text/plain\\n\\n'; wc -c\n");
  Request r = streamed(std::make_shared<madeBody>(kSize), static_cast<int64_t>(kSize));
  const int64_t before = residentBytes();
  Recorder w;
  ServeCGI(script.Handler(), w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(std::stoull(w.body()), kSize);
  // The allowance of 256 MiB is an eighth of the body, leaving room for buffers but not for a
  // whole copy.
  EXPECT_LT(residentBytes() - before, int64_t(256) << 20) << "the body was held in memory";
}

TEST_F(CGITest, AnAnswerBeforeTheBodyIsReadEndsTheRequest) {
  // The program answers and ends without reading its input.
  CGIScript script("printf 'Status: 413 Too Large\\n\\n'\n");
  // Far more than a pipe holds, so the feeder is still writing when the program ends. The failed
  // write must end the feeder quietly, without marking the body broken, or the 413 could not stand
  // and the join would wait.
  Request r = streamed(std::make_shared<madeBody>(uint64_t(1) << 30), int64_t(1) << 30);
  Recorder w;
  ServeCGI(script.Handler(), w, r);
  EXPECT_EQ(w.code(), 413);
}

TEST_F(CGITest, ABodyThatBreaksOffIsNeverTakenAsWhole) {
  // With the length unknown (chunked), only the end of input ends the body:
  // the program must not see one when the client stopped, whether at once
  // (before the program starts) or halfway.
  for (uint64_t at : {uint64_t(0), uint64_t(8) << 20}) {
    // The marker is written only after cat sees the end of its input. With blocks of 256 KiB, a
    // failure at 8 MiB comes on the 33rd read; the feeder then kills the program before closing
    // the pipe, so cat never gets that far.
    CGIScript script("cat > got; printf 'Content-Type: text/plain\\n\\ntaken'; echo whole > marker\n");
    Request r = streamed(std::make_shared<madeBody>(uint64_t(64) << 20, at), -1);
    Recorder w;
    ServeCGI(script.Handler(), w, r);
    EXPECT_EQ(w.code(), 400) << at;
    EXPECT_EQ(w.body(), "The request body broke off\n") << at;
    EXPECT_FALSE(script.Exists("marker")) << at;
  }
}

TEST_F(CGITest, TheRequestsEndEndsTheProgram) {
  // exec keeps the shell's process id, so the number in the file is that of the running tail.
  CGIScript script("echo $$ > pid; exec tail -f /dev/null\n");
  Request r = NewRequest("GET", "/x");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  r.ctx = ctx;
  // ServeCGI blocks this thread until the request ends, so the cancelling needs a thread of its
  // own.
  std::thread cancel([&] {
    // Once the program runs, the client goes away.
    if (testkit::Eventually([&] { return !script.File("pid").empty(); })) ctx.Cancel();
  });
  Recorder w;
  ServeCGI(script.Handler(), w, r);
  cancel.join();
  const std::string pid = script.File("pid");
  ASSERT_FALSE(pid.empty());
  // Signal 0 sends nothing and only asks whether the process exists. A dead child that nobody has
  // waited for still counts as existing, so this also requires it to have been reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the program still runs";
}

}  // namespace
}  // namespace pelmar::http
