// Where a project's work folder lies on this computer, and how it follows
// the project's display name.
//
// On a desktop the work folder is "<home>/<edition name>/<folder name>", in a
// server deployment "<data folder>/work/<folder name>". The folder name comes
// from the project's display name; the name last chosen is recorded in
// "workspaces/<project id>/workdir" of the data folder, so a renamed project
// takes its folder along and two projects of the same name get distinct
// folders. The storage settings, the work-file routes, function runs, the
// assistant and project moves all ask here, and get the same folder for the
// same project.
//
// Thread safety: every call of WorkFilesDir (and followWorkDir) for every
// project is serialised by one process-wide lock (`workDirMu`), held for the
// whole call, so two requests never rename one folder twice or pick one new
// name for two projects. The other functions take no lock.
#pragma once

#include <string>
#include <string_view>

namespace pelmar::lumbra {

// The work folder of a project: the empty path when the home folder cannot be
// determined on a desktop. The folder itself is not created.
std::string WorkFilesDir(const std::string& dataDir, bool server, const std::string& displayName,
                         const std::string& projectID);

// The folder name for a display name: the characters / \ : * ? " < > | and
// control characters become "-", surrounding white space goes, then leading
// and trailing dots and spaces; nothing left gives the project id.
std::string workDirName(std::string_view name, std::string_view projectID);

// The body of WorkFilesDir once the base folder is chosen (see the header
// comment); never fails: a blocked or failed rename keeps the old folder and
// is logged.
std::string followWorkDir(const std::string& dataDir, const std::string& base, const std::string& displayName,
                          const std::string& projectID);

// Another project of the data folder has recorded name as its folder name.
bool claimedByOther(const std::string& dataDir, const std::string& projectID, const std::string& name);

// The path exists and is a folder.
bool isDir(const std::string& path);

}  // namespace pelmar::lumbra
