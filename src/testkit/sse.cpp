/*
 * Reads a server-sent event stream from loopback, with a time limit on each wait. Bytes go from
 * the socket into raw_, lose the response head and any chunked framing there, and pass to the
 * parser, which splits them into lines and queues finished events. The reading calls share these
 * buffers, so what one call leaves over serves the next. ended_ means that the stream is over, as
 * opposed to a limit that ran out.
 */
#include "testkit/sse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/text.h"

namespace pelmar::testkit {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Input may be cut anywhere: "data: a\nda" handles one line and keeps "da" until the next call
// completes it.
void SSEParser::Feed(std::string_view bytes) {
  partial_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t nl = partial_.find('\n', start);
    if (nl == std::string::npos) break;
    // This view points into partial_, so the handled bytes are erased only after the loop.
    std::string_view l(partial_.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
  }
  partial_.erase(0, start);
}

void SSEParser::line(std::string_view l) {
  if (l.empty()) {
    // A blank line finishes an event. hasData_ is tested rather than the text, so a bare "data:"
    // still counts, while a second blank line in a row adds nothing.
    if (hasData_ || !name_.empty()) ready_.push_back(SSEEvent{name_.empty() ? "message" : name_, data_, false});
    name_.clear();
    data_.clear();
    hasData_ = false;
    return;
  }
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  // A line without a colon is a field name with an empty value. Only one space after the colon is
  // dropped, so further ones belong to the value.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // A leading colon marks a comment. It is queued at once and so comes out ahead of an event whose
  // lines are still arriving.
  if (colon == 0) {
    ready_.push_back(SSEEvent{"", std::string(value), true});
  } else if (field == "event") {
    name_ = std::string(value);
  } else if (field == "data") {
    // Two lines "data: a" and "data: b" give "a\nb"; the flag keeps a line break from leading the
    // first one.
    if (hasData_) data_ += '\n';
    data_ += value;
    hasData_ = true;
  }
}

std::optional<SSEEvent> SSEParser::Pop() {
  if (ready_.empty()) return std::nullopt;
  SSEEvent e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

// Only connects and sends the request; the answer is first read by a later call. A failure here
// shows as ended_.
SSEClient::SSEClient(uint16_t port, std::string_view target, const std::vector<std::string>& header) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    ended_ = true;
    return;
  }
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nAccept: text/event-stream\r\n";
  bool host = false;
  for (const auto& h : header) {
    req += h + "\r\n";
    // The name is compared in lower case, so a caller's own "HOST: x" also suppresses the default
    // one.
    host = host || lower(h.substr(0, h.find(':'))) == "host";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  req += "\r\n";
  std::string_view s = req;
  // send may take only part of the request, so the loop goes on with the rest.
  while (!s.empty()) {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ended_ = true;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

SSEClient::~SSEClient() { Close(); }

void SSEClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Adds at most one buffer of bytes to raw_. False has two meanings that callers tell apart by
// ended_: it is set when the peer closed or the read failed, and left alone when the time ran out.
bool SSEClient::readSome(Clock::time_point until) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  if (left < 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[8192];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

// Can be called again after a timeout, since the part of the head received so far stays in raw_.
// Once the head is read it returns at once.
bool SSEClient::ReadHead(std::chrono::milliseconds limit) {
  if (headRead_) return true;
  auto until = Clock::now() + limit;
  size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(until)) return false;
  }
  std::string_view head(raw_.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  size_t sp = statusLine.find(' ');
  if (sp != std::string_view::npos) status_ = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  // The first pass steps over the status line. The last header line has no line end within the
  // view, which stops the loop after it is stored; a repeated name keeps its last value.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view f = head.substr(0, eol);
    size_t colon = f.find(':');
    if (colon == std::string_view::npos) continue;
    header_[lower(base::TrimSpaceView(f.substr(0, colon)))] = std::string(base::TrimSpaceView(f.substr(colon + 1)));
  }
  chunked_ = lower(Header("transfer-encoding")).find("chunked") != std::string::npos;
  // Comes after the last use of the view into raw_; what remains is the start of the body.
  raw_.erase(0, end + 4);
  headRead_ = true;
  return true;
}

std::string SSEClient::Header(std::string_view lowerName) const {
  auto it = header_.find(std::string(lowerName));
  return it == header_.end() ? std::string() : it->second;
}

// Hands the complete chunks received so far to the parser.
void SSEClient::dechunk() {
  if (!chunked_) {
    parser_.Feed(raw_);
    raw_.clear();
    return;
  }
  for (;;) {
    size_t eol = raw_.find("\r\n");
    if (eol == std::string::npos) return;
    size_t size = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
    // The zero-size chunk ends the stream even if the connection stays open; trailers after it are
    // dropped.
    if (size == 0) {
      ended_ = true;
      raw_.clear();
      return;
    }
    // A chunk is passed on only when whole: "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10 bytes, and
    // until then it waits in raw_.
    if (raw_.size() < eol + 2 + size + 2) return;
    parser_.Feed(std::string_view(raw_).substr(eol + 2, size));
    raw_.erase(0, eol + 2 + size + 2);
  }
}

std::optional<SSEEvent> SSEClient::Next(std::chrono::milliseconds limit) {
  // Taken before the head is read, so the limit covers the head and the event together.
  auto until = Clock::now() + limit;
  if (!ReadHead(limit)) return std::nullopt;
  for (;;) {
    // Bytes already received are used before the socket is read, so queued events still come out
    // after the stream has ended.
    dechunk();
    if (auto e = parser_.Pop()) return e;
    if (ended_ || !readSome(until)) return std::nullopt;
  }
}

std::optional<SSEEvent> SSEClient::NextEvent(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    // Skipped comments do not renew the limit. Once it is used up, Next can still return what is
    // already buffered.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto e = Next(left);
    if (!e || !e->comment) return e;
  }
}

// Events with other names are taken off the queue and lost, so a test has to wait for names in the
// order they arrive.
std::optional<SSEEvent> SSEClient::NextNamed(std::string_view name, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto e = Next(left);
    if (!e || (!e->comment && e->name == name)) return e;
  }
}

bool SSEClient::WaitEnd(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  if (!ReadHead(limit)) return ended_;
  while (!ended_) {
    dechunk();
    // Events are thrown away here, so read the ones that matter before waiting for the end.
    while (parser_.Pop()) {
    }
    if (ended_) break;
    if (!readSome(until)) return ended_;
  }
  return true;
}

}  // namespace pelmar::testkit
