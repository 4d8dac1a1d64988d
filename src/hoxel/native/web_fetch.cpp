// The web_fetch tool: one GET of an http(s) address, the answer as text (HTML
// converted to Markdown-like text), and a window of it by character offset.
// Every address of the exchange, redirects included, passes the outbound-
// address policy, and every redirect to another host needs that host's
// "fetch:" permission too.
#include <gumbo.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/format.h"
#include "base/text.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/permissions.h"
#include "hoxel/native/tools.h"
#include "hoxel/native/web_fetch.h"
#include "httpc/client.h"
#include "httpc/policy.h"

namespace hoxel::native {

namespace httpc = pelmar::httpc;

namespace {

// 8 MiB, or 8,388,608 bytes, counted on the body as the client delivers it.
constexpr size_t kBodyCap = 8u << 20;
// These count code points, not bytes: the default window, the largest window and the part shown on
// the card.
constexpr int64_t kWindow = 20000, kWindowMax = 30000, kCard = 4000;

toolResult failed(std::string text) { return toolResult{std::move(text), {}, true, std::nullopt}; }

bool space4(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(std::string_view s) { return base::TrimSpace(s); }

// Walks the parsed tree and appends text to out. pending is a space that is owed but not yet
// written; it is written only when more inline text follows, so blanks at the start or end of a
// line disappear. pre switches collapsing off, level is the list depth, and base is the page
// address against which links are resolved.
struct conv {
  std::string out;
  bool pending = false;
  bool pre = false;
  int level = 0;
  std::string base;

  // An owed space is dropped at the start of the output, after a newline and after another space.
  void flush() {
    if (pending && !out.empty() && out.back() != '\n' && out.back() != ' ') out += ' ';
    pending = false;
  }
  // Makes the output end in one blank line: "a" and "a\n" both become "a\n\n", while text already
  // ending that way and empty output stay as they are. An owed space is dropped.
  void blockBreak() {
    pending = false;
    if (out.empty() || (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0)) return;
    out += out.back() == '\n' ? "\n" : "\n\n";
  }
  void children(const GumboNode* n) {
    // Document and element nodes keep their children in different members of a union, so only
    // these kinds and templates, which use the element member, may come here.
    const GumboVector* kids = n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children : &n->v.element.children;
    for (unsigned i = 0; i < kids->length; ++i) walk(static_cast<const GumboNode*>(kids->data[i]));
  }
  void text(const char* raw) {
    std::string_view t(raw ? raw : "");
    if (pre) {
      out += t;
      return;
    }
    // Runs of whitespace become one space, and those at the edges move into pending. " Hello\n
    // world " appends "Hello world", with a space owed before it and another after it.
    std::string collapsed;
    bool sp = false;
    for (char c : t) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        sp = true;
      } else {
        if (sp && !collapsed.empty()) collapsed += ' ';
        sp = false;
        collapsed += c;
      }
    }
    // A node of nothing but whitespace still separates its neighbours, as between two inline
    // elements, so it leaves a space owed.
    if (collapsed.empty()) {
      if (!t.empty()) pending = true;
      return;
    }
    if (space4(t.front())) pending = true;
    flush();
    out += collapsed;
    pending = space4(t.back());
  }
  // Renders the children into an empty out to get the label alone, then puts the outer text back
  // and appends the link. The owed space is saved and restored in the same way, so the one before
  // the link lands outside the bracket.
  void link(const GumboNode* n) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "href");
    std::string href = a ? a->value : "";
    bool outerPending = pending;
    std::string outer = std::move(out);
    // A moved-from string has unspecified contents, so it is cleared before the label is
    // collected.
    out.clear();
    pending = false;
    children(n);
    std::string label = trim(out);
    bool childPending = pending;
    out = std::move(outer);
    pending = outerPending;
    flush();
    // Links within the page, script links and links without an address leave just their label; a
    // link without a label writes no brackets.
    if (!href.empty() && href[0] != '#' && href.rfind("javascript:", 0) != 0 && !label.empty()) {
      out += "[" + label + "](" + resolveHref(href) + ")";
    } else {
      out += label;
    }
    // Whitespace at the end of the label is owed to the text after the link.
    pending = childPending;
  }
  // Makes a relative link absolute, so the model can fetch it directly: on a page at path /a/b,
  // the link "c" becomes /a/c. If either address cannot be parsed, the link stays as written.
  std::string resolveHref(const std::string& href) const {
    auto b = boost::urls::parse_uri(base);
    auto r = boost::urls::parse_uri_reference(href);
    if (!b || !r) return href;
    boost::urls::url dest;
    if (!boost::urls::resolve(*b, *r, dest)) return href;
    return std::string(dest.buffer());
  }
  // Only direct li children become items, and the numbers count those items from 1. Nested lists
  // are reached through children(li) with level raised by one, which indents them by two more
  // spaces.
  void list(const GumboNode* n, bool ordered) {
    blockBreak();
    int count = 0;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const GumboNode* li = static_cast<const GumboNode*>(kids.data[i]);
      if (li->type != GUMBO_NODE_ELEMENT || li->v.element.tag != GUMBO_TAG_LI) continue;
      ++count;
      if (!out.empty() && out.back() != '\n') out += '\n';
      out += std::string(static_cast<size_t>(2 * level), ' ');
      out += ordered ? std::to_string(count) + ". " : "- ";
      bool savedPre = pre;
      // Items collapse whitespace even when the list stands inside preformatted text; the saved
      // value is restored afterwards.
      pre = false;
      ++level;
      children(li);
      --level;
      pre = savedPre;
    }
    blockBreak();
  }
  void element(const GumboNode* n) {
    switch (n->v.element.tag) {
      // These subtrees are dropped whole, as scripts, styling or parts around the content. The
      // title is lost here too, which is why htmlToText fetches it separately with findTitle.
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_TITLE:
        return;
      case GUMBO_TAG_A:
        return link(n);
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_BLOCKQUOTE:
        blockBreak();
        return children(n);
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        blockBreak();
        // Counts on the six heading tags having consecutive values: for H3 the difference is 2,
        // plus 1 gives "###".
        out += std::string(static_cast<size_t>(n->v.element.tag - GUMBO_TAG_H1 + 1), '#') + " ";
        bool savedPre = pre;
        pre = false;
        children(n);
        pre = savedPre;
        return blockBreak();
      }
      case GUMBO_TAG_BR:
        out += '\n';
        return;
      case GUMBO_TAG_TR:
        out += '\n';
        return children(n);
      // The bar stands before each cell, so a row with the cells a and b reads " | a | b".
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        out += " | ";
        return children(n);
      case GUMBO_TAG_UL:
        return list(n, false);
      case GUMBO_TAG_OL:
        return list(n, true);
      // An image is represented by its alt text; one without it leaves no trace.
      case GUMBO_TAG_IMG: {
        const GumboAttribute* alt = gumbo_get_attribute(&n->v.element.attributes, "alt");
        if (alt && alt->value[0]) {
          flush();
          out += std::string("[image: ") + alt->value + "]";
        }
        return;
      }
      case GUMBO_TAG_PRE: {
        blockBreak();
        out += "```\n";
        bool savedPre = pre;
        // The text between the fences is copied as it stands. The old value is restored
        // afterwards, so a nested block does not end the outer one.
        pre = true;
        children(n);
        pre = savedPre;
        out += "\n```";
        return blockBreak();
      }
      case GUMBO_TAG_CODE:
        // Code inside a preformatted block is already fenced, so it gets no backticks.
        if (pre) return children(n);
        flush();
        out += '`';
        children(n);
        out += '`';
        return;
      default:
        return children(n);
    }
  }
  // Recurses through children, element and list, so stack use grows with the depth of the page;
  // htmlToText limits that depth before it parses. Comments and other node kinds add nothing.
  void walk(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        return children(n);
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        return element(n);
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        return text(n->v.text.text);
      default:
        return;
    }
  }
};

