// The program's one JSON writer, for every JSON output (API answers, files,
// protocol lines). Include this alone where a file only writes values it was
// given; base/json.h adds parsing and records.
//
// Write() writes numbers the way JavaScript's JSON.stringify does (3, 1.5,
// 1.666667, 1e+21; never 3E0), escapes like Go's encoding/json (<, >, & as
// \u003c.. unless told otherwise), optionally sorts object keys and indents.
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace pelmar::base::json {

struct WriteOptions {
  bool sort_keys = false;   // write object members in byte order of their keys
  int indent = 0;           // spaces per level; 0 writes one line
  bool escape_html = true;  // write <, >, & as \u003c, \u003e, \u0026 (Go's default)
};

std::string Write(const boost::json::value& v, const WriteOptions& opts = {});
// Appends what Write gives to out (for answers written in pieces).
void AppendWrite(std::string& out, const boost::json::value& v, const WriteOptions& opts = {});
// Two-space indented form used by state files, with a final line feed.
std::string WriteFile(const boost::json::value& v);
// One number as JavaScript writes it.
std::string NumberText(double d);
// Appends a string in double quotes, escaped as Write escapes it.
void WriteString(std::string& out, std::string_view s, bool escapeHTML = true);

}  // namespace pelmar::base::json
