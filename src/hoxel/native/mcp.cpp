// The tools of MCP servers in the engine's runs, and the /mcp command.
#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json_write.h"
#include "base/uuid.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/mcp/tools.h"
#include "hoxel/native/image.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"

namespace hoxel::native {

namespace {

// Wait passed to every pool lookup here, for runs and for /mcp alike.
constexpr auto kWait = std::chrono::seconds(30);

// Translates a server sent by the client into the pool's form. When an environment or header name
// repeats, the last value wins.
mcp::MCPServer fromClient(const acp::McpServer& m) {
  mcp::MCPServer s;
  s.Name = m.name;
  // Any other type leaves the default Type in place.
  if (m.type == "http" || m.type == "sse") s.Type = m.type;
  s.Command = m.command;
  s.Args = m.args;
  for (const auto& e : m.env) s.Env[e.name] = e.value;
  s.URL = m.url;
  for (const auto& h : m.headers) s.Headers[h.name] = h.value;
  return s;
}

}  // namespace

// Takes the session's lock itself, so it is called without holding it.
std::vector<mcp::MCPServer> Agent::mcpServers(session& s) {
  std::string cwd;
  bj::object meta;
  std::vector<acp::McpServer> sent;
  {
    // Copies what is needed and releases the lock before opt_.MCP runs, since that callback is
    // foreign code.
    std::lock_guard l(s.mu);
    cwd = s.meta.Cwd;
    meta = s.clientMeta;
    sent = s.clientMCP;
  }
  std::vector<mcp::MCPServer> all;
  if (opt_.MCP) all = opt_.MCP(cwd, meta);
  for (const auto& m : sent) all.push_back(fromClient(m));
  std::vector<mcp::MCPServer> out;
  std::set<std::string> seen;
  // The first server of a name wins: options a, b and client b, c give a, b, c, with b from the
  // options. The name is copied into the set before the server is moved out.
  for (auto& m : all)
    if (!m.Name.empty() && seen.insert(m.Name).second) out.push_back(std::move(m));
  return out;
}

// Wraps each tool of one connected server as an engine tool. The closures capture this agent as a
// plain pointer, so it must outlive them.
std::vector<tool> Agent::mcpTools(const std::shared_ptr<mcp::mcpClient>& c, bool images) {
  std::vector<tool> out;
  // The tools keep their connection open for as long as they live (the run).
  auto hold = std::make_shared<mcp::mcpHold>(c);
  for (const mcp::mcpTool& t : c->tools) {
    tool a;
    a.name = mcp::mcpToolName(c->name, t.Name);
    a.description = mcp::toolDescription(c->name, t.Description);
    a.schema = pelmar::base::json::Write(mcp::completeSchema(t.InputSchema));
    a.readOnly = t.ReadOnlyHint;
    std::string title = mcp::toolTitle(c->name, t);
    a.show = [title](const bj::object&, const std::string&) { return toolShow{title, "other", {}}; };
    // The server's own name for the tool is kept for the call; a.name is the form built by
    // mcpToolName. Capturing a copy frees the closure from the loop's reference.
    std::string listed = t.Name;
    a.run = [this, hold, listed, images](const toolInvocation& inv, const bj::object& args) {
      const ImageLimits limits = opt_.Images;
      // Images are kept raw here and fitted to the model's limits below.
      std::vector<std::pair<std::string, std::string>> raw;
      // Refers to the local list raw, which is fine because the converter is used only during this
      // call. A null converter is passed when the model does not see images.
      mcp::ImageConverter keep = [&raw](const std::string& mime, const std::string& data) {
        raw.emplace_back(mime, data);
        return std::optional<mcp::Image>(mcp::Image{mime, data});
      };
      auto o = mcp::callTool(inv.ctx, *mcp_, hold->client(), listed, args, images ? &keep : nullptr);
      toolResult r;
      r.text = std::move(o.text);
      r.isError = o.isError;
      for (const auto& [mime, data] : raw) r.images.push_back(imagePartB64(mime, data, limits));
      return r;
    };
    out.push_back(std::move(a));
  }
  return out;
}

void Agent::addMCPTools(const base::Context& ctx, run& r) {
  std::vector<mcp::MCPServer> servers = mcpServers(*r.s);
  if (servers.empty()) return;
  std::string sid;
  {
    // The id is copied out so that the lock is not held while get waits for connections.
    std::lock_guard l(r.s->mu);
    sid = r.s->id;
  }
  mcp::GetResult got = mcp_->get(ctx, servers, kWait, sid);
  // A run without a model counts as one that cannot see images.
  const bool images = r.model && r.model->seesImages();
  for (const auto& c : got.clients) {
    auto ts = mcpTools(c, images);
    r.tools.insert(r.tools.end(), ts.begin(), ts.end());
  }
  for (const auto& [name, err] : got.errors) {
    bool told;
    {
      std::lock_guard l(r.s->mu);
      // The set remembers which servers were reported, so a failure is told once per session
      // rather than on each run. Marking happens under the lock, sending after it is released.
      told = !r.s->mcpWarned.insert(name).second;
    }
    if (!told) send(sid, acp::SessionUpdate::Info("", bj::object{{"notice", mcp::connectNotice(name, err)}}));
  }
}

// Without arguments it reports on all servers, with one name on that server, and "reconnect" takes
// an optional name. Each branch only fills out; the answer is sent in one place at the end.
base::Result<acp::PromptResponse> Agent::mcpCommand(const base::Context& ctx, const std::shared_ptr<session>& s,
                                                    const std::string& text) {
  std::vector<mcp::MCPServer> servers = mcpServers(*s);
  std::vector<std::string> w = base::Fields(text);
  // Returns a pointer into servers, which stays valid because that list is not changed afterwards.
  auto find = [&](const std::string& n) -> const mcp::MCPServer* {
    for (const auto& m : servers)
      if (m.Name == n) return &m;
    return nullptr;
  };
  std::string out;
  if (servers.empty()) {
    out = mcp::noServersText();
  } else if (w.empty()) {
    out = mcp::mcpReport(servers, mcp_->get(ctx, servers, kWait), false) + mcp::hintText();
  } else if (w[0] == "reconnect") {
    std::vector<mcp::MCPServer> targets;
    if (w.size() >= 2) {
      if (const auto* m = find(w[1])) targets.push_back(*m);
    } else {
      targets = servers;
    }
    // Empty only when a name was given and not found, because servers is not empty in this branch;
    // w[1] therefore exists.
    if (targets.empty()) {
      out = mcp::unknownServer(w[1], servers);
    } else {
      // Forgetting comes before the get below, which is then asked for the same servers again.
      for (const auto& t : targets) mcp_->forget(t.Name);
      {
        std::lock_guard l(s->mu);
        // Clears the mark set by addMCPTools, so a server that fails again in a later run is
        // reported again.
        for (const auto& t : targets) s->mcpWarned.erase(t.Name);
      }
      out = mcp::reconnectedText() + mcp::mcpReport(targets, mcp_->get(ctx, targets, kWait), false);
    }
  } else if (w.size() == 1) {
    if (const auto* m = find(w[0]))
      out = mcp::mcpReport({*m}, mcp_->get(ctx, {*m}, kWait), true);
    else
      out = mcp::unknownServer(w[0], servers);
  } else {
    out = mcp::usageText();
  }
  // Checked after the lookups, which may have waited: a cancelled command sends no message.
  if (ctx.Done()) return acp::PromptResponse{{}, "cancelled", nullptr};
  std::string sid;
  {
    std::lock_guard l(s->mu);
    sid = s->id;
  }
  send(sid, acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text(out), pelmar::base::NewUUID()));
  return acp::PromptResponse{{}, "end_turn", nullptr};
}

}  // namespace hoxel::native
