// The rollout reader: finding a thread's rollout file, recognising code-mode
// lines, the card texts, the live follower's read and the replay order.
#include "hoxel/codex/rollout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "base/env.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/childio/childio.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/texts.h"

namespace hoxel::codex {

namespace fs = std::filesystem;
namespace bjson = pelmar::base::json;
namespace base = pelmar::base;

namespace {

// Reads Codex's rollout files, which hold one JSON record per line, and prepares them for the
// cards. FindRollout locates the file; from there rollRead serves the live follower, returning
// only whole lines added since its offset, while rolloutCalls and replayOrder serve a replay by
// gathering all calls and merging them with the thread's items by time. Both ways go through
// parseRollLine, and callContent, cellOutput and firstCodeLine shape the texts. Failures to find,
// open or read are not reported: they yield an empty or shorter result. rollRead changes the
// RollTail it is given, so its caller must hold that follower's lock.
constexpr size_t kOutputCap = 65536;
constexpr size_t kTitleCode = 80;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The entries of dir, sorted bytewise by name; dirsOnly keeps folders only.
std::vector<fs::path> sorted(const fs::path& dir, bool dirsOnly) {
  std::vector<fs::path> out;
  // A missing or unreadable folder gives an empty list, and an error on the way ends the loop with
  // the entries found so far.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (dirsOnly ? !it->is_directory(tec) : it->is_directory(tec)) continue;
    out.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes FindRollout pick the same file each
  // time.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

base::Fd openRead(const std::string& path) { return base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

}  // namespace

// The poller's closure holds a reference to its RollTail, so the last one may be released on the
// poller thread itself. A thread can't join itself, and destroying a joinable std::thread ends the
// process, hence the two branches below. The lock is dropped before joining so that the poller can
// wake.
RollTail::~RollTail() {
  {
    std::lock_guard l(mu);
    if (stop) *stop = true;
  }
  stopCv.notify_all();
  if (poller && poller->joinable()) {
    if (poller->get_id() == std::this_thread::get_id())
      poller->detach();  // the poller held the last reference; it ends right after
    else
      poller->join();
  }
}

// The last CODEX_HOME in env wins over the process's own variable. An entry "CODEX_HOME=" counts
// as set but empty, so it hides that variable and leads to ~/.codex. HOME is always taken from the
// process, not from env.
std::string CodexHome(const std::vector<std::string>& env) {
  std::optional<std::string> home;
  for (const std::string& e : env)
    if (e.rfind("CODEX_HOME=", 0) == 0) home = e.substr(11);
  if (!home) home = base::Getenv("CODEX_HOME");
  if (home->empty()) return base::Getenv("HOME") + "/.codex";
  return *home;
}

std::string FindRollout(const std::string& home, const std::string& thread) {
  // The id becomes part of a file name, so an empty one or one with a path separator or wildcard
  // matches nothing.
  if (thread.empty() || thread.find_first_of("/*?[") != std::string::npos) return "";
  const std::string prefix = "rollout-", suffix = "-" + thread + ".jsonl";
  // Three levels of folders lie under sessions. All are walked in ascending order, and the first
  // match is returned.
  for (const fs::path& y : sorted(fs::path(home) / "sessions", true))
    for (const fs::path& m : sorted(y, true))
      for (const fs::path& d : sorted(m, true))
        for (const fs::path& f : sorted(d, false)) {
          const std::string name = f.filename().native();
          // The size test keeps the subtraction below from wrapping and stops prefix and suffix
          // from sharing a dash. For thread "ab" they need 8 + 9 = 17 bytes, so "rollout-ab.jsonl"
          // with 16 does not match.
          if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
              name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return f.string();
        }
  return "";
}

// When the second value is false the RollLine may be only partly filled and must not be used.
std::pair<RollLine, bool> parseRollLine(std::string_view line) {
  RollLine l;
  // A cheap text search that spares decoding lines which can't be calls or outputs.
  if (line.find("\"response_item\"") == std::string_view::npos || line.find("call") == std::string_view::npos)
    return {std::move(l), false};
  if (!bjson::Decode(line, l).ok()) return {std::move(l), false};
  const RollPayload& p = l.payload;
  // An output record is accepted whatever tool it belongs to, as nothing checked here ties it to a
  // call. rollEmit drops those whose call_id it has not opened.
  bool ok = l.type == "response_item" && !p.call_id.empty() &&
            ((p.type == "custom_tool_call" && p.name == "exec") ||
             (p.type == "function_call" && p.name == "wait" && p.ns.empty()) || p.type == "function_call_output" ||
             p.type == "custom_tool_call_output");
  return {std::move(l), ok};
}

bj::array callContent(const RollCall& call, std::string_view output) {
  bj::array out;
  auto entry = [&](std::string text) {
    out.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}});
  };
  if (!call.code.empty()) entry(call.code);
  // Output over the cap loses its beginning, not its end; the code above is sent whole.
  if (!output.empty()) entry(cutTail(output, kOutputCap));
  return out;
}