// Searches depth first and returns the first title whose text is not blank; a blank one does not
// stop the search.
std::string findTitleIn(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
    const GumboVector& kids = n->v.element.children;
    if (n->v.element.tag == GUMBO_TAG_TITLE && kids.length > 0) {
      const GumboNode* first = static_cast<const GumboNode*>(kids.data[0]);
      if (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE || first->type == GUMBO_NODE_CDATA) {
        std::string t = trim(first->v.text.text);
        if (!t.empty()) return t;
      }
    }
  }
  const GumboVector* kids = nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT)
    kids = &n->v.document.children;
  else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE)
    kids = &n->v.element.children;
  if (kids)
    for (unsigned i = 0; i < kids->length; ++i)
      if (std::string t = findTitleIn(static_cast<const GumboNode*>(kids->data[i])); !t.empty()) return t;
  return "";
}

// Code points of UTF-8 text; a byte that does not start a valid sequence is U+FFFD.
std::vector<char32_t> codepoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the sequence length, and 0 marks a byte that cannot
    // start one. For E2 82 AC the length is 3, and the parts 02, 02 and 2C join to U+20AC.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. C0 80 decodes to 0 in two
    // bytes, below the minimum of 0x80, and so gives two replacement characters.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Just one byte is skipped, so a valid character right after a broken one is still found.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

