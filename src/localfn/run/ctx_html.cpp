// ctx.html: a page's text parsed with gumbo, its visible text, and its
// elements found by a small selector language of our own: groups (a, b) of
// chains of compounds joined by descendant (space) or child (>) steps, where a
// compound is a tag name or *, then any of #id, .class, [attr], [attr=v],
// [attr^=v], [attr$=v], [attr*=v] and [attr~=v] (v bare or quoted); and the
// document as Markdown by a converter of our own over the same tree.
#include <gumbo.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;

// One bracket test of a compound. With op "" the value stays empty and presence alone counts;
// parseSelector stores the name in lower case and the value as written.
struct attrTest {
  std::string name, op, value;  // op "" (present), "=", "^=", "$=", "*=", "~="
};
struct compound {
  std::string tag;  // empty or "*": any
  std::vector<std::string> ids, classes;
  std::vector<attrTest> attrs;
};
// One chain of a group, left to right: "ul > li a" holds three parts and the steps '>' and ' '.
// parseSelector keeps steps one shorter than parts and never yields a chain without parts, which
// matchesChain and htmlFind rely on when they index.
struct chain {
  std::vector<compound> parts;
  std::vector<char> steps;  // between parts[i] and parts[i+1]: ' ' or '>'
};

// Bytes from 0x80 up count as name characters, so UTF-8 names pass whole without decoding. The
// cast matters where char is signed, as such bytes would compare as negative.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Parses a selector group; the error says what is wrong where.
base::Result<std::vector<chain>> parseSelector(std::string_view s) {
  std::vector<chain> out;
  size_t i = 0;
  // Tells whether it skipped anything, because a space between two compounds is itself a step.
  auto skipSpace = [&] {
    bool any = false;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f'))
      i++, any = true;
    return any;
  };
  // Takes the longest run of name characters at i and may return an empty string; the callers that
  // need a name check for that.
  auto name = [&]() -> std::string {
    size_t from = i;
    while (i < s.size() && nameChar(s[i])) i++;
    return std::string(s.substr(from, i - from));
  };
  // Captures i by reference, so the offset is where reading stood at the failure: "a#" reports 2,
  // just past the '#'.
  auto fail = [&](const char* zh, const char* en) {
    return i18n::Errorf("%s（在第 %d 个字节处）", "%s at offset %d", i18n::T(zh, en), static_cast<int64_t>(i));
  };
  chain cur;
  skipSpace();
  // Each turn reads one compound, then what joins it to the next: a comma, '>' or space. After a
  // comma or '>' another compound must follow, so "a," and "a >" fail with "unexpected end", as an
  // empty selector does.
  for (;;) {
    compound c;
    bool any = false;
    if (i < s.size() && s[i] == '*') {
      c.tag = "*";
      i++;
      any = true;
    } else if (i < s.size() && nameChar(s[i])) {
      // Tag names are lowered here because matches compares them with tagName's lower-case result.
      // Ids and classes further down keep their case.
      c.tag = base::ToLower(name());
      any = true;
    }
    while (i < s.size() && (s[i] == '#' || s[i] == '.' || s[i] == '[')) {
      char k = s[i++];
      if (k == '[') {
        skipSpace();
        attrTest a;
        a.name = base::ToLower(name());
        if (a.name.empty()) return fail("要写属性名", "expected an attribute name");
        skipSpace();
        // Without an operator the test is left with op "", which asks only that the attribute be
        // there.
        if (i < s.size() && s[i] != ']') {
          if (s[i] == '=')
            a.op = "=", i++;
          else if (i + 1 < s.size() && s[i + 1] == '=' && std::string_view("^$*~").find(s[i]) != std::string_view::npos)
            a.op = std::string(s.substr(i, 2)), i += 2;
          else
            return fail("要写 = 或 ]", "expected = or ]");
          skipSpace();
          if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
            char q = s[i++];
            size_t end = s.find(q, i);
            // The value runs to the next quote of the same kind, with no escapes, so a double
            // quote can stand inside single quotes and the other way round. A quoted value may be
            // empty.
            if (end == std::string_view::npos) return fail("引号没有闭合", "unclosed quote");
            a.value = std::string(s.substr(i, end - i));
            i = end + 1;
          } else {
            // A bare value is limited to name characters, so [href=/a] fails at the slash and has
            // to be quoted.
            a.value = name();
            if (a.value.empty()) return fail("要写值", "expected a value");
          }
          skipSpace();
        }
        if (i >= s.size() || s[i] != ']') return fail("要写 ]", "expected ]");
        i++;
        c.attrs.push_back(std::move(a));
      } else {
        std::string n = name();
        if (n.empty())
          return fail(k == '#' ? "要写 id" : "要写类名", k == '#' ? "expected an id" : "expected a class name");
        (k == '#' ? c.ids : c.classes).push_back(std::move(n));
      }
      any = true;
    }
    if (!any)
      return fail(i >= s.size() ? "意外结束" : "有多余的字符",
                  i >= s.size() ? "unexpected end" : "unexpected character");
    cur.parts.push_back(std::move(c));
    // The space is consumed before looking for '>' or ',', so "a > b" gives one child step and not
    // a descendant step as well. Trailing space simply ends the selector.
    bool space = skipSpace();
    if (i >= s.size()) break;
    if (s[i] == ',') {
      i++;
      out.push_back(std::move(cur));
      cur = chain{};
      skipSpace();
      continue;
    }
    if (s[i] == '>') {
      i++;
      skipSpace();
      cur.steps.push_back('>');
      continue;
    }
    // Two compounds need something between them: "a*" stops here, since '*' can only open a
    // compound.
    if (!space) return fail("有多余的字符", "unexpected character");
    cur.steps.push_back(' ');
  }
  out.push_back(std::move(cur));
  return out;
}

