// fake-mcp: an MCP server for tests with scripted faults, on loopback only.
//
//   fake-mcp [--stdio] [faults]          JSON lines on standard input and output
//   fake-mcp --http [faults]             Streamable HTTP at POST /mcp
//   fake-mcp --sse [faults]              HTTP+SSE: GET /sse, POST /msg?sid=1
// The HTTP modes listen on 127.0.0.1 (a free port) and print
// "listening http://127.0.0.1:PORT" as their first line.
//
// Tools: echo {message} → "Echo: <message>"; session → the Mcp-Session-Id the
// request carried; refusal → the last answer the server got to a request of
// its own. Faults: --exit-on-call CODE (after writing --stderr TEXT),
// --endless-cursor (every tools/list page has one tool and a nextCursor),
// --ask-roots (a roots/list request of the server's own before it answers
// initialize), --string-id (tools/call answered with its id as text),
// --status401, --session-id ID, --event-stream (answers as an event stream
// with a notification first), --wrong-id, --no-endpoint, --fail-init, --start-delay MS,
// --starts FILE (a line appended per start).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Filled in by main before any connection thread starts and only read afterwards, so it needs no
// lock.
struct Flags {
  std::string mode = "stdio";
  // -1 means off, because 0 is itself an exit code one can ask for.
  int exitOnCall = -1;
  std::string stderrText;
  // askRoots and silentInit, like hugeAnswer below, take effect in runStdio alone. status401 and
  // eventStream matter only in the plain HTTP mode.
  bool endlessCursor = false, askRoots = false, stringID = false, status401 = false, eventStream = false,
       wrongID = false, noEndpoint = false, failInit = false, silentInit = false;
  size_t hugeAnswer = 0;
  std::string sessionID;
  int startDelay = 0;
  std::string starts;
} F;

// Guards standard output as well as lastRefusal, so a line is written whole. It is not recursive:
// writeLine must not be called while it is held.
std::mutex outMu;
std::string lastRefusal;  // guarded by outMu
int listPages = 0;

std::string text(const bj::value& v) { return bj::serialize(v); }

bj::object textResult(const std::string& t) {
  return bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", t}}}}};
}

