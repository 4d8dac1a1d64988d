/*
 * Reads the schedule JSON files into Def records and enforces the rules a schedule has to meet.
 * parseSchedules takes the files in turn: it decodes one, checks what it runs, then its timing
 * through Def::setTiming and its parameters through Def::checkParams. The text parsers produce
 * durations and minutes of the day, which setTiming stores beside the text they came from. Errors
 * gain a prefix on the way up, so the final message names the file as well as the reason. The
 * first file that fails ends the whole load.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "jsondir/json_dir.h"
#include "schedules/schedules.h"
#include "tasks/tasks.h"

namespace pelmar::schedules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr Duration kMinEvery = std::chrono::minutes(5);

bool digit(char c) { return c >= '0' && c <= '9'; }

// Go's time.ParseDuration, without its messages (the caller gives one).
std::optional<Duration> goDuration(std::string_view s) {
  // The sign applies to the whole text, so "-1h30m" is minus 90 minutes.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !digit(s[0])) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus the digit can neither pass the limit nor wrap
      // around.
      if (v > (limit - static_cast<uint64_t>(s[i] - '0')) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && digit(s[j]); ++j) {
        if (overflow || f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          overflow = true;  // further digits add nothing that counts
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        // The fraction is kept as a whole number and its power of ten: ".25" gives f = 25 and
        // scale = 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: "1.h" and ".5h" pass, ".h" doesn't.
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or dot, so "1h30m" is read as 1 h and then, on the next
    // round, 30 m.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    if (u == 0) return std::nullopt;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    // Microseconds have three spellings: "us", and "µs" with either the micro sign or the Greek
    // letter mu, which differ in UTF-8.
    uint64_t per;
    if (unit == "ns")
      per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      per = 1000;
    else if (unit == "ms")
      per = 1000000;
    else if (unit == "s")
      per = 1000000000ULL;
    else if (unit == "m")
      per = 60ULL * 1000000000ULL;
    else if (unit == "h")
      per = 3600ULL * 1000000000ULL;
    else
      return std::nullopt;
    if (v > limit / per) return std::nullopt;
    v *= per;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * (3600 s / 10) adds 1800 s to the 3600 s already
      // in v. The cast cuts off parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(per) / scale));
      if (v > limit) return std::nullopt;
    }
    total += v;
    if (total > limit) return std::nullopt;
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

// Accepts 1 to 32 ASCII letters, digits, hyphens and underscores; a dot, a slash or any non-ASCII
// byte fails.
bool fileName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '_')) return false;
  return true;
}

std::string boundText(double d) { return base::Format("%v", d); }

}  // namespace

// Adds a day unit of 24 hours to what goDuration reads, so "2d" is 48 hours. Zero and negative
// days fail here, but "0" and "-1h" pass, so a caller has to set its own lower bound, as
// parseEvery and setTiming do.
base::Result<Duration> parseSpan(const std::string& text) {
  if (base::HasSuffix(text, "d")) {
    std::string_view s(text);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digits = i;
    int64_t n = 0;
    bool overflow = false;
    for (; i < s.size() && digit(s[i]); ++i) {
      if (n > (std::numeric_limits<int64_t>::max() - 9) / 10)
        overflow = true;
      else
        n = n * 10 + (s[i] - '0');
    }
    if (i == digits || overflow || (digits == 1 && s[0] == '-') || n <= 0 || n > 106751)  // 106751 days fit a duration
      return i18n::KindErrorf(base::Kind::kInvalid, "%q 不是时长", "%q isn't a duration", text);
    return Duration(std::chrono::hours(24 * n));
  }
  if (auto d = goDuration(text)) return *d;
  return i18n::KindErrorf(base::Kind::kInvalid, "%q 不是时长（写成 30m、6h、1d）",
                          "%q isn't a duration (write 30m, 6h, 1d)", text);
}

// Zero and negative spans fall below the minimum too; "5m" itself passes.
base::Result<Duration> parseEvery(const std::string& text) {
  PELMAR_ASSIGN(Duration d, parseSpan(text));
  if (d < kMinEvery) return i18n::KindErrorf(base::Kind::kInvalid, "最短 %s 一次", "At most once every %s", kMinEvery);
  return d;
}

// Returns minutes since midnight, in order and without duplicates, because they pass through a
// set: "16:00,9:00,09:00" gives 540 and 960. One bad piece fails the whole text.
base::Result<std::vector<int>> parseAts(const std::string& text) {
  std::set<int> minutes;
  for (const std::string& raw : base::Split(text, ",")) {
    const std::string piece = base::TrimSpace(raw);
    // ^([01]?\d|2[0-3]):([0-5]\d)$
    const size_t colon = piece.find(':');
    // Fixes the length at two characters after the colon, which also makes the index colon + 1
    // below valid.
    bool ok = colon != std::string::npos && (colon == 1 || colon == 2) && piece.size() == colon + 3;
    int h = 0, m = 0;
    if (ok) {
      for (size_t i = 0; i < piece.size(); ++i)
        if (i != colon && !digit(piece[i])) ok = false;
    }
    if (ok) {
      // Both parts are one or two digits by now, so stoi can't throw.
      h = std::stoi(piece.substr(0, colon));
      m = std::stoi(piece.substr(colon + 1));
      ok = (colon == 1 || piece[0] <= '2') && h <= 23 && piece[colon + 1] <= '5';
    }
    if (!ok)
      return i18n::KindErrorf(base::Kind::kInvalid, "at 要写成 HH:MM（比如 09:00），几个时间用逗号隔开（09:00,16:00）",
                              "at must be HH:MM (e.g. 09:00); separate several times with commas (09:00,16:00)");
    minutes.insert(h * 60 + m);
  }
  return std::vector<int>(minutes.begin(), minutes.end());
}

// The reverse of parseAts, with padded hours: 540 becomes "09:00". Parsing and formatting again
// gives one spelling for the same times.
std::string formatAts(const std::vector<int>& minutes) {
  std::vector<std::string> parts;
  for (int m : minutes) parts.push_back(base::Format("%02d:%02d", m / 60, m % 60));
  return base::Join(parts, ",");
}

// The arguments may be this object's own fields, as in parseSchedules, because after the first
// three assignments just the members are read. Clock times win when every is given too, so success
// leaves either everyD or ats filled. A failure can leave the fields changed, so a caller that
// needs the old timing works on a copy.
base::Status Def::setTiming(const std::string& everyText, const std::string& atText, const std::string& jitterText) {
  every = everyText;
  at = atText;
  jitter = jitterText;
  everyD = Duration(0);
  jitterD = Duration(0);
  ats.clear();
  if (!base::TrimSpaceView(at).empty()) {
    PELMAR_ASSIGN(ats, parseAts(at));
    at = formatAts(ats);
    every.clear();
  } else if (every.empty()) {
    return i18n::KindErrorf(
        base::Kind::kInvalid,
        "要写 every（比如 \"30m\"、\"6h\"、\"1d\"）、at（比如 \"09:00\"）或 due（按表里的时间字段）",
        "needs every (e.g. \"30m\", \"6h\", \"1d\"), at (e.g. \"09:00\") or due (times from a "
        "table field)");
  } else {
    auto d = parseEvery(every);
    if (!d.ok()) {
      everyD = Duration(0);
      return i18n::Errorf("every 不对：%w", "every is invalid: %w", d.error());
    }
    everyD = *d;
  }
  if (jitter.empty()) return base::Ok();
  auto j = parseSpan(jitter);
  if (!j.ok() || *j < Duration(0))
    return i18n::KindErrorf(base::Kind::kInvalid, "jitter %q 不是时长（写成 10m、1h）",
                            "jitter %q isn't a duration (write 10m, 1h)", jitter);
  // The offset may be at most half the distance between runs, that limit included: every "1h"
  // allows "30m". A single time of day comes round after 24 hours, hence 12.
  Duration bound;
  std::string what;
  if (ats.size() == 1) {
    bound = std::chrono::hours(12);
    what = i18n::T("12 小时", "12 hours");
  } else if (ats.size() > 1) {
    // Starts with the gap across midnight, from the last time to the first one of the next day.
    // For 09:00 and 16:00 that is 540 + 1440 - 960 = 1020 minutes, the gap between them is 420,
    // and the bound becomes 210 minutes.
    int gap = ats.front() + 1440 - ats.back();
    for (size_t i = 1; i < ats.size(); ++i) gap = std::min(gap, ats[i] - ats[i - 1]);
    bound = std::chrono::minutes(gap) / 2;
    what = i18n::T("相邻两个时间相隔的一半", "half the gap between two neighbouring times");
  } else {
    bound = everyD / 2;
    what = i18n::T("间隔的一半", "half the interval");
  }
  if (*j > bound) {
    // With everyD zero and no times left, the object holds no usable timing after this failure,
    // though its text fields stay.
    everyD = Duration(0);
    ats.clear();
    return i18n::KindErrorf(base::Kind::kInvalid, "随机偏移最多是%s", "The random offset can be at most %s", what);
  }
  jitterD = *j;
  return base::Ok();
}

// Returns the bare reason without the parameter's name, which checkParams and saveCustom put in
// front. An unknown type fails for every value, and that is how a wrong type in a schedule file
// comes to light.
base::Status Param::check(const bj::value& value) const {
  if (type == "choice") {
    // Comparing the JSON text makes the type count: the string "2" doesn't match the number 2. It
    // also works for options of any shape.
    const std::string got = base::json::Write(value);
    for (const Option& o : options)
      if (base::json::Write(o.value) == got) return base::Ok();
    return i18n::New("不是给出的选项之一", "isn't one of the options", base::Kind::kInvalid);
  }
  if (type == "number") {
    if (!value.is_number()) return i18n::New("要是数字", "must be a number", base::Kind::kInvalid);
    // Whole and fractional numbers are compared alike as doubles. Both bounds are inclusive, and
    // one that isn't set doesn't limit.
    const double d = value.to_number<double>();
    if ((min && d < *min) || (max && d > *max))
      return i18n::KindErrorf(base::Kind::kInvalid, "要在 %s 到 %s 之间", "must be between %s and %s",
                              min ? boundText(*min) : std::string("-∞"), max ? boundText(*max) : std::string("∞"));
    return base::Ok();
  }
  if (type == "boolean") {
    if (!value.is_bool()) return i18n::New("要是 true 或 false", "must be true or false", base::Kind::kInvalid);
    return base::Ok();
  }
  return i18n::KindErrorf(base::Kind::kInvalid, "type 要是 number、boolean 或 choice，不是 %q",
                          "type must be number, boolean or choice, not %q", type);
}

// A parameter's default is its value in input, so each declared one needs an entry there that
// passes its own check. Without params, input may have any shape, and keys that no parameter
// declares are let through.
base::Status Def::checkParams() const {
  if (params.empty()) return base::Ok();
  if (!input.is_object())
    return i18n::KindErrorf(base::Kind::kInvalid, "写了 params，input 要是一个对象，里面写上这些字段的默认值",
                            "with params, input must be an object holding their default values");
  const bj::object& in = input.get_object();
  for (const auto& [key, p] : params) {
    const bj::value* def = in.if_contains(key);
    if (!def)
      return i18n::KindErrorf(base::Kind::kInvalid, "params.%s：input 里没有 %s（默认值写在 input 里）",
                              "params.%s: input has no %s (the default goes in input)", key, key);
    if (auto st = p.check(*def); !st.ok())
      return i18n::Errorf("params.%s 的默认值 %v %w", "params.%s default %v %w", key, valueText(*def), st.error());
  }
  return base::Ok();
}

std::string valueText(const bj::value& v) { return base::json::GoText(v); }

// The hooks in checks are optional. Each one runs for schedules that set its field, due or count,
// and its error ends the load.
base::Result<std::vector<Def>> parseSchedules(const std::string& root, const Checks& checks) {
  PELMAR_ASSIGN(std::vector<jsondir::jsonFile> files, jsondir::readJSONDir(root, "schedules"));
  if (files.empty()) {
    std::error_code ec;
    // A project without schedules is fine, but a leftover file in the old format would otherwise
    // look just the same, so it is reported. If exists fails, the file counts as absent.
    if (fs::exists(fs::path(root) / "velmont.schedules.json", ec))
      return i18n::KindErrorf(base::Kind::kInvalid,
                              "定时任务还是旧格式（%s），这版 Pelmar 不再读它：到 设置 → 项目 升级模板（新格式是 "
                              "%s/<id>.json，一个任务一个文件）",
                              "Scheduled tasks are still in the old format (%s), which this Pelmar no longer reads: "
                              "upgrade the template in Settings → Project (the new format is %s/<id>.json, one file "
                              "per task)",
                              "velmont.schedules.json", "schedules");
    return std::vector<Def>{};
  }
  std::vector<Def> defs;
  for (const jsondir::jsonFile& f : files) {
    const std::string& path = f.Rel;
    Def d;
    if (auto st = base::json::Decode(f.Data, d); !st.ok())
      return i18n::Errorf("%s 格式不对：%w", "%s is malformed: %w", path, st.error());
    // The plugin's name in front keeps equal file names apart: "sync" in the project and
    // "crm/sync" in the plugin crm. Overrides are stored under this ID.
    d.ID = f.Plugin.empty() ? f.Key : f.Plugin + "/" + f.Key;
    d.Plugin = f.Plugin;
    d.File = path;
    // Trimmed before the count below, so a prompt of blanks counts as not written.
    d.prompt = base::TrimSpace(d.prompt);
    if (int(!d.fn.empty()) + int(!d.prompt.empty()) + int(!d.task.empty()) > 1)
      return i18n::KindErrorf(base::Kind::kInvalid, "%s：fn、prompt、task 只能写一个",
                              "%s: use only one of fn, prompt and task", path);
    if (!d.task.empty()) {
      // Loaded to make sure the task can be read; the result itself isn't kept.
      if (auto t = tasks::Load(root, d.task); !t.ok()) return i18n::Errorf("%s：%w", "%s: %w", path, t.error());
      if (!fileName(f.Key))
        return i18n::KindErrorf(base::Kind::kInvalid, "%s：task 的文件名只能用字母、数字、- 和 _",
                                "%s: a task's file name may only use letters, digits, - and _", path);
    } else if (!d.prompt.empty()) {
      if (!fileName(f.Key))
        return i18n::KindErrorf(base::Kind::kInvalid,
                                "%s：prompt 的文件名只能用字母、数字、- 和 _（比如 weekly-report.json）",
                                "%s: a prompt's file name may only use letters, digits, - and _ (e.g. "
                                "weekly-report.json)",
                                path);
    } else {
      // Files with none of the three fields end up here as well and fail, since an empty fn has no
      // dot. "leads." fails too, because no function follows the dot.
      const size_t dot = d.fn.find('.');
      if (dot == std::string::npos || dot + 1 >= d.fn.size())
        return i18n::KindErrorf(base::Kind::kInvalid,
                                "%s：fn 要写成 文件.函数（比如 leads.sync），或者写 prompt 交给助手",
                                "%s: fn must be file.function (e.g. leads.sync), or use prompt to hand it to the "
                                "assistant",
                                path);
    }
    // A schedule with due skips setTiming, so every, at and jitter have to be turned down here
    // instead of being silently ignored.
    if (d.due) {
      if (d.fn.empty())
        return i18n::KindErrorf(base::Kind::kInvalid, "%s：due 只能跑本机函数（fn）",
                                "%s: due only runs a local function (fn)", path);
      if (!d.every.empty() || !d.at.empty())
        return i18n::KindErrorf(base::Kind::kInvalid, "%s：写了 due 就不写 every / at（到点由表里的时间决定）",
                                "%s: with due, leave out every / at (the times come from the table)", path);
      if (checks.due) PELMAR_TRY(checks.due(path, d));
      if (!d.jitter.empty())
        return i18n::KindErrorf(base::Kind::kInvalid, "%s：due 不写 jitter", "%s: due takes no jitter", path);
    } else if (auto st = d.setTiming(d.every, d.at, d.jitter); !st.ok()) {
      return i18n::Errorf("%s：%w", "%s: %w", path, st.error());
    }
    if (d.count && checks.count) PELMAR_TRY(checks.count(path, d));
    if (auto st = d.checkParams(); !st.ok()) return i18n::Errorf("%s：%w", "%s: %w", path, st.error());
    defs.push_back(std::move(d));
  }
  return defs;
}

}  // namespace pelmar::schedules
