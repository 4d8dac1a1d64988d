// The operations of a driven page beyond navigation and scripts: waits,
// clicks by selector and by visible text, typing, keys, uploads, reading,
// screenshots, rendering given HTML and bringing the window to the front.
#include <chrono>
#include <map>
#include <optional>

#include <boost/json/serialize.hpp>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "browser/chrome/internal.h"
#include "browser/chrome/page.h"
#include "i18n/i18n.h"

namespace pelmar::browser::chrome {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Selectors, texts and marks are joined into scripts through this, relying on base::Quote giving
// something JavaScript reads as one string literal. A selector with its own quotes, such as
// input[name="q"], then stays a single argument.
std::string lit(const std::string& s) { return base::Quote(s); }

// A pair of numbers, as the page scripts give a point.
bool point(const bj::value& v, double& x, double& y) {
  // Null, a boolean or a list of another length gives false, which the callers take as "no point
  // yet". x and y are written only on success, so a caller may leave them uninitialised until this
  // returns true.
  if (!v.is_array() || v.as_array().size() != 2 || !v.as_array()[0].is_number() || !v.as_array()[1].is_number())
    return false;
  // A whole number arrives from JSON as an integer and a fraction as a double; to_number takes
  // both, so [120, 40.5] becomes 120.0 and 40.5.
  x = v.as_array()[0].to_number<double>();
  y = v.as_array()[1].to_number<double>();
  return true;
}

// The first match, when visible: scrolled into view and its centre; null
// when there is none or it is not visible.
std::string visibleCentre(const std::string& selector) {
  // The rectangle is measured twice because scrolling moves it: the first measure only decides
  // visibility, the second gives the point. Coordinates are relative to the viewport, as the mouse
  // events need them. With left 10, top 200, width 100 and height 40 after the scroll, the result
  // is [60, 220].
  return "(() => { const e = document.querySelector(" + lit(selector) +
         "); if (!e) return null; const s = getComputedStyle(e); let r = e.getBoundingClientRect();"
         " if (r.width <= 0 || r.height <= 0 || s.visibility === 'hidden' || s.display === 'none') return null;"
         " e.scrollIntoView({block: 'center', inline: 'center'}); r = e.getBoundingClientRect();"
         " return [r.left + r.width / 2, r.top + r.height / 2]; })()";
}

// The text-match script of a click by text.
const char* kTextMatch = R"JS(((t, mark, key) => {
  for (const e of document.querySelectorAll('[data-velmont-target]')) e.removeAttribute('data-velmont-target');
  const sel = 'button,a,[role=button],[role=tab],[role=menuitem],[role=option],label,input[type=button],input[type=submit],li,span,div,p';
  const closed = new Map();
  if (typeof window[key] === 'function') for (const r of window[key]()) closed.set(r.host, r);
  const cands = [];
  const gather = (root) => {
    for (const e of root.querySelectorAll(sel)) cands.push(e);
    for (const e of root.querySelectorAll('*')) {
      const sr = e.shadowRoot || closed.get(e);
      if (sr) gather(sr);
    }
  };
  gather(document);
  const de = document.documentElement;
  const visible = (e) => {
    const r = e.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    if (!(r.right + scrollX > 0 && r.bottom + scrollY > 0)) return false;
    if (!(r.left + scrollX < Math.max(de.scrollWidth, innerWidth) && r.top + scrollY < Math.max(de.scrollHeight, innerHeight))) return false;
    const s = getComputedStyle(e);
    return s.visibility !== 'hidden' && s.display !== 'none' && s.opacity !== '0';
  };
  const aria = (e) => e.getAttribute('aria-label') || '';
  const text = (e) => [e.innerText || '', typeof e.value === 'string' ? e.value : '', aria(e)].map((x) => x.trim()).find((x) => x) || '';
  const own = (e) => (e.textContent || '').includes(t) || (typeof e.value === 'string' && e.value.includes(t)) || aria(e).includes(t);
  const pick = (test) => {
    let taken = null;
    for (const c of cands)
      if (test(text(c)) && own(c) && visible(c) && (!taken || taken.contains(c))) taken = c;
    return taken;
  };
  const e = pick((x) => x === t) || pick((x) => x.includes(t));
  if (!e) return false;
  if (e.getRootNode() instanceof ShadowRoot) {
    e.scrollIntoView({block: 'center', inline: 'center'});
    const r = e.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }
  e.setAttribute('data-velmont-target', mark);
  return true;
}))JS";

