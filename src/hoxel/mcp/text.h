// Small text helpers shared by the package's files.
#pragma once

#include <string>
#include <string_view>

namespace hoxel::mcp {

// The SHA-256 digest of s, raw bytes.
std::string sha256(std::string_view s);
// Lower-case hexadecimal digits of bytes.
std::string hex(std::string_view bytes);

}  // namespace hoxel::mcp
