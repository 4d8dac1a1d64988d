#include "version/version.h"

#ifndef PELMAR_VERSION
#define PELMAR_VERSION "dev"
#endif

namespace pelmar::version {
namespace {
// Written only by FromBuildInfo at program start, before other threads run.
std::string& text() {
  static std::string v = PELMAR_VERSION;
  return v;
}
}  // namespace

std::string Version() { return text(); }

void FromBuildInfo() {
  if (text() != "dev") return;
  // A build without a version text carries no other build information that
  // names one, so the text stays "dev".
}

}  // namespace pelmar::version
