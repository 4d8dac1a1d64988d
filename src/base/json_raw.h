// JSON text kept as it was written: the members of an object with each value
// as its raw bytes (inner white space included), and re-indentation of a raw
// value. For files the service edits in part, where the members it does not
// touch must keep their order and text (a user's pelmar.json).
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelmar::base::json {

// One member: the decoded key and the value's raw text.
using RawMember = std::pair<std::string, std::string>;

// The members of the object that text begins with (after white space), in
// file order, duplicates kept; what follows the object is not read. Fails
// with "not a JSON object" when the first token is not "{", and with a
// syntax error ("invalid JSON at byte N") when a key or value is malformed.
Result<std::vector<RawMember>> RawMembers(std::string_view text);

// The JSON value raw re-indented: each element on a line of its own, led by
// prefix and one indent per level, ": " after keys; empty objects and lists
// stay "{}" and "[]". Fails when raw is not one JSON value.
Result<std::string> Indent(std::string_view raw, std::string_view prefix, std::string_view indent);

}  // namespace pelmar::base::json
