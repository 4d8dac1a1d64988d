// Project git: the lookup of the git program, and the commits of a project
// folder through it (no git library is linked).
//
// gitBin looks git up on PATH once and keeps the answer (found or not) until
// Recheck forgets it. Every function is safe to call from any thread; writes
// to one repository are serialised by a lock file inside its .git folder
// (`.git/velmont.lock`), which also orders them against other processes.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmar::wsgit {

// The cached path of git, or the bilingual error that git is missing.
base::Result<std::string> gitBin();
// Forgets the cached lookup so that the next gitBin searches again.
void Recheck();
// None when a usable git was found; else gitBin's error.
base::Status Available();

// Makes the project folder a repository when it has no .git yet: git init,
// core.autocrlf off, a default .gitignore when there is none, a local
// identity when git has none, and a first commit of what is there.
base::Status Ensure(const std::string& dir);

// Commits every pending change of the project folder with the message, under
// the repository's lock (Ensure first). False, without committing, when
// nothing changed and no merge is in progress. While a merge is in progress
// and files still hold conflict markers, nothing is staged and the commit is
// refused.
base::Result<bool> Commit(const std::string& dir, const std::string& message);

}  // namespace pelmar::wsgit
