// pelmar upload of a large file in both modes beside curl -F of the same file.
// The file is sparse (its bytes come from the page cache, not the disk), and
// the receiver is a loopback sink that reads each body to its end and drops
// it, so the figures are the senders' own. Each sender runs as a child; its
// peak resident size comes from wait4.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Times three upload commands against an HTTP receiver that runs on threads of this process. The
// receiver takes a free loopback port, which main passes to curl in the URL and to the other
// program in its environment, so it has to exist before either is built. Each command is forked in
// a temporary folder holding the file and a small config, and runs twice. The exit status travels
// with the time and memory figures, so a failed sender shows a rate of zero and makes the whole
// program fail.
extern char** environ;

namespace {

// Reads each request's head and Content-Length bytes of body, then answers
// an upload record.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at zero, so the kernel chose one; getsockname writes it back into a.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, because the loop reads fd_, which must already be listening.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is also the normal way out: the destructor's shutdown makes the blocked accept4
        // fail.
        if (c < 0) return;
        // The detached thread gets only the descriptor and serve is static, so it never touches
        // the Sink and may outlive it.
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, so the accepting thread can't use a descriptor number that has been
    // given out again.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  static void serve(int c) {
    std::vector<char> buf(1 << 20);
    std::string head;
    size_t end;
    // The head may arrive in pieces, and the last piece may carry the first bytes of the body
    // along.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf.data(), static_cast<size_t>(n));
    }
    std::string lower = head.substr(0, end);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    long long want = 0;
    // 15 is the length of "content-length:", and atoll skips the space after it. Without the
    // header want stays 0 and the answer goes out at once.
    if (size_t at = lower.find("content-length:"); at != std::string::npos) want = std::atoll(lower.c_str() + at + 15);
    // curl may hold back a large body until this interim answer comes or a timeout passes;
    // replying keeps that wait out of its time.
    if (lower.find("expect: 100-continue") != std::string::npos) {
      const char* go = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c, go, std::strlen(go), MSG_NOSIGNAL);
    }
    // Body bytes already read with the head count too: 1000 bytes with the blank line at 196 leave
    // 1000 - 196 - 4 = 800.
    long long got = static_cast<long long>(head.size() - end - 4);
    while (got < want) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    const std::string body =
        "{\"url\":\"/_pelmar/uploaded/0.mp4\",\"ref\":\"local:0.mp4\",\"size\":" + std::to_string(got) +
        ",\"content_type\":\"video/mp4\"}";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  long maxRSSKiB = 0;
  // Stays -1 for a child that did not exit normally, such as one ended by a signal.
  int status = -1;
};

// Runs argv with env in dir, its output dropped; wall time and peak RSS.
Run runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
  // Both arrays only borrow the strings' memory. They are built before the fork because another
  // thread may hold the allocator's lock at that moment, and a child that then allocated could
  // hang.
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit leaves without flushing the stdio buffers copied from the parent. 126 marks a failed
    // chdir and 127 a failed exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  // The interval covers fork, exec and program start as well as the transfer.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB.
  r.maxRSSKiB = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The better of two runs.
Run best(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
  Run a = runChild(argv, env, dir), b = runChild(argv, env, dir);
  // A failed first run is returned as it is; a failed second one leaves the first run's time
  // standing.
  if (a.status != 0) return a;
  // Time is the lower of the two but memory the higher: 2.0 s with 50000 KiB and 1.8 s with 52000
  // KiB give 1.8 s and 52000 KiB.
  return b.status == 0 && b.seconds < a.seconds ? Run{b.seconds, std::max(a.maxRSSKiB, b.maxRSSKiB), 0}
                                                : Run{a.seconds, std::max(a.maxRSSKiB, b.maxRSSKiB), 0};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 4096;
  // The default 4096 becomes 4294967296 bytes, more than 32 bits hold, hence long long.
  const long long bytes = mib << 20;
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/pelmar-upload-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::perror("mkdtemp"), 1;
  const std::filesystem::path t(tmpl);
  std::filesystem::create_directories(t / "data");
  std::ofstream(t / "data" / "config.json") << R"({"language":"en"})";
  const std::string file = (t / "clip.mp4").string();
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ftruncate sets the length without writing data, so even a large file takes almost no disk
    // space.
    if (fd < 0 || ::ftruncate(fd, bytes) != 0) return std::perror("sparse file"), 1;
    ::close(fd);
  }
  Sink sink;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The caller's own settings must not reach the children, and HOME is dropped so that the one
    // added below is the only one.
    if (kv.rfind("PELMAR_", 0) == 0 || kv.rfind("VELMONT_", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + t.string());
  env.push_back("PELMAR_DIR=" + (t / "data").string());
  env.push_back("PELMAR_PORT=" + std::to_string(sink.port()));
  // Keeps a proxy set in the caller's environment from standing between curl and the loopback
  // receiver.
  env.push_back("NO_PROXY=*");
  const std::string url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/_velmont/api/local/upload";

  const Run curl =
      best({"curl", "-s", "-o", "/dev/null", "-H", "X-Velmont: 1", "-F", "file=@clip.mp4", url}, env, t.string());
  const Run assets = best({PELMAR_PROGRAM, "upload", "clip.mp4"}, env, t.string());
  const Run local = best({PELMAR_PROGRAM, "upload", "--local", "clip.mp4"}, env, t.string());
  // The program's own start, for what the upload adds to it.
  const Run start = runChild({PELMAR_PROGRAM, "--version"}, env, t.string());
  // 4096 MiB in 2 s gives 2048; a failed run gives 0 whatever time it took.
  auto rate = [&](const Run& r) { return r.status == 0 ? static_cast<double>(bytes) / (1 << 20) / r.seconds : 0.0; };
  std::printf("pelmar upload of %lld MiB over loopback (load average %s)\n", mib, loadAverage().c_str());
  std::printf("  %-22s %9.1f MiB/s  peak RSS %6.1f MiB\n", "curl -F (peer)", rate(curl), curl.maxRSSKiB / 1024.0);
  std::printf("  %-22s %9.1f MiB/s  peak RSS %6.1f MiB  %.2fx the peer\n", "pelmar upload", rate(assets),
              assets.maxRSSKiB / 1024.0, rate(assets) / rate(curl));
  std::printf("  %-22s %9.1f MiB/s  peak RSS %6.1f MiB  %.2fx the peer\n", "pelmar upload --local", rate(local),
              local.maxRSSKiB / 1024.0, rate(local) / rate(curl));
  std::printf("  %-22s %9s        peak RSS %6.1f MiB\n", "pelmar --version", "", start.maxRSSKiB / 1024.0);
  std::filesystem::remove_all(t);
  // The --version run has no say in the exit code.
  return curl.status == 0 && assets.status == 0 && local.status == 0 ? 0 : 1;
}
