#include "hoxel/native/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/childio/childio.h"

namespace hoxel::native {

namespace {

constexpr size_t kFirstBuffer = size_t{1} << 20;
constexpr size_t kWriteBuffer = 4096;

bool decodeLine(std::string_view line, entry& out) {
  if (line.empty()) return false;
  auto v = pelmar::base::json::Parse(line);
  if (!v.ok() || !v->is_object()) return false;
  out = entry{};
  return pelmar::base::json::Bind(*v, out).ok();
}

// Calls fn for every line of the file (CR before LF dropped); stops when fn
// returns false. A line over maxLine is passed over (counted in *skipped):
// one line the reader cannot hold loses that line, never the file.
template <typename Fn>
std::optional<base::Error> eachLine(const std::string& path, size_t maxLine, int* skipped, Fn&& fn) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  // Lines are found in place; only the unfinished tail of a read is kept
  // (moved to the front) for the next one.
  std::string buf(std::min(kFirstBuffer, maxLine + 1), '\0');
  size_t have = 0;
  bool passing = false;  // inside a line over the limit: bytes up to its end are dropped
  for (;;) {
    if (have == buf.size()) {
      if (have > maxLine) {
        passing = true;
        have = 0;
      } else {
        buf.resize(std::min(buf.size() * 2, maxLine + 1));
      }
    }
    auto n = base::ReadSome(fd->get(), buf.data() + have, buf.size() - have, "read " + path);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    size_t scan = have, start = 0;
    have += *n;
    for (;;) {
      const void* hit = std::memchr(buf.data() + scan, '\n', have - scan);
      if (!hit) break;
      const size_t nl = static_cast<const char*>(hit) - buf.data();
      std::string_view line(buf.data() + start, nl - start);
      start = scan = nl + 1;
      if (passing) {
        passing = false;
        if (skipped) ++*skipped;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!fn(line)) return std::nullopt;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    }
  }
  if (passing || have > maxLine) {
    if (skipped) ++*skipped;
    return std::nullopt;
  }
  buf.resize(have);
  if (!buf.empty()) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
  return std::nullopt;
}

// The note that stands for what was cut from an entry to store it.
std::string cutNote(size_t bytes) {
  return base::Format("[%d bytes left out when the session was saved: too large to store]",
                      static_cast<int64_t>(bytes));
}

// The line of an entry, made to fit maxStored bytes when it is longer: first
// the tool card loses its content and input (a whole file's diff can be far
// larger than the result the model saw), then every text part of the message
// is cut to its share and image data is dropped, each with a note. An entry
// that still does not fit (a very long answer of the model) is an error.
base::Result<std::string> fittedLine(const entry& e, size_t maxStored) {
  std::string line = encodeEntry(e);
  if (line.size() <= maxStored) return line;
  entry c = e;
  if (c.UI) {
    const size_t was = pelmar::base::json::Write(c.UI->Content).size() + pelmar::base::json::Write(c.UI->Input).size();
    c.UI->Content =
        bj::array{bj::object{{"type", "content"}, {"content", bj::object{{"type", "text"}, {"text", cutNote(was)}}}}};
    c.UI->Input = nullptr;
    line = encodeEntry(c);
    if (line.size() <= maxStored) return line;
  }
  if (c.Msg && !c.Msg->Content.empty()) {
    const size_t share = maxStored / (2 * c.Msg->Content.size());
    for (llm::Part& p : c.Msg->Content) {
      if (p.Text.size() > share) {
        const std::string note = "\n" + cutNote(p.Text.size() - share / 2) + "\n";
        p.Text = std::string(childio::truncUTF8(p.Text, share / 2)) + note;
      }
      if (p.Data.size() > share) {
        const size_t was = p.Data.size();
        p = llm::TextPart(cutNote(was));
      }
    }
    line = encodeEntry(c);
    if (line.size() <= maxStored) return line;
  }
  return base::Error(base::Kind::kTooLarge,
                     base::Format("session entry too large to store: %d bytes", static_cast<int64_t>(line.size())));
}

base::Status writeEntries(int fd, const std::vector<entry>& entries, size_t maxStored, const std::string& what) {
  std::string out;
  out.reserve(kWriteBuffer);
  for (const entry& e : entries) {
    auto line = fittedLine(e, maxStored);
    if (!line.ok()) {
      // The lines before it are written whole; this one is not written at all.
      if (!out.empty()) PELMAR_TRY(base::WriteAll(fd, out, what));
      return line.error();
    }
    out += *line;
    out += '\n';
    if (out.size() >= kWriteBuffer) {
      PELMAR_TRY(base::WriteAll(fd, out, what));
      out.clear();
    }
  }
  if (!out.empty()) PELMAR_TRY(base::WriteAll(fd, out, what));
  return {};
}

std::string joinedText(const llm::Message& m) {
  std::string s;
  for (const llm::Part& p : m.Content)
    if (p.Type == "text") s += p.Text;
  return s;
}

}  // namespace

