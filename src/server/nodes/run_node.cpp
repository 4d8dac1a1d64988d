// The computer's side of a function run a team server sends here: the
// compiled code runs in this computer's own runtime with its browser and its
// network; tables, secrets, models and the server's files are asked of the
// server through callbacks over the same call. No shell commands. The run
// is in this computer's run list as "Server: <fn>" (its pages with it) until
// a minute after it ends, and can be stopped from there.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "lumbra/workspace.h"
#include "relay/client.h"
#include "server/nodes/internal.h"
#include "server/nodes/run_wire.h"
#include "server/project/functions.h"
#include "server/project/run_list.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// How long this computer's run list shows a server's run after its end.
constexpr std::chrono::seconds kServerRunKept{60};

// The most ctx.upload sends from here: its Base64 travels in one message,
// and the hub ends the connection (every call on it) at a message over 64 MiB.
constexpr size_t kUploadMax = 47u << 20;

using Request = std::function<base::Result<bj::value>(const std::string& op, const bj::value& args)>;

bj::value condsJSON(const std::vector<localfn::Cond>& in) {
  bj::array out;
  for (const localfn::Cond& c : in) out.push_back(bj::object{{"field", c.Field}, {"op", c.Op}, {"value", c.Value}});
  return out;
}

// The answer's member key, matched without regard to letter case.
const bj::value* member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& kv : v.as_object())
    if (kv.key().size() == key.size() && std::equal(key.begin(), key.end(), kv.key().begin(), [](char a, char b) {
          return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
        }))
      return &kv.value();
  return nullptr;
}

// A whole number the server sent; 0 for anything else.
int64_t wholeOf(const bj::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return v->as_uint64() > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v->as_uint64());
  if (v->is_double() && v->as_double() >= -9e15 && v->as_double() <= 9e15) return static_cast<int64_t>(v->as_double());
  return 0;
}

base::Error badAnswer(const std::string& op) {
  return i18n::Errorf("服务器对 %s 的回答不对", "The server's answer to %s isn't valid", op);
}

base::Result<localfn::Record> recordOf(const std::string& op, const base::Result<bj::value>& r) {
  if (!r.ok()) return r.error();
  if (!r->is_object()) return badAnswer(op);
  return r->as_object();
}

std::vector<localfn::Record> rowsOf(const bj::value* v) {
  std::vector<localfn::Record> out;
  if (v && v->is_array())
    for (const bj::value& r : v->as_array())
      if (r.is_object()) out.push_back(r.as_object());
  return out;
}

base::Result<std::string> textOf(const std::string& op, const base::Result<bj::value>& r) {
  if (!r.ok()) return r.error();
  if (!r->is_string()) return badAnswer(op);
  return std::string(r->as_string());
}

// The run's tables, over callbacks.
class nodeDB : public localfn::DB {
 public:
  explicit nodeDB(Request req) : req_(std::move(req)) {}

  base::Result<Aggregated> Aggregate(const base::Context&, const std::string& table, const localfn::Record& spec,
                                     const std::vector<localfn::Cond>& conds) override {
    auto r = req_("db.aggregate", bj::object{{"table", table}, {"req", spec}, {"filter", condsJSON(conds)}});
    if (!r.ok()) return r.error();
    Aggregated out;
    out.rows = rowsOf(member(*r, "list"));
    if (const bj::value* t = member(*r, "truncated"); t && t->is_bool()) out.truncated = t->as_bool();
    return out;
  }
  base::Status Delete(const base::Context&, const std::string& table, const std::string& id) override {
    auto r = req_("db.delete", bj::object{{"table", table}, {"id", id}});
    if (!r.ok()) return r.error();
    return base::Ok();
  }
  base::Result<std::optional<localfn::Record>> Get(const base::Context&, const std::string& table,
                                                   const std::string& id) override {
    auto r = req_("db.get", bj::object{{"table", table}, {"id", id}});
    if (!r.ok()) return r.error();
    if (r->is_null()) return std::optional<localfn::Record>();
    if (!r->is_object()) return badAnswer("db.get");
    return std::optional<localfn::Record>(r->as_object());
  }
  base::Result<localfn::Record> Insert(const base::Context&, const std::string& table,
                                       const localfn::Record& row) override {
    return recordOf("db.insert", req_("db.insert", bj::object{{"table", table}, {"row", row}}));
  }
  base::Result<Page> Query(const base::Context&, const std::string& table, const localfn::Query& q) override {
    bj::object query{{"Where", bj::value_from(q.Where)},
                     {"Filter", condsJSON(q.Filter)},
                     {"OrderBy", q.OrderBy},
                     {"Limit", q.Limit},
                     {"Offset", q.Offset},
                     {"Cursor", q.Cursor ? bj::value(*q.Cursor) : bj::value()}};
    auto r = req_("db.query", bj::object{{"table", table}, {"query", std::move(query)}});
    if (!r.ok()) return r.error();
    Page out;
    out.rows = rowsOf(member(*r, "list"));
    if (const bj::value* n = member(*r, "next"); n && n->is_string()) out.next = std::string(n->as_string());
    if (const bj::value* t = member(*r, "total"); t && t->is_number()) out.total = wholeOf(t);
    return out;
  }
  base::Result<localfn::Record> Update(const base::Context&, const std::string& table, const std::string& id,
                                       const localfn::Record& changes) override {
    return recordOf("db.update", req_("db.update", bj::object{{"table", table}, {"id", id}, {"row", changes}}));
  }

