// The protocol front of the built-in engine: initialize, sessions (new,
// resume, load with replay, list, close), modes and configuration options,
// prompts with their slash commands, cancel and the extension methods.
#include "hoxel/native/agent.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/codec.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/uuid.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/native/image.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/permissions.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "hoxel/native/tools.h"

namespace hoxel::native {

namespace {

// Callers treat a failed check differently: NewSession and attach ignore the unknown id and keep
// the mode they have, while SetSessionMode refuses the request.
bool validMode(std::string_view m) {
  const std::vector<modeInfo>& all = native::modes();
  return std::any_of(all.begin(), all.end(), [m](const modeInfo& x) { return x.id == m; });
}

// Tries HOME, then the user database entry of the real user id, then the root folder, so that a
// session whose client named no folder still gets one.
std::string homeDir() {
  std::string h = base::Getenv("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "/";
}

// `_meta.hoxel.<key>` as a text; empty when absent.
std::string hoxelMeta(const acp::Ext& req, std::string_view key) {
  const bj::object* h = req.MetaObject(acpx::kMetaKey);
  if (!h) return "";
  auto it = h->find(key);
  // A key that holds something other than a string reads as empty too, so callers cannot tell it
  // from an absent one.
  return it != h->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

base::Error unknownSession(const std::string& id) {
  return jsonrpc::InvalidParams(bj::object{{"sessionId", id}, {"error", "unknown session"}});
}

// A slash command taken from a prompt: name without its slash, text trimmed and possibly empty.
struct slashCmd {
  std::string name;
  std::string text;
};

// Looks at the first block alone, which must be text; later blocks such as images do not matter.
// "/rename  My chat" gives the name "rename" and the text "My chat".
std::optional<slashCmd> slash(const std::vector<acp::ContentBlock>& blocks) {
  if (blocks.empty() || blocks[0].type != "text" || !blocks[0].text) return std::nullopt;
  std::string t = base::TrimSpace(*blocks[0].text);
  if (t.empty() || t[0] != '/') return std::nullopt;
  std::string rest = t.substr(1);
  size_t sp = rest.find(' ');
  slashCmd c;
  // Without a space sp is npos, and substr then takes the whole rest as the name.
  c.name = rest.substr(0, sp);
  if (sp != std::string::npos) c.text = base::TrimSpace(rest.substr(sp + 1));
  // A second slash or a line break in the name marks ordinary text: "/usr/bin is full" has the
  // name "usr/bin" and goes to the model as a plain prompt.
  if (c.name.empty() || c.name.find_first_of("/\n\r") != std::string::npos) return std::nullopt;
  return c;
}

// A value missing from the table is its own label, so an effort the table does not know still
// shows up in the list.
std::string effortLabel(const std::string& v) {
  static const std::map<std::string, std::pair<const char*, const char*>> labels = {{"off", {"关", "Off"}},
                                                                                    {"none", {"关", "Off"}},
                                                                                    {"minimal", {"最低", "Minimal"}},
                                                                                    {"low", {"低", "Low"}},
                                                                                    {"medium", {"中", "Medium"}},
                                                                                    {"high", {"高", "High"}},
                                                                                    {"xhigh", {"超高", "Extra high"}},
                                                                                    {"max", {"最高", "Max"}}};
  auto it = labels.find(v);
  return it == labels.end() ? v : std::string(i18n::T(it->second.first, it->second.second));
}

// Works on the text alone, without touching the disk or resolving links: "/a/b/../c/" becomes
// "/a/c". Empty stays empty, which ListSessions reads as no filter, and "/" keeps its slash.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return p;
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string stripFile(const std::string& uri) {
  return uri.size() >= 7 && uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
}

}  // namespace

std::unique_ptr<acp::Agent> New(Options opt) { return std::make_unique<Agent>(std::move(opt)); }

// st_ and role_ read the member opt_, since the parameter has been moved from by then; opt_ must
// therefore stay declared before both in the class.
Agent::Agent(Options opt) : opt_(std::move(opt)), st_(opt_.Dir), role_(base::TrimSpace(opt_.Prompt)) {
  mcp::PoolOptions po;
  po.auth = opt_.MCPAuth;
  // The callback captures this engine, so the pool must not outlive it.
  po.env = [this](const std::vector<std::string>& extra) { return childEnv(opt_, extra); };
  po.callLimit = opt_.MCPCallLimit;
  mcp_ = std::make_unique<mcp::mcpPool>(std::move(po));
}

Agent::~Agent() {
  // Background threads hold sessions that point back at this engine; stop
  // whatever started since a Close, too.
  Close();
  // Unlike the wait in Close this one has no time limit: a thread still counted in bgN_ may use
  // the members that are destroyed next.
  std::unique_lock l(bgMu_);
  bgCv_.wait(l, [this] { return bgN_ == 0; });
}

// Stores a plain pointer without taking ownership; the connection has to stay alive for as long as
// send may load it.
void Agent::SetConn(acp::AgentSideConnection* conn) { conn_.store(conn); }

// Asks the callback at each call, so a changed configuration is seen by the next caller. Code that
// needs one consistent view keeps the returned copy, as NewSession does.
native::Config Agent::config() const { return opt_.Config ? opt_.Config() : native::Config{}; }

// Without a connection the update is dropped silently. Callers get no sign of a failure, so
// nothing may depend on an update having arrived.
void Agent::send(const std::string& sessionId, const acp::SessionUpdate& u) {
  acp::AgentSideConnection* c = conn_.load();
  if (!c) return;
  if (auto st = c->SessionUpdate(sessionId, u); !st.ok())
    base::Logf("session update: agent=native err=%s", st.error().Message());  // dropped, as it may be
}

// The shared pointer keeps the session alive after mu_ is released, even if CloseSession removes
// it from the map meanwhile.
base::Result<std::shared_ptr<session>> Agent::lookup(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return unknownSession(id);
  return it->second;
}

base::Result<acp::InitializeResponse> Agent::Initialize(const base::Context&, const acp::InitializeRequest&) {
  return acpx::EngineInitialize("hoxel-native", "Hoxel Agent", {{"supported", true}, {"rewind", true}});
}

base::Result<acp::Empty> Agent::Authenticate(const base::Context&, const acp::AuthenticateRequest&) {
  return acp::Empty{};
}
base::Result<acp::Empty> Agent::Logout(const base::Context&, const acp::Empty&) { return acp::Empty{}; }

// Builds the options afresh from the current configuration and the session's choice. No models
// gives an empty list, and a model without effort levels gives no effort option.
std::vector<acp::SessionConfigOption> Agent::configOptions(session& s) {
  std::vector<acp::SessionConfigOption> out;
  native::Config cfg = config();
  std::vector<resolved> all = models(cfg);
  if (all.empty()) return out;
  std::string key, effort;
  {
    std::lock_guard l(s.mu);
    key = s.meta.Model;
    effort = s.meta.Effort;
  }
  std::optional<resolved> r = find(cfg, key);
  acp::SessionConfigOption m;
  m.id = "model";
  m.name = "Model";
  m.category = "model";
  // Shows the key find resolved to, not the stored one, as the two can differ.
  m.currentValue = r->Key;
  for (const resolved& x : all) {
    std::string name = x.Model.Name;
    // The provider is added to the name just when there are several, to tell equal model names
    // apart; its ID stands in for a missing name.
    if (cfg.Providers.size() > 1) name += " · " + (x.Provider.Name.empty() ? x.Provider.ID : x.Provider.Name);
    m.options.push_back(acp::ConfigSelectOption{{}, x.Key, name, std::nullopt});
  }
  out.push_back(std::move(m));
  if (!r->Model.Efforts.empty()) {
    acp::SessionConfigOption e;
    e.id = "effort";
    e.name = "Effort";
    e.category = "thought_level";
    for (const std::string& v : r->Model.Efforts)
      e.options.push_back(acp::ConfigSelectOption{{}, v, effortLabel(v), std::nullopt});
    // A throwaway run works out the effort, so the value shown follows the same rule as that of a
    // real run with this model and setting.
    run tmp;
    tmp.model = r;
    tmp.effort = effort;
    e.currentValue = tmp.effortValue();
    out.push_back(std::move(e));
  }
  return out;
}

// The table is called as native::modes() because this member function hides the free function of
// the same name.
acp::SessionModeState Agent::modes(session& s) {
  acp::SessionModeState m;
  m.currentModeId = s.mode();
  // The names are English in both languages; the descriptions follow the library's.
  for (const modeInfo& x : native::modes())
    m.availableModes.push_back(
        acp::SessionMode{{}, std::string(x.id), std::string(x.name), std::string(i18n::T(x.zh, x.en))});
  return m;
}

std::vector<Skill> Agent::skills(session& s, const std::string& cwd) {
  if (!opt_.Skills) return {};
  return opt_.Skills(cwd, s.clientMetaMap());
}

// Sends the whole command list, built-in commands first and then the skills for the session's
// folder. It runs whenever a session is created, resumed or loaded.
void Agent::announceCommands(session& s) {
  struct cmd {
    const char* name;
    const char* zh;
    const char* en;
    // Sent to the client as `_meta.midTurn`. It has to agree with steer, which carries out rename
    // while a turn is running.
    bool midTurn;
  };
  static const cmd builtins[] = {
      {"clear", "清空上下文：另起一段新对话，之前说过的不再带上",
       "Clear the context: start a fresh conversation, leaving earlier messages behind", false},
      {"compact", "压缩上下文：把之前的对话总结成摘要，腾出上下文空间（后面可以跟要求）",
       "Compact the context: summarize the conversation so far to free up space (optionally followed by instructions)",
       false},
      {"memory", "看它跨会话记住了什么；后面跟话就是关于记忆的要求（比如「/memory 忘掉 xxx」「/memory 记住 xxx」）",
       "See what it remembers across sessions; add text to give memory instructions (e.g. \"/memory forget xxx\", "
       "\"/memory remember xxx\")",
       false},
      {"rename", "给会话改名：/rename <名字>；不跟名字就按聊过的内容起一个",
       "Rename the session: /rename <name>; without a name, one is generated from the conversation", true},
      {"mcp", "MCP 服务器：连上没有、报了什么错、有哪些工具；/mcp <名字> 看工具说明，/mcp reconnect [名字] 重连",
       "MCP servers: connection status, errors and tools; /mcp <name> shows tool descriptions, /mcp reconnect [name] "
       "reconnects",
       false},
  };
  bj::array list;
  for (const cmd& c : builtins) {
    // Prompt applies the same condition: with memory off, "/memory" is not built in there either
    // and can name a skill.
    if (opt_.NoMemory && std::string_view(c.name) == "memory") continue;
    bj::object o{{"name", c.name}, {"description", i18n::T(c.zh, c.en)}};
    if (c.midTurn) o["_meta"] = bj::object{{"midTurn", true}};
    list.push_back(o);
  }
  for (const Skill& sk : skills(s, s.cwd()))
    list.push_back(bj::object{{"name", sk.Name},
                              {"description", base::OneLine(sk.Description, 200)},
                              {"_meta", bj::object{{"skill", true}}}});
  s.send(acp::SessionUpdate(bj::object{{"sessionUpdate", "available_commands_update"}, {"availableCommands", list}}));
}

base::Result<acp::NewSessionResponse> Agent::NewSession(const base::Context&, const acp::NewSessionRequest& req) {
  native::Config cfg = config();
  // Must come before the model choice, which uses the result of find(cfg, "") without testing it.
  PELMAR_TRY(Available(cfg));
  sessionMeta m;
  m.Cwd = req.cwd.empty() ? homeDir() : req.cwd;
  m.Mode = "default";
  m.Created = nowMillis();
  if (std::string mode = hoxelMeta(req, "mode"); validMode(mode)) m.Mode = mode;
  std::string want = hoxelMeta(req, "model");
  std::optional<resolved> r = want.empty() ? std::nullopt : find(cfg, want);
  // find may settle on another model than the one asked for, so the wish counts only when the key
  // matches exactly; otherwise the default model is taken.
  if (r && r->Key == want)
    m.Model = want;
  else
    m.Model = find(cfg, "")->Key;
  const std::string id = pelmar::base::NewUUID();
  auto s = std::make_shared<session>(this, id, std::vector<entry>{}, m);
  {
    std::lock_guard l(mu_);
    sessions_[id] = s;
  }
  s->setClient(req.Meta(), req.mcpServers);
  s->saveMeta();
  announceCommands(*s);
  acp::NewSessionResponse resp;
  resp.sessionId = id;
  resp.configOptions = configOptions(*s);
  resp.modes = modes(*s);
  return resp;
}

// Shared by resume and load. An open session is reused with its history in memory; otherwise the
// stored entries are read and a session is built from them.
base::Result<std::shared_ptr<session>> Agent::attach(const acp::LoadSessionRequest& req) {
  // An id the store cannot keep would give a session whose turns succeed
  // while nothing of them is saved.
  if (auto st = validID(req.sessionId); !st.ok())
    return jsonrpc::InvalidParams(bj::object{{"sessionId", req.sessionId}, {"error", st.error().Message()}});
  const std::string mode = hoxelMeta(req, "mode");
  {
    std::shared_ptr<session> open;
    {
      std::lock_guard l(mu_);
      if (auto it = sessions_.find(req.sessionId); it != sessions_.end()) open = it->second;
    }
    if (open) {
      // An absent or unknown mode leaves the open session's mode as it is.
      if (validMode(mode)) {
        std::lock_guard l(open->mu);
        open->meta.Mode = mode;
      }
      open->setClient(req.Meta(), req.mcpServers);
      return open;
    }
  }
  loaded ld = st_.load(req.sessionId);
  // A session the store does not have is no error: it goes on with no entries and starts empty
  // under the requested id.
  if (ld.err && !base::Is(*ld.err, base::Kind::kNotExist)) return *ld.err;
  if (ld.skipped > 0) base::Logf("load session: id=%s skipped=%d (lines too long to read)", req.sessionId, ld.skipped);
  limitHistory(ld.entries, opt_.Images);
  // Later meta entries replace earlier ones, so the last one stored counts.
  sessionMeta m;
  for (const entry& e : ld.entries)
    if (e.T == "meta" && e.Meta) m = *e.Meta;
  // The stored folder wins over the one in the request, and the home folder is the last resort.
  if (m.Cwd.empty()) m.Cwd = req.cwd.empty() ? homeDir() : req.cwd;
  if (m.Mode.empty()) m.Mode = "default";
  if (validMode(mode)) m.Mode = mode;
  if (auto r = find(config(), m.Model)) m.Model = r->Key;
  // Has to be read before the entries are moved into the session below.
  const bool empty = ld.entries.empty();
  auto s = std::make_shared<session>(this, req.sessionId, std::move(ld.entries), m);
  bool opened = false;
  {
    std::lock_guard l(mu_);
    // A concurrent attach of the same id may have won: use its session.
    auto [it, fresh] = sessions_.emplace(req.sessionId, s);
    // The loser of the race drops the session it built and must not write its meta. The winner
    // writes meta just for a session that had nothing stored.
    if (!fresh)
      s = it->second;
    else if (empty)
      s->saveMeta();
    opened = fresh && !empty;
  }
  // A run killed inside a tool call left the call without its result.
  if (opened) s->answerUnanswered();
  s->setClient(req.Meta(), req.mcpServers);
  return s;
}

// Does the same as LoadSession except for the replay: the client is taken to have the history
// already.
base::Result<acp::ResumeSessionResponse> Agent::ResumeSession(const base::Context&,
                                                              const acp::ResumeSessionRequest& req) {
  PELMAR_ASSIGN(auto s, attach(req));
  announceCommands(*s);
  acp::ResumeSessionResponse resp;
  resp.configOptions = configOptions(*s);
  resp.modes = modes(*s);
  return resp;
}

base::Result<acp::LoadSessionResponse> Agent::LoadSession(const base::Context&, const acp::LoadSessionRequest& req) {
  PELMAR_ASSIGN(auto s, attach(req));
  // The history goes out before the response is returned, so the client has been sent the old
  // messages by the time the load is answered.
  replay(*s);
  announceCommands(*s);
  acp::LoadSessionResponse resp;
  resp.configOptions = configOptions(*s);
  resp.modes = modes(*s);
  return resp;
}

// Turns stored messages back into the updates a client would have seen. The entries are copied
// first, so that s.mu is not held while sending.
void Agent::replay(session& s) {
  std::vector<entry> es;
  {
    std::lock_guard l(s.mu);
    es = s.entries;
  }
  // Collects the ids of tool calls met so far; a tool result whose call did not come before it in
  // the history is left out.
  std::set<std::string> requested;
  for (const entry& e : es) {
    if (e.T != "msg" || !e.Msg) continue;
    const llm::Message& m = *e.Msg;
    if (m.Role == "user") {
      // User messages stored without an id are not replayed.
      if (e.ID.empty()) continue;
      std::string text;
      for (const llm::Part& p : m.Content)
        if (p.Type == "text") text += p.Text;
      s.send(acp::SessionUpdate::Chunk("user_message_chunk", acp::ContentBlock::Text(text), e.ID));
    } else if (m.Role == "assistant") {
      // One fresh id ties the thoughts and the text of an assistant message together.
      const std::string mid = pelmar::base::NewUUID();
      for (const llm::Thought& t : m.Reasoning)
        if (!t.Text.empty())
          s.send(acp::SessionUpdate::Chunk("agent_thought_chunk", acp::ContentBlock::Text(t.Text), mid));
      if (!m.Text.empty())
        s.send(acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text(m.Text), mid));
      for (const llm::ToolCall& c : m.ToolCalls) requested.insert(c.ID);
    } else if (m.Role == "tool") {
      if (!e.UI || !requested.count(m.CallID) || e.UI->Title == "Update todos" || e.UI->Title == "Ask the user")
        continue;
      // One update carries title, input, content and final status, as the call is long over and
      // has no progress to show.
      bj::object u{{"sessionUpdate", "tool_call"}, {"toolCallId", m.CallID}, {"title", e.UI->Title},
                   {"kind", e.UI->Kind},           {"status", e.UI->Status}, {"rawInput", e.UI->Input},
                   {"content", e.UI->Content}};
      if (!e.UI->Locs.empty()) u["locations"] = e.UI->Locs;
      s.send(acp::SessionUpdate(u));
    }
  }
}

base::Result<acp::ListSessionsResponse> Agent::ListSessions(const base::Context&, const acp::ListSessionsRequest& req) {
  acp::ListSessionsResponse resp;
  const std::string want = cleanPath(req.cwd.value_or(""));
  for (const listed& l : st_.list()) {
    // Both sides are cleaned, so a request for "/work/" also finds sessions stored with "/work".
    if (!want.empty() && cleanPath(l.Cwd) != want) continue;
    acp::SessionInfo info;
    info.sessionId = l.ID;
    info.cwd = l.Cwd;
    info.title = l.Title;
    info.updatedAt = base::RFC3339(std::chrono::time_point_cast<std::chrono::seconds>(l.Updated));
    resp.sessions.push_back(std::move(info));
    // Counts sessions that passed the folder filter, so up to 200 matches are returned however
    // many others lie between them.
    if (resp.sessions.size() == 200) break;
  }
  return resp;
}

base::Result<acp::Empty> Agent::CloseSession(const base::Context&, const acp::CloseSessionRequest& req) {
  std::shared_ptr<session> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(req.sessionId);
    if (it != sessions_.end()) s = it->second;
    // Erases by session rather than by id, so that no key is left pointing at it.
    if (s) std::erase_if(sessions_, [&](const auto& kv) { return kv.second == s; });
  }
  if (s) s->cancel();
  // Runs even when the id is not open. Closing an unknown session is thus a success, and closing
  // twice does no harm to the answer.
  mcp_->release(req.sessionId);
  return acp::Empty{};
}

base::Result<acp::Empty> Agent::SetSessionMode(const base::Context&, const acp::SetSessionModeRequest& req) {
  PELMAR_ASSIGN(auto s, lookup(req.sessionId));
  if (!validMode(req.modeId)) return jsonrpc::InvalidParams(bj::object{{"modeId", req.modeId}});
  {
    std::lock_guard l(s->mu);
    s->meta.Mode = req.modeId;
  }
  // Called after s->mu is released, as at the other places here that save the meta; keep it
  // outside the lock.
  s->saveMeta();
  return acp::Empty{};
}

base::Result<acp::SetSessionConfigOptionResponse> Agent::SetSessionConfigOption(
    const base::Context&, const acp::SetSessionConfigOptionRequest& req) {
  // Refused before the session is looked up, since both options offered by configOptions are lists
  // to choose from.
  if (req.value.is_bool()) return jsonrpc::InvalidParams(bj::value("only select options are supported"));
  PELMAR_ASSIGN(auto s, lookup(req.sessionId));
  const std::string v = req.value.is_string() ? std::string(req.value.get_string()) : "";
  {
    std::lock_guard l(s->mu);
    if (req.configId == "model") {
      s->meta.Model = v;
      // The effort was chosen for the old model, and the new one may have other levels or none.
      s->meta.Effort.clear();
    } else if (req.configId == "effort") {
      s->meta.Effort = v;
    } else {
      return jsonrpc::InvalidParams(bj::object{{"configId", req.configId}});
    }
  }
  s->saveMeta();
  acp::SetSessionConfigOptionResponse resp;
  // Returns the full list because a new model can change the effort option or make it disappear.
  resp.configOptions = configOptions(*s);
  return resp;
}

// Converts the client's blocks into parts for the model. What the model gets for an image depends
// on the session's current model: the picture itself, or a note with the path of a saved copy.
std::vector<llm::Part> Agent::toParts(const std::vector<acp::ContentBlock>& blocks, session& s) {
  std::string key;
  {
    std::lock_guard l(s.mu);
    key = s.meta.Model;
  }
  auto r = find(config(), key);
  // With no model resolved, images are handled as for a model that cannot view them.
  const bool sees = r && r->seesImages();
  std::vector<llm::Part> parts;
  for (const acp::ContentBlock& b : blocks) {
    if (b.type == "text") {
      parts.push_back(llm::TextPart(b.text.value_or("")));
    } else if (b.type == "image") {
      const std::string mime = b.mimeType.value_or("");
      if (sees) {
        parts.push_back(imagePartB64(mime, b.data.value_or(""), opt_.Images));
      } else if (std::string path = saveImage(b.data.value_or(""), mime); !path.empty()) {
        parts.push_back(llm::TextPart(
            base::Format("[The user attached an image, saved at %s. The current model cannot view images.]", path)));
      }
    } else if (b.type == "resource_link") {
      parts.push_back(llm::TextPart(
          base::Format("[The user attached a file or folder on this machine: %s — open or process it with your tools]",
                       stripFile(b.uri.value_or("")))));
    } else if (b.type == "resource" && b.resource && b.resource->text) {
      parts.push_back(
          llm::TextPart(base::Format("<file path=%q>\n%s\n</file>", stripFile(b.resource->uri), *b.resource->text)));
    }
  }
  // Joins neighbouring text parts with a line break, keeping the order around images: "a", "b",
  // image, "c" becomes "a\nb", image, "c".
  std::vector<llm::Part> merged;
  for (llm::Part& p : parts) {
    if (p.Type == "text" && !merged.empty() && merged.back().Type == "text")
      merged.back().Text += "\n" + p.Text;
    else
      merged.push_back(std::move(p));
  }
  return merged;
}

// Returns an empty path when no folder can be used, which makes saveImage give up. Without a
// configured folder the runtime folder of the user is tried.
std::string Agent::imagesDir() {
  std::string root = opt_.Dir.empty() ? base::Getenv("XDG_RUNTIME_DIR") : opt_.Dir;
  if (root.empty()) return "";
  const std::string dir = root + "/hoxel-native-images";
  if (!base::MkdirAll(root, 0700).ok()) return "";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // Whatever was there must be our own private folder, not a link or a
  // folder someone else made.
  struct stat sb {};
  // lstat looks at the entry itself, so a link fails the folder test. The mask rejects rights for
  // group or others: 0700 passes, while 0750 leaves 050 and fails.
  if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0)
    return "";
  return dir;
}

