#include "assistant/usage/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/fd.h"
#include "base/file.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_write.h"

namespace pelmar::assistant::usage {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSlotMs = 15 * 60 * 1000;            // one summary cell: a quarter hour of UTC time
constexpr int64_t kKeepMs = 400LL * 24 * 3600 * 1000;  // cells kept: more than the heatmap's 371 days
constexpr size_t kReportLineMax = 64 * 1024;           // longer lines count in no report bucket
constexpr size_t kMixLineMax = 1 << 20;                // longer lines count in no mix
constexpr int64_t kHeadBytes = 4096;                   // the log's opening bytes the summary recognises it by
constexpr double kPicoPerUnit = 1e12;                  // costs are summed exactly in 10^-12 units

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A line's cost in 10^-12 units. Sums of these do not depend on the order of
// adding, so the summary and a read of every line agree to the last digit.
int64_t PicoOf(double cost) {
  if (!std::isfinite(cost)) return 0;
  double p = cost * kPicoPerUnit;
  if (p > 9.0e18) return INT64_MAX / 2;
  if (p < -9.0e18) return INT64_MIN / 2;
  return std::llround(p);
}

// Sums kept for buckets, cost in 10^-12 units.
struct Counts {
  int64_t requests = 0, input = 0, output = 0, cacheRead = 0, cacheWrite = 0, cost = 0;

  void Add(const Counts& o) {
    requests = SatAdd(requests, o.requests);
    input = SatAdd(input, o.input);
    output = SatAdd(output, o.output);
    cacheRead = SatAdd(cacheRead, o.cacheRead);
    cacheWrite = SatAdd(cacheWrite, o.cacheWrite);
    cost = SatAdd(cost, o.cost);
  }
  int64_t Total() const { return SatAdd(SatAdd(SatAdd(input, output), cacheRead), cacheWrite); }
};

Counts CountsOf(const UsageRecord& r) {
  return Counts{1, r.Input, r.Output, r.CacheRead, r.CacheWrite, PicoOf(r.Cost)};
}

void Fill(UsageBucket& b, const Counts& c) {
  b.Requests = c.requests;
  b.Input = c.input;
  b.Output = c.output;
  b.CacheRead = c.cacheRead;
  b.CacheWrite = c.cacheWrite;
  b.Total = c.Total();
  b.Cost = static_cast<double>(c.cost) / kPicoPerUnit;
}

// Sums of the token mix over every line.
struct MixSums {
  int64_t lines = 0, input = 0, output = 0, cacheRead = 0, cacheWrite = 0;

  void Add(const UsageRecord& r) {
    ++lines;
    input = SatAdd(input, r.Input);
    output = SatAdd(output, r.Output);
    cacheRead = SatAdd(cacheRead, r.CacheRead);
    cacheWrite = SatAdd(cacheWrite, r.CacheWrite);
  }
  void Add(const MixSums& o) {
    lines = SatAdd(lines, o.lines);
    input = SatAdd(input, o.input);
    output = SatAdd(output, o.output);
    cacheRead = SatAdd(cacheRead, o.cacheRead);
    cacheWrite = SatAdd(cacheWrite, o.cacheWrite);
  }
  config::TokenMix Mix() const {
    if (lines < 20) return kDefaultMix;
    double cached = static_cast<double>(cacheRead);
    double in = static_cast<double>(input) + static_cast<double>(cacheWrite);
    double out = static_cast<double>(output);
    double total = cached + in + out;
    if (!(total > 0)) return kDefaultMix;
    return config::TokenMix{cached / total, in / total, out / total};
  }
};

// Calls fn(line) for each line of text; the last piece counts as a line when
// it is not empty (as a line scanner reads a file that does not end in a line
// feed). Lines longer than max are passed as empty views with tooLong set.
template <typename Fn>
void EachLine(std::string_view text, size_t max, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max)
      fn(std::string_view(), true);
    else
      fn(line, false);
    pos = end + 1;
  }
}

bool DecodeLine(std::string_view line, UsageRecord& rec) {
  rec = UsageRecord{};
  if (line.empty() || line.front() != '{') return false;
  return base::json::Decode(line, rec).ok();
}

// ---- local calendar ----

std::tm LocalOf(int64_t ms) {
  std::time_t s = static_cast<std::time_t>(FloorDiv(ms, 1000));
  std::tm t{};
  localtime_r(&s, &t);
  return t;
}

