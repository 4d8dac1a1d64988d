/*
 * Shortens and trims UTF-8 text, and estimates how deeply HTML is nested without building a tree.
 * The shortening functions count characters by skipping continuation bytes, so a cut falls between
 * code points. The HTML scan walks from one '<' to the next, keeping a stack of open elements and
 * a count per name, and gives up early when the stack outgrows the limit or the markup breaks off.
 */
#include "base/text.h"

#include <cctype>
#include <unordered_map>
#include <vector>

namespace pelmar::base {

std::string OneLine(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // White space is only remembered here and written before the next visible character, so
      // leading and trailing runs vanish: "  a \n b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. "héllo" with n = 2 is
    // cut at byte 3, the first 'l', and gives "hé…".
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return out.substr(0, i) + "…";
    ++chars;
  }
  return out;
}

std::string_view FirstChars(std::string_view s, size_t n, bool* cut) {
  if (cut) *cut = false;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut waits for the start of character n + 1, so a text of exactly n characters comes back
    // whole, with *cut false.
    if (chars == n) {
      if (cut) *cut = true;
      return s.substr(0, i);
    }
    ++chars;
  }
  return s;
}

std::string_view TrimSpaceView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace pelmar::base

namespace pelmar::base {
namespace {

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements that open nothing: void elements, and those a parser closes by
// itself when a sibling starts (so a run of them never nests).
bool opensNothing(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "area",  "base",     "br",      "col",    "embed",    "hr",       "img",     "input", "link",  "meta",
      "param", "source",   "track",   "wbr",    "keygen",   "basefont", "bgsound", "frame", "image", "p",
      "li",    "dt",       "dd",      "option", "optgroup", "tr",       "td",      "th",    "tbody", "thead",
      "tfoot", "colgroup", "caption", "rb",     "rt",       "rtc",      "rp",      "html",  "head",  "body"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

// Elements whose contents are text up to their own end tag.
bool rawText(std::string_view name) {
  static constexpr std::string_view kNames[] = {"script", "style",   "textarea", "title",    "xmp",
                                                "iframe", "noembed", "noframes", "noscript", "plaintext"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

// The position after the first occurrence of end at or after from, in any
// letter case; npos when there is none.
size_t after(std::string_view s, size_t from, std::string_view end) {
  // The end given must be in lower case, since only the text is folded. A from too near the end of
  // s skips the loop and gives npos.
  for (size_t i = from; i + end.size() <= s.size(); i++) {
    size_t k = 0;
    while (k < end.size() && lower(s[i + k]) == end[k]) k++;
    if (k == end.size()) return i + end.size();
  }
  return std::string_view::npos;
}

}  // namespace

size_t HTMLDepth(std::string_view html, size_t limit) {
  std::vector<std::string> open;                  // the open elements, innermost last
  std::unordered_map<std::string, size_t> count;  // how many of each name are open
  size_t foreign = 0;                             // open svg and math elements
  size_t i = 0;
  // Stops as soon as limit + 1 elements are open at once, so a result above limit means too deep.
  while (open.size() <= limit) {
    i = html.find('<', i);
    if (i == std::string_view::npos) break;
    if (html.compare(i, 4, "<!--") == 0) {
      i = after(html, i + 4, "-->");
      if (i == std::string_view::npos) break;
      continue;
    }
    bool end = i + 1 < html.size() && html[i + 1] == '/';
    size_t n = i + (end ? 2 : 1);
    // A '<' with no letter after it, as in "a < b", is plain text and the scan resumes behind it.
    // Declarations such as "<!DOCTYPE html>" are skipped to their '>'.
    if (n >= html.size() || !asciiAlpha(html[n])) {
      if (n < html.size() && (html[n] == '!' || html[n] == '?')) {
        i = html.find('>', n);
        if (i == std::string_view::npos) break;
      } else {
        i = n;
      }
      continue;
    }
    std::string name;
    while (n < html.size() && html[n] != '>' && html[n] != '/' && html[n] != ' ' && html[n] != '\t' &&
           html[n] != '\n' && html[n] != '\r' && html[n] != '\f')
      name += lower(html[n++]);
    // The tag ends at the first '>' outside a quoted attribute value.
    char quote = 0;
    // In <a title="x>y"> the first '>' is inside quotes and does not end the tag. A quote left
    // open runs to the end of the text, where the scan stops without counting the tag.
    while (n < html.size() && (quote || html[n] != '>')) {
      if (quote && html[n] == quote)
        quote = 0;
      else if (!quote && (html[n] == '"' || html[n] == '\''))
        quote = html[n];
      n++;
    }
    if (n >= html.size()) break;
    bool selfClosing = html[n - 1] == '/';
    i = n + 1;
    if (end) {
      auto it = count.find(name);
      // The count answers this without searching the stack; without the check, the loop below
      // would empty the stack for a name that is not on it.
      if (it == count.end() || it->second == 0) continue;  // a stray end tag closes nothing
      // Closes inner elements along with the named one: with div, b and i open, </b> removes i and
      // b and leaves div. Each element is popped at most once, so the work stays in step with the
      // number of tags.
      while (!open.empty()) {
        std::string top = std::move(open.back());
        open.pop_back();
        count[top]--;
        if (top == "svg" || top == "math") foreign--;
        if (top == name) break;
      }
      continue;
    }
    // Inside svg or math these names are ordinary elements whose children count. Elsewhere the
    // scan jumps past "</name"; the rest of that end tag is passed over by the next search for
    // '<'.
    if (rawText(name) && !foreign) {
      i = after(html, i, "</" + name);
      if (i == std::string_view::npos) break;
      continue;
    }
    // A trailing slash closes an element only in svg or math content, or on those two themselves;
    // <div/> still opens a div.
    if (opensNothing(name) || (selfClosing && (foreign || name == "svg" || name == "math"))) continue;
    if (name == "svg" || name == "math") foreign++;
    // Counted before the move below, which leaves name unspecified.
    count[name]++;
    open.push_back(std::move(name));
  }
  return open.size();
}

}  // namespace pelmar::base