// Fills k and returns true for a known name or a single character; otherwise returns false and
// leaves k as it was. Names are case-sensitive: "enter" is not in the table and has five
// characters, so it is refused.
bool namedKey(const std::string& name, keyDef& k) {
  // The columns are key, code, text and virtual key code. Only Enter and Space carry text, and
  // that decides in key() which kind of key-down event is sent. Esc is a second name for Escape.
  static const std::map<std::string, keyDef> keys = {
      {"Enter", {"Enter", "Enter", "\r", 13}},
      {"Tab", {"Tab", "Tab", "", 9}},
      {"Escape", {"Escape", "Escape", "", 27}},
      {"Esc", {"Escape", "Escape", "", 27}},
      {"Backspace", {"Backspace", "Backspace", "", 8}},
      {"Delete", {"Delete", "Delete", "", 46}},
      {"ArrowUp", {"ArrowUp", "ArrowUp", "", 38}},
      {"ArrowDown", {"ArrowDown", "ArrowDown", "", 40}},
      {"ArrowLeft", {"ArrowLeft", "ArrowLeft", "", 37}},
      {"ArrowRight", {"ArrowRight", "ArrowRight", "", 39}},
      {"Home", {"Home", "Home", "", 36}},
      {"End", {"End", "End", "", 35}},
      {"PageUp", {"PageUp", "PageUp", "", 33}},
      {"PageDown", {"PageDown", "PageDown", "", 34}},
      {"Space", {" ", "Space", " ", 32}},
  };
  // The table goes first; none of its names is a single character, so the two ways of naming a key
  // cannot collide.
  if (auto it = keys.find(name); it != keys.end()) {
    k = it->second;
    return true;
  }
  // One character (of any script) is typed as it is.
  size_t n = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx. For "é", bytes C3 A9, the first counts and the second does not, so n is 1. An empty
  // name gives 0 and is refused below.
  for (unsigned char c : name) n += (c & 0xC0) != 0x80;
  // The count alone is not enough: a lone lead byte C3 also gives n = 1, and only the validity
  // check turns it away. A letter followed by a separate combining mark counts as 2 and is refused
  // as well.
  if (n != 1 || !base::ValidUTF8(name)) return false;
  // With an empty code and key code 0, key() leaves those fields out of its events; the character
  // itself travels as the text.
  k = {name, "", name, 0};
  return true;
}

}  // namespace

