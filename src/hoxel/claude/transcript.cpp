#include "hoxel/claude/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/fd.h"
#include "hoxel/claude/history.h"
#include "hoxel/jsonrpc/peer.h"
#include "platform/platform.h"

namespace hoxel::claude {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace platform = pelmar::platform;

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of the UTF-8 sequence that begins with c; 1 for a byte that
// cannot begin one, so a broken sequence counts byte by byte.
size_t seqLen(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// A transcript recorded in another working folder belongs to another project:
// with a folder given, it is not this session's (one chat must never load,
// resume or rewind another project's conversation). One that records no
// folder is taken.
// Whether the transcript may be taken for a session in cwd. One recorded in
// another project that is still there is that project's conversation, never
// this one's (in a shared service it would be another user's); one whose
// recorded folder is gone belongs to a project that moved (or was removed),
// and is found wherever it lies, as Claude Code finds it.
bool ownedBy(const std::string& path, const std::string& cwd) {
  if (cwd.empty()) return true;
  std::string recorded = recordedCwd(path);
  if (recorded.empty() || sameFolder(recorded, cwd)) return true;
  std::error_code ec;
  return !fs::is_directory(recorded, ec);
}

std::string expandHome(std::string dir) {
  if (dir.rfind("~/", 0) == 0) dir = platform::HomeDir() + dir.substr(1);
  return dir;
}

}  // namespace

bool isSessionID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::string projectsRoot(const std::vector<std::string>& env) {
  static constexpr std::string_view kKey = "CLAUDE_CONFIG_DIR=";
  std::string dir;
  for (const auto& e : env)
    if (e.rfind(kKey, 0) == 0) dir = e.substr(kKey.size());
  if (dir.empty()) dir = base::Getenv("CLAUDE_CONFIG_DIR");
  if (dir.empty()) dir = platform::HomeDir() + "/.claude";
  return (fs::path(expandHome(dir)) / "projects").string();
}

std::string projectDirFor(const std::string& root, const std::string& cwd) {
  std::string name;
  name.reserve(cwd.size());
  for (size_t i = 0; i < cwd.size();) {
    auto c = static_cast<unsigned char>(cwd[i]);
    if (isAlnum(c)) {
      name += cwd[i++];
      continue;
    }
    size_t n = seqLen(c);
    // A sequence cut short or with a bad continuation byte: one byte only.
    for (size_t k = 1; k < n; ++k)
      if (i + k >= cwd.size() || (static_cast<unsigned char>(cwd[i + k]) & 0xC0) != 0x80) n = 1;
    name += '-';
    i += n;
  }
  return (fs::path(root) / name).string();
}

base::Result<std::string> findTranscript(const std::string& root, const std::string& id, const std::string& cwd) {
  if (!isSessionID(id)) return base::Error(base::Kind::kInvalid, "invalid session id");
  std::string file = id + ".jsonl";
  std::error_code ec;
  if (!cwd.empty()) {
    fs::path p = fs::path(projectDirFor(root, cwd)) / file;
    if (fs::exists(p, ec) && ownedBy(p.string(), cwd)) return p.string();
  }
  // root/*/<id>.jsonl, project folders in byte order of their names.
  std::vector<std::string> dirs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    dirs.push_back(it->path().filename().string());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    fs::path p = fs::path(root) / d / file;
    if (fs::exists(p, ec) && ownedBy(p.string(), cwd)) return p.string();
  }
  return jsonrpc::InvalidParams(bj::object{{"sessionId", id}, {"error", "transcript not found"}});
}

double resumedCost(const std::string& root, const std::string& id, const std::string& cwd) {
  auto path = findTranscript(root, id, cwd);
  if (!path.ok()) return 0;
  auto f = base::Open(*path, O_RDONLY);
  if (!f.ok()) return 0;
  constexpr size_t kLineMax = 64 << 10;
  double cost = 0;
  auto take = [&](std::string_view line) {
    if (line.find("\"cost-state\"") == std::string_view::npos) return;
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    auto* type = o.if_contains("type");
    auto* sid = o.if_contains("sessionId");
    auto* total = o.if_contains("totalCostUSD");
    if (type && type->is_string() && type->as_string() == "cost-state" && sid && sid->is_string() &&
        sid->as_string() == id && total && total->is_number())
      cost = total->to_number<double>();
  };
  // Lines of up to 64 KiB; a longer one is passed over whole.
  std::string line;
  bool skipping = false;
  std::vector<char> buf(kLineMax);
  for (;;) {
    ssize_t n = ::read(f->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the reading with what was read
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + part.size() > kLineMax) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take(line);
      }
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) take(line);
  return cost;
}

}  // namespace hoxel::claude
