#include "hoxel/chatlog/event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"

namespace hoxel::chatlog {

namespace {

template <typename T>
bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bj::object> || std::is_same_v<T, bj::array>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bj::value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, std::vector<bj::value>>)
    return v.empty();
  else
    static_assert(sizeof(T) == 0, "a member type AppendEvent does not write");
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 characters hold every int64_t
  out.append(buf, end);
}

template <typename T>
void appendValue(std::string& out, const T& v, const base::json::WriteOptions& o) {
  if constexpr (std::is_same_v<T, std::string>)
    base::json::WriteString(out, v, o.escape_html);
  else if constexpr (std::is_same_v<T, bj::value> || std::is_same_v<T, bj::object> || std::is_same_v<T, bj::array>)
    base::json::AppendWrite(out, v, o);
  else if constexpr (std::is_same_v<T, bool>)
    out += v ? "true" : "false";
  else if constexpr (std::is_integral_v<T>)
    appendInt(out, v);
  else if constexpr (std::is_floating_point_v<T>)
    out += base::json::NumberText(v);
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    if (v)
      appendInt(out, *v);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, std::vector<bj::value>>) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      base::json::AppendWrite(out, v[i], o);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "a member type AppendEvent does not write");
  }
}

}  // namespace

// Walks the declared members as base::json::ToValue does (order, omitted
// empties, the kept keys last unless a member wrote them), writing as it goes.
void AppendEvent(std::string& out, const Event& e, bool escapeHTML) {
  const base::json::WriteOptions o{.escape_html = escapeHTML};
  const auto members = JSONMembers(static_cast<const Event*>(nullptr));
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  std::array<const char*, kCount> written{};
  size_t nWritten = 0;
  const bj::object* rest = nullptr;
  const size_t start = out.size();
  out += '{';
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& d) {
          using namespace base::json;
          const auto& x = e.*d.ptr;
          using T = std::remove_cvref_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bj::object>)
            if (d.flags & kRest) {
              rest = &x;
              return;
            }
          if (d.flags & (kReadOnly | kRest)) return;
          const bool empty = (d.flags & (kOmitEmpty | kNullEmpty)) && emptyValue(x);
          if (empty && (d.flags & kOmitEmpty)) return;
          if (nWritten) out += ',';
          written[nWritten++] = d.key;
          // The declared keys are plain ASCII words: nothing in them to escape.
          out += '"';
          out += d.key;
          out += "\":";
          if (empty)
            out += "null";
          else
            appendValue(out, x, o);
        };
        (one(m), ...);
      },
      members);
  if (rest)
    for (const auto& kv : *rest) {
      std::string_view key(kv.key().data(), kv.key().size());
      if (std::any_of(written.begin(), written.begin() + nWritten, [&](const char* k) { return key == k; })) continue;
      if (out.size() > start + 1) out += ',';
      base::json::WriteString(out, key, escapeHTML);
      out += ':';
      base::json::AppendWrite(out, kv.value(), o);
    }
  out += '}';
}

base::Status WriteEventsJSON(const EventList& events, const std::function<base::Status(std::string_view)>& write,
                             bool escapeHTML, size_t blockSize) {
  std::string buf = "[";
  for (size_t i = 0; i < events.size(); i++) {
    if (i) buf += ',';
    AppendEvent(buf, events[i], escapeHTML);
    if (buf.size() >= blockSize) {
      PELMAR_TRY(write(buf));
      buf.clear();
    }
  }
  buf += ']';
  return write(buf);
}

std::string EncodeLine(const Event& e) {
  std::string out;
  AppendEvent(out, e);
  return out;
}

namespace {

std::string encodeAll(const EventList& events) {
  std::string out;
  for (const Event& e : events) {
    AppendEvent(out, e);
    out += '\n';
  }
  return out;
}

template <typename List>
void takeLine(std::string_view line, List& out, ReadReport& report) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Event e;
  if (line.empty() || !base::json::Decode(line, e).ok()) {
    report.badLines++;
    return;
  }
  out.push_back(std::move(e));
}