// Returns the path of the new file, or an empty text when decoding, the folder or the writing
// fails. An unknown type gets the ending ".png".
std::string Agent::saveImage(const std::string& b64, const std::string& mime) {
  std::optional<std::string> decoded = pelmar::base::Base64Decode(b64);
  if (!decoded) return "";
  const std::string& bytes = *decoded;
  const char* ext = mime == "image/gif"    ? ".gif"
                    : mime == "image/jpeg" ? ".jpg"
                    : mime == "image/webp" ? ".webp"
                                           : ".png";
  const std::string dir = imagesDir();
  if (dir.empty()) return "";
  const std::string path = dir + "/" + pelmar::base::NewUUID() + ext;
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.ok()) return "";
  // The result of Close counts too, because some file systems report a failed write only then.
  if (!base::WriteAll(fd->get(), bytes).ok() || !fd->Close().ok()) return "";
  return path;
}

std::shared_ptr<run> Agent::newRun(const std::shared_ptr<session>& s) {
  auto r = std::make_shared<run>();
  r->s = s;
  std::string key, effort, cwd;
  {
    std::lock_guard l(s->mu);
    key = s->meta.Model;
    effort = s->meta.Effort;
    cwd = s->meta.Cwd;
  }
  // May be empty when no model is found; Prompt tests this before it uses the run.
  r->model = find(config(), key);
  r->effort = effort;
  // Points into the session, which the shared pointer in r->s keeps alive as long as the run.
  r->tok = &s->tok;
  r->tools = builtinTools();
  for (const Tool& t : opt_.Tools) r->tools.push_back(callerTool(t));
  r->decide = decideCall;
  r->system = systemPrompt(*s, cwd, r->model);
  return r;
}