int64_t DayKey(const std::tm& t) {
  return static_cast<int64_t>(t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// Local midnight of the date `add` calendar days after (y, mon, mday), in
// milliseconds, and that date. Moving by calendar days keeps midnight across
// daylight-saving changes.
int64_t MidnightMs(const std::tm& base, int add, std::tm* date = nullptr) {
  std::tm t{};
  t.tm_year = base.tm_year;
  t.tm_mon = base.tm_mon;
  t.tm_mday = base.tm_mday + add;
  t.tm_hour = 12;  // noon exists on every day: normalise the date first
  t.tm_isdst = -1;
  std::mktime(&t);
  if (date) *date = t;
  std::tm m{};
  m.tm_year = t.tm_year;
  m.tm_mon = t.tm_mon;
  m.tm_mday = t.tm_mday;
  m.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&m)) * 1000;
}

std::string DayText(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", (t.tm_year + 1900) % 10000, t.tm_mon + 1, t.tm_mday);
  return buf;
}

// The report's sums, filled line by line (or cell by cell) in the report's
// algorithm.
class Acc {
 public:
  Acc(int days, std::chrono::system_clock::time_point now) : days_(days) {
    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    today_ = LocalOf(nowMs);
    todayMs_ = MidnightMs(today_, 0);
    startMs_ = MidnightMs(today_, 1 - days);
    int sinceMonday = (today_.tm_wday + 6) % 7;
    heatBack_ = sinceMonday + 364;
    heatMs_ = MidnightMs(today_, -heatBack_);
  }

  int64_t HeatStartMs() const { return heatMs_; }

  // Adds sums written at ms, local time local.
  void Add(int64_t ms, const std::tm& local, const std::string& model, const Counts& c) {
    if (ms < heatMs_) return;
    byDay_[DayKey(local)].Add(c);
    if (ms >= startMs_) {
      totals_.Add(c);
      hours_[local.tm_hour] = SatAdd(hours_[local.tm_hour], c.Total());
      byModel_[model].Add(c);
    }
    if (ms >= todayMs_) today_c_.Add(c);
  }

  void AddLine(const UsageRecord& r) {
    if (r.TS < heatMs_) return;
    Add(r.TS, LocalOf(r.TS), r.Model, CountsOf(r));
  }

  UsageReport Finish() const {
    UsageReport rep;
    rep.Days = days_;
    Fill(rep.Totals, totals_);
    Fill(rep.Today, today_c_);
    rep.Daily = Days(days_ - 1);
    rep.Heatmap = Days(heatBack_);
    for (const auto& [name, c] : byModel_) {
      UsageModel m;
      m.Model = name;
      Fill(m, c);
      rep.Models.push_back(std::move(m));
    }
    std::sort(rep.Models.begin(), rep.Models.end(), [](const UsageModel& a, const UsageModel& b) {
      if (a.Total != b.Total) return a.Total > b.Total;
      return a.Model < b.Model;
    });
    rep.Hours.assign(hours_, hours_ + 24);
    return rep;
  }

 private:
  // The days from `back` days before today through today.
  std::vector<UsageDay> Days(int back) const {
    std::vector<UsageDay> out;
    out.reserve(static_cast<size_t>(back) + 1);
    for (int i = -back; i <= 0; ++i) {
      std::tm d{};
      MidnightMs(today_, i, &d);
      UsageDay day;
      day.Day = DayText(d);
      auto it = byDay_.find(DayKey(d));
      Fill(day, it == byDay_.end() ? Counts{} : it->second);
      out.push_back(std::move(day));
    }
    return out;
  }

  int days_;
  std::tm today_{};
  int64_t todayMs_ = 0, startMs_ = 0, heatMs_ = 0;
  int heatBack_ = 0;
  std::unordered_map<int64_t, Counts> byDay_;
  std::unordered_map<std::string, Counts> byModel_;
  Counts totals_, today_c_;
  int64_t hours_[24] = {};
};

// ---- the summary ----

struct SummaryHead {
  int Version = 0;
  int64_t LogOffset = 0;  // bytes of the log already summarised
  int64_t HeadLen = 0;    // the log's opening bytes the hash covers
  std::string HeadHash;   // FNV-1a of those bytes, hex
  int64_t Lines = 0, Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;
};
constexpr auto JSONMembers(const SummaryHead*) {
  using namespace base::json;
  return Members(Member("version", &SummaryHead::Version), Member("log_offset", &SummaryHead::LogOffset),
                 Member("head_len", &SummaryHead::HeadLen), Member("head_hash", &SummaryHead::HeadHash),
                 Member("lines", &SummaryHead::Lines), Member("input", &SummaryHead::Input),
                 Member("output", &SummaryHead::Output), Member("cache_read", &SummaryHead::CacheRead),
                 Member("cache_write", &SummaryHead::CacheWrite));
}

