// Small text tools of the Codex adapter, shared by its session list, event
// translation, approvals, sub-agents and rollout reader, and the mapping of a
// user's answer to an approval into the app server's terms. Pure functions,
// safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace hoxel::codex {

// The first n characters (code points) of s followed by "…" when s is longer,
// counted as base::OneLine counts them (for a text on one line): every byte
// but a UTF-8 continuation byte begins a character.
std::string cutChars(std::string_view s, size_t n);

// The decision for a command or file-change approval from the chosen option
// id; empty (with cancelled or failed) gives "cancel".
std::string approvalDecision(std::string_view optionId);
// The answer to a permissions approval: the requested permissions echoed with
// scope "session" (allow_always) or "turn", or {} with "turn" on a rejection,
// a cancellation or a failure (optionId empty).
boost::json::object permissionsAnswer(std::string_view optionId, const boost::json::value& requested);

}  // namespace hoxel::codex