// Lower-case tag name of an element or template node. Gumbo has no name for tags it doesn't know,
// such as custom elements, so those are cut out of the page's source, which original_tag points
// into. The parsed text must therefore outlive the tree.
std::string tagName(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece p = e.original_tag;
  gumbo_tag_from_original_text(&p);
  return base::ToLower(std::string_view(p.data, p.length));
}

// The attribute's value, or null when it is absent; an empty value gives an empty string instead.
// The pointer belongs to the tree and dies with it.
const char* attrOf(const GumboNode* n, const std::string& name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name.c_str());
  return a ? a->value : nullptr;
}

// Whether word is one of the space-separated words of list. Whole words only: "nav" is not found
// in "navbar". An empty word, or one containing a space, is never found.
bool hasWord(std::string_view list, std::string_view word) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) i++;
    size_t from = i;
    while (i < list.size() && !std::isspace(static_cast<unsigned char>(list[i]))) i++;
    if (i > from && list.substr(from, i - from) == word) return true;
  }
  return false;
}

// All tests of the compound must hold, so an empty or "*" tag with no other test takes any
// element. Template nodes have their own type in gumbo and are refused.
bool matches(const GumboNode* n, const compound& c) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  if (!c.tag.empty() && c.tag != "*" && tagName(n) != c.tag) return false;
  for (const auto& id : c.ids) {
    const char* v = attrOf(n, "id");
    if (!v || id != v) return false;
  }
  for (const auto& cls : c.classes) {
    const char* v = attrOf(n, "class");
    if (!v || !hasWord(v, cls)) return false;
  }
  for (const auto& a : c.attrs) {
    const char* v = attrOf(n, a.name);
    if (!v) return false;
    std::string_view val(v);
    // An op of "" falls through all these tests, as the attribute is known to exist by now. An
    // empty value fits "=" on an empty attribute, but "^=", "$=" and "*=" refuse it, since
    // otherwise it would match every value.
    if (a.op == "=" && val != a.value) return false;
    if (a.op == "^=" && (a.value.empty() || val.substr(0, a.value.size()) != a.value)) return false;
    // The size check comes before the substr, whose start would otherwise wrap below zero for a
    // value shorter than the suffix.
    if (a.op == "$=" &&
        (a.value.empty() || val.size() < a.value.size() || val.substr(val.size() - a.value.size()) != a.value))
      return false;
    if (a.op == "*=" && (a.value.empty() || val.find(a.value) == std::string_view::npos)) return false;
    if (a.op == "~=" && !hasWord(val, a.value)) return false;
  }
  return true;
}