 private:
  Request req_;
};

// This computer's browser host for a run a team server sent: everything but
// the owner's own Chrome (the "@user" profiles, with its logins), which the
// server's function has no right to, since the run may be another user's.
class serverRunBrowser : public localfn::BrowserHost {
 public:
  explicit serverRunBrowser(std::shared_ptr<localfn::BrowserHost> host) : host_(std::move(host)) {}
  base::Result<std::shared_ptr<localfn::BrowserPage>> Open(const base::Context& ctx,
                                                           const localfn::BrowserOptions& opts) override {
    PELMAR_TRY(allowed(opts.Profile));
    return host_->Open(ctx, opts);
  }
  base::Result<std::string> ProfileID(const std::string& profile) override {
    PELMAR_TRY(allowed(profile));
    return host_->ProfileID(profile);
  }

 private:
  static base::Status allowed(const std::string& profile) {
    if (profile == "@user" || profile.rfind("@user/", 0) == 0)
      return i18n::New("团队服务器派来的函数不能用这台电脑自己的 Chrome（@user）",
                       "A function a team server sent can't use this computer's own Chrome (@user)",
                       base::Kind::kRefused);
    return base::Ok();
  }
  const std::shared_ptr<localfn::BrowserHost> host_;
};

// An LLMAnswer as the server writes it; what does not fit is left empty.
localfn::LLMAnswer answerOf(const bj::value& v) {
  localfn::LLMAnswer a;
  auto text = [](const bj::value& o, const char* k) {
    const bj::value* x = member(o, k);
    return x && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  auto texts = [](const bj::value* x) {
    std::vector<std::string> out;
    if (x && x->is_array())
      for (const bj::value& e : x->as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
  };
  a.Text = text(v, "text");
  a.Model = text(v, "model");
  a.Tokens = static_cast<int>(std::clamp<int64_t>(wholeOf(member(v, "tokens")), 0, INT32_MAX));
  if (const bj::value* s = member(v, "sources"); s && s->is_array())
    for (const bj::value& e : s->as_array()) a.Sources.push_back({text(e, "url"), text(e, "title")});
  if (const bj::value* s = member(v, "searches"); s && s->is_array())
    for (const bj::value& e : s->as_array())
      a.Searches.push_back({text(e, "type"), texts(member(e, "queries")), text(e, "url"), texts(member(e, "sources"))});
  return a;
}

localfn::LLMHook llmOver(Request req, std::string op) {
  return [req, op](const base::Context&, const std::string& system, const std::string& prompt) {
    return textOf(op, req(op, bj::object{{"system", system}, {"prompt", prompt}}));
  };
}

// fn run on a thread of its own (or, when no thread can be had, when its
// result is asked for).
template <class F>
auto later(F fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, std::move(fn));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

// The bytes a Base64 text of the standard form stands for.
size_t decodedSize(std::string_view text) {
  size_t n = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') n -= text.size() > 1 && text[text.size() - 2] == '=' ? 2 : 1;
  return n;
}

// Appends the bytes of a chunk's Base64 to out, a slice at a time through
// buf (kSlice / 4 * 3 bytes): the bytes written, or none for text that is
// not standard Base64.
constexpr size_t kSlice = 1 << 20;
std::optional<size_t> decodeInto(std::ofstream& out, std::string_view text, char* buf) {
  const std::streampos start = out.tellp();
  size_t total = 0;
  for (size_t at = 0; at < text.size(); at += kSlice) {
    const std::string_view slice = text.substr(at, kSlice);
    std::optional<size_t> n = base::Base64DecodeTo(slice, buf);
    // Only the last slice may end in fill.
    if (!n || (at + kSlice < text.size() && *n != slice.size() / 4 * 3)) {
      // Line breaks, which a slice cannot tell from bad text (not as this
      // service writes it): the chunk again, whole.
      std::optional<std::string> bytes = base::Base64Decode(text);
      if (!bytes) return std::nullopt;
      out.seekp(start);
      out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      return bytes->size();
    }
    out.write(buf, static_cast<std::streamsize>(*n));
    total += *n;
  }
  return total;
}

// Fetches a file of the server in chunks into dest. Each chunk is decoded
// and written on a thread of its own while the next one is asked for, so
// that the server reads and encodes that one meanwhile.
base::Status fetchFile(const Request& req, const std::string& name, const std::string& dest) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return base::FromErrno(errno, "open " + dest);
  std::unique_ptr<char[]> buf(new char[kSlice / 4 * 3]);
  // The chunk being written, and the bytes its length says it holds (where
  // the next one was asked from).
  std::future<std::optional<size_t>> writing;
  size_t expected = 0;
  // Waits for the chunk being written: false when it failed (*st says why)
  // or, in *moved, that it held other than expected bytes.
  auto written = [&](base::Status* st, int64_t* moved) {
    if (!writing.valid()) return true;
    std::optional<size_t> n = writing.get();
    if (!n) {
      *st = badAnswer("file.read");
      return false;
    }
    if (!out) {
      *st = base::FromErrno(errno, "write " + dest);
      return false;
    }
    *moved = static_cast<int64_t>(*n) - static_cast<int64_t>(expected);
    return true;
  };
  int64_t offset = 0;
  for (;;) {
    base::Result<bj::value> r = req("file.read", bj::object{{"name", name}, {"offset", offset}, {"size", kFileChunk}});
    base::Status st = base::Ok();
    int64_t moved = 0;
    if (!written(&st, &moved)) return st;
    if (moved != 0) {
      // Base64 with line breaks holds fewer bytes than its length says:
      // this answer is not of the next chunk, which is asked for again.
      offset += moved;
      continue;
    }
    if (!r.ok()) return r.error();
    auto answer = std::make_shared<bj::value>(std::move(*r));
    const bj::value* data = member(*answer, "data");
    const bj::value* eof = member(*answer, "eof");
    if (data && !data->is_string()) data = nullptr;
    const std::string_view text = data ? std::string_view(data->as_string()) : std::string_view();
    const bool last = (eof && eof->is_bool() && eof->as_bool()) || text.empty();
    expected = decodedSize(text);
    writing = later([&out, &buf, answer, text] { return decodeInto(out, text, buf.get()); });
    if (last) break;
    offset += static_cast<int64_t>(expected);
  }
  base::Status st = base::Ok();
  int64_t moved = 0;
  if (!written(&st, &moved)) return st;
  out.close();
  if (!out) return base::FromErrno(errno, "write " + dest);
  return base::Ok();
}

base::Result<bj::value> nodeRunFn(const Server& s, const base::Context& ctx, const relay::Call& call) {
  runCall rc;
  if (!call.Args.is_null())
    if (base::Status st = base::json::Bind(call.Args, rc); !st.ok()) return st.error();
  if (!rc.project.empty() && !lumbra::ValidProjectID(rc.project))
    return i18n::Errorf("项目 id 不对：%q", "Invalid project id: %q", rc.project);
  if (!functionsOf(s)) return i18n::New("这里不能运行函数", "Functions can't be run here", base::Kind::kUnsupported);

  // The server's cancel, the call's limit and a dropped connection end ctx;
  // an abort from this computer's run list ends the run's own.
  base::Context run = base::Context::WithCancel(ctx);
  auto entry = std::make_shared<localRun>();
  entry->fn = i18n::T("服务器：", "Server: ") + rc.fn;
  entry->computer = true;
  entry->kept = kServerRunKept;
  entry->ctx = run;
  enterRun(s, entry, 'n');
  const std::string& id = entry->id;
  // Whatever the outcome, the entry ends with a result event and stays
  // listed a while; the run's context ends with it.
  struct finish {
    const Server& s;
    localRun& entry;
    ~finish() {
      pushRun(entry, "result", nullptr, true);
      retireRun(s, entry);
      entry.ctx.Cancel();
    }
  } finishEntry{s, *entry};

  // Callbacks go with the run's own context, not the one a hook is given.
  relay::Call c = call;
  Request req = [c, run](const std::string& op, const bj::value& args) { return c.Request(run, op, args); };

  const std::string data = configOf(s)->Dir;
  localfn::Host h;
  h.LogDir = data + "/logs/local/node-" + rc.project;
  h.RunID = id;
  h.Workspace = rc.workspace;
  h.ChatID = rc.chat_id;
  h.DB = std::make_shared<nodeDB>(req);
  h.Secret = [req](const std::string& name) -> std::optional<std::string> {
    auto r = req("secret", bj::object{{"name", name}});
    if (!r.ok()) return std::nullopt;  // a failed callback counts as not found
    const bj::value* ok = member(*r, "ok");
    const bj::value* value = member(*r, "value");
    if (!ok || !ok->is_bool() || !ok->as_bool() || !value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  };
  fetchHooks(s, h);
  h.Upload = [req](const base::Context&, const std::string& name, const std::string& contentType,
                   const std::string& bytes) -> base::Result<localfn::Record> {
    if (bytes.size() > kUploadMax)
      return i18n::Errorf("文件太大：从电脑上传单个最多 %d MB", "File too large: at most %d MB each from a computer",
                          kUploadMax >> 20);
    return recordOf(
        "upload",
        req("upload", bj::object{{"name", name}, {"contenttype", contentType}, {"data", base::Base64Encode(bytes)}}));
  };
  h.LLM = llmOver(req, "llm");
  h.BrowserLLM = llmOver(req, "browser.llm");
  h.AgentLLM = llmOver(req, "agent.llm");
  h.LLMAsk = [req](const base::Context&, const localfn::LLMAsk& ask) -> base::Result<localfn::LLMAnswer> {
    auto r = req("llm.ask", bj::object{{"ask", base::json::ToValue(wireAsk{ask.System, ask.Prompt, ask.Provider,
                                                                           ask.Model, ask.WebSearch})}});
    if (!r.ok()) return r.error();
    return answerOf(*r);
  };
  h.AgentTools = [req](const base::Context&, const std::string& system, const std::vector<localfn::AgentMessage>& msgs,
                       const std::vector<localfn::AgentTool>& tools) -> base::Result<localfn::AgentReply> {
    std::vector<wireMessage> ms;
    for (const localfn::AgentMessage& m : msgs) ms.push_back({m.Role, m.Text, m.Raw, m.CallID, m.Name, m.Error});
    std::vector<wireTool> ts;
    for (const localfn::AgentTool& t : tools) ts.push_back({t.Name, t.Description, t.Params});
    bj::object args{{"system", system}, {"messages", base::json::ToValue(ms)}, {"tools", base::json::ToValue(ts)}};
    if (msgs.size() == 1) args["prompt"] = msgs[0].Text;
    auto r = req("agent.tools", args);
    if (!r.ok()) return r.error();
    wireReply w;
    if (base::Status st = base::json::Bind(*r, w); !st.ok()) return st.error();
    if (w.unsupported) return localfn::ErrNoToolCalls();
    localfn::AgentReply out;
    out.Text = w.text;
    out.Raw = w.raw;
    auto count = [](int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, 0, INT32_MAX)); };
    out.Usage = {w.usage.model, count(w.usage.input), count(w.usage.output), count(w.usage.cache_read),
                 count(w.usage.cache_write)};
    for (const wireCall& c : w.calls) out.Calls.push_back({c.id, c.name, c.args});
    return out;
  };
  h.LLMProviders = [req](const base::Context&) {
    auto r = req("llm.providers", nullptr);
    return r.ok() ? rowsOf(&*r) : std::vector<localfn::Record>{};
  };
  h.MCP = [req](const base::Context&, const std::string& server, const std::string& tool,
                const std::optional<localfn::Record>& args) {
    return req("mcp", bj::object{{"server", server}, {"tool", tool}, {"args", args ? bj::value(*args) : nullptr}});
  };
  h.MCPServers = [req] {
    std::vector<localfn::MCPServer> out;
    auto r = req("mcp.servers", nullptr);
    if (r.ok() && r->is_array())
      for (const bj::value& e : r->as_array()) {
        const bj::value* n = member(e, "name");
        const bj::value* st = member(e, "status");
        out.push_back({n && n->is_string() ? std::string(n->as_string()) : "",
                       st && st->is_string() ? std::string(st->as_string()) : ""});
      }
    return out;
  };
  h.AgentCurrent = [req] {
    localfn::AgentModel m;
    auto r = req("agent.current", nullptr);
    if (!r.ok()) return m;
    auto text = [&](const char* k) {
      const bj::value* v = member(*r, k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    m.ID = text("id");
    m.Name = text("name");
    m.Provider = text("provider");
    m.Model = text("model");
    m.Error = text("error");
    if (const bj::value* v = member(*r, "ready"); v && v->is_bool()) m.Ready = v->as_bool();
    return m;
  };
  h.OAuth = [req](const base::Context&, const std::string& provider, const std::string& account) {
    return textOf("oauth", req("oauth", bj::object{{"provider", provider}, {"account", account}}));
  };
  h.OAuthAccounts = [req](const std::string& provider) -> base::Result<std::vector<std::string>> {
    auto r = req("oauth.accounts", bj::object{{"provider", provider}});
    if (!r.ok()) return r.error();
    std::vector<std::string> out;
    if (r->is_array())
      for (const bj::value& e : r->as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
  };
  h.ConnectionsList = [req](const base::Context&,
                            const std::string& provider) -> base::Result<std::vector<localfn::Value>> {
    auto r = req("connections.list", bj::object{{"provider", provider}});
    if (!r.ok()) return r.error();
    if (!r->is_array()) return std::vector<localfn::Value>{};
    return std::vector<localfn::Value>(r->as_array().begin(), r->as_array().end());
  };
  h.ConnectionsRequest = [req](const base::Context&, const std::string& provider, const localfn::Record& request) {
    return req("connections.request", bj::object{{"provider", provider}, {"connectionRequest", request}});
  };
  h.Browser = std::make_shared<serverRunBrowser>(newBrowserHost(s.Browser(), pagesOf(entry), false, rc.project, rc.fn));
  h.ActCache = data + "/cache/browser-act.json";
  h.SnapshotDir = data + "/snapshots/node-" + rc.project;
  h.LocalFile = [req](const base::Context&, const std::string& name, const std::string& dest) {
    return fetchFile(req, name, dest);
  };
  h.NoExec = true;

  std::error_code ec;
  fs::create_directories(h.LogDir, ec);
  if (!ec) fs::permissions(h.LogDir, fs::perms::owner_all, ec);
  if (ec) return base::Error(base::Kind::kOther, "mkdir " + h.LogDir + ": " + ec.message());

  base::Logf("节点：跑服务器派来的 %s", rc.fn);
  localfn::EventSink emit = [c, entry](const localfn::Event& e) {
    pushRun(*entry, e.Type, e.Data, false);
    if (e.Type == "progress" || e.Type == "log") c.Progress(bj::object{{"type", e.Type}, {"data", e.Data}});
  };
  return functionsOf(s)->RunCode(run, rc.fn, rc.code, rc.input, emit, h);
}

}  // namespace

void registerNodeRuns(Registry& r) {
  r.nodeCaps["run"].Handle = [](const Server& s, const base::Context& ctx, const relay::Call& call,
                                const std::string&) { return nodeRunFn(s, ctx, call); };
  r.runOnNode = runOnNode;
}

}  // namespace pelmar::server::nodes
