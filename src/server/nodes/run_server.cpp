// The server's side of a function run on a node: the choice of the node,
// the call, and the node's callbacks answered through the run's own hooks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/codec.h"
#include "base/fd.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "nodes/choice.h"
#include "nodes/registry.h"
#include "relay/hub.h"
#include "server/nodes/internal.h"
#include "server/nodes/run_wire.h"
#include "server/project/functions.h"
#include "workfs/disk.h"
#include "workfs/folders.h"
#include "workfs/fs.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;

// The refusal for an operation whose hook the run's host lacks. Some operations answer with an
// empty result instead; nodeCallback says which.
base::Error notProvided(const std::string& op) {
  return i18n::Errorf("服务器上没有 %s", "The server doesn't provide %s", op);
}

bj::array rowsJSON(const std::vector<localfn::Record>& rows) {
  bj::array out;
  for (const localfn::Record& r : rows) out.emplace_back(r);
  return out;
}

// The conditions of a db.query or db.aggregate, as the node's condsJSON wrote them. They are
// filled by position, so field, op and value must keep the order of localfn::Cond.
std::vector<localfn::Cond> conds(const std::vector<wireCond>& in) {
  std::vector<localfn::Cond> out;
  for (const wireCond& c : in) out.push_back({c.field, c.op, c.value});
  return out;
}

// The member names of wireQuery are capitalised like the keys the node's Query writes ("Where",
// "Filter", "OrderBy"), so a field added to one side has to be added to the other and copied here.
localfn::Query queryOf(const wireQuery& q) {
  localfn::Query out;
  out.Where = q.Where;
  out.Filter = conds(q.Filter);
  out.OrderBy = q.OrderBy;
  out.Limit = q.Limit;
  out.Offset = q.Offset;
  out.Cursor = q.Cursor;
  return out;
}

// Writes what answerOf on the node reads back. An empty title or url is left out, which loses
// nothing: answerOf gives an empty string for a member that is absent.
bj::value answerJSON(const localfn::LLMAnswer& a) {
  bj::array sources, searches;
  for (const auto& s : a.Sources) {
    bj::object o{{"url", s.URL}};
    if (!s.Title.empty()) o["title"] = s.Title;
    sources.push_back(std::move(o));
  }
  for (const auto& s : a.Searches) {
    bj::object o{{"type", s.Type}, {"queries", bj::value_from(s.Queries)}};
    if (!s.URL.empty()) o["url"] = s.URL;
    o["sources"] = bj::value_from(s.Sources);
    searches.push_back(std::move(o));
  }
  return bj::object{{"text", a.Text},
                    {"sources", std::move(sources)},
                    {"searches", std::move(searches)},
                    {"tokens", a.Tokens},
                    {"model", a.Model}};
}

bj::value modelJSON(const localfn::AgentModel& m) {
  return bj::object{{"id", m.ID},       {"name", m.Name},   {"provider", m.Provider},
                    {"model", m.Model}, {"ready", m.Ready}, {"error", m.Error}};
}

// A local file of the run's local-files folder: 32 lower-case hexadecimal
// digits and an optional short extension, nothing that could leave the folder.
bool localFileName(const std::string& name) {
  // Built once, at the first call. regex_match needs the whole name to fit, so 32 digits followed
  // by ".png" pass, while a slash, an upper-case letter or an extension of seven characters does
  // not.
  static const std::regex re("^[0-9a-f]{32}(\\.[a-z0-9]{1,6})?$");
  return std::regex_match(name, re);
}

// The path on this computer of the file a file.read names.
base::Result<std::string> readPath(const base::Context& ctx, const std::string& name, const localfn::Host& host) {
  // There are two kinds of name: a reference into the work folder, resolved by workfs, and a plain
  // name in FilesDir, which has to pass localFileName before it is joined to the folder's path.
  if (workfs::IsRef(name)) {
    std::shared_ptr<workfs::FS> fs = host.WorkFS;
    // A host without a WorkFS of its own but with a work directory gets a disk view of that
    // directory, for this one read.
    if (!fs && !host.WorkFiles.empty()) fs = workfs::NewDisk(host.WorkFiles);
    if (!fs) return i18n::New("服务器上没有工作目录", "The server has no work folder");
    PELMAR_ASSIGN(workfs::ResolvedRef at, workfs::ResolveRef(ctx, *fs, name));
    // The file is opened by path in fileRead, so the resolved reference still has to be turned
    // into a path on this computer. Whatever the reason Local fails, the node is told that the
    // folder doesn't have the file.
    auto local = fs->Local(ctx, at.path);
    if (!local.ok())
      return i18n::Errorf("服务器的工作目录里没有 %s", "The server's work folder doesn't have %s", at.path);
    return *local;
  }
  if (!localFileName(name) || host.FilesDir.empty())
    return i18n::Errorf("本机文件不对：%s", "Invalid local file: %s", name);
  return host.FilesDir + "/" + name;
}

