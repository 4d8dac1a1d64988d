#include "accounts/password.h"

#include <crypt.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/codec.h"
#include "base/file.h"
#include "base/log.h"

namespace pelmar::accounts {
namespace {

constexpr int kCost = 10;

std::atomic<size_t> dummiesMade{0};

// Whether bcrypt reads all of the password: it stops at 72 bytes and at a NUL.
bool wholeForBcrypt(std::string_view password) {
  return password.size() <= kPasswordMaxBytes && password.find('\0') == std::string_view::npos;
}

bool isBcrypt(const char* s) { return s != nullptr && s[0] == '$' && s[1] == '2'; }

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (!wholeForBcrypt(password)) return base::Invalid("password too long for bcrypt");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libcrypt draws them from the system's source.
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr)
    return base::FromErrno(errno, "bcrypt salt");
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  if (!isBcrypt(out)) return base::FromErrno(errno ? errno : EINVAL, "bcrypt");
  return std::string(out);
}

bool PasswordMatches(std::string_view password, std::string_view hash) {
  const bool whole = wholeForBcrypt(password);
  // A password bcrypt would cut is still hashed (its first part), so that
  // refusing it costs what a wrong password costs.
  std::string pw(password.substr(0, kPasswordMaxBytes));
  pw.resize(std::char_traits<char>::length(pw.c_str()));
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  // A stored hash libcrypt cannot read gives NULL; one of another scheme
  // ("$1$", DES) would be computed as that scheme: neither is a match.
  if (!isBcrypt(out) || !isBcrypt(setting.c_str())) return false;
  return base::ConstantTimeEqual(out, setting) && whole;
}

const std::string& DummyHash() {
  static const std::string hash = [] {
    dummiesMade.fetch_add(1);
    auto h = HashPassword(base::RandomHex(8));
    if (!h.ok()) {
      base::Logf("无法生成比对用的密码哈希：%v", h.error());
      return std::string();
    }
    return *h;
  }();
  return hash;
}

size_t DummyHashesMade() { return dummiesMade.load(); }

}  // namespace pelmar::accounts
