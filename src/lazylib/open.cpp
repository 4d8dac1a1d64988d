#include <dlfcn.h>

#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "lazylib/lazylib.h"

namespace pelmar::lazylib {

namespace {

base::Error loadError(const char* soname, const std::string& why) {
  return i18n::New(std::string("无法加载程序库 ") + soname + "：" + why,
                   std::string("cannot load the library ") + soname + ": " + why, base::Kind::kUnsupported);
}

}  // namespace

base::Status Open(const char* soname, std::span<const Symbol> symbols) {
  // Local binding: the library's names do not join the program's, so the
  // program's own definitions of them never stand in for the library's.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return loadError(soname, why ? why : "dlopen failed");
  }
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const Symbol& s : symbols) {
    ::dlerror();
    void* p = ::dlsym(lib, s.name);
    if (!p) {
      ::dlclose(lib);
      return loadError(soname, std::string("no function ") + s.name);
    }
    found.push_back(p);
  }
  for (size_t i = 0; i < symbols.size(); ++i) *symbols[i].slot = found[i];
  // The library stays loaded for the life of the process: its functions are
  // called from anywhere, at any time.
  return base::Ok();
}

}  // namespace pelmar::lazylib
