// The fake-llm server: Beast parses requests; answers are written as raw
// bytes so a scene decides exactly where the body is cut, stalls or breaks.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/fakellm/scene.h"

namespace hoxel::fakellm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Whether the other end of a connection has closed it (it sends nothing else).
bool peerGone(int fd) {
  // POLLRDHUP also reports a peer that has shut down only its sending side. The zero timeout makes
  // this a check, not a wait.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // Peeking leaves a waiting byte in place for the request parser. A result of 0 is an orderly
  // close and a negative one an error; a byte already sent ahead counts as a live peer.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Flattens message content to plain text, calling itself for nested content. For example
// [{"text":"a"},{"content":[{"text":"b"}]}] gives "a\nb"; null or any other shape gives an empty
// string.
std::string textOf(const bj::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content.get_array()) {
    if (!b.is_object()) continue;
    const bj::object& o = b.get_object();
    auto t = o.find("text");
    if (t != o.end() && t->value().is_string()) {
      if (!out.empty()) out += "\n";
      out += t->value().get_string();
    }
    auto c = o.find("content");  // a tool result's content
    if (c != o.end()) {
      std::string inner = textOf(c->value());
      if (!inner.empty()) {
        if (!out.empty()) out += "\n";
        out += inner;
      }
    }
  }
  return out;
}

// The last user (or tool-result) text of a request body.
std::string lastUserText(Dialect d, const bj::value& body) {
  // A body that failed to parse arrives here as null and yields an empty text, so the request
  // still gets a scene.
  if (!body.is_object()) return "";
  const bj::object& o = body.get_object();
  if (d == Dialect::kResponses) {
    auto in = o.find("input");
    if (in == o.end() || !in->value().is_array()) return "";
    const bj::array& items = in->value().get_array();
    // Walks from the newest item back and stops at the first match, even if its text is empty. In
    // this dialect a tool result is an item with a type instead of a role.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!it->is_object()) continue;
      const bj::object& item = it->get_object();
      auto role = item.find("role");
      if (role != item.end() && role->value() == "user")
        return textOf(item.contains("content") ? item.at("content") : bj::value());
      auto type = item.find("type");
      if (type != item.end() && type->value() == "function_call_output" && item.contains("output"))
        return textOf(item.at("output"));
    }
    return "";
  }
  auto ms = o.find("messages");
  if (ms == o.end() || !ms->value().is_array()) return "";
  const bj::array& msgs = ms->value().get_array();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!it->is_object()) continue;
    const bj::object& m = it->get_object();
    auto role = m.find("role");
    if (role == m.end()) continue;
    // Chat sends tool results under their own role, while Anthropic nests them in a user message,
    // where textOf finds them.
    if (role->value() == "user" || role->value() == "tool")
      return textOf(m.contains("content") ? m.at("content") : bj::value());
  }
  return "";
}

// The name becomes part of a file path in pick, so separators and ".." are refused: "slow-1.v2"
// passes, "../x" does not.
bool validSceneName(const std::string& n) {
  if (n.empty() || n.size() > 100 || n.find("..") != std::string::npos) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte of a non-ASCII name
  // can be.
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Writes a chunk size as HTTP chunked coding wants it, without a prefix: 26 becomes "1a".
std::string hex(size_t n) {
  std::ostringstream s;
  s << std::hex << n;
  return s.str();
}

}  // namespace

// Ignores case and returns the first match. A missing header and an empty one look the same to the
// caller.
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (pelmar::base::EqualFold(k, name)) return v;
  return "";
}

// Shared by the Server, the accept thread and one thread per connection, each holding a
// shared_ptr, so it outlives whichever ends first.
struct Server::State {
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  int port = 0;
  std::string host;

