// What the Claude Code adapter offers for steering a session: the five
// permission modes, and the model and effort options built from the model
// list Claude Code reports in its `initialize` answer and from Claude Code's
// settings files.
//
// Pure functions apart from the settings files that defaultEffort reads (it
// takes no lock and keeps nothing); any thread. Texts shown to the user follow
// the library's language at the time of the call.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hoxel/acp/schema.h"

namespace hoxel::claude {

namespace bj = boost::json;

// One permission mode of the fixed table.
struct modeInfo {
  std::string_view id;
  std::string_view name;
  std::string_view zh, en;  // description
};
// default, acceptEdits, plan, auto, bypassPermissions, in this order.
extern const std::array<modeInfo, 5> kModeTable;

bool isMode(std::string_view id);
// All five modes, with `current` as the current mode id.
acp::SessionModeState modeStateFor(std::string_view current);

// One entry of Claude Code's model list; members that do not decode stay empty.
struct cliModel {
  std::string value;          // the id given to --model and set_model
  std::string resolvedModel;  // the concrete model behind an alias
  std::string displayName;
  std::string description;
  bool supportsEffort = false;
  std::vector<std::string> supportedEffortLevels;
};
std::vector<cliModel> cliModels(const bj::array& raw);

// The model option and, when the current model supports effort levels, the
// effort option; none at all when the model list is empty. model and effort
// are the session's (empty: not chosen); effortDefault answers the settings'
// effort level for a resolved model id (see defaultEffort).
std::vector<acp::SessionConfigOption> buildConfigOptions(
    const std::vector<cliModel>& models, const std::string& model, const std::string& effort,
    const std::function<std::string(const std::string& resolvedModel)>& effortDefault);

// The effort level Claude Code's settings give for a model (empty: none):
// <configDir>/settings.json, then <folder>/.claude/settings.json and
// <folder>/.claude/settings.local.json; a later file wins, and a model's own
// modelSettings entry wins over a top-level effortLevel. A "[…]" suffix of
// the model id is cut first. Unreadable or broken files are skipped.
std::string defaultEffort(const std::string& configDir, const std::string& folder, std::string model);

}  // namespace hoxel::claude
