// Schedules: one JSON file per schedule, `schedules/<id>.json` in a project
// and `plugins/<plugin>/schedules/<id>.json` in an installed plugin, saying
// what runs (a local function, an assistant prompt or a project task) and
// when (an interval, daily clock times with a bounded offset derived from the
// schedule's id, or times from a table's rows). The user's changes to the
// timing and to the declared parameters live in override files
// `user/schedules/<id>.json`, which survive template and plugin upgrades.
//
// Used by the scheduler loop and the schedules API of the automation family
// and by the inboxes. Everything here is pure or works on files only; no
// state, no lock; every function may be called from any thread. Next reads
// the local time zone from the TZ setting (base/env.h) when it names one,
// else the system's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_members.h"
#include "cond/cond.h"

namespace pelmar::schedules {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// One allowed value of a choice parameter.
struct Option {
  boost::json::value value;  // "value": any JSON value
  boost::json::value label;  // "label": a text, or {"zh", "en"}
};
constexpr auto JSONMembers(const Option*) {
  using namespace pelmar::base::json;
  return Members(Member("value", &Option::value), Member("label", &Option::label, kOmitEmpty));
}

// A user-adjustable input field, declared under the file's "params".
struct Param {
  std::string type;                // "type": number, boolean or choice
  boost::json::value label;        // "label"; the key when empty
  boost::json::value hint;         // "hint"
  std::optional<double> min, max;  // "min", "max": inclusive bounds of a number
  std::vector<Option> options;     // "options" of a choice

  // Nothing when value suits the parameter; else the bilingual reason
  // ("isn't one of the options", "must be between 1 and 100", ...).
  base::Status check(const boost::json::value& value) const;
};
constexpr auto JSONMembers(const Param*) {
  using namespace pelmar::base::json;
  return Members(Member("type", &Param::type), Member("label", &Param::label, kOmitEmpty),
                 Member("hint", &Param::hint, kOmitEmpty), Member("min", &Param::min, kOmitEmpty),
                 Member("max", &Param::max, kOmitEmpty), Member("options", &Param::options, kOmitEmpty));
}

// One schedule file, with the values derived from it.
struct Def {
  std::string fn, prompt, task, name, every, at, jitter;
  boost::json::value input;                  // null when absent
  std::optional<boost::json::object> due;    // rows of a table whose time field has come
  std::optional<boost::json::object> count;  // a row-count badge
  std::map<std::string, Param> params;

  std::string ID;      // the file name without .json; "<plugin>/<name>" for a plugin's
  std::string Plugin;  // the plugin id; empty for the project's own file
  std::string File;    // the file path relative to the project, "/" separators
  Duration everyD{0};  // the interval; 0 for clock times
  Duration jitterD{0};
  std::vector<int> ats;  // daily times in minutes after midnight, ascending, unique

  const std::string& key() const { return ID; }
  bool isDue() const { return due.has_value(); }

  // Sets the three timing texts and the derived values: clock times win
  // over an interval (which is then cleared); the jitter is bounded by the
  // times' spacing or half the interval. On failure the derived values are
  // cleared and the error says why.
  base::Status setTiming(const std::string& every, const std::string& at, const std::string& jitter);
  // The parameters' defaults in input, each passing its parameter's check.
  base::Status checkParams() const;