// Answers one chunk of a file as {data, eof}. It keeps nothing between calls: the path is resolved
// and the file opened anew each time, and the node's fetchFile carries the offset forward.
base::Result<bj::value> fileRead(const base::Context& ctx, const callbackArgs& a, const localfn::Host& host) {
  PELMAR_ASSIGN(std::string path, readPath(ctx, a.Name, host));
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return i18n::Errorf("服务器上没有这个本机文件：%s", "The server doesn't have this local file: %s", a.Name);
  // The size the node asks for is only a wish: 0 or less becomes 1 byte, and more than kFileChunk
  // is cut to it. The node moves on by the length of the data it got, not by the size it asked
  // for.
  const int64_t chunk = std::clamp<int64_t>(a.Size, 1, kFileChunk);
  // The chunk is read a block at a time, each block's Base64 written
  // straight into the answer's text: no copy of the chunk is made.
  constexpr size_t kBlock = 3 << 15;  // a multiple of 3, so blocks encode alone
  char block[kBlock];
  const int64_t offset = std::max<int64_t>(a.Offset, 0);
  // Room for the chunk, or for what the file has left (a file that grows
  // meanwhile only costs a larger string).
  struct stat st {};
  int64_t expect = chunk;
  // An offset past the end gives 0 here, not a negative size. With 100 bytes in the file and
  // offset 40, 60 bytes are expected, which is 80 characters of Base64. For anything but a regular
  // file the size says nothing, so room for the whole chunk is kept.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) expect = std::clamp<int64_t>(st.st_size - offset, 0, chunk);
  bj::string data;
  data.reserve(base::Base64Len(static_cast<size_t>(expect)));
  int64_t got = 0;
  bool eof = false;
  // Only the last block can be shorter than kBlock, so Base64 fill can stand only at the very end
  // of the text. A chunk of 200000 bytes is read as 98304, 98304 and 3392: the first two give
  // 131072 characters each without fill, the last 4524 with one "=".
  while (got < chunk && !eof) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(chunk - got, kBlock));
    size_t have = 0;
    // pread may return fewer bytes than asked for before the end of the file. The block is filled
    // up first, because encoding a part that is not a multiple of 3 would put fill in the middle
    // of the text.
    while (have < want) {
      ssize_t n = ::pread(fd.get(), block + have, want - have, static_cast<off_t>(offset + got + have));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "read " + a.Name);
      }
      // eof is set only when a read finds nothing more. A file that ends exactly where the chunk
      // does answers eof false; the next call, at that offset, then gives empty data with eof
      // true, and the node ends at either sign.
      if (n == 0) {
        eof = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    // The order matters: reserve makes room, the encoder writes behind the string's present end,
    // and only then does grow take those characters into its size. The reserve does nothing when
    // the first estimate was large enough.
    data.reserve(data.size() + base::Base64Len(have));
    base::Base64EncodeTo(std::string_view(block, have), data.data() + data.size());
    data.grow(base::Base64Len(have));
    got += static_cast<int64_t>(have);
  }
  bj::object answer;
  answer.emplace("data", std::move(data));
  answer.emplace("eof", eof);
  return bj::value(std::move(answer));
}

// A list from a hook that may be unset: without the hook the answer is an empty array, not an
// error. T has to be named by the caller, since a lambda cannot be matched to std::function's
// parameters.
template <class T>
base::Result<bj::value> listOr(const std::function<std::vector<T>()>& fn, const std::function<bj::value(const T&)>& f) {
  bj::array out;
  if (fn)
    for (const T& x : fn()) out.push_back(f(x));
  return bj::value(std::move(out));
}