template <typename List>
base::Result<List> readLog(const std::string& path, ReadReport* report, size_t maxLine) {
  ReadReport local;
  ReadReport& rep = report ? *report : local;
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) {
    if (base::Is(fd.error(), base::Kind::kNotExist)) return List{};
    return fd.error();
  }
  List out;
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
  if (skipping)
    rep.longLines++;
  else if (!line.empty())
    takeLine(line, out, rep);
  return out;
}

}  // namespace

EventList::EventList(std::vector<Event> events) {
  items_.reserve(events.size());
  for (Event& e : events) items_.push_back(std::make_shared<const Event>(std::move(e)));
}

Event& EventList::MutableBack() {
  Ptr& last = items_.back();
  // The count without the probe is this list alone: no other list can copy
  // the pointer meanwhile, since copies are made from lists that hold it.
  // Taking the probe is an acquire-release step on the count, so the reads
  // of any holder that let go before come before the change made here.
  bool alone;
  {
    Ptr probe = last;
    alone = probe.use_count() == 2;
  }
  if (!alone) last = std::make_shared<const Event>(*last);
  return const_cast<Event&>(*last);  // made non-const by make_shared, shared with no one
}

EventList EventList::Slice(size_t from, size_t to) const {
  EventList out;
  out.items_.assign(items_.begin() + static_cast<std::ptrdiff_t>(from),
                    items_.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

std::vector<Event> EventList::ToVector() const {
  std::vector<Event> out;
  out.reserve(items_.size());
  for (const Ptr& e : items_) out.push_back(*e);
  return out;
}

base::Result<std::vector<Event>> ReadFile(const std::string& path, ReadReport* report, size_t maxLine) {
  return readLog<std::vector<Event>>(path, report, maxLine);
}

base::Result<EventList> ReadEvents(const std::string& path, ReadReport* report, size_t maxLine) {
  return readLog<EventList>(path, report, maxLine);
}

base::Status File::openForAppend() {
  PELMAR_ASSIGN(base::Fd fd, base::Open(Path, O_RDWR | O_CREAT | O_APPEND, 0600));
  // A write cut short (a killed process, a full disk) leaves a last line
  // without its line feed. It is ended before the next append, so the torn
  // line stays one line that reading skips instead of swallowing the first
  // event appended now.
  bool endsInLine = true;
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return base::FromErrno(errno, "stat " + Path);
  if (sb.st_size > 0) {
    char last = 0;
    PELMAR_ASSIGN(size_t n, base::ReadAt(fd.get(), &last, 1, sb.st_size - 1, "read " + Path));
    endsInLine = n == 1 && last == '\n';
  }
  fd_ = std::move(fd);
  endsInLine_ = endsInLine;
  return {};
}

base::Status File::AppendEncoded(std::string_view lines) {
  if (lines.empty()) return {};
  if (!fd_) PELMAR_TRY(openForAppend());
  std::string joined;
  if (!endsInLine_) {
    joined.reserve(lines.size() + 1);
    joined = "\n";
    joined += lines;
    lines = joined;
  }
  if (int err = base::WriteAllErrno(fd_.get(), lines.data(), lines.size())) {
    fd_.reset();  // how much of it reached the file is not known: look again at the next append
    return base::FromErrno(err, "append " + Path);
  }
  endsInLine_ = true;
  return {};
}

base::Status File::Append(const EventList& events) {
  if (events.empty()) return {};
  buf_.clear();
  for (const Event& e : events) {
    AppendEvent(buf_, e);
    buf_ += '\n';
  }
  base::Status st = AppendEncoded(buf_);
  if (buf_.capacity() > (size_t{1} << 20)) std::string().swap(buf_);  // a large event's room is not kept
  return st;
}

base::Status File::WriteAll(const EventList& events) {
  fd_.reset();  // the log is replaced by a new file
  std::string tmp = Path + ".tmp";
  {
    PELMAR_ASSIGN(base::Fd fd, base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    PELMAR_TRY(base::WriteAll(fd.get(), encodeAll(events), "write " + tmp));
    PELMAR_TRY(fd.Close());
  }
  if (std::rename(tmp.c_str(), Path.c_str()) != 0) return base::FromErrno(errno, "rename " + tmp);
  return {};
}

base::Status File::Rewrite(const EventList& events) {
  PELMAR_TRY(WriteAll(events));
  Flushed = static_cast<int64_t>(events.size());
  return {};
}

}  // namespace hoxel::chatlog
