/*
 * Turns the options of a child into its argument list and environment, renders the client's MCP
 * servers as arguments, and prepares texts for login failures. buildArgs puts the caller's extra
 * arguments last, the place where a list such as the one clientMCPArgs returns can follow the
 * fixed part. Nothing is stored between calls; the one outside input is the process environment,
 * which childEnvFor reads.
 */
#include "hoxel/claude/args.h"
#include "hoxel/claude/transcript.h"

#include <boost/json.hpp>
#include <map>

#include "base/env.h"
#include "base/format.h"
#include "base/json_write.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::claude {

namespace {

// For an entry without "=", find returns npos and the whole entry counts as the name.
std::string_view envName(std::string_view kv) { return kv.substr(0, kv.find('=')); }

}  // namespace

std::string trim(std::string_view s) { return base::TrimSpace(s); }

// The hint comes first, then a blank line, then the trimmed prompt. The outer trim matters when
// the hint is off: "\n\nbe brief" loses its leading blank line and becomes "be brief". A prompt of
// blanks alone adds nothing.
std::string systemPromptAddition(std::string_view prompt, bool noGUIHint) {
  std::string out = noGUIHint ? std::string() : std::string(acpx::kGUIHint);
  std::string p = trim(prompt);
  if (!p.empty()) out = trim(out + "\n\n" + p);
  return out;
}

std::vector<std::string> buildArgs(const spawnOpts& o) {
  std::vector<std::string> a = {"--output-format", "stream-json",
                                "--verbose",       "--input-format",
                                "stream-json",     "--permission-prompt-tool",
                                "stdio",           "--include-partial-messages"};
  if (auto sp = systemPromptAddition(o.Prompt, o.NoGUIHint); !sp.empty())
    a.insert(a.end(), {"--append-system-prompt", sp});
  // "default" is treated like an empty model: no flag is passed and the choice stays with the
  // child.
  if (!o.Model.empty() && o.Model != "default") a.insert(a.end(), {"--model", o.Model});
  if (!o.Mode.empty()) a.insert(a.end(), {"--permission-mode", o.Mode});
  if (!o.Effort.empty()) a.insert(a.end(), {"--effort", o.Effort});
  // ResumeAt and Fork qualify a resumed session, so without Resume both are silently dropped.
  if (!o.Resume.empty()) {
    a.insert(a.end(), {"--resume", o.Resume});
    if (!o.ResumeAt.empty()) a.insert(a.end(), {"--resume-session-at", o.ResumeAt});
    if (o.Fork) a.push_back("--fork-session");
  }
  if (!o.SessionID.empty()) a.insert(a.end(), {"--session-id", o.SessionID});
  a.insert(a.end(), o.Args.begin(), o.Args.end());
  return a;
}

std::vector<std::string> childEnvFor(const spawnOpts& o) {
  std::vector<std::string> fixed = {"CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS=1"};
  // An inherited value is kept unless it is empty, which counts as unset.
  if (pelmar::base::Getenv("CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS").empty())
    fixed.push_back("CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=60000");
  std::vector<std::string> all = sysenv::ChildEnv(fixed);
  // Appended last so that o.Env overrides both the inherited and the fixed entries in the pass
  // below.
  all.insert(all.end(), o.Env.begin(), o.Env.end());
  // The last occurrence of a name wins; its place is that of the first.
  std::map<std::string, size_t, std::less<>> last;
  // Later indexes overwrite earlier ones. For A=1, B=2, A=3 this leaves A at 2 and B at 1, and the
  // second loop then emits A=3, B=2.
  for (size_t i = 0; i < all.size(); ++i) last[std::string(envName(all[i]))] = i;
  std::vector<std::string> out;
  std::map<std::string, bool, std::less<>> done;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string name(envName(all[i]));
    if (done[name]) continue;
    done[name] = true;
    out.push_back(all[last[name]]);
  }
  return out;
}