  mutable std::mutex mu;
  // Also signalled by release, so every wait on it needs a predicate that tells the two events
  // apart.
  std::condition_variable stopCv;                    // signalled when stopping
  std::deque<Scene> queue;                           // guarded by mu
  std::vector<Recorded> requests;                    // guarded by mu
  std::string scenesDir;                             // guarded by mu
  int conns = 0;                                     // guarded by mu
  std::map<int, std::shared_ptr<tcp::socket>> live;  // guarded by mu
  std::vector<std::thread> threads;                  // guarded by mu
  int64_t released = 0;                              // guarded by mu: gate releases so far
  int64_t passed = 0;                                // guarded by mu: gates passed so far

  // Waits up to ms; false when the server is stopping.
  bool pause(int64_t ms) {
    std::unique_lock<std::mutex> lk(mu);
    // A release wakes this wait too, but the predicate looks only at stopping, so the pause goes
    // on for its remaining time.
    return !stopCv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
  }

  // Counting instead of setting a flag lets releases add up: two calls open two gates, even when
  // no answer is waiting yet. All waiters are woken because a single wake-up could go to a thread
  // in pause.
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    ++released;
    stopCv.notify_all();
  }

  // Waits at a gate until a release lets it pass (true), the peer goes or the
  // server stops (false).
  bool gate(int fd) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu);
        // Sleeps in slices of 50 ms, because a peer that closes its connection does not signal the
        // condition variable.
        if (stopCv.wait_for(lk, std::chrono::milliseconds(50),
                            [this] { return stopping.load() || released > passed; })) {
          if (stopping.load()) return false;
          // Counted under the same lock as the test, so when two connections wait, one release
          // lets only one of them through.
          ++passed;
          return true;
        }
      }
      if (peerGone(fd)) return false;
    }
  }

  // Takes one scene or an array. Everything is parsed before the lock is taken, so one bad entry
  // leaves the queue as it was.
  base::Status queueJSON(const std::string& text, bool front) {
    PELMAR_ASSIGN(bj::value v, pelmar::base::json::Parse(text));
    std::vector<Scene> scenes;
    if (v.is_array()) {
      for (const auto& x : v.get_array()) {
        PELMAR_ASSIGN(Scene s, parseScene(x));
        scenes.push_back(std::move(s));
      }
    } else {
      PELMAR_ASSIGN(Scene s, parseScene(v));
      scenes.push_back(std::move(s));
    }
    std::lock_guard<std::mutex> lk(mu);
    // Both ways keep the order of the array: with [A, B] put in front, A is answered next and then
    // B.
    if (front)
      queue.insert(queue.begin(), scenes.begin(), scenes.end());
    else
      queue.insert(queue.end(), scenes.begin(), scenes.end());
    return {};
  }

  // The scene for a dialect request.
  Scene pick(Dialect d, const bj::value& body) {
    {
      // Queued scenes come first, whatever the dialect or the text. With several connections, the
      // order in which requests get here decides who takes which.
      std::lock_guard<std::mutex> lk(mu);
      if (!queue.empty()) {
        Scene s = std::move(queue.front());
        queue.pop_front();
        return s;
      }
    }
    std::string text = lastUserText(d, body);
    const std::string mark = "[[scene:";
    if (size_t at = text.find(mark); at != std::string::npos) {
      size_t end = text.find("]]", at);
      // For "[[scene:slow]]" the mark is 8 long and "]]" is at 12, so 12 - 0 - 8 = 4 characters
      // are taken. Without a closing "]]" the name is empty and ends in the 404 below.
      std::string name = text.substr(at + mark.size(), end == std::string::npos ? 0 : end - at - mark.size());
      std::string dir;
      {
        // The directory is copied so that the file is read without holding mu, which queueJSON
        // also locks for itself.
        std::lock_guard<std::mutex> lk(mu);
        dir = scenesDir;
      }
      if (validSceneName(name) && !dir.empty()) {
        std::ifstream in(dir + "/" + name + ".json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // The file goes through the queue so that it may hold an array: its first scene answers
        // this request and the others stay in front for the next ones.
        if (in && queueJSON(ss.str(), true).ok()) {
          std::lock_guard<std::mutex> lk(mu);
          Scene s = std::move(queue.front());
          queue.pop_front();
          if (s.name.empty()) s.name = name;
          return s;
        }
      }
      // A refused name, an unset directory, an unreadable file and a scene that does not parse all
      // end here, so a wrong marker shows up as an error and not as an echo.
      Scene s;
      s.name = "unknown-scene";
      s.status = 404;
      s.body = R"({"error":{"type":"not_found_error","message":"fake-llm: no scene named )" + name + "\"}}";
      return s;
    }
    return defaultScene(text);
  }

  std::string requestsJSON() const {
    bj::array out;
    std::lock_guard<std::mutex> lk(mu);
    for (const Recorded& r : requests) {
      bj::object h;
      // Assigning by key keeps the last value of a repeated header; the list in Recorded still has
      // them all.
      for (const auto& [k, v] : r.headers) h[k] = v;
      boost::system::error_code ec;
      bj::value parsed = bj::parse(r.body, ec);
      // The body is given both as received and parsed; "json" is null when it is not valid JSON.
      out.push_back(bj::object{{"method", r.method},
                               {"path", r.path},
                               {"target", r.target},
                               {"headers", std::move(h)},
                               {"body", r.body},
                               {"json", ec ? bj::value(nullptr) : std::move(parsed)},
                               {"conn", r.conn},
                               {"scene", r.scene}});
    }
    return pelmar::base::json::Write(out, {.escape_html = false});
  }

  void serve(int conn, std::shared_ptr<tcp::socket> sock);
  bool answer(int conn, tcp::socket& sock, const Scene& s, Dialect d, const std::string& model);
};