// The answer to one message; null for notifications and responses.
bj::value answer(const bj::object& msg, const std::string& session) {
  const bj::value* m = msg.if_contains("method");
  const bj::value* id = msg.if_contains("id");
  // Without an id the message is a notification, and without a method it is a response; neither
  // may be answered.
  if (!m || !m->is_string() || !id) return nullptr;
  std::string method(m->get_string());
  // The id is copied with its JSON type, so a number stays a number unless one of the faults below
  // changes it.
  bj::object resp{{"jsonrpc", "2.0"}, {"id", *id}};
  if (method == "initialize" && F.failInit) {
    resp["error"] = bj::object{{"code", -32603}, {"message", "init refused"}};
  } else if (method == "initialize") {
    resp["result"] = bj::object{{"protocolVersion", "2025-06-18"},
                                {"capabilities", {{"tools", bj::object{}}}},
                                {"serverInfo", {{"name", "fake-mcp"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    bj::array tools;
    if (F.endlessCursor) {
      // Counts across the whole run and ignores the cursor the client sends: the first request
      // gets tool "t1" with cursor "c1", the next "t2" with "c2", without end.
      int page = ++listPages;
      tools.push_back(bj::object{{"name", "t" + std::to_string(page)}, {"description", "page tool"}});
      resp["result"] = bj::object{{"tools", tools}, {"nextCursor", "c" + std::to_string(page)}};
    } else {
      tools.push_back(
          bj::object{{"name", "echo"},
                     {"description", "Echoes back the input"},
                     {"inputSchema", {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}}}});
      tools.push_back(bj::object{{"name", "session"}, {"description", "The session id seen"}});
      tools.push_back(bj::object{
          {"name", "refusal"}, {"description", "The last refusal seen"}, {"annotations", {{"readOnlyHint", true}}}});
      resp["result"] = bj::object{{"tools", tools}};
    }
  } else if (method == "tools/call") {
    // The process ends before any answer is written, so the client sees its call cut off.
    if (F.exitOnCall >= 0) {
      std::fputs(F.stderrText.c_str(), stderr);
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
      // flush of stderr above.
      std::_Exit(F.exitOnCall);
    }
    // Both stay empty when params are missing or of the wrong type. An empty name then ends in the
    // "Unknown tool" error, and echo without a message answers "Echo: ".
    std::string name, message;
    if (const bj::value* p = msg.if_contains("params"); p && p->is_object()) {
      if (const bj::value* n = p->get_object().if_contains("name"); n && n->is_string()) name = n->get_string();
      if (const bj::value* a = p->get_object().if_contains("arguments"); a && a->is_object())
        if (const bj::value* x = a->get_object().if_contains("message"); x && x->is_string()) message = x->get_string();
    }
    if (name == "echo") {
      resp["result"] = textResult("Echo: " + message);
    } else if (name == "session") {
      resp["result"] = textResult(session);
    } else if (name == "refusal") {
      // The lock ends with this branch, so writeLine can take the same mutex for the finished
      // answer.
      std::lock_guard lock(outMu);
      resp["result"] = textResult(lastRefusal);
    } else {
      resp.erase("result");
      resp["error"] = bj::object{{"code", -32602}, {"message", "Unknown tool: " + name}};
    }
    // The id 7 goes back as the text "7", which a client comparing types must not take for its
    // own. Error answers to tools/call are changed too.
    if (F.stringID) resp["id"] = bj::value(text(*id));
    // Comes last, so it wins when both id faults are set.
    if (F.wrongID) resp["id"] = 999999;
  } else {
    resp["error"] = bj::object{{"code", -32601}, {"message", "Method not found"}};
  }
  return resp;
}

void writeLine(const bj::value& v) {
  std::lock_guard lock(outMu);
  std::string s = text(v) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Handles one line at a time on a single thread until standard input closes, and then exits with
// 0.
int runStdio() {
  std::string line;
  bool askedRoots = false;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    // A line that is no JSON object is dropped without an error answer.
    if (ec || !v.is_object()) continue;
    const bj::object& msg = v.get_object();
    if (!msg.contains("method")) {  // an answer to our own request
      std::lock_guard lock(outMu);
      // Kept as the raw line, so the refusal tool can show exactly what the client sent. A later
      // answer replaces an earlier one.
      lastRefusal = line;
      continue;
    }
    if (F.silentInit && msg.at("method") == "initialize") continue;
    if (F.hugeAnswer > 0 && msg.at("method") == "tools/call") {
      // Written in pieces, so the server itself needs little memory.
      std::lock_guard lock(outMu);
      // Written by hand, since the answer never exists as one JSON value. The id is still
      // serialised, so it keeps its type.
      std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + text(msg.at("id")) +
                         ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
      std::fwrite(head.data(), 1, head.size(), stdout);
      const std::string piece(size_t{1} << 20, 'x');
      // The size is rounded up to whole pieces of 1 MiB: 1500000 yields two, or 2097152 bytes. A
      // short write means the reader is gone, so the loop stops.
      for (size_t done = 0; done < F.hugeAnswer; done += piece.size())
        if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) break;
      std::fputs("\"}]}}\n", stdout);
      std::fflush(stdout);
      continue;
    }
    if (F.askRoots && !askedRoots && msg.at("method") == "initialize") {
      askedRoots = true;
      // Goes out before the initialize answer, and the loop does not wait for the reply: it
      // arrives as a later line without a method and lands in lastRefusal.
      writeLine(bj::object{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "roots/list"}});
    }
    // Standard input carries no session header, so the session tool answers with an empty text
    // here.
    bj::value a = answer(msg, "");
    if (!a.is_null()) writeLine(a);
  }
  return 0;
}

// ---- HTTP -----------------------------------------------------------------

struct SSEHub {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // guarded by mu: queued for the stream
};
// Links two connections in SSE mode: the thread serving a POST queues its answer here, and the one
// holding GET /sse sends it. Answers queued while no stream is open wait for the next one.
SSEHub hub;

// Serves one connection on its own thread with blocking calls, one request after another, until
// the client closes it or asks not to keep it alive.
void serveConn(tcp::socket sock) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // round then finds here.
  beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    std::string target(req.target());
    if (F.mode == "sse" && req.method() == http::verb::get && target == "/sse") {
      // Written by hand with no Content-Length, so the body has no end until the connection
      // closes.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
      asio::write(sock, asio::buffer(head), ec);
      // With the fault set the stream stays open and pings, but the client never learns where to
      // post.
      if (!F.noEndpoint) {
        std::string e = "event: endpoint\ndata: /msg?sid=1\n\n";
        asio::write(sock, asio::buffer(e), ec);
      }
      for (;;) {
        std::unique_lock lock(hub.mu);
        // Wakes after a second even when nothing was queued, so that the ping below goes out. A
        // write is how this thread notices that the client has left.
        hub.cv.wait_for(lock, std::chrono::seconds(1), [] { return !hub.events.empty(); });
        auto evs = std::move(hub.events);
        hub.events.clear();
        // Released before the write, so a slow reader does not hold up the threads that queue
        // answers.
        lock.unlock();
        std::string out = evs.empty() ? ": ping\n\n" : "";
        for (auto& e : evs) out += "event: message\ndata: " + e + "\n\n";
        asio::write(sock, asio::buffer(out), ec);
        if (ec) return;
      }
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    boost::system::error_code pec;
    bj::value v = bj::parse(req.body(), pec);
    // A body that is no JSON object, such as that of a GET, gives null and so no answer. This runs
    // before the path and the 401 fault are looked at, so --exit-on-call strikes in those cases
    // too.
    bj::value a = (!pec && v.is_object()) ? answer(v.get_object(), std::string(req["Mcp-Session-Id"])) : bj::value();
    if (F.mode == "sse") {
      if (target != "/msg?sid=1") {
        res.result(http::status::not_found);
      } else {
        // In SSE mode the POST itself gets just a 202 without a body; the answer travels on the
        // other connection.
        res.result(http::status::accepted);
        if (!a.is_null()) {
          std::lock_guard lock(hub.mu);
          hub.events.push_back(text(a));
          hub.cv.notify_all();
        }
      }
    } else if (F.status401) {
      res.result(http::status::unauthorized);
      res.body() = "no token";
    } else if (a.is_null()) {
      res.result(http::status::accepted);
    } else {
      if (!F.sessionID.empty()) {
        // With --session-id s1 a request without an id is given "s1". One that carries "s1" is
        // given "s1+", and "s1+" leads to "s1++", so a client must keep up with the latest id.
        std::string sid = F.sessionID;
        // A later answer brings another id: the id of its request plus one.
        if (!req["Mcp-Session-Id"].empty()) sid = std::string(req["Mcp-Session-Id"]) + "+";
        res.set("Mcp-Session-Id", sid);
      }
      if (F.eventStream) {
        res.set(http::field::content_type, "text/event-stream");
        // The notification comes first, so a client that takes the first event for its answer
        // fails.
        res.body() =
            "event: message\ndata: " +
            text(bj::object{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", bj::object{}}}) +
            "\n\nevent: message\ndata: " + text(a) + "\n\n";
      } else {
        res.set(http::field::content_type, "application/json");
        res.body() = text(a);
      }
    }
    // Has to follow the last change of the body, as it sets Content-Length from it.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

// Accepts connections without end. Since every call blocks, the io_context is never run.
int runHTTP() {
  asio::io_context ioc;
  // Port 0 lets the system choose a free one. The acceptor listens from here on, so a client can
  // connect as soon as it has read the line printed next.
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("listening http://127.0.0.1:%d\n", acc.local_endpoint().port());
  // Output to a pipe is buffered, so without the flush a waiting test would never see the address.
  std::fflush(stdout);
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acc.accept(sock, ec);
    if (ec) return 1;
    std::thread(serveConn, std::move(sock)).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then returns an error, which the loops check, and does not
  // kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not read it as a flag. A flag at the very end gets
    // an empty text.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--stdio")
      F.mode = "stdio";
    else if (a == "--http")
      F.mode = "http";
    else if (a == "--sse")
      F.mode = "sse";
    else if (a == "--exit-on-call")
      F.exitOnCall = std::stoi(next());
    else if (a == "--stderr")
      F.stderrText = next();
    else if (a == "--endless-cursor")
      F.endlessCursor = true;
    else if (a == "--ask-roots")
      F.askRoots = true;
    else if (a == "--string-id")
      F.stringID = true;
    else if (a == "--status401")
      F.status401 = true;
    else if (a == "--session-id")
      F.sessionID = next();
    else if (a == "--event-stream")
      F.eventStream = true;
    else if (a == "--wrong-id")
      F.wrongID = true;
    else if (a == "--no-endpoint")
      F.noEndpoint = true;
    else if (a == "--fail-init")
      F.failInit = true;
    else if (a == "--start-delay")
      F.startDelay = std::stoi(next());
    else if (a == "--starts")
      F.starts = next();
    else if (a == "--silent-init")
      F.silentInit = true;
    else if (a == "--huge-answer")
      F.hugeAnswer = std::stoull(next());
    else {
      std::fprintf(stderr, "fake-mcp: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  // Appended and closed before the delay, so a start that is killed while it waits still counts.
  // Three starts leave three lines.
  if (!F.starts.empty()) std::ofstream(F.starts, std::ios::app) << "start\n";
  // Delays everything a client can notice, including the "listening" line.
  if (F.startDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(F.startDelay));
  return F.mode == "stdio" ? runStdio() : runHTTP();
}
