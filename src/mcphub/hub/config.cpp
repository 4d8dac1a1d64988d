/*
 * Parses, checks and rewrites the text of mcp.json and expands the references in its values.
 * ParseConfig decodes into typed records and applies the entry rules, while KeepManaged works on
 * the generic JSON object so that keys unknown to ServerConfig survive a rewrite. Expand is the
 * shared base of ReferencedNames and Redact, which run it with an empty lookup just to collect
 * names. The functions keep no state between calls; texts, lookups and name sets come from the
 * caller.
 */
#include "mcphub/hub/config.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "base/json_write.h"
#include "hoxel/mcp/transport.h"
#include "i18n/i18n.h"

namespace pelmar::mcphub::hub {

namespace bj = boost::json;

const char kDefaultConfig[] = "{\n  \"mcpServers\": {}\n}\n";

// An explicit type is returned as written, even an unknown one such as HTTP, which ParseConfig
// then refuses. Without a type, a command decides for stdio even if a url is also present.
std::string ServerConfig::transport() const {
  if (!Type.empty()) return Type;
  return Command.empty() ? "http" : "stdio";
}

bool ServerConfig::excluded(std::string_view tool) const {
  for (const auto& t : ExcludeTools)
    if (t == tool) return true;
  return false;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // The byte is taken as unsigned because std::isalnum is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

base::Error InvalidName(std::string_view name) {
  return i18n::KindErrorf(base::Kind::kInvalid, "server 名 %q 只能用字母、数字、_ 和 -",
                          "Server name %q may only use letters, digits, _ and -", name);
}

base::Error NotJSON(const base::Error& cause) {
  return i18n::Errorf("mcp.json 不是合法 JSON：%w", "mcp.json isn't valid JSON: %w", cause);
}

base::Result<Config> ParseConfig(std::string_view bytes) {
  Config cfg;
  if (auto st = base::json::Decode(bytes, cfg); !st.ok()) return NotJSON(st.error());
  // The map iterates in name order, so if entries b and a both break a rule, a is reported
  // wherever it stands in the file.
  for (const auto& [name, c] : cfg.MCPServers) {
    if (!ValidName(name)) return InvalidName(name);
    std::string t = c.transport();
    if (t == "stdio") {
      if (c.Command.empty())
        return i18n::KindErrorf(base::Kind::kInvalid, "%s：stdio 类型要填 command",
                                "%s: the stdio type needs a command", name);
    } else if (t == "http" || t == "sse") {
      if (c.URL.empty())
        return i18n::KindErrorf(base::Kind::kInvalid, "%s：%s 类型要填 url", "%s: the %s type needs a url", name, t);
    } else {
      return i18n::KindErrorf(base::Kind::kInvalid, "%s：type 只能是 stdio / http / sse",
                              "%s: type must be stdio / http / sse", name);
    }
  }
  return cfg;
}

namespace {

// The object of the text; *fixed is set when mcpServers had to be made.
base::Result<bj::object> decodeObject(std::string_view bytes, bool* fixed) {
  auto v = base::json::Parse(bytes);
  if (!v.ok()) return NotJSON(v.error());
  if (!v->is_object()) return NotJSON(base::Invalid("json: the text is not a JSON object"));
  bj::object o = std::move(v->get_object());
  // A value of another type, such as an array, is discarded here, whereas ParseConfig reports it
  // as an error.
  if (bj::value* s = o.if_contains("mcpServers"); !s || !s->is_object()) {
    o["mcpServers"] = bj::object{};
    if (fixed) *fixed = true;
  }
  return o;
}

}  // namespace

base::Result<bj::object> DecodeObject(std::string_view bytes) { return decodeObject(bytes, nullptr); }

std::string RewriteForm(const bj::value& v) {
  return base::json::Write(v, {.sort_keys = true, .indent = 2, .escape_html = true}) + "\n";
}

base::Result<std::string> KeepManaged(std::string_view bytes, const std::map<std::string, std::string>& managed) {
  // This returns before any parsing, so with nothing registered even malformed text passes through
  // unchanged.
  if (managed.empty()) return std::string(bytes);
  bool changed = false;
  auto decoded = decodeObject(bytes, &changed);
  if (!decoded.ok()) return decoded.error();
  bj::object& root = *decoded;
  bj::object& servers = root["mcpServers"].get_object();
  for (const auto& [name, url] : managed) {
    // Indexing inserts a null for a missing name, so the test below covers both an absent entry
    // and one of the wrong type.
    bj::value& slot = servers[name];
    if (!slot.is_object()) {
      slot = bj::object{};
      changed = true;
    }
    bj::object& e = slot.get_object();
    // Writes only on a difference, so an entry that already agrees leaves changed false. The
    // comparison includes the type: the string "true" is replaced by the boolean.
    auto set = [&](std::string_view key, bj::value want) {
      const bj::value* have = e.if_contains(key);
      if (have && JSONEqual(*have, want)) return;
      e[key] = std::move(want);
      changed = true;
    };
    set("type", "http");
    set("url", bj::value(url));
    set("managed", true);
    // Keys outside this list, such as disabled or excludeTools, stay as the user set them.
    for (const char* gone : {"command", "args", "env", "headers"})
      if (e.erase(gone)) changed = true;
  }
  // Handing back the input preserves the user's own spacing and key order; a single change puts
  // the whole text into the rewrite form.
  if (!changed) return std::string(bytes);
  return RewriteForm(root);
}

bool JSONEqual(const bj::value& a, const bj::value& b) {
  return base::json::Write(a, {.sort_keys = true}) == base::json::Write(b, {.sort_keys = true});
}

std::string Expand(std::string_view s, const Lookup& lookup, std::set<std::string>* names) {
  return hoxel::mcp::expand(s, [&](std::string_view name) {
    // The name is recorded before the lookup, so a name whose value is empty is still collected.
    // ReferencedNames depends on this.
    if (names) names->insert(std::string(name));
    return lookup(name);
  });
}

std::set<std::string> ReferencedNames(const ServerConfig& c) {
  std::set<std::string> names;
  auto none = [](std::string_view) { return std::string(); };
  Expand(c.Command, none, &names);
  for (const auto& a : c.Args) Expand(a, none, &names);
  for (const auto& [k, v] : c.Env) Expand(v, none, &names);
  return names;
}

std::string Redact(std::string s, const ServerConfig& c, const Lookup& lookup) {
  std::set<std::string> names = ReferencedNames(c);
  auto none = [](std::string_view) { return std::string(); };
  Expand(c.URL, none, &names);
  for (const auto& [k, v] : c.Headers) Expand(v, none, &names);
  for (const auto& name : names) {
    std::string value = lookup(name);
    // An empty value would match at every position and the loop below would never end; other very
    // short ones would also hit ordinary text.
    if (value.size() < 4) continue;
    const std::string ref = "${" + name + "}";
    // The search resumes behind the inserted reference, so a value that also occurs in its own
    // name is not replaced again. With KEY=abcd1234 found at 20, the six bytes of ${KEY} go in and
    // the search continues at 26.
    for (size_t at = s.find(value); at != std::string::npos; at = s.find(value, at + ref.size()))
      s.replace(at, value.size(), ref);
  }
  return s;
}

}  // namespace pelmar::mcphub::hub
