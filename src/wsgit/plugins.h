// Plugin branches: each installed plugin of a project has a branch
// refs/heads/plugin/<id> whose commits hold only plugins/<id>/ with the files
// of one published version of its source (a Template whose Site is
// "git:<address>[#<folder>]"), their tips marked with the 插件版本 and 插件来源
// trailers. Installing and upgrading commit the new version there and merge
// the branch into the project with a real merge, so the project's own edits
// of plugin files survive upgrades and a clash is an ordinary conflict.
//
// Threads: any. UpgradePlugin and RemovePlugin hold the project's repository
// lock (git.h) for their whole run; the version folders' mutex is taken
// inside it. PluginBase, PluginSource and PluginID take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugin/plugin.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {

// The version the plugin's branch holds; 0 without a branch or trailer.
int64_t PluginBase(const std::string& project, const std::string& id);
// The source the branch's tip names; empty when none.
std::string PluginSource(const std::string& project, const std::string& id);
// The plugin id a source gives: its folder, else its repository's name
// without ".git", after the last "/" or ":"; an error when that is no id.
base::Result<std::string> PluginID(std::string_view site);
// The plugin.json of version `no` of t (fetched into t's folder when
// needed); "... has no plugin.json: it isn't a plugin" when it has none.
base::Result<plugin::Meta> PluginVersionMeta(const base::Context& ctx, const Template& t, const std::string& id,
                                             int64_t no);
// Installs or upgrades plugin id to version `no` of t (0: the newest):
// "merged" with the changed files, "conflict" with the unmerged paths (the
// merge left open), or "up_to_date" when the branch already holds it.
base::Result<UpgradeResult> UpgradePlugin(const base::Context& ctx, const std::string& project, const std::string& id,
                                          int64_t no, const Template& t);
// Deletes plugins/<id> with a commit of the project, then the branch.
base::Status RemovePlugin(const std::string& project, const std::string& id);

}  // namespace pelmar::wsgit
