// Permission requests and questions of a `claude` child: the options offered
// to the user, the questions of the question tool, and the texts written back
// to the model. The session's handling of a `can_use_tool` request
// (onControlRequest, in permission.cpp) builds on these.
//
// Pure functions; any thread. Option names follow the library's language at
// the time of the call; texts for the model are English only.
#pragma once

#include <boost/json/fwd.hpp>
#include <set>
#include <string>
#include <vector>

#include "hoxel/acp/schema.h"
#include "hoxel/acpx/acpx.h"

namespace hoxel::claude {

namespace bj = boost::json;

// allow_once, allow_always (only withAlways), reject_once.
std::vector<acp::PermissionOption> toolOptions(bool withAlways);
// The three choices of a plan approval: acceptEdits, default, plan.
std::vector<acp::PermissionOption> planOptions();

// The questions of an AskUserQuestion input, with ids "q<position>"; none
// when input.questions is not a list of questions.
std::vector<acpx::AskQuestion> askQuestions(const bj::value& input);

// A copy of input whose "answers" maps each answered question's text to its
// answers joined with ", ".
bj::object answeredInput(const bj::value& input, const std::vector<acpx::AskQuestion>& questions,
                         const acpx::AskResponse& answer);

// The available-command list of a session: its commands in order, each a
// skill ({"skill": true} in _meta) when it is not built in or its name is a
// learnt skill.
bj::array commandList(const bj::array& cmds, const std::set<std::string>& skills);

// Texts for the model.
inline constexpr const char* kKeepPlanning = "The user wants to keep planning. Ask what to change in the plan.";
inline constexpr const char* kNoQuestions = "AskUserQuestion called with no valid questions.";
inline constexpr const char* kCancelled = "The user cancelled this action.";
inline constexpr const char* kRejected = "The user rejected this action. Do not retry it; ask the user how to proceed.";

}  // namespace hoxel::claude