std::string toolPattern(std::string_view name) {
  std::string out = "mcp__";
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The range test comes first so that std::isalnum sees only ASCII and bytes of a multi-byte
    // character cannot pass as letters. For "é", bytes C3 A9, the first yields "_" and the second
    // is skipped.
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '_' || c == '-') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes.
    out += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::vector<std::string> clientMCPArgs(const std::vector<acp::McpServer>& servers, bool strict) {
  boost::json::object entries;
  std::vector<std::string> patterns;
  for (const auto& s : servers) {
    boost::json::object e;
    // A server without a type is taken as stdio.
    if (s.type.empty() || s.type == "stdio") {
      boost::json::array args;
      for (const auto& a : s.args) args.emplace_back(a);
      boost::json::object env;
      for (const auto& v : s.env) env[v.name] = v.value;
      e = {{"type", "stdio"}, {"command", s.command}, {"args", std::move(args)}, {"env", std::move(env)}};
    } else if (s.type == "http" || s.type == "sse") {
      boost::json::object headers;
      for (const auto& h : s.headers) headers[h.name] = h.value;
      e = {{"type", s.type}, {"url", s.url}, {"headers", std::move(headers)}};
    } else {
      // Leaves before both the entry and the pattern are added, so no tool is allowed for a server
      // that is not configured.
      continue;
    }
    // For a repeated name the later server replaces the earlier entry, while the pattern is added
    // a second time.
    entries[s.name] = std::move(e);
    patterns.push_back(toolPattern(s.name));
  }
  std::vector<std::string> out;
  if (!patterns.empty()) {
    out.push_back("--mcp-config");
    out.push_back(pelmar::base::json::Write(boost::json::object{{"mcpServers", std::move(entries)}}));
    for (auto& p : patterns) out.insert(out.end(), {"--allowedTools", std::move(p)});
  }
  if (strict) out.push_back("--strict-mcp-config");
  return out;
}

// The order matters: front() is undefined on an empty string, which isSessionID has already
// refused by its minimum length.
bool validID(std::string_view id) { return isSessionID(id) && id.front() != '-'; }

// Returns text made only of harmless ASCII characters as it is and wraps the rest in single
// quotes. An empty string must become '' or the argument would vanish from the command.
std::string shellQuote(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u < 0x80 && (std::isalnum(u) || std::string_view("+-./:=_~").find(c) != std::string_view::npos)))
      plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Looks for fixed phrases anywhere in the text, with case significant, so a phrase inside a JSON
// body is found as well.
bool authFailed(std::string_view text) {
  for (std::string_view m : {"Not logged in", "/login", "Failed to authenticate", "OAuth session expired",
                             "OAuth token has expired", "authentication_error"})
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

std::string loginError(std::string_view text) {
  std::string s(text);
  const std::string dot = "· Please run /login";
  // The dotted form goes first, wherever it stands; cutting the plain ending first would leave its
  // "·" behind. "Invalid API key · Please run /login" ends up as "Invalid API key". Each round
  // shortens the text, so the loop ends.
  for (size_t p; (p = s.find(dot)) != std::string::npos;) s.erase(p, dot.size());
  s = trim(s);
  const std::string tail = "Please run /login";
  if (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) {
    s.erase(s.size() - tail.size());
    s = trim(s);
  }
  return s;
}

std::string loginCommand(std::string_view bin, const std::vector<std::string>& env) {
  std::string cmd = bin.empty() ? std::string("claude") : shellQuote(bin);
  const std::string key = "CLAUDE_CONFIG_DIR=";
  // Only the value is quoted. With the name or the "=" in quotes, the shell would take the word
  // for a program instead of an assignment.
  for (const auto& e : env)
    if (e.rfind(key, 0) == 0) cmd = key + shellQuote(std::string_view(e).substr(key.size())) + " " + cmd;
  return cmd + " auth login";
}

}  // namespace hoxel::claude