// Encodes the half-open range from..to. There is no bounds check, so callers must keep to within
// the size.
std::string utf8(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) base::AppendUTF8(out, cps[i]);
  return out;
}

// Turns "Text/HTML; charset=utf-8" into "text/html". A value without a slash or with a space
// inside gives an empty string, which makes fetchWith look at the body instead.
std::string mediaType(const std::string& header) {
  std::string t = trim(header.substr(0, header.find(';')));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t.find('/') == std::string::npos || t.find(' ') != std::string::npos) return "";
  return t;
}

// The host of an http(s) address, without brackets; empty when it has none.
std::string hostOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return "";
  return std::string(u->host_address());
}

// The address of "ip:port" or "[ip]:port" without the port.
std::string addrHost(const std::string& addr) {
  // For "[::1]:443" the bracket is at index 4, so three characters are taken: "::1".
  if (!addr.empty() && addr[0] == '[') return addr.substr(1, addr.find(']') - 1);
  return addr.substr(0, addr.rfind(':'));
}

}  // namespace

std::string findTitle(const GumboNode* doc) { return findTitleIn(doc); }

// The deepest nesting a page may have to be turned into text: the parser's
// time grows with the square of the depth (4,096 levels take a fraction of a
// second, 100,000 about a minute). A page nested deeper is passed on as it is.
constexpr size_t kMaxHTMLDepth = 4096;

std::string htmlToText(std::string_view html, const std::string& base) {
  // The check comes before parsing because the parse itself is the expensive part.
  if (base::HTMLDepth(html, kMaxHTMLDepth) > kMaxHTMLDepth) return std::string(html);
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // nobody reads them, and on a deep page they take much memory
  GumboOutput* g = gumbo_parse_with_options(&opts, html.data(), html.size());
  if (!g) return std::string(html);
  conv c;
  c.base = base;
  c.walk(g->document);
  // The title is copied into a string, so it outlives the tree freed on the next line.
  std::string title = findTitle(g->document);
  gumbo_destroy_output(&opts, g);
  // Runs of three or more newlines become two.
  std::string out;
  out.reserve(c.out.size());
  // Counts the newlines in a row and drops the third and later ones, those inside preformatted
  // blocks included.
  size_t nl = 0;
  for (char ch : c.out) {
    nl = ch == '\n' ? nl + 1 : 0;
    if (nl <= 2) out += ch;
  }
  if (title.empty()) return trim(out);
  return trim("Title: " + title + "\n\n" + out);
}

