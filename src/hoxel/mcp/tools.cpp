/*
 * Stands between MCP servers and the two readers of their output, the model and the user. On the
 * way out, server and tool names, descriptions and parameter schemas are brought into a bounded,
 * uniform shape. On the way back, callTool sends one request under a time limit and hands a good
 * answer to mcpResult, which flattens its content blocks into one text plus images; a failed call
 * becomes an error outcome instead. The rest builds Markdown for the /mcp command from the
 * configured servers and what the pool got for them. No state is kept here: the one lasting effect
 * is callTool dropping a dead client from the pool.
 */
#include "hoxel/mcp/tools.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>

#include "base/json_write.h"
#include "base/text.h"
#include "hoxel/childio/childio.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/mcp/text.h"

namespace hoxel::mcp {

namespace {

using i18n::T;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold.
bool keepChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

}  // namespace

std::string sanitizeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += keepChar(c) ? static_cast<char>(c) : '_';
      continue;
    }
    // One "_" for a character of several bytes.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    out += '_';
    // The loop's own ++i skips the lead byte, so only the other n - 1 are added: "é" is C3 A9, n
    // is 2 and i moves by 1 here. A sequence cut short at the end of s takes i past the size,
    // which just ends the loop.
    i += n - 1;
  }
  return out;
}