base::Status validID(const std::string& id) {
  if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return base::Invalid("invalid session id " + pelmar::base::json::Write(bj::value(id)));
  if (id.size() > kMaxIDBytes)
    return base::Invalid(base::Format("session id too long: %d bytes, at most %d", static_cast<int64_t>(id.size()),
                                      static_cast<int64_t>(kMaxIDBytes)));
  return {};
}

std::string encodeEntry(const entry& e) {
  return pelmar::base::json::Write(pelmar::base::json::ToValue(e), {.escape_html = false});
}

Store::Store(std::string dir, StoreLimits limits) : dir_(std::move(dir) + "/sessions"), lim_(limits) {}

std::string Store::path(const std::string& id) const { return dir_ + "/" + id + ".jsonl"; }

loaded Store::load(const std::string& id) const {
  loaded out;
  if (auto st = validID(id); !st.ok()) {
    out.err = st.error();
    return out;
  }
  out.err = eachLine(path(id), lim_.maxLine, &out.skipped, [&](std::string_view line) {
    entry e;
    if (decodeLine(line, e)) out.entries.push_back(std::move(e));
    return true;
  });
  return out;
}

base::Status Store::append(const std::string& id, const std::vector<entry>& entries) const {
  PELMAR_TRY(validID(id));
  PELMAR_TRY(base::MkdirAll(dir_, 0700));
  const std::string p = path(id);
  PELMAR_ASSIGN(base::Fd fd, base::Open(p, O_RDWR | O_APPEND | O_CREAT, 0600));
  // An earlier append cut short leaves a line without its line feed: end it,
  // so the cut line is skipped on reading and the new ones stay whole.
  struct stat sb {};
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0) {
    char last = 0;
    auto n = base::ReadAt(fd.get(), &last, 1, sb.st_size - 1, "read " + p);
    if (n.ok() && *n == 1 && last != '\n') PELMAR_TRY(base::WriteAll(fd.get(), "\n", "write " + p));
  }
  PELMAR_TRY(writeEntries(fd.get(), entries, lim_.maxStored, "write " + p));
  return fd.Close();
}

base::Status Store::rewrite(const std::string& id, const std::vector<entry>& entries) const {
  PELMAR_TRY(validID(id));
  PELMAR_TRY(base::MkdirAll(dir_, 0700));
  const std::string p = path(id);
  const std::string tmp = p + ".tmp";
  PELMAR_ASSIGN(base::Fd fd, base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  PELMAR_TRY(writeEntries(fd.get(), entries, lim_.maxStored, "write " + tmp));
  PELMAR_TRY(fd.Close());
  if (::rename(tmp.c_str(), p.c_str()) != 0) return base::FromErrno(errno, "rename " + tmp);
  return {};
}

std::vector<listed> Store::list() const {
  std::vector<listed> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;  // a missing or unreadable folder lists nothing
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0) names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string id = name.substr(0, name.size() - 6);
    struct stat stt {};
    if (::stat((dir_ + "/" + name).c_str(), &stt) != 0) continue;
    std::string title, cwd, candidate;
    bool haveCandidate = false;
    // Read errors are ignored: what was read before counts.
    (void)eachLine(dir_ + "/" + name, lim_.maxLine, nullptr, [&](std::string_view line) {
      // Once the title candidate is known only meta entries matter, and our
      // writer puts the kind first, so other lines need no decoding.
      if (haveCandidate && (line.rfind("{\"t\":\"msg\"", 0) == 0 || line.rfind("{\"t\":\"compact\"", 0) == 0))
        return true;
      entry e;
      if (!decodeLine(line, e)) return true;
      if (e.T == "meta" && e.Meta) {
        title = e.Meta->Title;
        if (cwd.empty()) cwd = e.Meta->Cwd;
      } else if (!haveCandidate && e.T == "msg" && e.Msg && e.Msg->Role == "user" && !e.ID.empty()) {
        std::string t = base::OneLine(joinedText(*e.Msg), 120);
        if (!t.empty()) {
          candidate = std::move(t);
          haveCandidate = true;
        }
      }
      return true;
    });
    if (!haveCandidate) continue;
    out.push_back(listed{id, cwd, title.empty() ? candidate : title,
                         std::chrono::system_clock::time_point(std::chrono::seconds(stt.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(stt.st_mtim.tv_nsec))});
  }
  std::sort(out.begin(), out.end(), [](const listed& a, const listed& b) { return a.Updated > b.Updated; });
  return out;
}

const std::string_view kInterruptedResult =
    "Interrupted: this tool call did not finish (the engine stopped or the tool failed before it answered). Run it "
    "again if it still matters.";

