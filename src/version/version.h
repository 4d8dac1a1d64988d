// The build's version text.
//
// Set when the program is built (the PELMAR_VERSION build setting); the text
// "dev" marks a build without one. FromBuildInfo is called once, first thing
// at program start; Version may be read from any thread afterwards.
#pragma once

#include <string>

namespace pelmar::version {

// The version text, e.g. "2026.11.26-1".
std::string Version();

// Settles the version text at start: a "dev" build takes the version recorded
// in the program's build information when there is one. This build records
// none beyond the version text itself, so the text stays as it is.
void FromBuildInfo();

}  // namespace pelmar::version
