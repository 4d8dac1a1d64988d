/*
 * Creates, reads and compares the token file under the data directory. Writing replaces any
 * earlier token, and matching reads the file again on each call, so a new token counts at once and
 * the old one stops matching.
 */
#include "extbridge/host_token.h"

#include "base/codec.h"
#include "base/file.h"

namespace pelmar::extbridge {

namespace {

constexpr size_t kTokenBytes = 32;

bool IsToken(std::string_view s) {
  // 32 bytes give 64 digits. Upper-case A to F is refused.
  if (s.size() != kTokenBytes * 2) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::filesystem::path HostTokenFile(const std::filesystem::path& dataDir) {
  return dataDir / "browser-extension" / "host-token";
}

base::Result<std::string> WriteHostToken(const std::filesystem::path& dataDir) {
  auto file = HostTokenFile(dataDir);
  if (auto st = base::MkdirAll(file.parent_path(), 0755); !st) return st.error();
  std::string token = base::RandomHex(kTokenBytes);
  if (auto st = base::WriteFileAtomic(file, token + "\n", 0600); !st) return st.error();
  return token;
}

base::Result<std::string> ReadHostToken(const std::filesystem::path& dataDir) {
  auto file = HostTokenFile(dataDir);
  auto got = base::ReadFile(file);
  if (!got) return got.error();
  std::string s = std::move(*got);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Trailing line ends and spaces are already gone, including the newline WriteHostToken adds; a
  // leading space still fails here.
  if (!IsToken(s)) return base::Invalid(file.string() + " does not hold a host token");
  return s;
}

bool HostTokenMatches(const std::filesystem::path& dataDir, std::string_view given) {
  auto token = ReadHostToken(dataDir);
  // A missing or malformed file counts as no match, without telling the caller why.
  if (!token || given.empty()) return false;
  return base::ConstantTimeEqual(*token, given);
}

}  // namespace pelmar::extbridge