base::Result<bj::value> textAnswer(const base::Result<std::string>& r) {
  if (!r.ok()) return r.error();
  return bj::value(*r);
}

}  // namespace

// Answers one callback of a run through the host's hooks. The op strings must match those
// nodeRunFn sends. A missing hook is refused by notProvided, except that secret answers ok false,
// agent.current an empty model, and llm.providers, mcp.servers and oauth.accounts an empty list.
// Errors of a hook are passed on as they are, apart from the one agent.tools turns into data.
base::Result<bj::value> nodeCallback(const base::Context& ctx, const std::string& op, const bj::value& args,
                                     const localfn::Host& host) {
  callbackArgs a;
  // Null arguments, as the node sends for llm.providers or agent.current, leave every field of a
  // at its default.
  if (!args.is_null())
    if (base::Status st = base::json::Bind(args, a); !st.ok()) return st.error();

  const std::shared_ptr<localfn::DB>& db = host.DB;
  auto needDB = [&]() -> base::Status { return db ? base::Ok() : base::Status(notProvided(op)); };

  if (op == "db.query") {
    PELMAR_TRY(needDB());
    auto page = db->Query(ctx, a.Table, queryOf(a.Query));
    if (!page.ok()) return page.error();
    return bj::value(bj::object{{"list", rowsJSON(page->rows)}, {"next", page->next}, {"total", page->total}});
  }
  if (op == "db.aggregate") {
    PELMAR_TRY(needDB());
    auto agg = db->Aggregate(ctx, a.Table, a.Req, conds(a.Filter));
    if (!agg.ok()) return agg.error();
    return bj::value(bj::object{{"list", rowsJSON(agg->rows)}, {"truncated", agg->truncated}});
  }
  if (op == "db.get") {
    PELMAR_TRY(needDB());
    auto row = db->Get(ctx, a.Table, a.ID);
    if (!row.ok()) return row.error();
    // No such row is an answer, not an error: null, which the node's Get turns into an empty
    // optional.
    if (!*row) return bj::value();
    return bj::value(**row);
  }
  if (op == "db.insert") {
    PELMAR_TRY(needDB());
    auto row = db->Insert(ctx, a.Table, a.Row);
    if (!row.ok()) return row.error();
    return bj::value(*row);
  }
  if (op == "db.update") {
    PELMAR_TRY(needDB());
    // The node's Update sends its changes under "row", the same member db.insert uses for a whole
    // row.
    auto row = db->Update(ctx, a.Table, a.ID, a.Row);
    if (!row.ok()) return row.error();
    return bj::value(*row);
  }
  if (op == "db.delete") {
    PELMAR_TRY(needDB());
    PELMAR_TRY(db->Delete(ctx, a.Table, a.ID));
    return bj::value();
  }
  if (op == "secret") {
    if (!host.Secret) return bj::value(bj::object{{"ok", false}});
    std::optional<std::string> v = host.Secret(a.Name);
    // ok tells a secret that is set but empty from one that is not there, since value is empty
    // text in both cases.
    return bj::value(bj::object{{"value", v.value_or("")}, {"ok", v.has_value()}});
  }
  if (op == "upload") {
    if (!host.Upload) return notProvided(op);
    std::optional<std::string> bytes = base::Base64Decode(a.Data);
    if (!bytes) return i18n::New("上传的数据不是 Base64", "The upload's data isn't Base64");
    auto rec = host.Upload(ctx, a.Name, a.ContentType, *bytes);
    if (!rec.ok()) return rec.error();
    return bj::value(*rec);
  }
  if (op == "llm") {
    if (!host.LLM) return notProvided(op);
    return textAnswer(host.LLM(ctx, a.System, a.Prompt));
  }
  if (op == "agent.llm" || op == "browser.llm") {
    // The hook for this operation comes first, and the general LLM stands in only when that hook
    // is unset. A hook that is set and fails is not tried again with the other.
    const localfn::LLMHook& hook = op == "agent.llm" ? host.AgentLLM : host.BrowserLLM;
    if (hook) return textAnswer(hook(ctx, a.System, a.Prompt));
    if (!host.LLM) return notProvided(op);
    return textAnswer(host.LLM(ctx, a.System, a.Prompt));
  }
  if (op == "llm.ask") {
    if (!host.LLMAsk) return notProvided(op);
    auto ans = host.LLMAsk(ctx, {a.Ask.System, a.Ask.Prompt, a.Ask.Provider, a.Ask.Model, a.Ask.WebSearch});
    if (!ans.ok()) return ans.error();
    return answerJSON(*ans);
  }
  if (op == "llm.providers") {
    bj::array out;
    if (host.LLMProviders)
      for (localfn::Record& r : host.LLMProviders(ctx)) out.emplace_back(std::move(r));
    return bj::value(std::move(out));
  }
  if (op == "agent.current") {
    return modelJSON(host.AgentCurrent ? host.AgentCurrent() : localfn::AgentModel{});
  }
  if (op == "mcp") {
    if (!host.MCP) return notProvided(op);
    return host.MCP(ctx, a.Server, a.Tool, a.Args);
  }
  if (op == "mcp.servers") {
    // The keys are capitalised here while the node looks for "name" and "status"; its member()
    // ignores letter case, so they still meet.
    return listOr<localfn::MCPServer>(host.MCPServers, [](const localfn::MCPServer& m) -> bj::value {
      return bj::object{{"Name", m.Name}, {"Status", m.Status}};
    });
  }
  if (op == "oauth") {
    if (!host.OAuth) return notProvided(op);
    return textAnswer(host.OAuth(ctx, a.Provider, a.Account));
  }
  if (op == "oauth.accounts") {
    bj::array out;
    if (host.OAuthAccounts) {
      auto names = host.OAuthAccounts(a.Provider);
      if (!names.ok()) return names.error();
      for (const std::string& n : *names) out.emplace_back(n);
    }
    return bj::value(std::move(out));
  }
  if (op == "connections.list") {
    if (!host.ConnectionsList) return notProvided(op);
    auto grants = host.ConnectionsList(ctx, a.Provider);
    if (!grants.ok()) return grants.error();
    return bj::value(bj::array(grants->begin(), grants->end()));
  }
  if (op == "connections.request") {
    if (!host.ConnectionsRequest) return notProvided(op);
    return host.ConnectionsRequest(ctx, a.Provider, a.ConnectionRequest);
  }
  if (op == "agent.tools") {
    if (!host.AgentTools) return notProvided(op);
    std::vector<localfn::AgentMessage> msgs;
    for (const wireMessage& m : a.Messages) msgs.push_back({m.role, m.text, m.raw, m.call_id, m.name, m.error});
    // The node sends a lone message both in messages and as prompt. The messages win, and the
    // prompt is used, as one user message, only when there are none; otherwise the model would get
    // the same text twice.
    if (msgs.empty() && !a.Prompt.empty()) msgs.push_back({"user", a.Prompt, "", "", "", false});
    std::vector<localfn::AgentTool> tools;
    for (const wireTool& t : a.Tools) tools.push_back({t.name, t.description, t.params});
    auto reply = host.AgentTools(ctx, a.System, msgs, tools);
    // This error travels as ordinary data, so that the node can return its own
    // localfn::ErrNoToolCalls() and its caller can still recognise it.
    if (!reply.ok()) {
      // The sign that the configured model cannot call tools.
      if (base::Is(reply.error(), localfn::ErrNoToolCalls())) return bj::value(bj::object{{"unsupported", true}});
      return reply.error();
    }
    // Filled by position in the order of wireReply. The calls start empty and are added below, and
    // the final false is the unsupported mark.
    wireReply out{
        reply->Text,
        {},
        {reply->Usage.Model, reply->Usage.Input, reply->Usage.Output, reply->Usage.CacheRead, reply->Usage.CacheWrite},
        reply->Raw,
        false};
    for (const localfn::AgentCall& c : reply->Calls) out.calls.push_back({c.ID, c.Name, c.Args});
    return base::json::ToValue(out);
  }
  if (op == "file.read") return fileRead(ctx, a, host);
  return i18n::Errorf("不认识的回调：%s", "Unknown callback: %s", op);
}