  // The offset of a slot: a whole number of seconds within ±jitter, the same
  // for the same id and slot text every time.
  Duration offset(const std::string& slotText) const;
  // When the timed schedule runs next, from the start of its last run
  // (failed runs included; none when it never ran) and now. Not after now
  // means due. Never answers a time at or before now for a slot that has
  // already run.
  Time next(std::optional<Time> last, Time now) const;
};
constexpr auto JSONMembers(const Def*) {
  using namespace pelmar::base::json;
  return Members(Member("fn", &Def::fn), Member("prompt", &Def::prompt), Member("task", &Def::task),
                 Member("name", &Def::name), Member("every", &Def::every), Member("at", &Def::at),
                 Member("jitter", &Def::jitter), Member("input", &Def::input), Member("due", &Def::due),
                 Member("count", &Def::count), Member("params", &Def::params));
}

// The duration grammar: "<n>d" (whole days, more than 0) or Go's duration
// syntax (30m, 1h30m, 1.5h). Errors name the text.
base::Result<Duration> parseSpan(const std::string& text);
// An interval of at least 5 minutes.
base::Result<Duration> parseEvery(const std::string& text);
// Daily times "HH:MM" separated by commas, as minutes, sorted and unique.
base::Result<std::vector<int>> parseAts(const std::string& text);
// "09:00,16:30".
std::string formatAts(const std::vector<int>& minutes);

// Checks of a due or count member that other code supplies; each gets the
// file path and the definition and answers its own message. Empty: no check.
struct Checks {
  std::function<base::Status(const std::string& file, const Def& def)> due;
  std::function<base::Status(const std::string& file, const Def& def)> count;
};

// Every schedule of the project and its installed plugins, in file order. The
// first file that fails ends the reading: no schedules, and the error (named
// by the file path) says why.
base::Result<std::vector<Def>> parseSchedules(const std::string& root, const Checks& checks = {});

// --- Due rows and count badges ---------------------------------------------

// The `due` member: run the function once for each row of `table` whose
// `field` holds a time that has come.
struct DueSpec {
  std::string table, field;
  std::map<std::string, boost::json::value> where;  // field equality
  std::vector<cond::Cond> filter;
};
// The `count` member: a badge with the number of matching rows.
struct CountSpec {
  std::string table;
  std::map<std::string, boost::json::value> where;
  std::vector<cond::Cond> filter;
  boost::json::value label;  // a text or {"zh", "en"}; "{n}" stands for the number
};

// The due or count member of the definition, checked; errors are named by the
// file path (also when the definition has no such member).
base::Result<DueSpec> dueSpec(const std::string& file, const Def& def);
base::Result<CountSpec> countSpec(const std::string& file, const Def& def);
// The checks parseSchedules makes of both members.
Checks rowChecks();

// The time a row's field holds: a number above 0 is milliseconds since 1970
// (its fraction dropped); a text is RFC 3339 with a zone, or a local date and
// time ("2026-03-05T09:00:00", "2026-03-05T09:00", "2026-03-05 09:00:00",
// "2026-03-05 09:00"). Anything else has none.
std::optional<Time> dueTime(const boost::json::value& v);
// The time in UTC as RFC 3339, trailing zeros of the fraction dropped.
std::string dueStamp(Time t);
// The input of one row's run: {id} without an input, else the input with
// every text "$id" replaced by the row's id and every "$row.<field>" by that
// field of the row (null when it has none), through nested objects and lists.
boost::json::value dueInput(const boost::json::value& input, const boost::json::object& row);
// The badge text: the label in the current language, else "{n} rows", with
// every {n} replaced by n.
std::string countBadge(const CountSpec& count, int64_t n);

// --- Overrides --------------------------------------------------------------

// The user's change to one schedule.
struct Custom {
  std::string every, at, jitter;  // the timing; empty when all three are
  boost::json::object input;      // changed parameter values only
  bool hasTiming() const { return !every.empty() || !at.empty() || !jitter.empty(); }
  bool empty() const { return !hasTiming() && input.empty(); }
};
constexpr auto JSONMembers(const Custom*) {
  using namespace pelmar::base::json;
  return Members(Member("every", &Custom::every, kOmitEmpty), Member("at", &Custom::at, kOmitEmpty),
                 Member("jitter", &Custom::jitter, kOmitEmpty), Member("input", &Custom::input, kOmitEmpty));
}

// <root>/user/schedules/<id>.json (a plugin's id makes a folder).
std::string customFile(const std::string& root, const std::string& id);
// Names, sizes and times of the override files; empty when there are none.
std::string customSignature(const std::string& root);
// The override of each definition that has a readable one; a file that does
// not decode is logged and counts as none.
std::map<std::string, Custom> readCustoms(const std::string& root, const std::vector<Def>& defs);
// The definition with its override applied: a valid override timing replaces
// the file's, and declared parameter values that pass their checks replace
// the file's input entries. Due schedules are never changed.
Def effective(const Def& def, const Custom* custom);
// Replaces the schedule's override with the posted timing and input (both
// checked; what equals the file's is dropped). Writes the file, or deletes it
// when nothing is left; *kept is the override in force afterwards (none when
// deleted).
base::Status saveCustom(const std::string& root, const Def& def, const std::string& every, const std::string& at,
                        const std::string& jitter, const boost::json::object& input, std::optional<Custom>* kept);
// Writes an override file (two-space JSON and a line break, 0644, folders
// 0755) through a temporary file.
base::Status writeCustom(const std::string& path, const Custom& custom);
// The declared parameters for the schedules list, by key: key, type, label,
// hint, min, max, options, value (effective) and default (the file's).
std::vector<boost::json::object> paramInfos(const Def& file, const Def& eff);

// A JSON value as Go's %v prints a decoded one (1.5e+06, map[a:1], [a b]).
std::string valueText(const boost::json::value& v);

}  // namespace pelmar::schedules
