#include "hoxel/chatlog/event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"

namespace hoxel::chatlog {

std::string EncodeLine(const Event& e) { return base::json::Write(base::json::ToValue(e), {.escape_html = false}); }

namespace {

std::string encodeAll(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    out += EncodeLine(e);
    out += '\n';
  }
  return out;
}

void takeLine(std::string_view line, std::vector<Event>& out, ReadReport& report) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Event e;
  if (line.empty() || !base::json::Decode(line, e).ok()) {
    report.badLines++;
    return;
  }
  out.push_back(std::move(e));
}

}  // namespace

base::Result<std::vector<Event>> ReadFile(const std::string& path, ReadReport* report, size_t maxLine) {
  ReadReport local;
  ReadReport& rep = report ? *report : local;
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) {
    if (base::Is(fd.error(), base::Kind::kNotExist)) return std::vector<Event>{};
    return fd.error();
  }
  std::vector<Event> out;
  std::string line;
  bool skipping = false;  // inside a line over the limit: drop bytes up to its end
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    auto n = base::ReadSome(fd->get(), buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > maxLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        rep.longLines++;
        skipping = false;
      } else {
        takeLine(line, out, rep);
        line.clear();
      }
    }
  }
  if (skipping) rep.longLines++;
  else if (!line.empty()) takeLine(line, out, rep);
  return out;
}

base::Status File::Append(const std::vector<Event>& events) const {
  if (events.empty()) return {};
  PELMAR_ASSIGN(base::Fd fd, base::Open(Path, O_RDWR | O_CREAT | O_APPEND, 0600));
  // A write cut short (a killed process, a full disk) leaves a last line
  // without its line feed. End it first, so the torn line stays one line that
  // reading skips instead of swallowing the first event appended now.
  std::string out;
  struct stat sb {};
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0) {
    char last = 0;
    PELMAR_ASSIGN(size_t n, base::ReadAt(fd.get(), &last, 1, sb.st_size - 1, "read " + Path));
    if (n == 1 && last != '\n') out = "\n";
  }
  out += encodeAll(events);
  PELMAR_TRY(base::WriteAll(fd.get(), out, "append " + Path));
  return fd.Close();
}

base::Status File::WriteAll(const std::vector<Event>& events) const {
  std::string tmp = Path + ".tmp";
  {
    PELMAR_ASSIGN(base::Fd fd, base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    PELMAR_TRY(base::WriteAll(fd.get(), encodeAll(events), "write " + tmp));
    PELMAR_TRY(fd.Close());
  }
  if (std::rename(tmp.c_str(), Path.c_str()) != 0) return base::FromErrno(errno, "rename " + tmp);
  return {};
}

base::Status File::Rewrite(const std::vector<Event>& events) {
  PELMAR_TRY(WriteAll(events));
  Flushed = static_cast<int64_t>(events.size());
  return {};
}

}  // namespace hoxel::chatlog
