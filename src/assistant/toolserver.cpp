#include "assistant/toolserver.h"

#include <atomic>

#include "agenttool/tool.h"
#include "assistant/assistant.h"
#include "assistant/fnmodels/browser.h"
#include "base/file.h"
#include "base/format.h"
#include "mcpserver/mcpserver.h"
#include "version/version.h"

namespace pelmar::assistant {

namespace bj = boost::json;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with "=" fill; line breaks are skipped. False when the text
// does not decode.
bool decodeBase64(std::string_view in, std::string* out) {
  int8_t value[256];
  std::fill(std::begin(value), std::end(value), -1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  std::string s;
  for (char c : in)
    if (c != '\r' && c != '\n') s.push_back(c);
  if (s.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Fill only at the end of the last group, at most two.
        if (i + 4 != s.size() || j < 2) return false;
        ++pad;
        n <<= 6;
        continue;
      }
      if (pad > 0 || value[static_cast<unsigned char>(c)] < 0) return false;
      n = (n << 6) | static_cast<uint32_t>(value[static_cast<unsigned char>(c)]);
    }
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

bj::object errorResult(const std::string& text) {
  return bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

// Call ids: unique in the process, and telling nothing about its memory.
std::atomic<uint64_t> callCounter{0};

// The tools of one session, copied when it began.
class sessionTools : public mcpserver::Tools {
 public:
  explicit sessionTools(agent::ToolList tools) : tools_(std::move(tools)) {}
  bj::array List() override {
    bj::array out;
    for (const auto& t : tools_)
      if (t) out.push_back(mcpTool(*t));
    return out;
  }
  base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
    for (const auto& t : tools_)
      if (t && t->Name == name) return runTool(ctx, *t, args);
    return base::NotExist(base::Format("unknown tool %q", name));
  }

 private:
  const agent::ToolList tools_;
};

}  // namespace

std::string bearer(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  if (base::HasPrefix(h, "Bearer ")) return h.substr(7);
  return h;
}

std::string newMCPToken() { return base::RandomHex(24); }

bj::object mcpTool(const agenttool::Tool& t) {
  return bj::object{{"name", t.Name}, {"description", t.Description}, {"inputSchema", t.ObjectSchema()}};
}

bj::object runTool(const base::Context& ctx, const agenttool::Tool& t, const bj::value& args) {
  agenttool::Call call;
  if (!args.is_null()) {
    if (!args.is_object())
      return errorResult("invalid arguments: " +
                         base::Format("the arguments must be a JSON object, not %s", std::string(bj::to_string(args.kind()))));
    call.Args = args.as_object();
  }
  call.ID = base::Format("mcp-0x%x", ++callCounter);
  if (!t.Run) return errorResult("tool " + t.Name + " cannot run");
  auto r = t.Run(ctx, call);
  if (!r.ok()) return errorResult(r.error().Message());
  bj::array content;
  for (const auto& c : r->Content) {
    if (!c.Image) {
      content.push_back(bj::object{{"type", "text"}, {"text", c.Text}});
      continue;
    }
    std::string bytes;
    if (!decodeBase64(c.Data, &bytes)) continue;  // an image that does not decode is left out
    content.push_back(bj::object{{"type", "image"}, {"data", encodeBase64(bytes)}, {"mimeType", c.MimeType}});
  }
  if (content.empty()) content.push_back(bj::object{{"type", "text"}, {"text", "ok"}});
  return bj::object{{"content", std::move(content)}};
}

http::Handler toolServer(const std::shared_ptr<family>& family) {
  std::weak_ptr<assistant::family> weak = family;
  mcpserver::Options o;
  o.name = "velmont";
  o.version = version::Version();
  o.newSession = [weak](const http::Request& r) -> std::shared_ptr<mcpserver::Tools> {
    auto fam = weak.lock();
    auto member = fam ? fam->byToken(bearer(r)) : nullptr;
    return std::make_shared<sessionTools>(member ? member->tools() : agent::ToolList{});
  };
  o.owner = [](const http::Request& r) { return bearer(r); };
  auto srv = std::make_shared<mcpserver::Server>(std::move(o));
  return [weak, srv](http::ResponseWriter& w, http::Request& r) {
    std::string token = bearer(r);
    // A browser session's own token reaches that session's tools only.
    if (auto session = fnmodels::browserSessionFor(token)) return session->handler()(w, r);
    auto fam = weak.lock();
    auto member = fam ? fam->byToken(token) : nullptr;
    if (!member || !mcpserver::SameSecret(member->mcpToken(), token)) return http::Error(w, "unauthorized", 401);
    srv->Serve(w, r);
  };
}

http::Handler family::toolHandler() {
  std::lock_guard<std::mutex> lock(mu);
  if (!tools) tools = toolServer(shared_from_this());
  return tools;
}

http::Handler Assistant::MCPHandler() { return fam_->toolHandler(); }

}  // namespace pelmar::assistant