// Checks the address, sets up the checks for dialling and redirects, reads the body up to the cap,
// turns it into text and returns one window of it. Each failure is a result for the model, not an
// exception.
toolResult fetchWith(const toolInvocation& inv, const bj::object& args, const fetchRules& rules) {
  const std::string url = str(args, "url");
  auto parsed = boost::urls::parse_uri(url);
  std::string scheme = parsed ? std::string(parsed->scheme()) : "";
  // A scheme may be written in capitals, so it is lowered for the comparison here and normalised
  // in the address that is sent.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string host = parsed ? hostOf(url) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || host.empty()) return failed("invalid URL: must be http(s)");
  boost::urls::url norm(*parsed);
  norm.normalize_scheme();
  const std::string target(norm.buffer());
  // A negative start counts as 0. A length below 1 becomes 20000, and one above 30000 is cut to
  // that: 50000 gives 30000.
  int64_t start = std::max<int64_t>(0, num(args, "start"));
  int64_t window = num(args, "max_length");
  if (window < 1) window = kWindow;
  window = std::min(window, kWindowMax);

  // Every hop: the outbound-address policy, and a new host needs its rule.
  // A local host the user approved passes, with the addresses it has now.
  const bool allowPrivate = rules.allowPrivate;
  std::set<std::string> approved;
  if (auto st = httpc::checkTarget(host, allowPrivate); !st.ok()) {
    if (!rules.localApproved) return failed(englishText(st.error()));
    // The approval is tied to the addresses the host has at this moment. If the name later leads
    // to another one, that address does not match and goes through the policy when dialled.
    for (const httpc::IP& ip : httpc::resolve(host)) approved.insert(ip.String());
  }
  httpc::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  const std::set<std::string> proxies = httpc::proxyAddrs();
  // Checks the address actually being connected to. When a proxy is used, that address is the
  // proxy's own, so it has to pass before the other tests. The captures are copies and do not
  // depend on this frame.
  o.dialCheck = [proxies, approved, allowPrivate](const std::string& addr) -> base::Status {
    if (proxies.count(addr)) return {};
    auto ip = httpc::IP::Parse(addrHost(addr));
    if (ip && approved.count(ip->String())) return {};
    return httpc::checkTarget(addrHost(addr), allowPrivate);
  };
  o.checkRedirect = [host, rules, approved, allowPrivate](const std::string& next) -> base::Status {
    std::string h = hostOf(next);
    if (h.empty()) return base::Other(base::Format("redirect to %s refused: not an http(s) address", next));
    // Without a hostAllowed function every other host is refused. Only host names are compared, so
    // a change of scheme or port on the same host needs no new permission.
    if (h != host && !(rules.hostAllowed && rules.hostAllowed(h)))
      return base::Other(
          base::Format("redirect to %s refused: fetch that URL directly so the user can approve the host %s", next, h));
    // The host was refused by the policy and then approved, so asking again would refuse it.
    // dialCheck still tests the address that is dialled.
    if (h == host && !approved.empty()) return {};
    return httpc::checkTarget(h, allowPrivate);
  };
  httpc::Client client(o);
  httpc::Request req;
  req.method = "GET";
  req.url = target;
  req.header.Set("User-Agent",
                 "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130 "
                 "Safari/537.36 hoxel");
  req.header.Set("Accept", "text/html,application/xhtml+xml,application/json,text/plain;q=0.9,*/*;q=0.5");

  // A fixed error value that lets the code after the transfer tell its own stop at the cap from a
  // real failure.
  static const base::Error kEnough = base::Other("body limit reached");
  httpc::Response head;
  std::string body;
  bool cut = false;
  httpc::BodySink sink;
  sink.onHead = [&](const httpc::Response& r) -> base::Status {
    head = r;
    return {};
  };
  sink.onData = [&](std::string_view piece) -> base::Status {
    // body never exceeds the cap, so this cannot wrap below zero. A body of exactly the cap is not
    // cut; one more byte sets cut and ends the transfer.
    size_t room = kBodyCap - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) {
      cut = true;
      return kEnough;
    }
    return {};
  };
  auto res = client.Stream(inv.ctx, req, sink);
  // Reaching the cap counts as success, and the part read so far is used.
  if (!res.ok() && !(cut && base::Is(res.error(), kEnough))) return failed(englishText(res.error()));
  // The address after redirects, needed for resolving relative links and shown to the model.
  const std::string finalURL = head.url.empty() ? target : head.url;

  const std::string mt = mediaType(head.header.Get("Content-Type"));
  // The start of the body is consulted only when the header gave no usable type; without "<html"
  // in it, such a page is refused as unsupported.
  std::string lower = body.substr(0, 512);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string text;
  if (mt == "text/html" || mt == "application/xhtml+xml" || (mt.empty() && lower.find("<html") != std::string::npos)) {
    text = htmlToText(body, finalURL);
  } else if (mt.rfind("text/", 0) == 0 || mt.find("json") != std::string::npos || mt.find("xml") != std::string::npos ||
             mt.find("javascript") != std::string::npos) {
    text = std::move(body);
  } else {
    return failed(base::Format("unsupported content type %q (%d bytes)", mt, static_cast<int64_t>(body.size())));
  }
  const std::string headText = base::Format("URL: %s\nStatus: %d\n", finalURL, static_cast<int64_t>(head.status));
  // Offsets count code points, so a window cannot split a character, and the start given in the
  // note fits the next call.
  std::vector<char32_t> cps = codepoints(text);
  const int64_t count = static_cast<int64_t>(cps.size());
  // An empty page is not an error, whatever the start; it returns just the address and status.
  if (count != 0 && start >= count)
    return failed(base::Format("start %d is past the end (%d characters)", start, count));
  const int64_t end = std::min(count, start + window);
  std::string note;
  // With 50000 characters, start 0 and window 20000, the note names 30000 more and start=20000.
  if (end < count) note = base::Format("\n\n[%d more characters; fetch again with start=%d]", count - end, end);
  // A body over the read limit was cut: the text ends there, and says so.
  if (cut && end >= count)
    note +=
        base::Format("\n\n[the page is longer than %d bytes; the rest was not read]", static_cast<int64_t>(kBodyCap));
  toolResult r;
  // The lower bound matters for an empty text, where start may lie past the end.
  r.text = headText + "\n" + utf8(cps, static_cast<size_t>(std::min(start, count)), static_cast<size_t>(end)) + note;
  // An error status such as 404 still returns the page's text, but marked as failed.
  r.isError = head.status >= 400;
  // The card gets the same head and the same start, but at most kCard characters and no note.
  r.display = bj::array{
      bj::object{{"type", "content"},
                 {"content", bj::object{{"type", "text"},
                                        {"text", headText + "\n" +
                                                     utf8(cps, static_cast<size_t>(std::min(start, count)),
                                                          static_cast<size_t>(std::min(count, start + kCard)))}}}}};
  return r;
}

// Builds the rules from the session and hands over to fetchWith. The mode is read once, so
// switching it during a fetch does not change how redirects are judged.
toolResult webFetch(const toolInvocation& inv, const bj::object& args) {
  session& s = *inv.r->s;
  fetchRules rules;
  const bool bypass = s.mode() == "bypassPermissions";
  std::weak_ptr<session> ws = inv.r->s;
  rules.hostAllowed = [bypass, ws](const std::string& h) {
    if (bypass) return true;
    // If the session has gone by the time of the redirect, the other host counts as not allowed.
    auto ss = ws.lock();
    return ss && ss->allowed("fetch:" + h);
  };
  // A local address always asks first (decide), so a call that runs was
  // approved by the user.
  rules.localApproved = true;
  const auto& allow = s.a->options().AllowPrivate;
  // Without an AllowPrivate function in the options, private addresses are not generally allowed.
  rules.allowPrivate = allow && allow();
  return fetchWith(inv, args, rules);
}

}  // namespace hoxel::native
