// Browser-session roles: Claude Code with "-p" and "--mcp-config", Codex
// "exec" with an inline mcp_servers setting. The fake acts as an MCP client
// of the one server configured: it reads standard input (logged as
// {"stdin":…}), runs the scenario's "browser"."before" steps, then for each
// entry of "browser"."calls" ({"name":…,"args":…}) sends tools/call to the
// server and logs {"tool_result":<result>}; at the end it prints its final
// answer: "browser"."result" when given, else "done:" followed by each tool
// result's text, as Claude's one JSON object or Codex's JSON lines.
// An HTTP failure is logged as {"http_error":…} and ends the program with 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hoxel/fakechild/fake.h"

namespace fakechild {

namespace {

// Both members stay empty when the configuration names no server or no token.
struct Endpoint {
  std::string url;    // http://127.0.0.1:PORT/path
  std::string token;  // the bearer token
};

// sessionID stays empty when the answer has no such header, and later requests then go without
// one.
struct Reply {
  int status = 0;
  std::string sessionID;
  std::string body;
};

std::string lower(std::string s) {
  // The cast to unsigned char is required, since std::tolower is undefined for negative values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins the pieces of a chunked HTTP body. "4\r\nabcd\r\n0\r\n\r\n" gives "abcd": the size line
// ends at 1, the data starts at 3, and the next size is read at 1 + 2 + 4 + 2 = 9, where the 0
// ends the loop.
std::string dechunk(const std::string& in) {
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find("\r\n", pos);
    if (nl == std::string::npos) break;
    // The size is hexadecimal, and strtoul stops at the first other character, so an extension
    // after ";" is ignored.
    size_t n = std::strtoul(in.substr(pos, nl - pos).c_str(), nullptr, 16);
    if (n == 0) break;
    out += in.substr(nl + 2, n);
    pos = nl + 2 + n + 2;
  }
  return out;
}

// One POST over a new loopback connection; false with a reason when it fails.
bool post(const Endpoint& ep, const std::string& session, const std::string& body, Reply* r, std::string* why) {
  std::string rest = ep.url.substr(ep.url.find("://") + 3);
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string path = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  int port = std::atoi(hostport.substr(hostport.find(':') + 1).c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The connection goes to the loopback address whatever host the URL names; that name is used
  // only for the Host header and the error text.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *why = "connect " + hostport;
    if (fd >= 0) ::close(fd);
    return false;
  }
  // "Connection: close" is essential, because the reading loop below takes the answer as complete
  // when the server closes.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                    "Connection: close\r\nAuthorization: Bearer " +
                    ep.token + "\r\n";
  if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // send may accept only a part, hence the loop. MSG_NOSIGNAL turns a peer that has closed into
    // an error return instead of a SIGPIPE that would kill the process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      *why = "send";
      return false;
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t head = in.find("\r\n\r\n");
  // Twelve characters are the length of "HTTP/1.1 200", so the status can be read at offset 9.
  if (head == std::string::npos || in.size() < 12) {
    *why = "no answer";
    return false;
  }
  r->status = std::atoi(in.substr(9, 3).c_str());
  bool chunked = false;
  std::istringstream lines(in.substr(0, head));
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise become
    // part of the header's value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // The status line has no name and value and is normally passed over here.
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon)), value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "mcp-session-id") r->sessionID = value;
    if (name == "transfer-encoding" && lower(value) == "chunked") chunked = true;
  }
  r->body = in.substr(head + 4);
  // Chunks are joined before the event is looked for, since a chunk boundary may fall in the
  // middle of its data line.
  if (chunked) r->body = dechunk(r->body);
  // An event stream carries the answer as the data of its event.
  if (size_t d = r->body.find("data:"); d != std::string::npos && r->body.find('{') > d) {
    // Reached only when "data:" stands before the first brace, so a JSON body with that text
    // inside it is left alone. The line is taken up to its end: "data: {}" leaves " {}", whose
    // leading space JSON allows.
    size_t end = r->body.find('\n', d);
    r->body = r->body.substr(d + 5, end == std::string::npos ? std::string::npos : end - d - 5);
  }
  // True means that an answer was read, with whatever HTTP status; callers check the status
  // themselves.
  return true;
}

// The server of Claude's --mcp-config (a JSON text or a file holding it).
Endpoint claudeEndpoint(const Fake& f) {
  std::string cfg = f.Flag("--mcp-config").value_or("");
  // Text starting with a brace is the JSON itself; anything else is taken as a file name.
  if (!cfg.empty() && cfg[0] != '{') {
    std::ifstream in(cfg);
    std::stringstream ss;
    ss << in.rdbuf();
    cfg = ss.str();
  }
  Endpoint ep;
  boost::system::error_code ec;
  auto v = bj::parse(cfg, ec);
  // A configuration that cannot be read gives an endpoint without a URL.
  if (ec || !v.is_object()) return ep;
  const auto* servers = v.as_object().if_contains("mcpServers");
  if (!servers || !servers->is_object() || servers->as_object().empty()) return ep;
  // Only the first server listed is used.
  const auto& s = servers->as_object().begin()->value().as_object();
  if (const auto* u = s.if_contains("url"); u && u->is_string()) ep.url = u->as_string().c_str();
  if (const auto* h = s.if_contains("headers"); h && h->is_object())
    if (const auto* a = h->as_object().if_contains("Authorization"); a && a->is_string()) {
      std::string auth = a->as_string().c_str();
      // The scheme word is removed because post writes "Bearer " itself.
      ep.token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
    }
  return ep;
}

