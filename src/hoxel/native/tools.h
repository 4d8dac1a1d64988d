// The built-in engine's tools: the table of twelve built-in tools offered to
// every model, the helpers their bodies share (argument readers, paths, the
// card title of a file tool, the diff preview of a permission request), the
// file access under read, write and edit, and the gate that puts each call
// through the permission decision before it runs.
//
// The table is built once and only read afterwards; bodies run on the turn's
// task or, for read-only calls of one answer, on tasks of their own, and
// reach their session only through its locked operations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hoxel/native/session.h"

namespace hoxel::native {

// The twelve built-in tools, in the order offered to the model.
const std::vector<tool>& builtinTools();

// The host's tool as the turn loop runs it.
tool callerTool(const Tool& t);

// An error's text as the model reads it: always the English form, whatever
// language the service shows its users (a wrapped error's own English too).
std::string englishText(const base::Error& err);

// --- argument readers (lenient: a wrong type reads as absent) ---
std::string str(const bj::object& args, std::string_view key);
int64_t num(const bj::object& args, std::string_view key);
bool flag(const bj::object& args, std::string_view key);
// The path relative to base, or the path unchanged when it lies outside.
std::string rel(const std::string& path, const std::string& base);
// The card of a tool whose "path" argument names one file.
std::function<toolShow(const bj::object&, const std::string&)> pathShow(std::string title, std::string kind);

// The environment of a shell command: the child environment without the
// variables the configuration reads provider keys from.
std::vector<std::string> shellEnv(const Options& opt, const Config& cfg, const std::vector<std::string>& extra);

// --- a call's file access ---
// "~" expanded, relative to the session's working directory, cleaned.
std::string abs(const toolInvocation& inv, const std::string& path);
base::Result<std::string> readFile(const toolInvocation& inv, const std::string& path);
base::Status writeFile(const toolInvocation& inv, const std::string& path, const std::string& data);
std::optional<std::string> readOld(const toolInvocation& inv, const std::string& path);

bool isCRLF(std::string_view text);
// Every occurrence of from replaced by to.
std::string replaceAll(const std::string& s, std::string_view from, std::string_view to);
// New content following the old file's byte-order mark and line endings.
std::string likeOld(const std::string& oldText, const std::string& newText);

toolResult readTool(const toolInvocation& inv, const bj::object& args);
toolResult writeTool(const toolInvocation& inv, const bj::object& args);
toolResult editTool(const toolInvocation& inv, const bj::object& args);

// The diff the permission prompt shows for an edit or write call.
std::optional<bj::array> previewDiff(const toolInvocation& inv, const std::string& name, const bj::object& args);

// The permission decision for one call of the session's run.
std::pair<verdict, std::string> decideCall(session& s, const tool& t, const bj::object& args);

}  // namespace hoxel::native