struct Cell {
  uint32_t model = 0;
  Counts c;
};

struct Summary {
  int64_t offset = 0;
  int64_t headLen = 0;
  std::string headHash;
  MixSums mix;
  std::vector<std::string> names;
  std::unordered_map<std::string, uint32_t> index;
  std::map<int64_t, std::vector<Cell>> slots;

  void Add(int64_t slot, const std::string& model, const Counts& c) {
    auto [it, fresh] = index.try_emplace(model, static_cast<uint32_t>(names.size()));
    if (fresh) names.push_back(model);
    auto& cells = slots[slot];
    for (Cell& cell : cells)
      if (cell.model == it->second) {
        cell.c.Add(c);
        return;
      }
    cells.push_back(Cell{it->second, c});
  }
};

std::string HashHex(std::string_view bytes) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char ch : bytes) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const Summary> ParseSummary(std::string_view text, bool* headOK) {
  auto s = std::make_shared<Summary>();
  *headOK = false;
  bool first = true;
  EachLine(text, SIZE_MAX, [&](std::string_view line, bool) {
    if (first) {
      first = false;
      SummaryHead h;
      if (!base::json::Decode(line, h).ok() || h.Version != 1) return;
      if (h.HeadLen < 0 || h.HeadLen > kHeadBytes || h.LogOffset < 0) return;
      *headOK = true;
      s->offset = h.LogOffset;
      s->headLen = h.HeadLen;
      s->headHash = h.HeadHash;
      s->mix = MixSums{h.Lines, h.Input, h.Output, h.CacheRead, h.CacheWrite};
      return;
    }
    if (!*headOK) return;
    // A cell: [slot, model, requests, input, output, cache_read, cache_write, cost in 10^-12 units].
    auto v = base::json::Parse(line);
    if (!v.ok() || !v->is_array() || v->get_array().size() != 8) return;  // a damaged cell is lost alone
    const bj::array& a = v->get_array();
    int64_t n[8] = {};
    for (size_t i = 0; i < 8; ++i) {
      if (i == 1) continue;
      if (!a[i].is_int64()) return;
      n[i] = a[i].get_int64();
    }
    if (!a[1].is_string()) return;
    s->Add(n[0], std::string(a[1].get_string()), Counts{n[2], n[3], n[4], n[5], n[6], n[7]});
  });
  return s;
}

std::string SummaryText(const Summary& s) {
  SummaryHead h{1,           s.offset,     s.headLen,       s.headHash,      s.mix.lines,
                s.mix.input, s.mix.output, s.mix.cacheRead, s.mix.cacheWrite};
  std::string out = base::json::Write(base::json::ToValue(h));
  out += '\n';
  std::vector<std::string> names;  // each model's name as a JSON string
  names.reserve(s.names.size());
  for (const std::string& n : s.names) {
    names.emplace_back();
    base::json::WriteString(names.back(), n);
  }
  char buf[24];
  auto num = [&](int64_t v) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  };
  for (const auto& [slot, cells] : s.slots)
    for (const Cell& cell : cells) {
      out += '[';
      num(slot);
      out += ',';
      out += names[cell.model];
      for (int64_t v :
           {cell.c.requests, cell.c.input, cell.c.output, cell.c.cacheRead, cell.c.cacheWrite, cell.c.cost}) {
        out += ',';
        num(v);
      }
      out += "]\n";
    }
  return out;
}

// What the usage lock guards, per data folder.
struct FolderState {
  std::shared_ptr<const Summary> summary;
  FileId id;
  bool loaded = false;
};

std::mutex usageMu;
std::map<std::string, FolderState> folders;  // guarded by usageMu
std::atomic<int64_t> foldSize{kFoldSize};