// Returns the text to show and whether the script failed. "Script failed\nWall time 1
// s\nOutput:\nboom" gives "Script failed\nboom" and true; with "Script completed" as the head,
// only "boom" and false.
std::pair<std::string, bool> cellOutput(const bj::value& raw) {
  // The parts.
  std::vector<std::string> parts;
  if (raw.is_string()) {
    parts.emplace_back(raw.get_string());
  } else if (raw.is_array()) {
    for (const bj::value& it : raw.get_array()) {
      const bj::object* o = it.if_object();
      if (!o) continue;
      const bj::value* t = o->if_contains("type");
      std::string_view type = t && t->is_string() ? std::string_view(t->get_string()) : "";
      const bj::value* tx = o->if_contains("text");
      std::string text = tx && tx->is_string() ? std::string(tx->get_string()) : "";
      if (type == "input_image")
        parts.emplace_back("[image]");
      else if (type == "text" || type == "input_text" || type == "output_text")
        parts.push_back(std::move(text));
    }
  }
  // The code below reads parts[0], so an empty list has to leave here.
  if (parts.empty()) return {"", false};

  // A "Script …" head and the lines of the script's run.
  bool failed = false;
  // A view into parts[0]: it must not be read after kept is moved there, which is why head is a
  // copy.
  std::string_view first = parts[0];
  size_t nl = first.find('\n');
  std::string head(first.substr(0, nl));
  if (head.rfind("Script ", 0) == 0) {
    failed = head == "Script failed" || head == "Script terminated";
    std::string kept;
    if (nl != std::string_view::npos) {
      std::string_view rest = first.substr(nl + 1);
      for (size_t pos = 0; pos <= rest.size();) {
        size_t e = rest.find('\n', pos);
        std::string_view ln = rest.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        if (!ln.empty() && ln.rfind("Wall time ", 0) != 0 && ln != "Output:") {
          if (!kept.empty()) kept += '\n';
          kept += ln;
        }
        if (e == std::string_view::npos) break;
        pos = e + 1;
      }
    }
    parts[0] = std::move(kept);
    // Any head but the successful one says something the reader needs, so it goes back in front as
    // a part of its own.
    if (head != "Script completed") parts.insert(parts.begin(), head);
  }

  // Join what is not blank.
  std::string text;
  for (const std::string& p : parts) {
    if (blank(p)) continue;
    if (!text.empty()) text += '\n';
    text += p;
  }
  return {std::move(text), failed};
}