// Whether the element matches the chain's parts up to k (the rightmost part
// already matched at n when k is the last index).
bool matchesChain(const GumboNode* n, const chain& ch, size_t k) {
  if (!matches(n, ch.parts[k])) return false;
  if (k == 0) return true;
  char step = ch.steps[k - 1];
  // A descendant step tries every ancestor, not just the nearest that fits. For "div > p a", if
  // the closest p around the a is not directly in a div, the climb goes on to a p further out. A
  // child step gives up after the parent.
  for (const GumboNode* p = n->parent; p && p->type == GUMBO_NODE_ELEMENT; p = p->parent) {
    if (matchesChain(p, ch, k - 1)) return true;
    if (step == '>') return false;
  }
  return false;
}

// Tags whose content is left out of both the visible text and the Markdown.
bool hidden(const std::string& tag) {
  return tag == "script" || tag == "style" || tag == "noscript" || tag == "svg" || tag == "template";
}

void words(std::string_view s, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t from = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > from) out.emplace_back(s.substr(from, i - from));
  }
}

// Null for nodes without children. The type is checked first because v is a union, and only these
// types hold a child list.
const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

// Walks the tree in document order without recursion (a page may nest very
// deep); enter answers whether to walk a node's children.
template <typename F>
void walk(const GumboNode* root, const F& enter) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  if (!enter(root)) return;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    // Both names refer into the stack's top entry, i being its next child to visit. It is advanced
    // before emplace_back, which may move the entries; neither name may be used after that.
    auto& [n, i] = stack.back();
    const GumboVector* c = childrenOf(n);
    if (!c || i >= c->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(c->data[i++]);
    if (enter(child)) stack.emplace_back(child, 0);
  }
}

void visible(const GumboNode* root, std::vector<std::string>& out) {
  walk(root, [&](const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        words(n->v.text.text, out);
        return false;
      case GUMBO_NODE_ELEMENT:
        return !hidden(tagName(n));
      case GUMBO_NODE_DOCUMENT:
        return true;
      default:  // templates, comments
        return false;
    }
  });
}

// The words joined by single spaces, with none at the ends. Text from neighbouring nodes is
// separated too. A hidden element as root gives an empty string, since the walk asks about the
// root first.
std::string visibleText(const GumboNode* n) {
  std::vector<std::string> w;
  visible(n, w);
  std::string out;
  for (const auto& x : w) {
    if (!out.empty()) out.push_back(' ');
    out += x;
  }
  return out;
}

// Calls f for elements and templates in document order, hidden ones and their content included.
template <typename F>
void eachElement(const GumboNode* root, const F& f) {
  walk(root, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) f(n);
    return true;
  });
}

// --- Markdown ----------------------------------------------------------------

// Below this depth an element gives only its visible text (no recursion
// into a page nested without end).
constexpr int kMarkdownDepth = 200;

// Makes each run of white space one space, also at the ends: " a \n b " becomes " a b ". The outer
// spaces must stay, as they separate a text from an inline neighbour such as a bold word.
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (space) out.push_back(' ');
  return out;
}

std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

// The text of a node as written (for pre).
void rawText(const GumboNode* root, std::string& out) {
  walk(root, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      return false;
    }
    return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_DOCUMENT;
  });
}

// Puts first before the text and rest after each newline: "a\nb" with "> " for both gives "> a\n>
// b". A final newline would leave a dangling prefix, so callers pass trimmed text.
std::string prefixLines(const std::string& text, const std::string& first, const std::string& rest) {
  std::string out = first;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += rest;
  }
  return out;
}

std::string markdownOf(const GumboNode* n, int depth);

// Calls back into markdownOf one level deeper, which is how depth comes to count the nesting.
std::string childrenMarkdown(const GumboNode* n, int depth) {
  std::string out;
  if (const GumboVector* c = childrenOf(n))
    for (unsigned i = 0; i < c->length; i++) out += markdownOf(static_cast<const GumboNode*>(c->data[i]), depth + 1);
  return out;
}

