// The asset store: images and other files that pages, the assistant and
// local functions publish, shared by all projects of the data folder. An
// asset is one file <data>/assets/<name> (folder 0700, file 0600) whose name
// is the first 32 hexadecimal digits of its content's SHA-256 plus a known
// extension; its address is "/_pelmar/uploaded/<name>", which the service
// serves as /_velmont/uploaded/<name>. Stored files never change, so a file
// already under its name is trusted without reading it. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/reader.h"

namespace pelmar::assets {

// A stored asset.
struct Asset {
  std::string url;  // the address (also given as path)
  int64_t size = 0;
  std::string contentType;  // as the caller gave it
  bool existed = false;     // the store already had it
};

// Stores bytes under their content's name; name only gives the extension
// (lower-cased; else the system's first extension for contentType; kept only
// when it is a dot and 1 to 8 letters or digits).
base::Result<Asset> saveOfflineAsset(const std::string& dataDir, const std::string& name,
                                     const std::string& contentType, const std::string& bytes);

// saveOfflineAsset for content read in pieces until its end, hashed while it
// is written to a temporary file in the store's folder, synced and renamed
// into place: the content never sits in memory and a reader never meets half
// a file. More than maxBytes (when not negative) fails with kTooLarge; a
// read error of content is returned as it is. Either leaves nothing behind.
base::Result<Asset> saveOfflineAssetFrom(const std::string& dataDir, const std::string& name,
                                         const std::string& contentType, base::Reader& content, int64_t maxBytes = -1);

// The file <data>/assets/<name> that an asset address names as a whole
// (either prefix, optionally behind a loopback origin with a port); empty for
// any other text. Whether the file exists is not looked at.
std::string localAssetFile(const std::string& dataDir, const std::string& address);

// The name of a stored asset: 32 lower-case hexadecimal digits and a valid
// extension or none.
bool validAssetName(std::string_view name);

// The file <data>/assets/<name>; name is not checked.
std::string assetFile(const std::string& dataDir, std::string_view name);

// The asset as the run hooks and the upload route answer it: url, path,
// size, content_type, existed.
boost::json::object assetRecord(const Asset& a);

}  // namespace pelmar::assets