// Takes viewport coordinates, so the point must have been measured after any scrolling. The move
// comes first so that the pointer is over the element, with its hover effects, before the button
// goes down. A failed call ends the sequence there.
base::Status chromePage::mouseClick(const base::Context& ctx, double x, double y) {
  PELMAR_TRY(tab_->Call(ctx, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
  // Press and release at the same point with clickCount 1 form one single left click.
  for (const char* type : {"mousePressed", "mouseReleased"})
    PELMAR_TRY(tab_->Call(ctx, "Input.dispatchMouseEvent",
                          {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}));
  return {};
}

// Waits for the element to become visible and then clicks it. The loop has no limit of its own: it
// ends with the context, so callers pass the context of a run() that carries the time-out.
base::Status chromePage::clickSelector(const base::Context& ctx, const std::string& selector) {
  const std::string script = visibleCentre(selector);
  for (;;) {
    // The selector is looked up anew in each round, so an element that the page has replaced
    // meanwhile is still found. A script that fails, for example on an invalid selector, ends the
    // wait at once instead of being retried.
    PELMAR_ASSIGN(bj::value v, evaluate(ctx, script));
    double x, y;
    if (point(v, x, y)) return mouseClick(ctx, x, y);
    // Wait gives false once the context is over, and Err then says why.
    if (!ctx.Wait(100ms)) return ctx.Err();
  }
}

// Sends one key-down and one key-up to whatever has the focus in the page. Callers must set the
// focus first; Type does so by clicking and focusing the element.
base::Status chromePage::key(const base::Context& ctx, const keyDef& k) {
  // A keyDown with text also enters the character, while a rawKeyDown only reports the key. So
  // Enter, whose text is a carriage return, goes as keyDown, and ArrowUp, which has no text, as
  // rawKeyDown.
  bj::object down{{"type", k.text.empty() ? "rawKeyDown" : "keyDown"}, {"key", k.key}};
  if (!k.code.empty()) down["code"] = k.code;
  // Zero means that the key has no virtual key code, as for characters typed by themselves.
  if (k.keyCode) {
    down["windowsVirtualKeyCode"] = k.keyCode;
    down["nativeVirtualKeyCode"] = k.keyCode;
  }
  if (!k.text.empty()) {
    // Both texts are the same because no modifier key is held.
    down["text"] = k.text;
    down["unmodifiedText"] = k.text;
  }
  PELMAR_TRY(tab_->Call(ctx, "Input.dispatchKeyEvent", down));
  // The up event repeats the key's identity but not its text: the character was already entered by
  // the down event.
  bj::object up{{"type", "keyUp"}, {"key", k.key}};
  if (!k.code.empty()) up["code"] = k.code;
  if (k.keyCode) {
    up["windowsVirtualKeyCode"] = k.keyCode;
    up["nativeVirtualKeyCode"] = k.keyCode;
  }
  PELMAR_TRY(tab_->Call(ctx, "Input.dispatchKeyEvent", up));
  return {};
}

// With visible false it is enough that the element is in the document, even if hidden. A time-out
// of 0s doesn't mean "look once": the wait then gets the default of thirty seconds, which the page
// tests check.
base::Status chromePage::WaitFor(const base::Context& ctx, const std::string& selector, bool visible,
                                 Duration timeout) {
  const std::string label = base::Format(i18n::T("等页面上出现「%s」", "Waiting for \"%s\" to appear"), selector);
  // Applies the same visibility test as a click but doesn't scroll, so waiting for an element
  // leaves the page where it is.
  const std::string script =
      visible ? "(() => { const e = document.querySelector(" + lit(selector) +
                    "); if (!e) return false; const s = getComputedStyle(e); const r = e.getBoundingClientRect();"
                    " return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; })()"
              : "!!document.querySelector(" + lit(selector) + ")";
  return run(ctx, label, timeout, [&](const base::Context& op) -> base::Status {
    for (;;) {
      PELMAR_ASSIGN(bj::value v, evaluate(op, script));
      // The type is checked first because get_bool may only be called on a value that holds a
      // boolean.
      if (v.is_bool() && v.get_bool()) return {};
      if (!op.Wait(100ms)) return op.Err();
    }
  });
}

// Looks once, without polling. A missing element is the result false, not an error; errors are
// left for a look that itself failed. A hidden element counts as existing.
base::Result<bool> chromePage::Exists(const base::Context& ctx, const std::string& selector) {
  bool found = false;
  PELMAR_TRY(run(ctx, base::Format(i18n::T("查找「%s」", "Finding \"%s\""), selector), 0s,
                 [&](const base::Context& op) -> base::Status {
                   PELMAR_ASSIGN(bj::value v, evaluate(op, "!!document.querySelector(" + lit(selector) + ")"));
                   found = v.is_bool() && v.get_bool();
                   return {};
                 }));
  return found;
}

// Runs as two operations, finding and moving, so that an error names the step that failed. Between
// them a missing element is reported at once as kNotExist; unlike a click, hovering doesn't wait
// for it to appear.
base::Status chromePage::Hover(const base::Context& ctx, const std::string& selector) {
  bj::value at;
  PELMAR_TRY(run(ctx, base::Format(i18n::T("找到「%s」", "Finding \"%s\""), selector), 0s,
                 [&](const base::Context& op) -> base::Status {
                   // Measured after the scroll, since the mouse event below takes viewport
                   // coordinates.
                   PELMAR_ASSIGN(at, evaluate(op, "(() => { const e = document.querySelector(" + lit(selector) +
                                                      "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                                                      " const r = e.getBoundingClientRect();"
                                                      " return [r.left + r.width / 2, r.top + r.height / 2]; })()"));
                   return {};
                 }));
  double x, y;
  // The script gives null when nothing matches, and null is not a point.
  if (!point(at, x, y))
    return i18n::New(base::Format("页面上没有「%s」", selector), base::Format("No \"%s\" on the page", selector),
                     base::Kind::kNotExist);
  return run(ctx, base::Format(i18n::T("把鼠标移到「%s」", "Moving the mouse onto \"%s\""), selector), 0s,
             [&](const base::Context& op) -> base::Status {
               PELMAR_TRY(tab_->Call(op, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
               return {};
             });
}

// A selector takes precedence, and text is used only when the selector is empty. A click by text
// is two operations, search and click, and each gets the whole time-out: with 5s, the search may
// take almost 5 s and the click still has its own 5 s.
base::Status chromePage::Click(const base::Context& ctx, const std::string& selector, const std::string& text,
                               Duration timeout) {
  if (!selector.empty())
    return run(ctx, base::Format(i18n::T("点击「%s」", "Clicking \"%s\""), selector), timeout,
               [&](const base::Context& op) { return clickSelector(op, selector); });
  const std::string label = base::Format(i18n::T("点击文字是「%s」的按钮", "Clicking the button labeled \"%s\""), text);
  // The clock reading in nanoseconds serves as a mark that differs from click to click, so the
  // selector built from it below doesn't match a mark set by an earlier call.
  const std::string mark = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // An exact match among all candidates is tried before a containing one: with "Save all" ahead of
  // "Save", the text "Save" takes the second button. Within one pass a later candidate replaces
  // the taken one only if it lies inside it: for a list item holding a span with the text, the
  // item is taken first and then the span. The function named by shadowKey() lets the search enter
  // closed shadow roots too.
  const std::string script =
      std::string(kTextMatch) + "(" + lit(text) + ", " + lit(mark) + ", " + lit(shadowKey()) + ")";
  // The script's failures end the operation at once; the search itself
  // repeats until the time-out, with the longer label.
  std::optional<base::Error> scriptFailed;
  bool marked = false;
  double x = 0, y = 0;
  base::Status found = run(ctx, label + i18n::T("（页面上没有这段文字）", " (no such text on the page)"), timeout,
                           [&](const base::Context& op) -> base::Status {
                             for (;;) {
                               // Three results are possible: false while nothing matches, true
                               // when the element has been marked in the document, and a point
                               // when it is in a shadow root. The point is needed there because
                               // document.querySelector doesn't see into shadow roots, so a mark
                               // could not be found again.
                               auto v = evaluate(op, script);
                               if (!v.ok()) {
                                 // An error that comes when the operation is already over is only
                                 // the effect of the time-out and keeps the longer label. Any
                                 // other error is the script's own and is kept for the report
                                 // below.
                                 if (!op.Done()) scriptFailed = v.error();
                                 return v.error();
                               }
                               if (point(*v, x, y)) return {};
                               if (v->is_bool() && v->get_bool()) {
                                 marked = true;
                                 return {};
                               }
                               if (!op.Wait(200ms)) return op.Err();
                             }
                           });
  // Must come before the check of found, which has failed as well in this case but under the label
  // that blames a missing text.
  if (scriptFailed) return explain(*scriptFailed, ctx, base::Context::Background(), label, timeout);
  if (!found.ok()) return found;
  // No mark means a match inside a shadow root: the click goes straight to the point the search
  // measured.
  if (!marked) return run(ctx, label, timeout, [&](const base::Context& op) { return mouseClick(op, x, y); });
  // The marked element is looked up, scrolled to and measured again, so it may have moved since
  // the search. The mark consists of digits only and needs no escaping inside the attribute
  // selector.
  return run(ctx, label, timeout,
             [&](const base::Context& op) { return clickSelector(op, "[data-velmont-target=\"" + mark + "\"]"); });
}

// The first click waits for the element to be visible and gives the page the mouse events of a
// real user. The text is then inserted at the caret or in place of the old content. With "old" in
// an input field, typing "a\nb" gives "olda b" without clear and "a b" with it.
base::Status chromePage::Type(const base::Context& ctx, const std::string& selector, const std::string& text,
                              bool clear, Duration timeout) {
  return run(ctx, base::Format(i18n::T("在「%s」里输入", "Typing into \"%s\""), selector), timeout,
             [&](const base::Context& op) -> base::Status {
               // Click, then focus with the caret at the end or all selected.
               PELMAR_TRY(clickSelector(op, selector));
               // Input fields and text areas keep their own selection, set by select or
               // setSelectionRange; any other element needs a range over its contents. The
               // returned kind decides below how line breaks are typed; it is an empty string when
               // the element vanished after the click.
               PELMAR_ASSIGN(bj::value kind,
                             evaluate(op, "((clear) => { const e = document.querySelector(" + lit(selector) +
                                              "); if (!e) return ''; e.focus(); const tag = e.tagName;"
                                              " if (tag === 'INPUT' || tag === 'TEXTAREA') {"
                                              " if (clear) e.select(); else { const n = e.value.length;"
                                              " e.setSelectionRange(n, n); } return tag.toLowerCase(); }"
                                              " const r = document.createRange(); r.selectNodeContents(e);"
                                              " if (!clear) r.collapse(false); const s = getSelection();"
                                              " s.removeAllRanges(); s.addRange(r); return 'editable'; })(" +
                                              (clear ? "true" : "false") + ")"));
               // The selection goes.
               keyDef k;
               if (clear) {
                 // The name is in the table, so the result needs no check. Deleting is a step of
                 // its own, before any text, so that clearing also works with an empty text, for
                 // which nothing is inserted.
                 namedKey("Backspace", k);
                 PELMAR_TRY(key(op, k));
               }
               // Lines: one line in an input field.
               std::vector<std::string> lines = base::Split(text, "\n");
               // Pressing Enter in a one-line field commonly submits its form, so the lines are
               // joined with spaces and the loop below runs once.
               if (kind.is_string() && kind.get_string() == "input") lines = {base::Join(lines, " ")};
               // Enter between lines.
               namedKey("Enter", k);
               for (size_t i = 0; i < lines.size(); ++i) {
                 // Enter goes before each line except the first, and an empty line gets no
                 // insertText. The lines "a", "" and "b" thus become a, Enter, Enter, b, which
                 // keeps the blank line.
                 if (i > 0) PELMAR_TRY(key(op, k));
                 if (!lines[i].empty()) PELMAR_TRY(tab_->Call(op, "Input.insertText", {{"text", lines[i]}}));
               }
               return {};
             });
}

// An unknown name is refused as kInvalid before an operation starts, so nothing is sent to the
// browser. The key goes to the element that has the focus, since there is no selector here.
base::Status chromePage::Press(const base::Context& ctx, const std::string& name) {
  keyDef k;
  if (!namedKey(name, k)) {
    const std::string q = base::Quote(name);
    return i18n::New(
        base::Format("不认识的按键：%s（可以用 Enter、Tab、Escape、Backspace、Delete、ArrowUp/Down/Left/Right、Space "
                     "或单个字符）",
                     q),
        base::Format("Unknown key: %s (use Enter, Tab, Escape, Backspace, Delete, ArrowUp/Down/Left/Right, Space or a "
                     "single character)",
                     q),
        base::Kind::kInvalid);
  }
  return run(ctx, i18n::T("按 ", "Pressing ") + name, 0s, [&](const base::Context& op) { return key(op, k); });
}

// Goes through the DOM commands because a page script may not set the files of an input by path.
// It waits for the element to exist but not to be visible: file inputs are often hidden behind a
// styled button. The browser opens the files itself, so the paths must be valid for its process.
base::Status chromePage::Upload(const base::Context& ctx, const std::string& selector,
                                const std::vector<std::string>& files, Duration timeout) {
  return run(
      ctx, base::Format(i18n::T("上传文件到「%s」", "Uploading files to \"%s\""), selector), timeout,
      [&](const base::Context& op) -> base::Status {
        for (;;) {
          // The document is asked for in each round, because node ids belong to one document and a
          // navigation during the wait makes the old root useless. Depth 0 fetches the root node
          // alone.
          PELMAR_ASSIGN(bj::object doc, tab_->Call(op, "DOM.getDocument", {{"depth", 0}}));
          const bj::object* root = base::json::ObjectAt(doc, "root");
          if (!root) return base::Other("no document");
          PELMAR_ASSIGN(bj::object q,
                        tab_->Call(op, "DOM.querySelector", {{"nodeId", root->at("nodeId")}, {"selector", selector}}));
          // DOM.querySelector reports "no match" as node id 0, not as an error, so 0 means wait
          // and try again.
          if (const bj::value* id = q.if_contains("nodeId"); id && id->is_number() && id->to_number<int64_t>() != 0) {
            bj::array list;
            for (const auto& f : files) list.emplace_back(f);
            PELMAR_TRY(tab_->Call(op, "DOM.setFileInputFiles", {{"files", list}, {"nodeId", *id}}));
            return {};
          }
          if (!op.Wait(100ms)) return op.Err();
        }
      });
}

// Shared by Text and HTML. An empty selector reads the whole page; otherwise the first match is
// read at once, without waiting for it to appear.
base::Result<std::string> chromePage::read(const base::Context& ctx, const std::string& selector, bool html) {
  const std::string label = selector.empty() ? i18n::T("读取页面", "Reading the page")
                                             : base::Format(i18n::T("读取「%s」", "Reading \"%s\""), selector);
  bj::value v;
  PELMAR_TRY(run(ctx, label, 0s, [&](const base::Context& op) -> base::Status {
    const std::string prop = html ? "outerHTML" : "innerText";
    // With a selector the value comes wrapped with an ok flag, so that an element with empty text,
    // which is ok with v "", differs from a missing one, which is not ok.
    PELMAR_ASSIGN(
        v, evaluate(op, selector.empty() ? (html ? "document.documentElement.outerHTML" : "document.body.innerText")
                                         : "(() => { const e = document.querySelector(" + lit(selector) +
                                               "); return e ? { ok: true, v: e." + prop + " } : { ok: false } })()"));
    return {};
  }));
  // The whole page comes without the wrapper; a result that is not a string reads as empty text.
  if (selector.empty()) return v.is_string() ? std::string(v.get_string()) : std::string();
  // contains goes first because at() throws for a key that is absent.
  if (!v.is_object() || !v.as_object().contains("ok") || v.as_object().at("ok") != true)
    return i18n::New(base::Format("页面上没有「%s」", selector), base::Format("\"%s\" isn't on the page", selector),
                     base::Kind::kNotExist);
  const bj::value& got = v.as_object().at("v");
  return got.is_string() ? std::string(got.get_string()) : std::string();
}

base::Result<std::string> chromePage::Text(const base::Context& ctx, const std::string& selector) {
  return read(ctx, selector, false);
}

base::Result<std::string> chromePage::HTML(const base::Context& ctx, const std::string& selector) {
  return read(ctx, selector, true);
}

// Returns the raw PNG bytes. A selector takes precedence over full, which then has no effect; with
// neither, the picture shows the current viewport.
base::Result<std::string> chromePage::Screenshot(const base::Context& ctx, const std::string& selector, bool full) {
  std::string png;
  PELMAR_TRY(run(ctx, i18n::T("截图", "Taking a screenshot"), 0s, [&](const base::Context& op) -> base::Status {
    bj::object params{{"format", "png"}};
    if (!selector.empty()) {
      // The element once visible, in page coordinates, at scale 1.
      const std::string script =
          "(() => { const e = document.querySelector(" + lit(selector) +
          "); if (!e) return null; const s = getComputedStyle(e); let r = e.getBoundingClientRect();"
          " if (r.width <= 0 || r.height <= 0 || s.visibility === 'hidden' || s.display === 'none') return null;"
          " e.scrollIntoView({block: 'center', inline: 'center'}); r = e.getBoundingClientRect();"
          " return [r.left + scrollX, r.top + scrollY, r.width, r.height]; })()";
      for (;;) {
        // The clip is given in page coordinates, so the script adds the scroll offset, unlike the
        // scripts that serve the mouse: an element 100 px below the viewport's top on a page
        // scrolled by 400 px has y = 500.
        PELMAR_ASSIGN(bj::value v, evaluate(op, script));
        // Null comes back until the element is visible, and the loop then waits for the next
        // round.
        if (v.is_array() && v.as_array().size() == 4) {
          const auto& a = v.as_array();
          params["clip"] = {{"x", a[0]}, {"y", a[1]}, {"width", a[2]}, {"height", a[3]}, {"scale", 1}};
          params["captureBeyondViewport"] = true;
          break;
        }
        if (!op.Wait(100ms)) return op.Err();
      }
    } else if (full) {
      params["captureBeyondViewport"] = true;  // the whole page, beyond the viewport
    }
    PELMAR_ASSIGN(bj::object shot, tab_->Call(op, "Page.captureScreenshot", params));
    auto bytes = base::Base64Decode(base::json::StringAt(shot, "data"));
    if (!bytes) return base::Other("the screenshot is not base64");
    png = std::move(*bytes);
    return {};
  }));
  return png;
}

// The blank page comes first so that the HTML doesn't replace the content of a site's page whose
// scripts are still running. When this returns, the fonts and images present in the document have
// finished loading or failed.
base::Status chromePage::SetContent(const base::Context& ctx, const std::string& html) {
  return run(ctx, i18n::T("渲染 HTML", "Rendering HTML"), 0s, [&](const base::Context& op) -> base::Status {
    PELMAR_TRY(navigate(op, "about:blank"));
    // Page.setDocumentContent needs a frame id; the root of the frame tree is the main frame. It
    // is read after the navigation, so it belongs to the blank page.
    PELMAR_ASSIGN(bj::object tree, tab_->Call(op, "Page.getFrameTree"));
    const bj::object* ft = base::json::ObjectAt(tree, "frameTree");
    const bj::object* frame = ft ? base::json::ObjectAt(*ft, "frame") : nullptr;
    if (!frame) return base::Other("no main frame");
    PELMAR_TRY(tab_->Call(op, "Page.setDocumentContent", {{"frameId", frame->at("id")}, {"html", html}}));
    // An image that fails counts as finished through onerror; otherwise one broken address would
    // hold the call until its time-out. Images already complete add a plain 0. The final true
    // gives evaluate a simple value to return. Images that scripts add later are not waited for.
    PELMAR_TRY(evaluate(op,
                        "Promise.all([document.fonts.ready, ...[...document.images].map(i => i.complete ? 0 : "
                        "new Promise(r => { i.onload = i.onerror = r }))]).then(() => true)"));
    return {};
  });
}

base::Status chromePage::Reveal(const base::Context& ctx) {
  // A headless browser has no window to show, so this is refused before any call.
  if (headless_)
    return i18n::New("这个操作的浏览器在后台无界面运行，看不到",
                     "This task's browser runs headless in the background, so there's nothing to show",
                     base::Kind::kUnsupported);
  PELMAR_TRY(
      run(ctx, i18n::T("显示浏览器窗口", "show the browser window"), 10s, [&](const base::Context& op) -> base::Status {
        const std::string target = tab_->TargetID();
        if (target.empty()) return base::Other("no target");
        // Window and target commands concern the whole browser and go over the connection, while
        // Page.bringToFront goes to the tab.
        auto conn = tab_->Connection();
        PELMAR_ASSIGN(bj::object w, conn->Call(op, "Browser.getWindowForTarget", {{"targetId", target}}));
        const bj::value* id = w.if_contains("windowId");
        if (!id) return base::Other("no window");
        // The state is restored in a call of its own, before the move, so that a minimised or
        // maximised window is already a normal one when it gets its position.
        PELMAR_TRY(
            conn->Call(op, "Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}}));
        // Brings a window that was started far off the screen back into sight; its size is left
        // alone.
        PELMAR_TRY(
            conn->Call(op, "Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"left", 80}, {"top", 60}}}}));
        PELMAR_TRY(tab_->Call(op, "Page.bringToFront"));
        PELMAR_TRY(conn->Call(op, "Target.activateTarget", {{"targetId", target}}));
        return {};
      }));
  // Set only when all the steps above succeeded. In the tests the manager declines to keep an
  // offscreen page before Reveal and agrees after it.
  seen_ = true;
  return {};
}

}  // namespace pelmar::browser::chrome
