#include "cli/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"

namespace pelmar::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct storeFile {
  std::map<std::string, std::string> servers;
  std::string defaultServer;
};
constexpr auto JSONMembers(const storeFile*) {
  using namespace base::json;
  return Members(Member("servers", &storeFile::servers), Member("default", &storeFile::defaultServer, kOmitEmpty));
}

// The store's text, when the file decodes; none when it is missing, cannot
// be read or does not decode.
std::optional<storeFile> readStore(const std::string& path, bool* torn) {
  *torn = false;
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  storeFile f;
  if (!base::json::Decode(*text, f).ok()) {
    *torn = true;
    return std::nullopt;
  }
  return f;
}

}  // namespace

base::Result<std::string> RemoteStorePath() {
  PELMAR_ASSIGN(auto cfg, config::Load());
  return (fs::path(cfg->Dir) / "remote.json").string();
}

RemoteStore LoadRemoteStore() {
  RemoteStore s;
  auto path = RemoteStorePath();
  if (!path.ok()) return s;
  bool torn = false;
  if (auto f = readStore(*path, &torn)) {
    s.servers = std::move(f->servers);
    s.defaultServer = std::move(f->defaultServer);
  }
  return s;
}

base::Status RemoteStore::save() const {
  PELMAR_ASSIGN(std::string path, RemoteStorePath());
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::FromErrno(ec.value(), "mkdir " + dir.string());
    ::chmod(dir.c_str(), 0700);
  }
  // A file that does not decode held tokens this save would lose: it is
  // kept aside instead of being overwritten.
  bool torn = false;
  (void)readStore(path, &torn);
  if (torn) {
    const std::string aside = path + ".bad";
    fs::rename(path, aside, ec);
    if (ec) return base::FromErrno(ec.value(), "rename " + path);
    base::Logf("remote.json 读不出来，已另存为 %s", aside);
  }
  storeFile f{servers, defaultServer};
  return base::WriteFileAtomic(path, base::json::WriteFile(base::json::ToValue(f)), 0600);
}

}  // namespace pelmar::cli
