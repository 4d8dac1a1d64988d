// The project's plugin list and the plugins its template requires: the
// template's list in pelmar.json (else velmont.json) with its minimum
// versions, the user's choices in user/pelmar.json (rewritten keeping the
// file's order and untouched text), the versioning source of a plugin
// source text, and the installers that keep a project supplied with what its
// list and its template versions name.
//
// Threads: any. Every plugin change goes through wsgit::UpgradePlugin, which
// takes the project's repository lock; recordPlugin writes user/pelmar.json
// outside that lock (the commit after it takes it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "wsgit/template.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::versions {

// Plugin id → source text as written.
using pluginList = std::map<std::string, std::string>;

// The template list of a folder's pelmar.json, then velmont.json (the first
// usable value of an id wins).
pluginList templatePlugins(const std::string& dir);
// The plugins_min numbers of the same files.
std::map<std::string, int64_t> templatePluginMins(const std::string& dir);
// The user's entries: a source, or none for a plugin turned off.
std::map<std::string, std::optional<std::string>> userPlugins(const std::string& project);
// The template list with the user's entries applied.
pluginList projectPluginsWith(const std::string& project, pluginList list);
pluginList projectPlugins(const std::string& project);
// Records the user's choice for id after an install or upgrade (source: the
// site without "git:") or a removal (empty source).
base::Status recordPlugin(const std::string& project, const std::string& id, const std::string& source);

// One member of an object as read: its raw value, kept byte for byte unless
// Fresh (set by this service, re-indented when written).
struct orderedField {
  std::string Key;
  std::string Val;
  bool Fresh = false;
};
using orderedObject = std::vector<orderedField>;
base::Result<orderedObject> readOrdered(std::string_view text);
std::string marshal(const orderedObject& o, const std::string& prefix);

// The versioning source of a plugin source text: Site "git:<repo>[#<dir>]",
// Cache <dataDir>/plugins/<12 hex of the site's SHA-1>, API 68; Typed only
// for the makers' plugins catalog (the install route marks what the user
// entered).
wsgit::Template pluginSource(const std::string& dataDir, std::string_view text);
// An error's text, worded for plugin repositories.
std::string pluginErr(const base::Error& err);

// --- plugins that templates require ------------------------------------------------------

// Installs every listed plugin that is not installed (newest version); the
// ids it installed, in id order. Failures are only logged.
std::vector<std::string> installPlugins(const base::Context& ctx, const std::string& dataDir,
                                        const std::string& project, const pluginList& list);
std::vector<std::string> installProjectPlugins(const base::Context& ctx, const std::string& dataDir,
                                               const std::string& project);
// Before a merge of version `no` (0: the newest) of template t: installs the
// plugins it names and raises installed ones to its minimums.
base::Result<std::vector<std::string>> installTemplatePlugins(const base::Context& ctx, const std::string& dataDir,
                                                              const std::string& project, int64_t no,
                                                              const wsgit::Template& t);
// Raises listed, installed plugins below their minimums to their newest
// version; the ids raised (also beside an error).
std::vector<std::string> upgradeBelowMin(const base::Context& ctx, const std::string& dataDir,
                                         const std::string& project, const pluginList& list,
                                         const std::map<std::string, int64_t>& mins, const std::string& site,
                                         int64_t no, base::Status* err);
// The plugins below the minimums of the template version in folder
// versionDir, as plugin_needs entries.
boost::json::array pluginNeeds(const base::Context& ctx, const std::string& dataDir, const std::string& project,
                               const std::string& versionDir);

// Registers handlePlugins and the attach step ensureProjectPlugins.
void registerPlugins(Registry& r);
// The attach step alone (template_plugins.cpp).
void registerPluginInstaller(Registry& r);

}  // namespace pelmar::server::versions
