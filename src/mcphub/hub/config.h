// The server list mcp.json as the hub reads and rewrites it: the entry
// record, the rules an entry must keep, the rewrite form, the built-in
// entries forced into a text, and the `${NAME}` expansion of configured
// values. Pure functions of the package, safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::mcphub::hub {

// One entry of mcpServers.
struct ServerConfig {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool Disabled = false;
  bool Managed = false;
  std::vector<std::string> ExcludeTools;

  // type when given; else "stdio" with a command, "http" without.
  std::string transport() const;
  // Whether the tool is switched off (its name exactly in ExcludeTools).
  bool excluded(std::string_view tool) const;
};
constexpr auto JSONMembers(const ServerConfig*) {
  using namespace base::json;
  return Members(Member("type", &ServerConfig::Type, kOmitEmpty), Member("command", &ServerConfig::Command, kOmitEmpty),
                 Member("args", &ServerConfig::Args, kOmitEmpty), Member("env", &ServerConfig::Env, kOmitEmpty),
                 Member("url", &ServerConfig::URL, kOmitEmpty), Member("headers", &ServerConfig::Headers, kOmitEmpty),
                 Member("disabled", &ServerConfig::Disabled, kOmitEmpty),
                 Member("managed", &ServerConfig::Managed, kOmitEmpty),
                 Member("excludeTools", &ServerConfig::ExcludeTools, kOmitEmpty));
}

// The whole file.
struct Config {
  std::map<std::string, ServerConfig> MCPServers;
};
constexpr auto JSONMembers(const Config*) {
  using namespace base::json;
  return Members(Member("mcpServers", &Config::MCPServers));
}

// What a missing mcp.json reads as (23 bytes).
extern const char kDefaultConfig[];

// Whether a server name keeps the name rule: 1 to 32 of [A-Za-z0-9_-].
bool ValidName(std::string_view name);
// The refusal of a name that breaks the rule, with the name in quotes.
base::Error InvalidName(std::string_view name);

// Decodes and checks the text; the first entry breaking a rule decides the
// error. Values are checked as written, before expansion.
base::Result<Config> ParseConfig(std::string_view bytes);

// "mcp.json isn't valid JSON: %w" around a decoder's error.
base::Error NotJSON(const base::Error& cause);

// The text as a generic JSON object, with mcpServers an object (made when
// missing or of another type).
base::Result<boost::json::object> DecodeObject(std::string_view bytes);

// The rewrite form: keys sorted by bytes, two-space indentation, <, > and &
// escaped, one final newline.
std::string RewriteForm(const boost::json::value& v);

// The text with each built-in entry (name → registered address) of type
// http, its url and managed set, and command, args, env and headers gone;
// the bytes as given when nothing had to change.
base::Result<std::string> KeepManaged(std::string_view bytes, const std::map<std::string, std::string>& managed);

// Whether two values write the same with sorted keys.
bool JSONEqual(const boost::json::value& a, const boost::json::value& b);

// Looks a name up: the user's secret, else the service's environment, else empty.
using Lookup = std::function<std::string(std::string_view)>;

// Expands `${NAME}` and `$NAME` references in s; the names looked up are
// added to *names when given.
std::string Expand(std::string_view s, const Lookup& lookup, std::set<std::string>* names = nullptr);

// The names a stdio entry refers to in its command, args and env values.
std::set<std::string> ReferencedNames(const ServerConfig& c);

// s with every value of a referenced name (four bytes or longer) written back
// as `${NAME}`, so that a message never shows an expanded secret.
std::string Redact(std::string s, const ServerConfig& c, const Lookup& lookup);

}  // namespace pelmar::mcphub::hub