std::string firstCodeLine(std::string_view code) {
  for (size_t pos = 0; pos <= code.size();) {
    size_t e = code.find('\n', pos);
    std::string ln = base::TrimSpace(code.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (!ln.empty() && ln.rfind("// @exec:", 0) != 0) return cutChars(ln, kTitleCode);
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  return "";
}

std::vector<RollEvent> rolloutCalls(const std::string& path) {
  std::vector<RollEvent> out;
  base::Fd fd = openRead(path);
  if (!fd.ok()) return out;
  // A read error ends the reading and keeps what was gathered.
  (void)childio::ReadLines(std::move(fd), [&](std::string_view line) {
    auto [l, ok] = parseRollLine(line);
    if (!ok) return;
    auto t = base::ParseRFC3339(l.timestamp);
    // Without a time the record can't be placed among the items, so it is left out.
    if (!t.ok()) return;
    int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    out.push_back(RollEvent{at, std::move(l)});
  });
  // Stable, so that records of the same millisecond keep their file order. Were an output to land
  // before its call, rollEmit would drop it and the call would end as failed.
  std::stable_sort(out.begin(), out.end(), [](const RollEvent& a, const RollEvent& b) { return a.at < b.at; });
  return out;
}

std::vector<std::string> rolloutUserTexts(const std::string& path, int64_t off) {
  std::vector<std::string> out;
  base::Fd fd = openRead(path);
  if (!fd.ok()) return out;
  struct stat st {};
  // An offset past the end means the file is shorter than when it was taken, so reading starts
  // over from the beginning.
  if (::fstat(fd.get(), &st) != 0 || st.st_size < off) off = 0;
  if (off < 0 || ::lseek(fd.get(), off, SEEK_SET) < 0) return out;
  (void)childio::ReadLines(std::move(fd), [&](std::string_view line) {
    // Only a quick filter: the word may also occur inside other text, so the record's types are
    // checked after parsing.
    if (line.find("\"user_message\"") == std::string_view::npos) return;
    auto v = bjson::Parse(line);
    if (!v.ok() || !v->is_object()) return;
    const bj::object& o = v->get_object();
    const bj::value* type = o.if_contains("type");
    const bj::value* p = o.if_contains("payload");
    if (!type || !type->is_string() || type->get_string() != "event_msg" || !p || !p->is_object()) return;
    const bj::value* pt = p->get_object().if_contains("type");
    const bj::value* msg = p->get_object().if_contains("message");
    if (!pt || !pt->is_string() || pt->get_string() != "user_message" || !msg || !msg->is_string()) return;
    std::string text = base::TrimSpace(msg->get_string());
    if (!text.empty()) out.push_back(std::move(text));
  });
  return out;
}

// Merges two sequences; events must be sorted by time, as rolloutCalls leaves them. With events at
// 100, 200 and 300 and items started at 150, unknown and 250, the order is 100, first item, second
// item, 200, third item, 300. The steps hold pointers into both arguments.
std::vector<ReplayStep> replayOrder(const std::vector<RollEvent>& events, const bj::array& turns) {
  std::vector<ReplayStep> out;
  size_t next = 0;
  for (const bj::value& turn : turns) {
    const bj::object* t = turn.if_object();
    const bj::value* items = t ? t->if_contains("items") : nullptr;
    if (!items || !items->is_array()) continue;
    for (const bj::value& item : items->get_array()) {
      int64_t started = 0;
      if (const bj::object* io = item.if_object())
        if (const bj::value* s = io->if_contains("startedAtMs")) {
          // Numbers beyond the int64 range are held at its maximum instead of turning negative; a
          // value that is no integer leaves 0, meaning unknown.
          if (s->is_int64())
            started = s->get_int64();
          else if (s->is_uint64())
            started = static_cast<int64_t>(std::min<uint64_t>(s->get_uint64(), INT64_MAX));
        }
      if (started > 0)
        while (next < events.size() && events[next].at <= started) out.push_back({&events[next++], nullptr});
      out.push_back({nullptr, &item});
    }
  }
  while (next < events.size()) out.push_back({&events[next++], nullptr});
  return out;
}

PollRead rollRead(RollTail& t, std::chrono::steady_clock::time_point now, std::chrono::milliseconds lookEvery,
                  const std::function<std::string()>& find) {
  PollRead r;
  // The file, searched for at most once per lookEvery.
  if (t.path.empty()) {
    // Searching walks the whole sessions tree, too much work for each poll while the file does not
    // exist yet.
    if (t.lastLook && now - *t.lastLook < lookEvery) return r;
    t.lastLook = now;
    r.looked = true;
    t.path = find();
    if (t.path.empty()) return r;
    // Skips what the file held before it was found, so only later records become cards. Once path
    // is set this block is not entered again.
    if (t.fromEnd) {
      struct stat st {};
      if (::stat(t.path.c_str(), &st) == 0) t.off = st.st_size;
    }
  }
  // 2-3. What was appended since off.
  base::Fd fd = openRead(t.path);
  if (!fd.ok()) return r;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || t.off >= st.st_size) return r;
  std::string buf;
  buf.resize(static_cast<size_t>(st.st_size - t.off));
  size_t got = 0;
  for (;;) {
    // There must be room before each read: pread with a length of 0 returns 0, which would be
    // taken for the end of the file.
    if (got == buf.size()) buf.resize(buf.size() + 65536);  // the file grew meanwhile
    ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, t.off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;  // nothing consumed; the next poll tries again from the same offset
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  r.bytes = got;
  // Only whole lines.
  size_t last = buf.rfind('\n');
  if (last == std::string::npos) return r;
  // With off 100 and "a\nb\npart" read, last is 3, so off becomes 104 and the lines are a and b.
  // The unfinished "part" is read again by the next poll, though r.bytes already counts all 8
  // bytes.
  t.off += static_cast<int64_t>(last + 1);
  // The lines.
  for (size_t pos = 0; pos < last;) {
    size_t e = buf.find('\n', pos);
    if (e > pos) r.lines.emplace_back(buf, pos, e - pos);
    pos = e + 1;
  }
  return r;
}

}  // namespace hoxel::codex
