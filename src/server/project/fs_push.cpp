/*
 * Runs the program's own push command as a child process and turns its standard error into
 * progress calls and, on failure, one short error message. pushOne prepares the arguments and
 * environment, then feeds each chunk of that stream to an errLines, which cuts it into lines and
 * sorts them. Once the child has ended, Close must come before Kept, or an unfinished last line
 * would be missing from the message.
 */
#include "server/project/fs_push.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::server {

namespace {

constexpr size_t kMaxLine = 64 << 10;
// What is kept of the lines that are not progress: enough for the message's
// last 400 characters however much white space trails them.
constexpr size_t kKeptTail = 64 << 10;
constexpr size_t kMessageChars = 400;

// Standard error of the child, line by line.
class errLines {
 public:
  // The callback is held by reference, so it must outlive this object; in pushOne it is a
  // parameter and does.
  explicit errLines(const std::function<void(int64_t)>& progress) : progress_(progress) {}

  // Chunks may break anywhere: "@sent 1" followed by "0\n" waits in line_ and is reported once, as
  // 10.
  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // Past the limit bytes are dropped, but the search for the line break goes on, so the next
      // line starts clean.
      if (line_.size() < kMaxLine) line_.append(piece.substr(0, kMaxLine - line_.size()));
      if (nl == std::string_view::npos) return;
      endLine();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line, when the stream ended without a line break.
  void Close() {
    if (!line_.empty()) endLine();
  }
  const std::string& Kept() const { return kept_; }

 private:
  void endLine() {
    std::string_view l = line_;
    if (base::HasPrefix(l, "@sent ")) {
      std::string_view digits = l.substr(6);
      if (!digits.empty() && digits.back() == '\r') digits.remove_suffix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole rest of the line must be a number: "@sent ten" or "@sent 10x" is neither
      // reported nor kept for the error.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && progress_) progress_(n);
    } else {
      kept_.append(l);
      kept_.push_back('\n');
      if (kept_.size() > kKeptTail) kept_.erase(0, kept_.size() - kKeptTail);
    }
    line_.clear();
  }

  const std::function<void(int64_t)>& progress_;
  std::string line_;
  std::string kept_;
};

// The last n characters of UTF-8 text s, behind "…" when s has more.
std::string lastChars(std::string_view s, size_t n) {
  // Steps back one character at a time, passing over continuation bytes (10xxxxxx) so that none is
  // split. For "aéb" and n = 2 it stops at byte 1 and gives "…éb".
  size_t at = s.size(), count = 0;
  while (at > 0 && count < n) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    ++count;
  }
  if (at == 0) return std::string(s);
  return "…" + std::string(s.substr(at));
}

}  // namespace

base::Status pushOne(const base::Context& ctx, const std::string& server, const std::string& token,
                     const std::string& project, const std::function<void(int64_t)>& progress, const std::string& full,
                     const std::string& path, const std::string& program) {
  std::string exe = program;
  if (exe.empty()) {
    auto self = platform::ExecutablePath();
    if (!self.ok()) return self.error();
    exe = *self;
  }
  platform::Command cmd(exe, {"fs", "push", full, path});
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    // The target is this push's alone, whatever this process was started with.
    const bool ours = base::HasPrefix(e, "PELMAR_SERVER=") || base::HasPrefix(e, "PELMAR_SERVER_TOKEN=") ||
                      base::HasPrefix(e, "PELMAR_PROJECT=") || base::HasPrefix(e, "PELMAR_PROGRESS=");
    // Inherited values are left out so that each of these names appears once in the child's
    // environment, with the value added below.
    if (!ours) env.push_back(std::move(e));
  }
  env.push_back("PELMAR_SERVER=" + server);
  env.push_back("PELMAR_SERVER_TOKEN=" + token);
  env.push_back("PELMAR_PROJECT=" + project);
  env.push_back("PELMAR_PROGRESS=1");
  cmd.env = std::move(env);
  cmd.dir = platform::HomeDir();

  errLines lines(progress);
  auto st = platform::RunSplit(
      ctx, platform::RealLauncher(), std::move(cmd), [](std::string_view) {},
      [&](std::string_view chunk) { lines.Feed(chunk); });
  lines.Close();
  if (!st.ok()) return st.error();
  if (st->Success()) return base::Ok();
  // A child killed because ctx ended also fails, so ctx is asked before the output is taken for
  // the reason. A child that still exited with 0 has already counted as done.
  if (ctx.Done()) return ctx.Err();
  std::string msg = base::TrimSpace(lines.Kept());
  if (msg.empty()) msg = st->String();
  msg = lastChars(msg, kMessageChars);
  // The trim above has removed any indentation, so the mark is found at the very start; a
  // shortened message starts with "…" and is left as it is.
  if (base::HasPrefix(msg, "✗ ")) msg.erase(0, std::string_view("✗ ").size());
  return base::IOError(msg);
}

}  // namespace pelmar::server
