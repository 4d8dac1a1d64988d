// Where a page module's local import leads: the rules that turn a specifier
// such as "./util" into a project file. Reads only file metadata; safe from
// any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmar::localsite::compile {

// True for a specifier that names a project file: it begins with "./", "../"
// or "/", or is exactly "." or "..". Everything else is a package.
bool isLocalSpecifier(const std::string& specifier);

// The project file (relative, "/" separators) that `importer` (a project file)
// reaches with `specifier`. Refused, with a message naming the importer and
// the specifier: a query ("?raw"), a path leaving the project, a CSS file, a
// file without a code extension, a file that is not there. A specifier
// beginning with "/" is taken from the project folder. Candidates: the path,
// then with .tsx .ts .jsx .js .mjs .json, then <path>/index with the same.
base::Result<std::string> resolveLocal(const std::string& root, const std::string& importer,
                                       const std::string& specifier);

// Go's path.Clean for "/"-separated relative paths ("." for an empty result).
std::string cleanPath(const std::string& path);

}  // namespace pelmar::localsite::compile
