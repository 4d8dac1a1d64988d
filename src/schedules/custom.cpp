/*
 * Keeps the user's changes to schedules apart from the schedule files, as one JSON override per
 * schedule under user/schedules. Saving checks a request against the Def, drops what equals its
 * defaults, and writes or removes the override. Reading loads the overrides of the schedules it is
 * given, and effective lays one over its Def to get the values in force. Both directions go
 * through Def::setTiming and Param::check, so a hand-edited file meets the same limits as a saved
 * one.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "plugin/plugin.h"
#include "schedules/schedules.h"

namespace pelmar::schedules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::string json(const bj::value& v) { return base::json::Write(v); }

std::string textOf(const bj::value& raw) {
  plugin::Texts t = plugin::Localized(raw);
  return i18n::T(t.zh, t.en);
}

}  // namespace

// An id with a plugin part leads to a subfolder: "crm/sync" becomes user/schedules/crm/sync.json.
std::string customFile(const std::string& root, const std::string& id) {
  return (fs::path(root) / "user" / "schedules" / (id + ".json")).string();
}

// Lets a caller notice changed overrides without reading them: the text differs once a file is
// added, removed, or has another size or modification time. A missing folder sets ec, which skips
// the loop and gives "".
std::string customSignature(const std::string& root) {
  const fs::path dir = fs::path(root) / "user" / "schedules";
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string path = it->path().string();
    if (!base::HasSuffix(path, ".json")) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out += base::Format("%s:%d:%d;", path, static_cast<int64_t>(st.st_size), ns);
  }
  return out.empty() ? out : "user;" + out;
}

// Goes by defs, so an override whose schedule is gone is passed over. A missing, unreadable or
// malformed file leaves no entry, which means the schedule counts as unchanged.
std::map<std::string, Custom> readCustoms(const std::string& root, const std::vector<Def>& defs) {
  std::map<std::string, Custom> out;
  for (const Def& d : defs) {
    auto text = base::ReadFile(customFile(root, d.ID));
    if (!text.ok()) continue;
    Custom c;
    if (auto st = base::json::Decode(*text, c); !st.ok()) {
      base::Logf("%s/%s.json 格式不对，当没改：%v", "user/schedules", d.ID, st.error());
      continue;
    }
    out[d.ID] = std::move(c);
  }
  return out;
}

Def effective(const Def& def, const Custom* custom) {
  if (!custom || def.isDue()) return def;
  Def eff = def;
  if (custom->hasTiming()) {
    // setTiming changes its object even when it fails, so it runs on a scratch copy, and the six
    // fields are taken over together after it succeeds.
    Def timed = def;
    if (timed.setTiming(custom->every, custom->at, custom->jitter).ok()) {
      eff.every = timed.every;
      eff.at = timed.at;
      eff.jitter = timed.jitter;
      eff.everyD = timed.everyD;
      eff.jitterD = timed.jitterD;
      eff.ats = timed.ats;
    }  // else the override's timing is ignored, the file stays
  }
  if (def.input.is_object() && !custom->input.empty()) {
    bj::object in = def.input.get_object();
    for (const auto& kv : custom->input) {
      // Judged key by key: given limit 7 and "yes" for a boolean, the limit is taken and the
      // boolean keeps its default.
      auto p = def.params.find(std::string(kv.key()));
      if (p != def.params.end() && p->second.check(kv.value()).ok()) in[kv.key()] = kv.value();
    }
    eff.input = std::move(in);
  }
  return eff;
}

base::Status writeCustom(const std::string& path, const Custom& custom) {
  PELMAR_TRY(base::MkdirAll(fs::path(path).parent_path(), 0755));
  base::json::WriteOptions o;
  o.indent = 2;
  return base::WriteFileAtomic(path, base::json::Write(base::json::ToValue(custom), o) + "\n", 0644);
}

// The request is the whole new override and isn't merged with the stored one. The checks come
// before the file is touched, so a rejected request leaves both the file and *kept as they were.
base::Status saveCustom(const std::string& root, const Def& def, const std::string& every, const std::string& at,
                        const std::string& jitter, const bj::object& input, std::optional<Custom>* kept) {
  if (def.isDue())
    return i18n::New("按表里的时间到点跑的任务不能改", "Tasks that run at times from a table can't be changed",
                     base::Kind::kInvalid);
  Custom c;
  if (!every.empty() || !at.empty() || !jitter.empty()) {
    Def timed = def;
    PELMAR_TRY(timed.setTiming(every, at, jitter));
    // A Def from parseSchedules has its at normalised by the same setTiming, so " 9:00" equals
    // "09:00" here. The every text is compared as written: "60m" differs from "1h" and is kept.
    if (timed.every != def.every || timed.at != def.at || timed.jitter != def.jitter) {
      c.every = timed.every;
      c.at = timed.at;
      c.jitter = timed.jitter;
    }
  }
  const bj::object* defaults = def.input.is_object() ? &def.input.get_object() : nullptr;
  for (const auto& kv : input) {
    const std::string key(kv.key());
    auto p = def.params.find(key);
    if (p == def.params.end())
      return i18n::KindErrorf(base::Kind::kInvalid, "%s 不能改（params 里没有声明）",
                              "%s can't be changed (not declared in params)", key);
    if (auto st = p->second.check(kv.value()); !st.ok()) return i18n::Errorf("%s %w", "%s %w", key, st.error());
    // Values equal to the default are left out, so a later change of the default in the schedule
    // file still takes effect.
    if (defaults)
      if (const bj::value* d = defaults->if_contains(key); d && json(*d) == json(kv.value())) continue;
    c.input[key] = kv.value();
  }
  const std::string path = customFile(root, def.ID);
  // Nothing differs from the schedule file, and that state is stored as no file at all.
  if (c.empty()) {
    std::error_code ec;
    fs::remove(path, ec);  // a missing file is no error
    if (ec) return base::FromErrno(ec.value(), "remove " + path);
    kept->reset();
    return base::Ok();
  }
  PELMAR_TRY(writeCustom(path, c));
  *kept = std::move(c);
  return base::Ok();
}

// Takes the Def as read from its file for the defaults and the one from effective for the current
// values.
std::vector<bj::object> paramInfos(const Def& file, const Def& eff) {
  std::vector<bj::object> out;
  const bj::object* defaults = file.input.is_object() ? &file.input.get_object() : nullptr;
  const bj::object* values = eff.input.is_object() ? &eff.input.get_object() : nullptr;
  for (const auto& [key, p] : file.params) {  // a std::map: sorted by key
    bj::object o;
    o["key"] = key;
    o["type"] = p.type;
    const std::string label = textOf(p.label);
    o["label"] = label.empty() ? key : label;
    if (std::string hint = textOf(p.hint); !hint.empty()) o["hint"] = hint;
    if (p.min) o["min"] = *p.min;
    if (p.max) o["max"] = *p.max;
    if (!p.options.empty()) {
      bj::array opts;
      for (const Option& op : p.options) {
        std::string l = textOf(op.label);
        opts.push_back(bj::object{{"value", op.value}, {"label", l.empty() ? valueText(op.value) : l}});
      }
      o["options"] = std::move(opts);
    }
    const bj::value* v = values ? values->if_contains(key) : nullptr;
    const bj::value* d = defaults ? defaults->if_contains(key) : nullptr;
    // A key missing from its object becomes JSON null, so both fields are present in each entry.
    o["value"] = v ? *v : bj::value();
    o["default"] = d ? *d : bj::value();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace pelmar::schedules