// Keeps the session object and gives it a new id and an empty history. Folder, mode, model and
// effort carry over; title and creation time do not.
base::Result<acp::PromptResponse> Agent::clear(const std::shared_ptr<session>& s) {
  std::string oldId, newId = pelmar::base::NewUUID();
  entry first;
  {
    std::lock_guard l(s->mu);
    // Tested under the same lock as the change below, so the id and entries are not swapped while
    // the session is marked busy.
    if (s->busy) return jsonrpc::InvalidRequest(bj::value("a turn is already running"));
    oldId = s->id;
    s->meta.Created = nowMillis();
    s->meta.Title.clear();
    s->id = newId;
    s->entries.clear();
    s->queue.clear();
    s->lastInput = 0;
    first.T = "meta";
    first.At = nowMillis();
    first.Meta = s->meta;
    s->entries.push_back(first);
    // The id is queued with the entry, because entries queued earlier may belong to the old id.
    s->unsaved.emplace_back(newId, first);
  }
  {
    std::lock_guard l(mu_);
    // Adding the new id and removing the old one under one lock means that a lookup finds the
    // session under one of them at any moment.
    sessions_[newId] = s;
    if (auto it = sessions_.find(oldId); it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->flush();
  // Goes out under the old id, the one the client still knows, and tells it the new one.
  send(oldId, acp::SessionUpdate::Info("", bj::object{{"sessionId", newId}, {"cleared", true}}));
  return acp::PromptResponse{{}, "end_turn", nullptr};
}

// The commands clear, mcp and rename are answered before begin and start no turn here. Everything
// else becomes a user message and runs the model until it is done and no steering message is
// waiting.
base::Result<acp::PromptResponse> Agent::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  PELMAR_ASSIGN(auto s, lookup(req.sessionId));
  const std::string messageId = req.messageId.value_or("");
  std::optional<slashCmd> cmd = slash(req.prompt);
  // "/clear" followed by text is not this command; it continues below as a possible skill name or
  // plain text.
  if (cmd && cmd->name == "clear" && cmd->text.empty()) return clear(s);
  if (cmd && cmd->name == "mcp") return mcpCommand(ctx, s, cmd->text);
  if (cmd && cmd->name == "rename") return rename(ctx, s, cmd->text);

  PELMAR_ASSIGN(auto turn, s->begin());
  auto [turnCtx, finish] = turn;
  s->answerUnanswered();  // a turn that failed inside a tool call left it unanswered
  auto atEnd = base::Defer(finish);
  // The callback holds a weak pointer so that a waiting request does not keep a session alive by
  // itself.
  std::weak_ptr<session> ws = s;
  const uint64_t tie = ctx.OnCancel([ws] {
    if (auto ss = ws.lock()) ss->cancel();
  });
  // Declared after atEnd and so destroyed before it: the callback is gone before the turn
  // finishes, and a late cancel of this request cannot hit the next turn.
  auto untieAtEnd = base::Defer([&ctx, tie] { ctx.RemoveOnCancel(tie); });

  std::shared_ptr<run> r = newRun(s);
  if (!r->model) return Available(config()).error();
  addMCPTools(turnCtx, *r);

  auto answer = [&](const char* stop) {
    acp::PromptResponse resp{{}, stop, nullptr};
    if (auto u = s->turnUsage()) resp.usage = *u;
    return resp;
  };
  auto failed = [](const base::Error& e) {
    // The temporary unique_ptr lives until the end of the full expression, so the raw pointer
    // stays valid during the call.
    return jsonrpc::MakeError(jsonrpc::kInternalError, "Internal error",
                              std::make_unique<bj::value>(bj::object{{"message", e.Message()}}).get());
  };

  // A copy, because a memory or skill command replaces the first block with its instruction;
  // blocks after it, such as attached images, are kept.
  std::vector<acp::ContentBlock> blocks = req.prompt;
  bool compacted = false;
  if (cmd && cmd->name == "compact") {
    llm::Message um;
    um.Role = "user";
    um.Content = toParts(blocks, *s);
    // Recorded before compacting, and compacted then keeps the same message from being added a
    // second time below.
    s->addMsg(messageId, std::nullopt, um);
    if (base::Status st = r->compact(turnCtx, cmd->text, false); !st.ok())
      return turnCtx.Done() ? base::Result<acp::PromptResponse>(answer("cancelled")) : failed(st.error());
    if (s->endIfIdle(finish)) return answer("end_turn");
    compacted = true;  // steering messages arrived meanwhile: the turn goes on with them
  } else if (cmd && cmd->name == "memory" && !opt_.NoMemory) {
    blocks[0] = acp::ContentBlock::Text(memoryRequest(cmd->text));
  } else if (cmd) {
    // The first skill with the name wins. If none matches, the blocks stay as typed and the model
    // sees the slash text.
    for (const Skill& sk : skills(*s, s->cwd())) {
      if (sk.Name != cmd->name) continue;
      std::string text = base::Format("The user invoked the skill %q. Read %s with the read tool and follow it.",
                                      sk.Name, (std::filesystem::path(sk.Dir) / "SKILL.md").string());
      if (!cmd->text.empty()) text += "\n\nArguments: " + cmd->text;
      blocks[0] = acp::ContentBlock::Text(text);
      break;
    }
  }
  if (!compacted) {
    llm::Message um;
    um.Role = "user";
    um.Content = toParts(blocks, *s);
    s->addMsg(messageId, std::nullopt, um);
  }

  // endIfIdle refuses to end the turn when messages were queued during the loop; the next round
  // then answers them within the same turn.
  for (;;) {
    base::Status st = r->loop(turnCtx);
    if (!st.ok()) {
      // A stop is reported as a normal answer with "cancelled", not as an error, whichever error
      // the interrupted loop returned.
      if (base::Is(st.error(), ErrStopped()) || turnCtx.Done()) return answer("cancelled");
      return failed(st.error());
    }
    if (s->endIfIdle(finish)) break;
  }
  return answer("end_turn");
}

// A notification has no answer, so an unknown id is ignored. The session is cancelled after mu_ is
// released.
void Agent::Cancel(const acp::CancelNotification& n) {
  std::shared_ptr<session> s;
  {
    std::lock_guard l(mu_);
    if (auto it = sessions_.find(n.sessionId); it != sessions_.end()) s = it->second;
  }
  if (s) s->cancel();
}

// Puts a message into the running turn. When that is not possible the answer is kPromptRequired,
// and the client has to send the message as a prompt.
base::Result<acpx::SteerResponse> Agent::steer(const acpx::SteerRequest& req) {
  PELMAR_ASSIGN(auto s, lookup(req.sessionId));
  std::optional<slashCmd> cmd = slash(req.prompt);
  if (cmd && cmd->name == "rename") {
    // With no turn running, the rename is left to Prompt, which handles the same command.
    if (!s->isBusy()) return acpx::SteerResponse{{}, std::string(acpx::kPromptRequired)};
    s->steerState(req.messageId, "started");
    renameBeside(s, cmd->text);
    return acpx::SteerResponse{{}, std::string(acpx::kInjected)};
  }
  bool in = s->enqueue(req.messageId, req.prompt, req.now);
  return acpx::SteerResponse{{}, std::string(in ? acpx::kInjected : acpx::kPromptRequired)};
}

base::Result<bj::value> Agent::HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                     const bj::value& params) {
  if (method == acpx::kSteering) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::SteerRequest>(params));
    PELMAR_ASSIGN(auto resp, steer(req));
    return acp::Encode(resp);
  }
  if (method == acpx::kRewind) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::RewindRequest>(params));
    PELMAR_ASSIGN(auto s, lookup(req.sessionId));
    PELMAR_TRY(s->rewind(req.messageId));
    // currentID is read after the rewind, so the answer reflects the session as the rewind left
    // it.
    return acp::Encode(acpx::RewindResponse{{}, s->currentID(), std::nullopt});
  }
  if (method == acpx::kWithdraw) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::WithdrawRequest>(params));
    PELMAR_ASSIGN(auto s, lookup(req.sessionId));
    return acp::Encode(acpx::WithdrawResponse{{}, s->withdraw(req.messageIds)});
  }
  if (method == acpx::kTaskStop) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::TaskStopRequest>(params));
    PELMAR_ASSIGN(auto s, lookup(req.sessionId));
    if (!s->stopTask(req.taskId)) return base::Errorf("no running task %s", req.taskId);
    return bj::value(bj::object{});
  }
  if (method == acpx::kTaskBackground) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::TaskBackgroundRequest>(params));
    PELMAR_ASSIGN(auto s, lookup(req.sessionId));
    return acp::Encode(acpx::TaskBackgroundResponse{{}, s->detach(req.toolCallId)});
  }
  if (method == acpx::kComplete) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::CompleteRequest>(params));
    // The one extension method here that needs no session, hence no lookup.
    PELMAR_ASSIGN(auto text, complete(ctx, "", req.prompt));
    return acp::Encode(acpx::CompleteResponse{{}, text});
  }
  // Names not handled above go to the base class, which decides the answer.
  return acp::Agent::HandleExtensionMethod(ctx, method, params);
}

// Stops turns, tasks and MCP connections, then waits for background threads. The destructor calls
// it again, so it has to bear repeated calls.
void Agent::Close() {
  // Works on a copy, so that mu_ is free while sessions are cancelled and stopped.
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  closed_ = true;
  // All sessions are cancelled before the first stopAll, so that a slow stop in one does not delay
  // the cancel of another.
  for (auto& s : all) s->cancel();
  for (auto& s : all) s->stopAll();
  life_.Cancel();
  mcp_->closeAll();
  // Stopped tasks end within a few seconds; the host drops the connection
  // after this, so their last updates go out now.
  std::unique_lock l(bgMu_);
  // Gives up after 15 seconds and logs the number left; the destructor still waits for those
  // threads.
  if (!bgCv_.wait_for(l, std::chrono::seconds(15), [this] { return bgN_ == 0; }))
    base::Logf("close: agent=native background tasks still running=%d", bgN_);
}

}  // namespace hoxel::native
