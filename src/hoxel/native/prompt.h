// The system prompt of a built-in session and what it is made of: the
// environment section, the project's instruction files, the memory folders
// with their section and card titles, and the git root search.
//
// Pure functions over the file system: nothing is cached, so every run reads
// instruction files and memory indexes afresh. Any thread may call them.
// Agent::systemPrompt (agent.h) puts the pieces together for one run; a
// sub-agent's run calls it the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hoxel/native/config.h"
#include "hoxel/native/permissions.h"  // memoryDirs

namespace hoxel::native {

// One instruction file as the prompt holds it.
struct instrFile {
  std::string path;
  std::string content;  // possibly cut, with "\n[truncated]"
};

// The nearest folder at or above folder holding ".git"; empty when none.
// Each call looks anew (a repository made or removed meanwhile is seen).
std::string gitRoot(const std::string& folder);

// The sections below depend on cwd's repository. Each has a form taking
// gitRoot(cwd) as looked up by the caller, so that one prompt looks it up
// once; the other form looks it up itself.
//
// "\n\n# Environment\n" and its lines: working directory, git root,
// platform and shell, today's date and, with a model, the model's names.
std::string envSection(const std::string& cwd, const std::optional<resolved>& model);
std::string envSection(const std::string& cwd, const std::optional<resolved>& model, const std::string& repoRoot);
// The user's and the project's AGENTS.md / CLAUDE.md, outermost first, each
// text once.
std::vector<instrFile> instructionFiles(const std::string& cwd);
std::vector<instrFile> instructionFiles(const std::string& cwd, const std::string& repoRoot);

// The memory folders of a working directory under the agent's folder.
memoryDirs memoryFor(const std::string& agentDir, const std::string& cwd);
memoryDirs memoryFor(const std::string& agentDir, const std::string& cwd, const std::string& repoRoot);
// The memory section of the system prompt, with both index files.
std::string memorySection(const memoryDirs& m);
// The card title of a write or edit of a memory file.
std::string memoryTitle(const memoryDirs& m, const std::string& path);
// The text that replaces a "/memory" prompt (args: what followed the name).
std::string memoryRequest(const std::string& args);

}  // namespace hoxel::native
