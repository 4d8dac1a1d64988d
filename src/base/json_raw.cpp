/*
 * Splits the top level of a JSON object into decoded keys and untouched value text, and lays a raw
 * value out again with fresh white space. RawMembers drives the scanner, which only finds where a
 * token ends; boost's parser then judges the slice that was cut out. Indent has the parser judge
 * its entire input first, so its own walk over the bytes has no error paths. Syntax errors from
 * RawMembers carry the byte offset of the key or value that failed, or of the place where a
 * separator was due.
 */
#include "base/json_raw.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"

namespace pelmar::base::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class scanner {
 public:
  explicit scanner(std::string_view text) : t_(text) {}

  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  size_t pos() const { return i_; }
  std::string_view slice(size_t from) const { return t_.substr(from, i_ - from); }

  // Moves past one string token; false when it is malformed or unclosed.
  bool skipString() {
    if (!eat('"')) return false;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      // The byte after a backslash is passed unread, so an escaped quote does not close the
      // string. Whether the escape is a real one is left to the parser.
      if (c == '\\') {
        if (i_ >= t_.size()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
    return false;
  }

  // Moves past one value of any kind (its syntax is checked by the caller).
  bool skipValue() {
    if (at('"')) return skipString();
    if (at('{') || at('[')) {
      // Holds the closers still owed, innermost on top: after "[{" it is "]}". A closer that is
      // not the top one fails at once, as in "[1,}".
      std::string stack;
      while (i_ < t_.size()) {
        const char c = t_[i_];
        // Strings are passed over whole, so a brace inside a text cannot unbalance the stack.
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') {
          stack.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
          if (stack.empty() || stack.back() != c) return false;
          stack.pop_back();
          if (stack.empty()) return true;
        }
      }
      return false;
    }
    const size_t from = i_;
    while (i_ < t_.size() && !isSpace(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
    // Nothing consumed means no value, as in {"a":}, where the scan stops at the brace
    // immediately.
    return i_ > from;
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

Error syntaxAt(size_t at) { return Invalid(Format("invalid JSON at byte %d", static_cast<int64_t>(at))); }

bool validValue(std::string_view raw) {
  boost::json::error_code ec;
  (void)boost::json::parse(raw, ec);
  return !ec;
}

}  // namespace

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  scanner s(text);
  s.skipSpace();
  if (!s.eat('{')) return Error(Kind::kInvalid, Text::Pair("不是 JSON 对象", "not a JSON object"));
  std::vector<RawMember> out;
  s.skipSpace();
  if (s.eat('}')) return out;
  while (true) {
    s.skipSpace();
    const size_t keyAt = s.pos();
    if (!s.skipString()) return syntaxAt(keyAt);
    boost::json::error_code ec;
    // Parsing the token decodes its escapes and rejects bad ones, which skipString lets through.
    boost::json::value key = boost::json::parse(s.slice(keyAt), ec);
    if (ec || !key.is_string()) return syntaxAt(keyAt);
    s.skipSpace();
    if (!s.eat(':')) return syntaxAt(s.pos());
    s.skipSpace();
    const size_t valueAt = s.pos();
    // Both checks are needed: skipValue finds the end of "tru" without complaint, and the parser
    // refuses it.
    if (!s.skipValue() || !validValue(s.slice(valueAt))) return syntaxAt(valueAt);
    out.emplace_back(std::string(key.as_string()), std::string(s.slice(valueAt)));
    s.skipSpace();
    // After a comma the loop demands another key, so {"a":1,} fails at byte 7, the closing brace.
    if (s.eat(',')) continue;
    if (s.eat('}')) return out;
    return syntaxAt(s.pos());
  }
}

Result<std::string> Indent(std::string_view raw, std::string_view prefix, std::string_view indent) {
  if (!validValue(raw)) return Invalid("invalid JSON value");
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  bool needIndent = false;  // an opener was written; its first element leads a new line
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isSpace(c)) continue;
    // The depth rises here and not at the opener, so an empty container leaves it unchanged and a
    // closer lowers it only after content.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    if (c == '"') {
      // Strings are copied with both quotes, so a colon, comma or space inside them gets no
      // layout.
      const size_t from = i++;
      while (i < raw.size() && raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
      out += raw.substr(from, i - from + 1);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // an empty object or list stays on its line
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pelmar::base::json