// The summary of the data folder, read again when its file changed. A file
// that cannot be read is an error; one that reads but is damaged is moved
// aside and an empty summary takes its place. Requires usageMu.
base::Result<std::shared_ptr<const Summary>> LoadSummary(const fs::path& data) {
  FolderState& st = folders[data.string()];
  fs::path path = data / kSummaryName;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    if (!st.loaded || st.id.size != -1) {
      st.summary = std::make_shared<Summary>();
      st.id = FileId{};
      st.loaded = true;
    }
    return st.summary;
  }
  FileId id = IdOf(sb);
  if (st.loaded && st.id == id) return st.summary;
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  bool headOK = false;
  std::shared_ptr<const Summary> s = ParseSummary(*text, &headOK);
  if (!headOK) {
    // Keep a damaged summary for inspection rather than writing over it.
    std::error_code ec;
    fs::rename(path, fs::path(path.string() + ".broken"), ec);
    s = std::make_shared<Summary>();
    id = FileId{};
  }
  st.summary = s;
  st.id = id;
  st.loaded = true;
  return s;
}

// The offset from which the log's lines are not in the summary: the summary's
// offset when the log is still the one it summarised, else 0 (the log was
// emptied after folding and has started again). Requires usageMu.
int64_t UnfoldedFrom(int fd, int64_t size, const Summary& s) {
  if (s.offset <= 0 || size < s.offset) return 0;
  std::string head(static_cast<size_t>(s.headLen), '\0');
  auto got = base::ReadAt(fd, head.data(), head.size(), 0);
  if (!got.ok() || *got != head.size() || HashHex(head) != s.headHash) return 0;
  return s.offset;
}