namespace {

// asio::write loops until all bytes are sent or an error occurs, so false means that the
// connection is broken.
bool writeAll(tcp::socket& sock, std::string_view data) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

void respond(tcp::socket& sock, int status, const std::string& type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The result is ignored: if the connection broke, the next read in serve fails and ends the
  // loop.
  writeAll(sock, head + body);
}

}  // namespace

// Writes a scene's answer. False when the connection must end.
bool Server::State::answer(int, tcp::socket& sock, const Scene& s, Dialect d, const std::string& model) {
  if (s.delayHeadersMs > 0 && !pause(s.delayHeadersMs)) return false;
  // A scene with its own body takes this path even with status 200. Steps, gates, cuts and limits
  // have no effect here.
  if (s.status != 200 || !s.body.empty()) {
    bool typed = false;
    // The default type is added only if the scene sets none in any letter case, so the header is
    // not sent twice.
    for (const auto& [k, v] : s.headers) typed = typed || base::EqualFold(k, "Content-Type");
    std::string head = "HTTP/1.1 " + std::to_string(s.status) + " X\r\n";
    if (!typed) head += "Content-Type: application/json\r\n";
    for (const auto& [k, v] : s.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n";
    return writeAll(sock, head + s.body);
  }
  std::vector<std::string> events = render(d, s, model);
  // Gates: the body waits at each, at its byte offset, for a release.
  std::vector<size_t> gates;
  {
    std::vector<std::string> kept;
    size_t at = 0;
    for (auto& e : events) {
      // Gate marks are taken out and only their offsets kept. With events of 100 and 50 bytes
      // around a gate, the offset is 100.
      if (e == kGateMark) {
        gates.push_back(at);
        continue;
      }
      // Close and stall marks are not body bytes, so they must not shift the offsets of later
      // gates.
      if (e != kCloseMark && e != kStallMark) at += e.size();
      kept.push_back(std::move(e));
    }
    events.swap(kept);
  }
  // A close or stall mark of the script ends the body there.
  Scene sc = s;
  // The first mark wins: later events are dropped, and its offset replaces the scene's own limit
  // of that kind in the copy.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != kCloseMark && events[i] != kStallMark) continue;
    int64_t at = 0;
    for (size_t j = 0; j < i; ++j) at += static_cast<int64_t>(events[j].size());
    if (events[i] == kCloseMark)
      sc.closeAfter = at;
    else
      sc.stallAfter = at;
    events.resize(i);
    // After events of 10 and 20 bytes the cut is at 30 and the body is 31 long. At equal length
    // the checks below would take the answer as complete and end it normally.
    events.push_back(" ");  // keeps the body longer than the cut
    break;
  }
  const Scene& sn = sc;
  std::string body;
  for (const auto& e : events) body += e;
  // Cut points of the body.
  std::vector<size_t> cuts;
  // An explicit split goes before chunk, chunk before bulk; otherwise each event is a piece of its
  // own.
  if (!sn.split.empty()) {
    cuts = sn.split;
  } else if (sn.chunk > 0 || sn.bulk) {
    size_t n = sn.chunk > 0 ? sn.chunk : 65536;
    // With n = 4 and a body of 10 bytes this gives 4 and 8; the end, 10, is added below for all
    // the cases.
    for (size_t at = n; at < body.size(); at += n) cuts.push_back(at);
  } else {
    size_t at = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) cuts.push_back(at += events[i].size());
  }
  cuts.push_back(body.size());
  // Each gate is also a cut, so that no piece runs across it. The loop below only moves forward,
  // hence the sort.
  cuts.insert(cuts.end(), gates.begin(), gates.end());
  std::sort(cuts.begin(), cuts.end());
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  for (const auto& [k, v] : sn.headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  // The head goes out before any gate is reached, so a gate at offset 0 holds back the body but
  // not the status.
  if (!writeAll(sock, head)) return false;

  size_t limit = body.size();
  if (sn.closeAfter >= 0) limit = std::min(limit, static_cast<size_t>(sn.closeAfter));
  if (sn.stallAfter >= 0) limit = std::min(limit, static_cast<size_t>(sn.stallAfter));
  size_t pos = 0;
  for (size_t cut : cuts) {
    // Cuts past the limit shrink to it, and those that bring nothing new are skipped: cuts 4, 8,
    // 10 with limit 6 send bytes 0 to 4, then 4 to 6.
    cut = std::min(cut, limit);
    if (cut <= pos) continue;
    // The delay lies between pieces; the first one goes out without it.
    if (pos > 0 && sn.delayEventsMs > 0 && !pause(sn.delayEventsMs)) return false;
    // The gate is tested at the start of a piece, so everything before its offset has been written
    // by the time the answer waits.
    if (std::find(gates.begin(), gates.end(), pos) != gates.end() && !gate(sock.native_handle())) return false;
    // Each piece is one HTTP chunk, written by one call: size in hex, data, line end.
    std::string piece = hex(cut - pos) + "\r\n";
    piece.append(body, pos, cut - pos);
    piece += "\r\n";
    if (!writeAll(sock, piece)) return false;
    pos = cut;
  }
  // Leaves out the final zero chunk, so the client sees a body that breaks off. A limit at or past
  // the end of the body has no effect.
  if (sn.closeAfter >= 0 && static_cast<size_t>(sn.closeAfter) < body.size()) return false;
  // The loop waits only before bytes still to be sent, so a gate after the last event is handled
  // here, holding back the final chunk.
  if (pos == body.size() && std::find(gates.begin(), gates.end(), pos) != gates.end() && !gate(sock.native_handle()))
    return false;
  if (sn.stallAfter >= 0 && static_cast<size_t>(sn.stallAfter) < body.size()) {
    // Hold the connection, sending nothing, until the peer goes or we stop.
    int fd = sock.native_handle();
    // The short poll timeout lets the loop notice stopping even when the peer stays silent.
    while (!stopping.load()) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) {
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
    return false;
  }
  return writeAll(sock, "0\r\n\r\n");
}

