#include "assets/assets.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "http/content.h"

namespace pelmar::assets {
namespace {

namespace fs = std::filesystem;

bool validExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The extension an asset keeps: the file name's (unless a "/" or "\" comes
// after its last "."), else the content type's; empty when it is not valid.
std::string extensionOf(const std::string& name, const std::string& contentType) {
  std::string ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos)
    ext = base::ToLower(name.substr(dot));
  if (ext.empty()) ext = http::ExtensionFor(contentType);
  return validExtension(ext) ? ext : "";
}

}  // namespace

base::Result<Asset> saveOfflineAsset(const std::string& dataDir, const std::string& name,
                                     const std::string& contentType, const std::string& bytes) {
  const std::string file = base::SHA256Hex(bytes).substr(0, 32) + extensionOf(name, contentType);
  const fs::path dir = fs::path(dataDir) / "assets";
  const fs::path path = dir / file;
  Asset a;
  a.url = "/_pelmar/uploaded/" + file;
  a.size = static_cast<int64_t>(bytes.size());
  a.contentType = contentType;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    a.existed = true;
    return a;
  }
  PELMAR_TRY(base::MkdirAll(dir, 0700));
  // Written whole under a temporary name first: a reader never meets half a file.
  PELMAR_TRY(base::WriteFileAtomic(path, bytes, 0600));
  return a;
}

std::string localAssetFile(const std::string& dataDir, const std::string& address) {
  static const std::regex asset(
      R"((?:https?://(?:127\.0\.0\.1|localhost):\d+)?/_(?:velmont|pelmar)/uploaded/([0-9a-f]{32}(?:\.[a-z0-9]{1,8})?))");
  std::smatch m;
  if (address.size() > 256 || !std::regex_match(address, m, asset)) return "";
  return (fs::path(dataDir) / "assets" / m[1].str()).string();
}

bool validAssetName(std::string_view name) {
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.size() == 32 || validExtension(name.substr(32));
}

std::string assetFile(const std::string& dataDir, std::string_view name) {
  return (fs::path(dataDir) / "assets" / std::string(name)).string();
}

boost::json::object assetRecord(const Asset& a) {
  return boost::json::object{
      {"url", a.url}, {"path", a.url}, {"size", a.size}, {"content_type", a.contentType}, {"existed", a.existed}};
}

}  // namespace pelmar::assets