std::string markdownOf(const GumboNode* n, int depth) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
    return collapse(n->v.text.text);
  if (n->type == GUMBO_NODE_DOCUMENT) return childrenMarkdown(n, depth);
  if (n->type != GUMBO_NODE_ELEMENT) return "";
  std::string tag = tagName(n);
  if (hidden(tag)) return "";
  // visibleText walks with its own stack, so the call stack stops growing here. The spaces keep
  // the text apart from its neighbours.
  if (depth > kMarkdownDepth) return " " + visibleText(n) + " ";
  auto inner = [&] { return trimmed(childrenMarkdown(n, depth)); };
  // Blocks bring blank lines on both sides without looking at their neighbours; markdown() later
  // reduces the surplus.
  auto block = [](const std::string& s) { return s.empty() ? std::string() : "\n\n" + s + "\n\n"; };
  // The digit gives the number of marks: h3 with "Title" becomes "### Title". "hr" has the same
  // shape but fails the digit test.
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
    std::string t = inner();
    return t.empty() ? "" : block(std::string(tag[1] - '0', '#') + " " + t);
  }
  if (tag == "br") return "\n";
  if (tag == "hr") return "\n\n* * *\n\n";
  if (tag == "strong" || tag == "b" || tag == "em" || tag == "i") {
    std::string t = inner(), mark = tag == "strong" || tag == "b" ? "**" : "_";
    // Empty emphasis gives nothing, as bare marks would show up as "****" or "__".
    return t.empty() ? "" : mark + t + mark;
  }
  if (tag == "code") {
    std::string t;
    rawText(n, t);
    return "`" + t + "`";
  }
  if (tag == "pre") {
    std::string t;
    rawText(n, t);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return "\n\n```\n" + t + "\n```\n\n";
  }
  if (tag == "a") {
    std::string t = inner();
    const char* href = attrOf(n, "href");
    // An anchor without an href, or with an empty one, leaves just its text.
    return href && *href ? "[" + t + "](" + href + ")" : t;
  }
  if (tag == "img") {
    const char* src = attrOf(n, "src");
    const char* alt = attrOf(n, "alt");
    return src && *src ? std::string("![") + (alt ? alt : "") + "](" + src + ")" : "";
  }
  if (tag == "ul" || tag == "ol") {
    std::string out;
    int k = 0;
    if (const GumboVector* c = childrenOf(n))
      for (unsigned i = 0; i < c->length; i++) {
        const auto* li = static_cast<const GumboNode*>(c->data[i]);
        // Only direct li children become items, and only they advance the number, so white space
        // between them doesn't disturb the count: two items in an ol give "1. a" and "2. b".
        if (li->type != GUMBO_NODE_ELEMENT || tagName(li) != "li") continue;
        std::string mark = tag == "ol" ? std::to_string(++k) + ". " : "- ";
        std::string item = trimmed(childrenMarkdown(li, depth + 1));
        out += prefixLines(item, mark, std::string(mark.size(), ' ')) + "\n";
      }
    return block(trimmed(out));
  }
  if (tag == "blockquote") {
    std::string t = inner();
    return t.empty() ? "" : block(prefixLines(t, "> ", "> "));
  }
  static const char* blocks[] = {"p",   "div",    "section", "article", "header", "footer", "main",
                                 "nav", "aside",  "table",   "tr",      "li",     "dl",     "dt",
                                 "dd",  "figure", "form",    "body",    "html"};
  for (const char* b : blocks)
    if (tag == b) return block(inner());
  // The spaces keep the cells of a row from running together.
  if (tag == "td" || tag == "th") return " " + inner() + " ";
  return childrenMarkdown(n, depth);
}

// The whole document as Markdown: blank lines at most one in a row, each
// line's outer spaces trimmed outside fenced code.
std::string markdown(const GumboNode* root) {
  // Works line by line on the raw result. For "a\n\n\n\nb" the first empty line is kept and the
  // next two dropped, giving "a\n\nb".
  std::string raw = markdownOf(root, 0);
  std::string out;
  bool fenced = false;
  int blanks = 0;
  size_t i = 0;
  // The bound includes raw.size() so that a last line without a newline is also handled; i then
  // passes the size and the loop ends.
  while (i <= raw.size()) {
    size_t end = raw.find('\n', i);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(i, end - i);
    i = end + 1;
    if (!fenced) line = trimmed(line);
    // Switches on the fence lines that the pre case puts on lines of their own. Between them,
    // indentation and repeated blank lines are kept.
    if (line == "```") fenced = !fenced;
    if (line.empty() && !fenced) {
      if (++blanks > 1) continue;
    } else {
      blanks = 0;
    }
    out += line;
    out.push_back('\n');
  }
  return trimmed(out);
}