// Runs on the connection's own thread and handles its requests one after another. Control routes
// are answered directly; dialect routes go through pick, the record and answer.
void Server::State::serve(int conn, std::shared_ptr<tcp::socket> sock) {
  // Lives outside the loop because a read may already take in bytes of the next request, which
  // must be kept for it.
  beast::flat_buffer buf;
  for (;;) {
    // A Beast parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(512u << 20);
    parser.header_limit(1u << 20);
    boost::system::error_code ec;
    http::read(*sock, buf, parser, ec);
    // Covers a peer that closed between requests as well as the shutdown by Stop, which wakes a
    // blocked read.
    if (ec) break;
    const auto& req = parser.get();
    Recorded rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // A proxy's request names the whole address: keep its path.
    std::string target = rec.target;
    if (size_t scheme = target.find("://"); target.front() != '/' && scheme != std::string::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    rec.path = target.substr(0, target.find('?'));
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.conn = conn;
    bool keep = req.keep_alive();

    // Handled before anything is recorded, so control calls do not appear in the request list.
    if (rec.path.rfind("/_fake/", 0) == 0) {
      if (rec.path == "/_fake/requests" && rec.method == "GET") {
        respond(*sock, 200, "application/json", requestsJSON());
      } else if (rec.path == "/_fake/queue" && rec.method == "POST") {
        base::Status st = queueJSON(rec.body, false);
        if (st.ok())
          respond(*sock, 200, "application/json", "{\"ok\":true}");
        else
          respond(*sock, 400, "application/json",
                  pelmar::base::json::Write(bj::object{{"error", st.error().Message()}}));
      } else if (rec.path == "/_fake/release" && rec.method == "POST") {
        release();
        respond(*sock, 200, "application/json", "{\"ok\":true}");
      } else if (rec.path == "/_fake/reset" && rec.method == "POST") {
        {
          std::lock_guard<std::mutex> lk(mu);
          queue.clear();
          requests.clear();
          // Both counters go back together, so releases not yet used are forgotten. Connection
          // numbers carry on, which keeps them unique.
          released = passed = 0;
        }
        respond(*sock, 200, "application/json", "{\"ok\":true}");
      } else {
        respond(*sock, 404, "application/json", "{\"error\":\"no such control route\"}");
      }
      if (!keep) break;
      continue;
    }

    std::optional<Dialect> d;
    if (rec.path == "/v1/messages")
      d = Dialect::kAnthropic;
    else if (rec.path == "/chat/completions" || rec.path == "/v1/chat/completions")
      d = Dialect::kChat;
    else if (rec.path == "/responses" || rec.path == "/v1/responses")
      d = Dialect::kResponses;
    // Recorded all the same, with an empty scene name, and without taking a scene from the queue.
    if (!d || rec.method != "POST") {
      {
        std::lock_guard<std::mutex> lk(mu);
        requests.push_back(rec);
      }
      respond(*sock, 404, "application/json",
              R"({"error":{"type":"not_found_error","message":"fake-llm: no such route"}})");
      if (!keep) break;
      continue;
    }
    // A body that is not JSON is no error here: the model stays empty and a scene is still picked.
    boost::system::error_code pec;
    bj::value body = bj::parse(rec.body, pec);
    std::string model;
    if (!pec && body.is_object())
      if (auto m = body.get_object().find("model"); m != body.get_object().end() && m->value().is_string())
        model = m->value().get_string();
    Scene scene = pick(*d, body);
    rec.scene = scene.name;
    {
      // Recorded before the answer starts, so a client that has seen its first byte will find the
      // request in the list.
      std::lock_guard<std::mutex> lk(mu);
      requests.push_back(std::move(rec));
    }
    if (!answer(conn, *sock, scene, *d, model) || !keep) break;
  }
  // Leave the live table before closing, so Stop never shuts down a descriptor that is being
  // closed here (or one the number has already been reused for).
  {
    std::lock_guard<std::mutex> lk(mu);
    live.erase(conn);
  }
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
}

// Only creates the state; no thread or socket exists until Start.
Server::Server() : s_(std::make_shared<State>()) {}

Server::~Server() { Stop(); }

base::Status Server::Start(const std::string& listen) {
  // The last colon splits the address, so "[::1]:0" gives host "[::1]" and port 0; the brackets
  // are then removed for make_address, which takes numeric addresses only, not "localhost".
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Invalid("listen address must be HOST:PORT: " + listen);
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.c_str() + colon + 1);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback()) return base::Refused("fake-llm listens on loopback addresses only, not " + listen);
  auto acc = std::make_unique<tcp::acceptor>(s_->ioc);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::IOError("listen on " + listen + ": " + ec.message());
  // Read back from the socket, because for port 0 the system picks the number.
  s_->port = acc->local_endpoint().port();
  s_->host = addr.is_v6() ? "[" + host + "]" : host;
  // Stored only once listening works. After a failed Start it is still null, which Stop takes as
  // nothing to do.
  s_->acceptor = std::move(acc);
  auto st = s_;
  s_->acceptThread = std::thread([st] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(st->ioc);
      boost::system::error_code aec;
      st->acceptor->accept(*sock, aec);
      // Tested before the error, since the shutdown in Stop makes accept fail and must end the
      // loop instead of being retried.
      if (st->stopping.load()) return;
      if (aec) continue;
      // Without this the system may merge small writes, and the cuts of a scene would be less
      // visible to the client.
      sock->set_option(tcp::no_delay(true), aec);
      // Held until the thread is listed, so a connection that ends at once waits in serve to leave
      // the live table, and its entry in live is sure to be there.
      std::lock_guard<std::mutex> lk(st->mu);
      int conn = ++st->conns;
      st->live[conn] = sock;
      st->threads.emplace_back([st, conn, sock] { st->serve(conn, sock); });
    }
  });
  return {};
}

