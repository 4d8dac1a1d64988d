/*
 * Helpers for checking and shortening profile names, repairing wrongly decoded text, wording
 * durations, recording closed shadow roots and ending a profile's processes. fixMojibake turns
 * text back into bytes through nextChar and byte1252, and both wordings of seconds share
 * secsNumber. State that outlives a call is the name from shadowKey, which shadowHook builds into
 * its page script.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/codec.h"
#include "base/format.h"
#include "base/log.h"
#include "browser/chrome/internal.h"
#include "i18n/i18n.h"
#include "platform/proc_info.h"

namespace pelmar::browser::chrome {

namespace {

bool nameChar(char c, bool upper) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (upper && c >= 'A' && c <= 'Z');
}

// A letter or digit first, then up to 63 of the name's characters.
bool namePart(std::string_view s, bool upper) {
  if (s.empty() || s.size() > 64) return false;
  // nameChar accepts both signs, so the first position needs its own check.
  if (s[0] == '_' || s[0] == '-') return false;
  for (char c : s)
    if (!nameChar(c, upper)) return false;
  return true;
}

// Windows-1252's characters in 0x80..0x9F, by byte; 0 where it has none.
constexpr char32_t kHigh1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The Windows-1252 byte of a character; -1 when it has none.
int byte1252(char32_t c) {
  // These ranges have the same numbers in Windows-1252 and Unicode. U+0080 to U+009F falls through
  // to the table and ends as -1.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] != 0 && kHigh1252[i] == c) return 0x80 + i;
  return -1;
}

// The next character of valid UTF-8 text at i (which moves past it).
char32_t nextChar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return v;
}

}  // namespace

bool validProfileName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return namePart(name, false);
  // Capitals pass only before the slash: "Team/shop" is valid, "team/Shop" is not. A second slash
  // fails because nameChar refuses it.
  return namePart(name.substr(0, slash), true) && namePart(name.substr(slash + 1), false);
}

// Gives the last path element: "a/b//" becomes "b", and "///" shrinks to "/", which the loop
// keeps.
std::string profileName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

base::Error invalidProfileName(const std::string& name) {
  const std::string q = base::Quote(name);
  return i18n::New(
      base::Format("profile 名不对：%s（只能用小写字母、数字、- 和 _，比如 xiaohongshu 或 xiaohongshu-2）", q),
      base::Format("Invalid profile name: %s (use lowercase letters, digits, - and _, e.g. xiaohongshu "
                   "or xiaohongshu-2)",
                   q),
      base::Kind::kInvalid);
}

// Undoes UTF-8 that was decoded as Windows-1252: "Ã©" becomes the bytes C3 A9, which read as "é".
// A correct "é" becomes the lone byte E9, which is not valid UTF-8, so the input comes back
// unchanged.
std::string fixMojibake(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii || !base::ValidUTF8(text)) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int b = byte1252(nextChar(text, i));
    // One character outside Windows-1252 shows the text did not come from such a decoding, so
    // nothing is converted.
    if (b < 0) return std::string(text);
    bytes.push_back(static_cast<char>(b));
  }
  return base::ValidUTF8(bytes) ? bytes : std::string(text);
}

namespace {
std::string secsNumber(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  // From ten seconds on the fraction is cut, not rounded: 12.9 gives "12". Below that, 1.25 gives
  // "1.3" and 2.04 gives "2".
  if (s >= 10) return std::to_string(static_cast<int64_t>(s));
  std::string t = base::Format("%.1f", std::floor(s * 10 + 0.5) / 10);
  if (base::HasSuffix(t, ".0")) t.resize(t.size() - 2);
  return t;
}
}  // namespace

std::string secsEn(std::chrono::nanoseconds d) { return secsNumber(d) + "s"; }
std::string secsZh(std::chrono::nanoseconds d) { return secsNumber(d) + " 秒"; }

// The static is set once, even with concurrent first calls, so the installed script and whoever
// reads its property agree on the name for the whole process.
const std::string& shadowKey() {
  static const std::string key = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return base::Format("__s%x", static_cast<uint64_t>(ns));
  }();
  return key;
}

// The script must run before the page attaches its roots, as earlier ones are not recorded.
// WeakRef lets removed roots be collected, and the getter function drops those already gone.
std::string shadowHook() {
  const std::string key = base::Quote(shadowKey());
  return "(() => {\n"
         "  const attach = Element.prototype.attachShadow;\n"
         "  const roots = [];\n"
         "  Object.defineProperty(Element.prototype, 'attachShadow', {\n"
         "    writable: true, configurable: true,\n"
         "    value: function attachShadow(init) {\n"
         "      const root = attach.call(this, init);\n"
         "      if (init && init.mode === 'closed') roots.push(new WeakRef(root));\n"
         "      return root;\n"
         "    },\n"
         "  });\n"
         "  Object.defineProperty(window, " +
         key +
         ", {\n"
         "    enumerable: false,\n"
         "    value: () => roots.map((r) => r.deref()).filter((r) => r),\n"
         "  });\n"
         "})();";
}

void killProfile(const std::string& folder) {
  const std::string want = "--user-data-dir=" + folder;
  const int me = platform::CurrentUser();
  // The table is read afresh on each pass, so processes that appear meanwhile are found too. Ten
  // passes 200 ms apart leave about two seconds for SIGTERM before SIGKILL.
  for (int pass = 1; pass <= 20; ++pass) {
    std::vector<int> found;
    for (const platform::ProcessEntry& e : platform::ProcessTable()) {
      if (e.Ended()) continue;
      auto info = platform::InspectProcess(e.pid);
      if (!info.ok() || info->uid != me) continue;
      for (const std::string& arg : info->cmdline)
        if (arg == want) {
          found.push_back(e.pid);
          break;
        }
    }
    if (found.empty()) return;
    for (int pid : found)
      (void)platform::SignalProcess(pid, pass <= 10 ? SIGTERM : SIGKILL);  // gone already is as good
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void spawn(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    // An exception leaving a thread's function would end the whole program. The thread is
    // detached, so whatever fn refers to must outlive it.
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("浏览器后台任务出错：%s", e.what());
    }
  }).detach();
}

}  // namespace pelmar::browser::chrome
