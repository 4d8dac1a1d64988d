// The system prompt of a project's assistant: fixed texts in Chinese, the
// configuration and edition, and what the project folder holds (the user's
// INSTRUCTIONS.md, the project notes PELMAR.md or VELMONT.md, the tasks, the
// plugins), composed afresh on every call so that an edit reaches the next
// session. Two modes: the project prompt (the assistant builds tools into the
// user's project) and the workspace prompt (an edition whose assistant sits
// beside the edition's main-view site, on a computer only).
//
// Every function is pure over its inputs and the files it names; none takes
// a lock, so the assistant may compose while holding its own. Safe from any
// thread. Section texts begin with two line breaks, or are empty when they do
// not apply; the openings do not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::assistant {

// One task of the project as the task list gives it.
struct PromptTask {
  std::string Name;
  std::string Path;        // the task file
  std::string PromptFile;  // project-relative path of its writing instructions; empty when none
  std::string Description;
};

// What the prompt is composed from, gathered by the assistant for each call.
struct PromptInput {
  std::string DataDir;
  bool Server = false;  // a server deployment
  std::string Locale;   // the interface language: "en", else Chinese
  std::string EditionName = "Pelmar";
  bool EditionWorkspace = false;  // the edition's workspace flag
  std::string MainViewURL;        // the edition's main-view site; empty when none
  std::string ProjectDir;         // the assistant's project folder; empty when none
  std::string WorkspaceID;        // the project id; empty when none
  bool PlatformConnected = false;
  std::string WorkFilesDir;       // the project's work-files folder; empty when unknown
  std::string StorageKind;        // kind of the work-folder storage ("s3" for object storage)
  std::string StorageWhere;       // its location ("s3://bucket/prefix")
  std::vector<PromptTask> Tasks;  // the project's tasks, then each plugin's, each group by id
};

// The whole prompt: the workspace prompt for a workspace edition on a
// computer, else the project prompt.
std::string systemPrompt(const PromptInput& in);
std::string workspaceSystemPrompt(const PromptInput& in);
std::string workspacePrompt(const PromptInput& in);

// The sections, one function each.
std::string editionPrompt(std::string_view editionName, std::string_view dataDir);
std::string instructions(const std::string& projectDir);
std::string workspaceNotes(const std::string& projectDir);
std::string projectTasks(const std::string& projectDir, const std::vector<PromptTask>& tasks);
std::string projectPlugins(const std::string& projectDir);
std::string workFilesPrompt(const PromptInput& in);
std::string workInStoragePrompt(std::string_view workDir, std::string_view where);
std::string skillDirPrompt(const std::string& dataDir);
std::string workspaceSkillDirPrompt(const std::string& dataDir);

// The most characters of INSTRUCTIONS.md and of the project notes in the prompt.
inline constexpr size_t kPromptFileLimit = 8000;

// text with every whole-word occurrence of word replaced: one that no word
// character (_, a letter, Chinese characters included, or a digit) touches
// on either side.
std::string replaceWord(std::string_view text, std::string_view word, std::string_view replacement);

}  // namespace pelmar::assistant