// The parser's options: no parse errors kept (nobody reads them, and on a
// page nested deep they take memory that grows with the square of the depth).
GumboOptions parseOptions() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;
  return o;
}

// The deepest nesting ctx.html parses: the parser's time grows with the
// square of the depth (4,096 levels take a fraction of a second, 100,000
// about a minute, and nothing can stop it meanwhile).
constexpr size_t kMaxHTMLDepth = 4096;

// Has to come before a document is made, because the parse can't be interrupted once it has begun.
// Exactly 4,096 levels still pass.
base::Status checkDepth(const std::string& text) {
  if (base::HTMLDepth(text, kMaxHTMLDepth) <= kMaxHTMLDepth) return base::Ok();
  return i18n::Errorf("这个 HTML 嵌套太深（超过 %d 层），ctx.html 不解析",
                      "This HTML nests too deep (over %d levels) for ctx.html", kMaxHTMLDepth);
}

// A parsed document, destroyed with its owner.
struct document {
  explicit document(const std::string& text) : out(gumbo_parse_with_options(&opts, text.data(), text.size())) {}
  ~document() { gumbo_destroy_output(&opts, out); }
  // Must stay declared before out: members are initialised in declaration order, and the parse
  // that fills out already reads opts. The destructor needs the same options, which carry gumbo's
  // deallocator.
  GumboOptions opts = parseOptions();
  document(const document&) = delete;
  document& operator=(const document&) = delete;
  GumboOutput* out;
};

}  // namespace

base::Result<Value> htmlMarkdown(runner&, const base::Context&, const Value& args) {
  std::string text = textAt(args, 0);
  PELMAR_TRY(checkDepth(text));
  document doc(text);
  return Value(validUTF8(markdown(doc.out->document)));
}

// Answers a list of {tag, text, attrs} in document order. The selector is parsed first, so a bad
// one fails without the cost of parsing the page.
base::Result<Value> htmlFind(runner&, const base::Context&, const Value& args) {
  std::string sel = textAt(args, 1);
  auto chains = parseSelector(sel);
  if (!chains.ok())
    return i18n::Errorf("选择器不对：%q（%v）", "Invalid selector: %q (%v)", sel, chains.error().Message());
  std::string text = textAt(args, 0);
  PELMAR_TRY(checkDepth(text));
  document doc(text);
  bj::array out;
  eachElement(doc.out->document, [&](const GumboNode* n) {
    bool hit = false;
    for (const chain& ch : *chains)
      if (matchesChain(n, ch, ch.parts.size() - 1)) hit = true;
    if (!hit) return;
    bj::object attrs;
    const GumboVector& a = n->v.element.attributes;
    for (unsigned i = 0; i < a.length; i++) {
      const auto* at = static_cast<const GumboAttribute*>(a.data[i]);
      attrs[validUTF8(at->name)] = validUTF8(at->value);
    }
    out.push_back(bj::object{{"tag", tagName(n)}, {"text", visibleText(n)}, {"attrs", std::move(attrs)}});
  });
  return Value(std::move(out));
}

// Visible text of the body alone, so a title in the head is left out; without a body the answer is
// an empty text.
base::Result<Value> htmlText(runner&, const base::Context&, const Value& args) {
  std::string text = textAt(args, 0);
  PELMAR_TRY(checkDepth(text));
  document doc(text);
  const GumboNode* body = nullptr;
  eachElement(doc.out->root, [&](const GumboNode* n) {
    // The walk can't be stopped early, so the check on body keeps the first one found.
    if (!body && n->v.element.tag == GUMBO_TAG_BODY) body = n;
  });
  return Value(body ? visibleText(body) : std::string());
}

}  // namespace pelmar::localfn::run
