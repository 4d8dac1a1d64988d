// Task files: fixed procedures the assistant carries out on request or on a
// schedule, one Markdown file each, `tasks/<id>.md` in the project and
// `plugins/<plugin>/tasks/<id>.md` for an installed plugin's. A task's prompt
// (how its output is to be written) is a default file beside it,
// `prompts/<id>.md`, optionally overridden by the user in
// `user/prompts/<id>.md` (`user/plugins/<plugin>/prompts/<id>.md`), which
// survives template and plugin upgrades.
//
// Read by the task API and task runs, the schedules, the assistant's system
// prompt and the project MCP server. The package keeps no state and takes no
// lock: every call reads the files again; two saves of one task at once leave
// the later text. Task and prompt files are project input: one whose path
// leads out of the project folder (through a link) is neither read nor
// written.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::tasks {

// One loaded task file. The JSON form (the task API's) has the keys below in
// this order; Path, Front and root are never written.
struct Task {
  std::string ID;             // "id": "daily" or "<plugin>/<task>"
  std::string Name;           // "name": the front matter's name, else the id
  std::string Description;    // "description", left out when empty
  std::string Thinking;       // "thinking", left out when empty: one of the seven levels
  std::string File;           // "file": project-relative path of the task file, "/" separators
  std::string Path;           // the task file's absolute path
  std::string Front;          // the front-matter block as read ("---\n" … "\n---"); empty when none
  std::string Body;           // "body": the instructions, trimmed
  std::string Prompt;         // "prompt", always written: the prompt in force, trimmed
  std::string PromptFile;     // "prompt_file", left out when empty: project-relative path of that prompt
  bool PromptCustom = false;  // "prompt_custom", left out when false: the user's override is in force
  bool HasDefault = false;    // "prompt_has_default", left out when false: the default prompt was read
  std::string root;           // the project folder the task was loaded from

  // Rewrites the task file with the trimmed body, keeping the front matter
  // line for line (whatever stood behind its closing "---" is dropped). On
  // failure the record is unchanged.
  base::Status SaveBody(const std::string& body);
  // Writes the trimmed text and a line break as the user's override (making
  // its folder) and reloads the prompt fields; the override is then in force.
  base::Status SavePrompt(const std::string& text);
  // Removes the user's override (a missing one is no error) and reloads the
  // prompt fields; the default, if any, is then in force.
  base::Status ResetPrompt();
};

constexpr auto JSONMembers(const Task*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Task::ID), Member("name", &Task::Name),
                 Member("description", &Task::Description, kOmitEmpty), Member("thinking", &Task::Thinking, kOmitEmpty),
                 Member("file", &Task::File), Member("body", &Task::Body), Member("prompt", &Task::Prompt),
                 Member("prompt_file", &Task::PromptFile, kOmitEmpty),
                 Member("prompt_custom", &Task::PromptCustom, kOmitEmpty),
                 Member("prompt_has_default", &Task::HasDefault, kOmitEmpty));
}

// A task id: 1 to 32 of A-Z, a-z, 0-9, "-" and "_", or a plugin id, "/" and
// such a name.
bool ValidID(const std::string& id);

// Absolute paths of the task file, the default prompt and the user's
// override. The id is not checked: callers pass checked ids.
std::string Path(const std::string& root, const std::string& id);
std::string PromptPath(const std::string& root, const std::string& id);
std::string UserPromptPath(const std::string& root, const std::string& id);

// Loads one task. Fails with the invalid-id message (kInvalid) naming the id,
// with the no-such-task message (kNotExist) naming the task file's
// project-relative path, or with the read error.
base::Result<Task> Load(const std::string& root, const std::string& id);

// Every loadable task: the project's, then each installed plugin's (in the
// order of plugin::IDs), each group sorted by id. Never fails: unreadable
// folders and files that do not load are left out.
std::vector<Task> List(const std::string& root);

}  // namespace pelmar::tasks
