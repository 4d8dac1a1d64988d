#include "tunnel/machine.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/file_unsynced.h"
#include "base/text.h"

namespace pelmar::tunnel {

namespace fs = std::filesystem;

Machine MachineOf(const std::string& dataDir) {
  static std::mutex mu;
  static std::map<std::string, Machine> cache;  // guarded by mu
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto it = cache.find(dataDir); it != cache.end()) return it->second;
  }
  const fs::path file = fs::path(dataDir) / "machine-id";
  std::string id;
  if (auto text = base::ReadFile(file); text.ok()) id = std::string(base::TrimSpaceView(*text));
  if (id.empty()) {
    id = base::RandomHex(12);
    // Not synced: a crash of the system that empties the file only means a
    // new id at the next start, as a failed write does.
    (void)base::ReplaceFileUnsynced(file, id + "\n", 0600);
  }
  Machine m{id, ComputerName()};
  std::lock_guard<std::mutex> l(mu);
  return cache.emplace(dataDir, std::move(m)).first->second;  // the first stored wins
}

std::string ComputerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return NameOfHost(host);
}

std::string NameOfHost(std::string host) {
  if (host.size() >= 6 && host.compare(host.size() - 6, 6, ".local") == 0) host.resize(host.size() - 6);
  return host;
}

}  // namespace pelmar::tunnel