// The server of Codex's inline setting: url=<JSON string>, the token from
// the variable it names.
Endpoint codexEndpoint(const Fake& f) {
  Endpoint ep;
  for (size_t i = 0; i + 1 < f.args.size(); ++i) {
    const std::string& v = f.args[i + 1];
    // The setting is the argument after a "-c". Other "-c" settings are skipped, and a later
    // mcp_servers overrides an earlier one.
    if (f.args[i] != "-c" || v.rfind("mcp_servers=", 0) != 0) continue;
    size_t u = v.find("url=");
    if (u == std::string::npos) continue;
    boost::system::error_code ec;
    // u + 5 skips url= and the opening quote. The loop after it moves past quotes escaped by a
    // backslash to the closing one.
    size_t end = v.find('"', u + 5);
    while (end != std::string::npos && v[end - 1] == '\\') end = v.find('"', end + 1);
    if (end == std::string::npos) continue;
    // The slice keeps both quotes, so it parses as a JSON string and its escapes are resolved. For
    // url="ab" with u at 0, end is 7 and the slice is the 4 characters from offset 4.
    auto s = bj::parse(v.substr(u + 4, end - u - 3), ec);
    if (!ec && s.is_string()) ep.url = s.as_string().c_str();
    size_t t = v.find("bearer_token_env_var=\"");
    if (t != std::string::npos) {
      // 22 is the length of the searched text including its opening quote. The name runs to the
      // next quote; if that variable is unset, the token stays as it was.
      std::string name = v.substr(t + 22, v.find('"', t + 22) - t - 22);
      if (const char* tok = std::getenv(name.c_str())) ep.token = tok;
    }
  }
  return ep;
}

// Plays the whole session and returns the program's exit code. The steps are strictly in order:
// read standard input to its end, run the preparatory steps, initialize, list the tools, make the
// calls, print the answer.
int browser(Fake& f, const Endpoint& ep, bool codex) {
  std::stringstream ss;
  ss << std::cin.rdbuf();
  f.Log({{"stdin", ss.str()}});
  bj::object o;
  if (auto* v = f.scenario.if_contains("browser"); v && v->is_object()) o = v->as_object();
  // These steps may end the program with a code of their own before the server is contacted.
  if (auto* before = o.if_contains("before"))
    if (auto code = f.Run(*before)) return *code;

  std::string why, texts;
  Reply r;
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fake","version":"1"}}})";
  if (!post(ep, "", init, &r, &why) || r.status != 200) {
    // why is empty when the server did answer but not with 200; the status and the body are logged
    // in its place.
    f.Log({{"http_error", why.empty() ? "initialize " + std::to_string(r.status) + " " + r.body : why}});
    return 3;
  }
  // The id given by initialize is sent with each later request.
  std::string session = r.sessionID;
  Reply listed;
  // The list is only logged. If it cannot be fetched or parsed, the run goes on to the calls.
  if (post(ep, session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", &listed, &why)) {
    boost::system::error_code ec;
    auto v = bj::parse(listed.body, ec);
    if (!ec) f.Log({{"tools", v}});
  }
  int id = 10;
  if (auto* calls = o.if_contains("calls"); calls && calls->is_array())
    for (const auto& c : calls->as_array()) {
      bj::object params{{"name", c.as_object().at("name")}};
      if (const auto* a = c.as_object().if_contains("args")) params["arguments"] = *a;
      // The id is raised before use, so the calls are numbered from 11, apart from the 1 and 2
      // used above.
      bj::object msg{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", params}};
      Reply cr;
      if (!post(ep, session, bj::serialize(msg), &cr, &why) || cr.status != 200) {
        f.Log({{"http_error", why.empty() ? "tools/call " + std::to_string(cr.status) : why}});
        return 3;
      }
      boost::system::error_code ec;
      auto v = bj::parse(cr.body, ec);
      if (ec || !v.is_object()) {
        f.Log({{"http_error", "unreadable answer: " + cr.body}});
        return 3;
      }
      // An answer with no "result", such as a JSON-RPC error, is logged whole and does not end the
      // run.
      bj::value result = v.as_object().contains("result") ? v.as_object().at("result") : v;
      f.Log({{"tool_result", result}});
      if (result.is_object())
        if (const auto* content = result.as_object().if_contains("content"); content && content->is_array())
          for (const auto& item : content->as_array())
            if (item.is_object() && item.as_object().contains("text"))
              texts += std::string(" ") + item.as_object().at("text").as_string().c_str();
    }

  // Each text was added with a space before it, so results "a" and "b" give "done: a b", and no
  // results give "done:". A scripted result replaces all of this.
  std::string final =
      o.contains("result") && o.at("result").is_string() ? o.at("result").as_string().c_str() : "done:" + texts;
  if (codex) {
    f.WriteLine(
        bj::object{{"type", "item.completed"}, {"item", bj::object{{"type", "agent_message"}, {"text", final}}}});
    f.WriteLine(
        bj::object{{"type", "turn.completed"}, {"usage", bj::object{{"input_tokens", 1}, {"output_tokens", 1}}}});
  } else {
    f.WriteLine(bj::object{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", final}});
  }
  // The scenario can ask for a failing exit code even after a complete answer.
  if (auto* s = o.if_contains("exit"); s && s->is_int64()) return static_cast<int>(s->as_int64());
  return 0;
}

}  // namespace

// The two roles differ only in where the endpoint comes from and in the form of the final answer.
int ClaudeBrowser(Fake& f) { return browser(f, claudeEndpoint(f), false); }
int CodexBrowser(Fake& f) { return browser(f, codexEndpoint(f), true); }

}  // namespace fakechild