// Folds the log's bytes from `from` to the end into a new summary, writes it,
// and empties the log. The log's lines stay where they were when the summary
// cannot be written. Requires usageMu.
void Fold(const fs::path& data, int fd, int64_t from, int64_t size, int64_t nowMs) {
  std::string tail(static_cast<size_t>(size - from), '\0');
  auto got = base::ReadAt(fd, tail.data(), tail.size(), from);
  if (!got.ok()) return;
  tail.resize(*got);
  std::string head(static_cast<size_t>(std::min<int64_t>(kHeadBytes, from + static_cast<int64_t>(tail.size()))), '\0');
  auto hgot = base::ReadAt(fd, head.data(), head.size(), 0);
  if (!hgot.ok()) return;
  head.resize(*hgot);

  auto current = LoadSummary(data);
  if (!current.ok()) return;  // folded next time the summary reads
  auto next = std::make_shared<Summary>(**current);
  UsageRecord rec;
  EachLine(tail, kMixLineMax, [&](std::string_view line, bool tooLong) {
    if (tooLong || !DecodeLine(line, rec)) return;
    next->mix.Add(rec);
    if (line.size() <= kReportLineMax) next->Add(FloorDiv(rec.TS, kSlotMs), rec.Model, CountsOf(rec));
  });
  next->slots.erase(next->slots.begin(), next->slots.lower_bound(FloorDiv(nowMs - kKeepMs, kSlotMs)));
  next->offset = from + static_cast<int64_t>(tail.size());
  next->headLen = static_cast<int64_t>(head.size());
  next->headHash = HashHex(head);

  fs::path path = data / kSummaryName;
  if (!base::WriteFileAtomic(path, SummaryText(*next), 0600).ok()) return;  // the log keeps its lines
  FolderState& st = folders[data.string()];
  struct stat sb;
  st.summary = next;
  st.loaded = true;
  st.id = ::stat(path.c_str(), &sb) == 0 ? IdOf(sb) : FileId{};
  // The summary now holds every line: the log starts again. A crash before
  // this point leaves the log as it was, recognised by its opening bytes.
  base::Fd w(::open((data / kLogName).c_str(), O_WRONLY | O_CLOEXEC));
  if (w.ok()) (void)!::ftruncate(w.get(), 0);  // a log left whole is still read from the summary's offset
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The summary and the log's lines not in it, folding first when they have
// grown past the fold size. Requires usageMu.
struct Snapshot {
  std::shared_ptr<const Summary> summary;
  std::string tail;
};

base::Result<Snapshot> Take(const fs::path& data, int64_t nowMs) {
  Snapshot snap;
  PELMAR_ASSIGN(snap.summary, LoadSummary(data));
  base::Fd fd(::open((data / kLogName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return snap;
    return base::FromErrno(errno, "open " + (data / kLogName).string());
  }
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0) return base::FromErrno(errno, "stat " + (data / kLogName).string());
  int64_t size = sb.st_size;
  int64_t from = UnfoldedFrom(fd.get(), size, *snap.summary);
  if (size - from > foldSize.load()) {
    Fold(data, fd.get(), from, size, nowMs);
    PELMAR_ASSIGN(snap.summary, LoadSummary(data));
    if (!::fstat(fd.get(), &sb)) size = sb.st_size;
    from = UnfoldedFrom(fd.get(), size, *snap.summary);
  }
  snap.tail.resize(static_cast<size_t>(size - from));
  PELMAR_ASSIGN(size_t got, base::ReadAt(fd.get(), snap.tail.data(), snap.tail.size(), from));
  snap.tail.resize(got);
  return snap;
}

UsageReport ReportOf(const Summary& s, std::string_view tail, int days, std::chrono::system_clock::time_point now) {
  Acc acc(days, now);
  for (auto it = s.slots.lower_bound(FloorDiv(acc.HeatStartMs(), kSlotMs)); it != s.slots.end(); ++it) {
    int64_t ms = it->first * kSlotMs;
    std::tm local = LocalOf(ms);
    for (const Cell& cell : it->second) acc.Add(ms, local, s.names[cell.model], cell.c);
  }
  UsageRecord rec;
  EachLine(tail, kReportLineMax, [&](std::string_view line, bool tooLong) {
    if (!tooLong && DecodeLine(line, rec)) acc.AddLine(rec);
  });
  return acc.Finish();
}

MixSums MixOf(std::string_view text) {
  MixSums m;
  UsageRecord rec;
  EachLine(text, kMixLineMax, [&](std::string_view line, bool tooLong) {
    if (!tooLong && DecodeLine(line, rec)) m.Add(rec);
  });
  return m;
}

}  // namespace

int DaysParam(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 30;
  if (v.front() == '-') return 30;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 30;  // beyond a whole number's range
  if (n < 1) return 30;
  if (n > 365) return 365;
  return static_cast<int>(n);
}

void SetFoldSize(int64_t bytes) { foldSize.store(bytes); }

void Record(const fs::path& data, const UsageRecord& rec) {
  if (SatAdd(SatAdd(SatAdd(rec.Input, rec.Output), rec.CacheRead), rec.CacheWrite) == 0) return;
  std::string line = base::json::Write(base::json::ToValue(rec));
  line += '\n';

  std::lock_guard<std::mutex> lock(usageMu);
  base::Fd fd(::open((data / kLogName).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return;  // the log writer is silent by design
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0) return;
  // A line cut short by a crash would swallow the next one: end it first.
  if (sb.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, sb.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  if (!base::WriteAll(fd.get(), line, "write usage").ok()) return;  // a failed write is ignored
  int64_t size = sb.st_size + static_cast<int64_t>(line.size());
  if (size <= foldSize.load()) return;
  auto summary = LoadSummary(data);
  if (!summary.ok()) return;  // the writer is silent; the report shows the error
  int64_t from = UnfoldedFrom(fd.get(), size, **summary);
  if (size - from > foldSize.load()) Fold(data, fd.get(), from, size, NowMs());
}

base::Result<UsageReport> Report(const fs::path& data, int days, std::chrono::system_clock::time_point now) {
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  base::Result<Snapshot> snap = [&] {
    std::lock_guard<std::mutex> lock(usageMu);
    return Take(data, nowMs);
  }();
  if (!snap.ok()) return snap.error();
  return ReportOf(*snap->summary, snap->tail, days, now);
}

config::TokenMix TokenMix(const fs::path& data) {
  base::Result<Snapshot> snap = [&] {
    std::lock_guard<std::mutex> lock(usageMu);
    return Take(data, NowMs());
  }();
  if (!snap.ok()) return kDefaultMix;
  MixSums m = snap->summary->mix;
  m.Add(MixOf(snap->tail));
  return m.Mix();
}

base::Result<UsageReport> ReportFromLog(const fs::path& log, int days, std::chrono::system_clock::time_point now) {
  Summary empty;
  auto text = base::ReadFile(log);
  if (!text.ok()) {
    if (base::Is(text.error(), base::Kind::kNotExist)) return ReportOf(empty, {}, days, now);
    return text.error();
  }
  return ReportOf(empty, *text, days, now);
}

config::TokenMix TokenMixFromLog(const fs::path& log) {
  auto text = base::ReadFile(log);
  if (!text.ok()) return kDefaultMix;
  return MixOf(*text).Mix();
}

bj::value ToJSON(const UsageReport& r) { return base::json::ToValue(r); }

}  // namespace pelmar::assistant::usage