// Picks the node for a run: the one Mine finds for this user comes first, and only when it finds
// none does PickNode choose among the connected nodes, given the registry's default. Without a
// registry that default is left unset.
base::Result<std::string> runNode(const std::vector<relay::Node>& connected, const pelmar::nodes::Registry* reg,
                                  const std::string& user) {
  pelmar::nodes::Snapshot snap;
  for (const relay::Node& n : connected) snap.nodes.push_back({n.ID, n.Capabilities});
  if (reg) {
    snap.get = [reg](std::string_view id) { return reg->Get(id); };
    snap.defaultNode = reg->List().defaultNode;
  }
  std::string mine = pelmar::nodes::Mine(snap, "run", user);
  if (!mine.empty()) return mine;
  return relay::PickNode(connected, "run", snap.defaultNode);
}

// The server's half of nodeRunFn: it bundles the function, picks a node, sends the call and waits
// for the result, while the node's callbacks and progress come back through opts.
base::Result<bj::value> runOnNode(const Server& s, const base::Context& ctx, const std::string& fn,
                                  const bj::value& input, const std::function<void(const localfn::Event&)>& emit,
                                  const localfn::Host& given) {
  // Every callback of the run reads this copy, which no one changes.
  auto host = std::make_shared<const localfn::Host>(given);
  const std::shared_ptr<relay::Hub>& hub = nodeHubOf(s);
  if (!hub || !functionsOf(s))
    return i18n::New("这里不能运行函数", "Functions can't be run here", base::Kind::kUnsupported);

  // Compile here: the bundle travels inside the call.
  auto code = functionsOf(s)->Bundle(host->WorkDir, fn);
  // A function that does not compile ends here, before a node is chosen or any event is emitted.
  if (!code.ok()) return code.error();

  std::string user;
  // Only an id that is a string counts; with a number, or no user at all, user stays empty.
  if (host->User)
    if (const bj::value* id = host->User->if_contains("id"); id && id->is_string()) user = std::string(id->as_string());
  // The registry is passed as a bare pointer, which runNode uses only during this call and does
  // not keep.
  auto node = runNode(hub->Nodes(), nodeRegistryOf(s).get(), user);
  if (!node.ok()) {
    if (!base::Is(node.error(), relay::ErrNoNode())) return node.error();
    return noComputerFor(fn);
  }

  emit({"log", bj::object{{"level", "info"}, {"message", i18n::T("在节点上跑", "Running on a node")}}});

  // The names set here are the ones nodeRunFn binds into its runCall. A run without a workspace
  // sends an empty object and an empty project, and the node skips its check of the project id
  // when that is empty.
  bj::object args;
  std::string project;
  if (host->Workspace)
    if (const bj::value* p = host->Workspace->if_contains("project_id"); p && p->is_string())
      project = std::string(p->as_string());
  args["project"] = project;
  args["fn"] = fn;
  args["code"] = std::move(*code);
  args["input"] = input;
  args["workspace"] = host->Workspace ? bj::value(*host->Workspace) : bj::value(bj::object());
  args["chat_id"] = host->ChatID;

  relay::CallOpts opts;
  // Holds its own share of host, so the hooks stay alive for as long as the handler does.
  opts.Handle = [host](const base::Context& cctx, const std::string& op, const bj::value& a) {
    return nodeCallback(cctx, op, a, *host);
  };
  // Turns the {type, data} objects of the node's emit back into events; one without a type is
  // dropped. emit is held by reference, so this handler may run only while CallWith is under way.
  opts.Progress = [&emit](const bj::value& data) {
    localfn::Event e;
    if (!data.is_object()) return;
    const bj::value* type = data.as_object().if_contains("type");
    if (!type || !type->is_string() || type->as_string().empty()) return;
    e.Type = std::string(type->as_string());
    if (const bj::value* d = data.as_object().if_contains("data")) e.Data = *d;
    emit(e);
  };
  auto answer = hub->CallWith(ctx, *node, "run", "fn", args, opts);
  if (!answer.ok()) {
    // The same error means something else here than it did above: a node had been found, so it
    // must have gone since.
    if (base::Is(answer.error(), relay::ErrNoNode()))
      return i18n::New("节点断开了", "The node disconnected", base::Kind::kNotConnected);
    return answer.error();
  }
  return std::move(*answer);
}

}  // namespace pelmar::server::nodes