namespace {

// Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable inside the quotes.
std::string quote(std::string_view s) {  // as Go's %q
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += static_cast<char>(c);
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// A missing key and a value of another type both give "", so callers need no checks on what the
// server sent.
std::string getStr(const bj::object& o, std::string_view k) {
  const bj::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string mcpToolName(std::string_view server, std::string_view tool) {
  std::string name = "mcp__" + sanitizeName(server) + "__" + sanitizeName(tool);
  if (name.size() <= 64) return name;
  // 55 bytes, "_" and 4 digest bytes as 8 hex digits make exactly 64. The digest covers the whole
  // name, so long names that share their first 55 bytes still come out different. The name is
  // plain ASCII by now, so the cut splits no character.
  return name.substr(0, 55) + "_" + hex(sha256(name).substr(0, 4));
}

bj::object completeSchema(const std::optional<bj::object>& schema) {
  if (!schema) return bj::object{{"type", "object"}, {"properties", bj::object{}}, {"required", bj::array{}}};
  bj::object s = *schema;
  const bj::value* t = s.if_contains("type");
  if (!t || t->is_null()) s["type"] = "object";
  // Looked up again because the assignment above may have inserted the key, leaving the old
  // pointer null or stale. From here t is never null. A schema with some other type is returned as
  // it came.
  t = s.if_contains("type");
  if (t->is_string() && t->get_string() == "object") {
    const bj::value* p = s.if_contains("properties");
    if (!p || p->is_null()) s["properties"] = bj::object{};
  }
  return s;
}

std::string toolDescription(std::string_view server, std::string_view desc) {
  std::string d(desc);
  if (d.size() > 2000) d = std::string(desc.substr(0, 2000)) + "…";
  return "[MCP server " + std::string(server) + "] " + d;
}

std::string toolTitle(std::string_view server, const mcpTool& t) {
  return std::string(server) + " · " + (t.Title.empty() ? t.Name : t.Title);
}

// An answer of an unexpected shape, not an object or with content that is not an array, is passed
// on whole as JSON rather than lost. Missing or null content is accepted and leaves the text to
// structuredContent.
ToolOutcome mcpResult(const bj::value& raw, const ImageConverter* conv) {
  ToolOutcome out;
  if (!raw.is_object()) {
    out.text = pelmar::base::json::Write(raw);
    return out;
  }
  const bj::object& r = raw.get_object();
  const bj::value* content = r.if_contains("content");
  if (content && !content->is_array() && !content->is_null()) {
    out.text = pelmar::base::json::Write(raw);
    return out;
  }
  std::vector<std::string> texts;
  if (content && content->is_array()) {
    for (const bj::value& it : content->get_array()) {
      if (!it.is_object()) continue;
      const bj::object& o = it.get_object();
      std::string type = getStr(o, "type");
      if (type == "text") {
        texts.push_back(getStr(o, "text"));
      } else if (type == "image") {
        // Both tests are needed: the pointer may be null, and calling an empty std::function
        // throws.
        if (conv && *conv) {
          if (auto img = (*conv)(getStr(o, "mimeType"), getStr(o, "data"))) out.images.push_back(*img);
        } else {
          texts.push_back("[image omitted: the current model cannot view images]");
        }
      } else if (type == "resource") {
        const bj::value* res = o.if_contains("resource");
        if (res && res->is_object())
          texts.push_back("<resource uri=" + quote(getStr(res->get_object(), "uri")) + ">\n" +
                          getStr(res->get_object(), "text") + "\n</resource>");
      }
    }
  }
  // structuredContent is a fallback, used only when no block gave a text, so an answer carrying
  // both forms is not shown twice.
  if (texts.empty())
    if (const bj::value* sc = r.if_contains("structuredContent"); sc && !sc->is_null())
      texts.push_back(pelmar::base::json::Write(*sc));
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  // The limit applies to the joined text, not to each block.
  out.text = childio::headTail(joined, 30000);
  if (out.text.empty()) out.text = "(empty result)";
  if (const bj::value* e = r.if_contains("isError"); e && e->is_bool()) out.isError = e->get_bool();
  return out;
}

ToolOutcome callTool(const base::Context& ctx, mcpPool& pool, const std::shared_ptr<mcpClient>& c,
                     const std::string& tool, const bj::value& args, const ImageConverter* conv) {
  bj::object params{{"arguments", args.is_object() ? args : bj::value(bj::object{})}, {"name", tool}};
  // Derived from ctx, so stopping the turn also ends the call; a limit of zero or less adds no
  // deadline.
  base::Context callCtx = pool.callLimit().count() > 0 ? base::Context::WithTimeout(ctx, pool.callLimit()) : ctx;
  auto r = c->call(callCtx, "tools/call", params);
  if (!r.ok()) {
    // Must come before the callCtx test: once ctx is known to be still live, an ended callCtx can
    // only mean that the call limit ran out.
    if (ctx.Done()) return {};  // the turn was stopped
    base::Error err = r.error();
    if (callCtx.Done())
      err = base::Error(base::Kind::kTimeout,
                        "no answer within " + std::to_string(pool.callLimit().count() / 1000) + "s");
    // Tests the error after the timeout may have replaced it, so a call that merely ran out of
    // time keeps its client in the pool.
    if (IsDead(err)) pool.drop(c);
    return ToolOutcome{"MCP call failed: " + err.Message(), {}, true};
  }
  return mcpResult(*r, conv);
}

std::string mcpWhere(const MCPServer& s) {
  if (s.remote()) return (s.Type.empty() ? std::string("http") : s.Type) + " `" + s.URL + "`";
  std::string cmd = s.Command;
  for (const auto& a : s.Args) cmd += " " + a;
  return "stdio `" + base::OneLine(cmd, 200) + "`";
}

std::string unknownServer(std::string_view name, const std::vector<MCPServer>& servers) {
  std::string names;
  for (const auto& s : servers) names += (names.empty() ? "`" : " `") + s.Name + "`";
  std::string fmt(T("没有叫 `%s` 的 MCP 服务器。这个会话有：", "No MCP server named `%s`. This session has: "));
  // The translated text must contain "%s" in both languages, since replace throws when find
  // returns npos. The name is spliced in, not formatted, so a "%" in it is harmless.
  return fmt.replace(fmt.find("%s"), 2, name) + names;
}

std::string connectNotice(std::string_view server, const base::Error& err) {
  std::string fmt(T("MCP 服务器 %s 没连上：", "MCP server %s didn't connect: "));
  return fmt.replace(fmt.find("%s"), 2, server) + base::OneLine(err.Message(), 200);
}

// Follows the order of servers, so one found in neither clients nor errors still gets its entry,
// as not connected with no reason.
std::string mcpReport(const std::vector<MCPServer>& servers, const GetResult& got, bool detail) {
  std::string out;
  for (const auto& s : servers) {
    out += "\n**" + s.Name + "** · " + mcpWhere(s) + "\n";
    auto it = std::find_if(got.clients.begin(), got.clients.end(), [&](const auto& c) { return c->name == s.Name; });
    if (it != got.clients.end()) {
      // A copy, so that sorting leaves the list held by the shared client untouched.
      std::vector<mcpTool> tools = (*it)->tools;
      std::sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
      if (i18n::Chinese())
        out += "- 已连上，" + std::to_string(tools.size()) + " 个工具\n";
      else if (tools.size() == 1)
        out += "- Connected, 1 tool\n";
      else
        out += "- Connected, " + std::to_string(tools.size()) + " tools\n";
      if (detail) {
        for (const auto& t : tools)
          out += "  - `" + t.Name + "`" +
                 (t.ReadOnlyHint ? std::string(T("（只读，不用审批）", " (read-only, no approval needed)")) : "") +
                 " " + base::OneLine(t.Description, 200) + "\n";
      } else if (!tools.empty()) {
        std::string names;
        for (const auto& t : tools) names += (names.empty() ? "`" : " `") + t.Name + "`";
        out += "- " + names + "\n";
      }
      continue;
    }
    auto e = got.errors.find(s.Name);
    // A timeout and a cancellation read the same to the user; the 30 seconds are fixed wording,
    // not taken from a setting.
    std::string reason;
    if (e != got.errors.end() &&
        (base::Is(e->second, base::Kind::kTimeout) || base::Is(e->second, base::Kind::kCanceled)))
      reason = T("30 秒内没连上（可能还在启动，过一会儿再看）",
                 "Didn't connect within 30 seconds (it may still be starting; check again in a moment)");
    else
      reason = std::string(T("没连上：", "Not connected: ")) +
               base::OneLine(e != got.errors.end() ? e->second.Message() : std::string(), 400);
    out += "- " + reason + "\n";
  }
  return out;
}

// Starts with a line break, which leaves a blank line when it is put after a report, whose entries
// end in one.
std::string hintText() {
  return std::string(T("\n`/mcp <名字>` 看工具说明，`/mcp reconnect [名字]` 重连。",
                       "\n`/mcp <name>` shows tool descriptions, `/mcp reconnect [name]` reconnects."));
}
std::string usageText() {
  return std::string(T("用法：`/mcp`、`/mcp <名字>`、`/mcp reconnect [名字]`",
                       "Usage: `/mcp`, `/mcp <name>`, `/mcp reconnect [name]`"));
}
std::string noServersText() {
  return std::string(T("这个会话没有配 MCP 服务器。", "No MCP servers are configured for this session."));
}
std::string reconnectedText() { return std::string(T("已重连。", "Reconnected.")); }

}  // namespace hoxel::mcp