void Server::Stop() {
  // The exchange lets only one call do the work, so an explicit Stop followed by the destructor is
  // fine.
  if (!s_->acceptor || s_->stopping.exchange(true)) return;
  {
    // The flag is set without the lock. Taking it before the signal ensures that no waiter sits
    // between testing the flag and going to sleep, where it would miss the wake-up.
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->stopCv.notify_all();
  }
  ::shutdown(s_->acceptor->native_handle(), SHUT_RDWR);
  // Once the accept thread is gone no connection can be added, so the lists taken below are
  // complete.
  s_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    // Shuts down but does not close: this wakes threads blocked on their socket, while closing
    // stays with serve.
    for (auto& [_, sock] : s_->live) ::shutdown(sock->native_handle(), SHUT_RDWR);
    threads.swap(s_->threads);
  }
  // Joined without mu, which each thread still needs to leave the live table; holding it here
  // would deadlock.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  s_->acceptor->close(ec);
}

int Server::Port() const { return s_->port; }

std::string Server::URL() const { return "http://" + s_->host + ":" + std::to_string(s_->port); }

// May be changed while running; each marker reads the current value. While it is empty, every
// scene marker gets the 404.
void Server::SetScenesDir(std::string dir) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->scenesDir = std::move(dir);
}

base::Status Server::Queue(const std::string& sceneJSON) { return s_->queueJSON(sceneJSON, false); }

// Forgets queued scenes, recorded requests and unused releases, but leaves the scenes directory
// and open connections alone.
void Server::Reset() {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->queue.clear();
  s_->requests.clear();
  s_->released = s_->passed = 0;
}

void Server::Release() { s_->release(); }

// Returns a copy taken under the lock, so the caller can walk it while new requests come in.
std::vector<Recorded> Server::Requests() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->requests;
}

std::string Server::RequestsJSON() const { return s_->requestsJSON(); }

// Counts connections accepted since Start, closed ones included, so a client that reuses its
// connection raises it only once.
int Server::Connections() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->conns;
}

}  // namespace hoxel::fakellm
