// Project git: the lookup of the git program.
//
// gitBin looks git up on PATH once and keeps the answer (found or not) until
// Recheck forgets it. Both are safe to call from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmar::wsgit {

// The cached path of git, or the bilingual error that git is missing.
base::Result<std::string> gitBin();
// Forgets the cached lookup so that the next gitBin searches again.
void Recheck();

}  // namespace pelmar::wsgit