std::vector<std::pair<size_t, entry>> interruptedResults(const std::vector<entry>& entries, int64_t at) {
  std::vector<std::pair<size_t, entry>> out;
  std::set<std::string> answered;
  for (const entry& e : entries)
    if (e.T == "msg" && e.Msg && e.Msg->Role == "tool") answered.insert(e.Msg->CallID);
  for (size_t i = 0; i < entries.size(); ++i) {
    const entry& e = entries[i];
    if (e.T != "msg" || !e.Msg || e.Msg->Role != "assistant" || e.Msg->ToolCalls.empty()) continue;
    // A missing result goes after the results the call's batch has: the
    // providers want every result of a batch right after the batch.
    size_t end = i + 1;
    for (size_t j = i + 1; j < entries.size(); ++j) {
      const entry& n = entries[j];
      if (n.T == "msg" && n.Msg && n.Msg->Role != "tool") break;
      if (n.T == "compact") break;
      end = j + 1;
    }
    for (const llm::ToolCall& tc : e.Msg->ToolCalls) {
      if (!answered.insert(tc.ID).second) continue;
      entry r;
      r.T = "msg";
      r.At = at;
      llm::Message m;
      m.Role = "tool";
      m.CallID = tc.ID;
      m.IsError = true;
      m.Content.push_back(llm::TextPart(std::string(kInterruptedResult)));
      r.Msg = std::move(m);
      toolUI ui;
      ui.Title = tc.Name;
      ui.Kind = "other";
      ui.Status = "failed";
      r.UI = std::move(ui);
      out.emplace_back(end, std::move(r));
    }
  }
  return out;
}

void uniqueCallIDs(llm::Message& m, std::set<std::string> taken, const std::function<std::string()>& fresh) {
  std::vector<std::pair<std::string, std::string>> calls;  // each call's id as sent and its new id (empty: kept)
  bool renamed = false;
  for (llm::ToolCall& tc : m.ToolCalls) {
    calls.emplace_back(tc.ID, "");
    if (!tc.ID.empty() && taken.insert(tc.ID).second) continue;
    std::string id;
    do id = fresh();
    while (!taken.insert(id).second);
    calls.back().second = id;
    tc.ID = std::move(id);
    renamed = true;
  }
  if (!renamed || m.Blocks.empty()) return;
  // The Messages dialect replays its blocks verbatim: each tool_use block
  // takes the new id of the call it stands for (the calls are in block order).
  auto v = pelmar::base::json::Parse(m.Blocks);
  if (!v.ok() || !v->is_array()) return;
  std::vector<bool> used(calls.size(), false);
  for (bj::value& b : v->get_array()) {
    bj::object* o = b.if_object();
    if (!o) continue;
    const bj::value* type = o->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "tool_use") continue;
    const bj::value* id = o->if_contains("id");
    const std::string_view have = id && id->is_string() ? std::string_view(id->get_string()) : std::string_view();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (used[i] || calls[i].first != have) continue;
      used[i] = true;
      if (!calls[i].second.empty()) (*o)["id"] = calls[i].second;
      break;
    }
  }
  m.Blocks = pelmar::base::json::Write(*v, {.escape_html = false});
}

const std::string_view kSummaryOpening =
    "This session is being continued from an earlier conversation that ran out of context. The summary below "
    "covers the earlier part of the conversation.\n\n";

void contextBuilder::add(const entry& e) {
  if (e.T == "compact") {
    const size_t body = msgs.size() - (summarised ? 1 : 0);
    const size_t keep = static_cast<size_t>(std::clamp<int64_t>(e.Keep, 0, static_cast<int64_t>(body)));
    msgs.erase(msgs.begin(), msgs.end() - static_cast<ptrdiff_t>(keep));
    keys.erase(keys.begin(), keys.end() - static_cast<ptrdiff_t>(keep));
    summarised = !e.Summary.empty();
    if (summarised) {
      llm::Message m;
      m.Role = "user";
      m.Content.push_back(llm::TextPart(std::string(kSummaryOpening) + e.Summary));
      keys.insert(keys.begin(), llm::MessageKey(m));
      msgs.insert(msgs.begin(), std::move(m));
    }
  } else if (e.T == "msg" && e.Msg) {
    if (!e.Steer) {
      msgs.push_back(*e.Msg);
      keys.push_back(llm::MessageKey(msgs.back()));
      return;
    }
    llm::Message m = *e.Msg;
    m.Content.clear();
    m.Content.push_back(llm::TextPart("The user sent a new message while you were working:\n"));
    m.Content.insert(m.Content.end(), e.Msg->Content.begin(), e.Msg->Content.end());
    m.Content.push_back(llm::TextPart(
        "\n\nThis is how messages the user sends mid-turn are surfaced — within the running turn, often alongside "
        "the next tool result, rather than as a separate conversation turn. Address the message above as you "
        "continue this turn."));
    keys.push_back(llm::MessageKey(m));
    msgs.push_back(std::move(m));
  }
}

std::vector<llm::Message> buildContext(const std::vector<entry>& entries) {
  contextBuilder b;
  for (const entry& e : entries) b.add(e);
  return std::move(b.msgs);
}

}  // namespace hoxel::native
