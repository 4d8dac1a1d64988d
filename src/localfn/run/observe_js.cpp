// The browser assistant's look at a page: the script that numbers the page's
// elements and answers them, with their form fields, list rows, dialogs and
// notices, as one JSON text.
#include "localfn/run/agent_members.h"

namespace pelmar::localfn::run {

const std::string& observeScript() {
  static const std::string s = R"JS((() => {
  for (const el of document.querySelectorAll("[data-pelmar-act]")) el.removeAttribute("data-pelmar-act");
  const clip = (v, n) => {
    const s = String(v === undefined || v === null ? "" : v).replace(/\s+/g, " ").trim();
    return s.length > n ? s.slice(0, n) + "…" : s;
  };
  const hiddenStyle = (st) => st.display === "none" || st.visibility === "hidden" || st.opacity === "0";
  const sized = (b) => b.width >= 2 && b.height >= 2;
  const body = document.body;
  const shown = (el) => {
    for (let e = el; e && e !== body; e = e.parentElement) if (hiddenStyle(getComputedStyle(e))) return false;
    return true;
  };
  const dialogClass = /modal|dialog|popup|drawer/i;
  const inDialog = (el) => {
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
      if (e.matches('[role="dialog"],[aria-modal="true"]')) return true;
      if (typeof e.className === "string" && dialogClass.test(e.className)) return true;
    }
    return false;
  };
  const W = innerWidth, H = innerHeight;
  const inView = (b) => b.right > 0 && b.bottom > 0 && b.left < W && b.top < H;
  const roles = ["button", "link", "menuitem", "tab", "checkbox", "radio", "textbox", "option", "switch", "combobox"];
  const strong = "a,button,input,textarea,select," + roles.map((r) => '[role="' + r + '"]').join(",") +
    ',[contenteditable="true"],[contenteditable=""]';
  const sel = strong + ',[tabindex]:not([tabindex="-1"])';
  const isCand = (el) => el.matches(sel);
  const hasCand = (el) => !!el.querySelector(sel);
  const iconWords = /icon|more|close|delete|edit|setting|menu|search/i;
  const iconName = (el) => {
    const pool = [el].concat(Array.from(el.querySelectorAll("i,svg,span,use")));
    for (const e of pool) {
      const cls = typeof e.className === "string" ? e.className : (e.className && e.className.baseVal) || "";
      const words = cls.split(/\s+/).concat([e.getAttribute("href") || "", e.getAttribute("xlink:href") || ""]);
      for (const w of words) if (w.length > 3 && iconWords.test(w)) return w;
    }
    return "";
  };
  const labelOf = (el) => {
    let l = el.getAttribute("aria-label");
    if (!l) {
      const d = el.querySelector("[aria-label],img[alt],svg title");
      if (d) l = d.getAttribute("aria-label") || d.getAttribute("alt") || d.textContent;
    }
    return clip(l, 60);
  };
  const before = (a, b) => !!(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
  // The form label of a field: for=, aria-labelledby, or short text before it.
  const fieldOf = (el) => {
    let text = "", box = el;
    if (el.id) {
      const l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
      if (l) text = l.innerText;
    }
    if (!text && el.getAttribute("aria-labelledby")) {
      text = el.getAttribute("aria-labelledby").split(/\s+/).map((id) => {
        const e = document.getElementById(id);
        return e ? e.innerText || e.textContent : "";
      }).join(" ");
    }
    if (!clip(text, 30)) {
      text = "";
      let a = el;
      for (let up = 0; up < 6 && a.parentElement && a.parentElement !== body; up++) {
        a = a.parentElement;
        let sib = a.previousElementSibling;
        for (let k = 0; k < 2 && sib && !text; k++, sib = sib.previousElementSibling)
          if (!isCand(sib) && !hasCand(sib) && clip(sib.innerText, 30)) text = sib.innerText;
        if (!text)
          for (const c of a.children) {
            if (c.contains(el) || isCand(c) || hasCand(c)) continue;
            if (clip(c.innerText, 30) && before(c, el)) { text = c.innerText; break; }
          }
        if (text) { box = a; break; }
      }
    }
    let field = clip(text, 30), required = false;
    if (/^\*|\*$/.test(field)) { required = true; field = field.replace(/^\*+|\*+$/g, "").trim(); }
    if (el.required || el.getAttribute("aria-required") === "true") required = true;
    if (box.querySelector('[class*="required" i]') || (typeof box.className === "string" && /required/i.test(box.className)))
      required = true;
    return { field, required };
  };
  const items = [];
  let order = 0;
  for (const el of document.querySelectorAll(sel)) {
    if (el.tagName === "INPUT" && (el.type || "").toLowerCase() === "file") continue;
    const b = el.getBoundingClientRect();
    if (!sized(b) || hiddenStyle(getComputedStyle(el))) continue;
    if (!el.matches(strong) && hasCand(el)) continue;
    const rich = el.isContentEditable && el.tagName !== "INPUT" && el.tagName !== "TEXTAREA";
    const editable = el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT";
    const it = { el, order: order++, tag: el.tagName.toLowerCase(), role: el.getAttribute("role") || "",
      text: editable ? "" : clip(el.innerText || el.value, 80), label: labelOf(el),
      hint: clip(el.getAttribute("placeholder") || el.getAttribute("title") || el.getAttribute("data-placeholder"), 60),
      type: el.getAttribute("type") || "", dialog: inDialog(el),
      disabled: el.disabled === true || el.getAttribute("aria-disabled") === "true", editable };
    if (!it.text && !it.label && !it.hint && !editable) {
      const n = iconName(el);
      if (!n) continue;
      it.hint = "icon: " + clip(n, 50);
    }
    it.rank = (it.dialog ? 0 : 2) + (inView(b) ? 0 : 1);
    if (editable) {
      const f = fieldOf(el);
      if (f.field) it.field = f.field;
      if (f.required) it.required = true;
      const t = (el.type || "").toLowerCase();
      if (rich) { it.rich = true; it.value = clip(el.innerText, 200); }
      else if (t === "checkbox" || t === "radio") it.value = el.checked ? "checked" : "";
      else it.value = clip(el.value, 200);
    } else {
      const cls = typeof el.className === "string" ? el.className : "";
      if (/^(radio|checkbox|switch|option|tab)$/.test(it.role) || /checked|selected|active/i.test(cls))
        if (el.getAttribute("aria-checked") === "true" || el.getAttribute("aria-selected") === "true" ||
            /(^|\s)(checked|selected|active)/i.test(cls)) it.checked = true;
    }
    items.push(it);
  }
  // Clickable blocks that are no controls, and overlays shown on hover.
  const pointer = (el) => getComputedStyle(el).cursor === "pointer";
  const isImage = (t, el) => t.tagName === "IMG" || !!t.querySelector("img") || /url\(/.test(getComputedStyle(el).backgroundImage || "");
  for (const el of body ? body.querySelectorAll("div,span,li,p,label,img,section") : []) {
    if (el.closest(sel) || hasCand(el)) continue;
    const st = getComputedStyle(el);
    let target = el, hover = false, box;
    if (hiddenStyle(st)) {
      const par = el.parentElement;
      if (!par) continue;
      box = par.getBoundingClientRect();
      if (!sized(box) || !shown(par)) continue;
      target = null;
      if (pointer(el)) target = el;
      else for (const d of el.querySelectorAll("*")) if (pointer(d)) { target = d; break; }
      if (!target) continue;
      hover = true;
    } else {
      if (st.cursor !== "pointer") continue;
      const par = el.parentElement;
      if (par && getComputedStyle(par).cursor === "pointer") continue;
      box = el.getBoundingClientRect();
      if (!sized(box) || !shown(el)) continue;
    }
    let text = clip(target.textContent, 60);
    const label = clip(target.getAttribute("aria-label") || target.getAttribute("alt"), 60);
    if (!text && !label) {
      if (!isImage(target, el)) continue;
      text = "(image)";
    }
    if (text.length > (hover ? 20 : 40)) continue;
    const dialog = inDialog(target);
    items.push({ el: target, order: order++, rank: (dialog ? 0 : 2) + (inView(box) ? 0 : 1) + (hover ? 0.5 : 0),
      tag: target.tagName.toLowerCase(), role: "", text, label, hint: clip(target.getAttribute("title"), 60), type: "",
      dialog, disabled: false, editable: false, hover });
  }
  // File inputs, hidden or not.
  for (const el of document.querySelectorAll('input[type="file"]')) {
    let hint = "";
    for (let a = el.parentElement, up = 0; a && up < 5 && !hint; a = a.parentElement, up++) hint = clip(a.innerText, 60);
    const dialog = inDialog(el);
    items.push({ el, order: order++, rank: dialog ? 0 : 0.5, tag: "input", role: "", text: "", label: labelOf(el), hint,
      type: "file", accept: el.getAttribute("accept") || "", multiple: el.multiple, file: true, dialog,
      disabled: el.disabled === true, editable: false });
  }
  items.sort((a, b) => a.rank - b.rank || a.order - b.order);
  const kept = items.slice(0, 220);
  kept.forEach((it, n) => it.el.setAttribute("data-pelmar-act", String(n + 1)));
  // List rows: the nearest repeated ancestor with text of its own.
  const repeated = (a) => {
    const cls = typeof a.className === "string" ? a.className : "";
    const r = a.getAttribute("role") || "";
    if (!cls && !/^(LI|TR|ARTICLE)$/.test(a.tagName) && !/^(row|listitem|article)$/.test(r)) return false;
    const p = a.parentElement;
    if (!p) return false;
    for (const s of p.children) if (s !== a && s.tagName === a.tagName && (typeof s.className === "string" ? s.className : "") === cls) return true;
    return false;
  };
  const ownText = (a) => {
    const parts = [];
    let len = 0;
    const walker = document.createTreeWalker(a, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n && len < 160; n = walker.nextNode()) {
      const p = n.parentElement;
      if (!p || /^(SCRIPT|STYLE)$/.test(p.tagName)) continue;
      const marked = p.closest("[data-pelmar-act]");
      if (marked && a.contains(marked) && marked !== a) continue;
      if (!(p.offsetParent || getComputedStyle(p).position === "fixed")) continue;
      const t = n.textContent.replace(/\s+/g, " ").trim();
      if (!t) continue;
      parts.push(t);
      len += t.length + 3;
    }
    return clip(parts.join(" · "), 140);
  };
  const rows = [], rowOf = new Map();
  const list = kept.map((it, n) => {
    const o = { id: n + 1, tag: it.tag, role: it.role, text: it.text, label: it.label, hint: it.hint, type: it.type,
      dialog: it.dialog, disabled: it.disabled, editable: it.editable };
    for (const k of ["rich", "field", "required", "checked", "hover", "multiple", "file"]) if (it[k]) o[k] = it[k];
    if (it.value !== undefined) o.value = it.value;
    if (it.accept) o.accept = it.accept;
    if (!it.dialog) {
      for (let a = it.el.parentElement, up = 0; a && a !== body && up < 10; a = a.parentElement, up++) {
        if (!repeated(a)) continue;
        if (rowOf.has(a)) { o.row = rowOf.get(a); break; }
        const t = ownText(a);
        if (!t) continue;
        rows.push({ id: rows.length + 1, text: t });
        rowOf.set(a, rows.length);
        o.row = rows.length;
        break;
      }
    }
    return o;
  });
  const visible = (e) => sized(e.getBoundingClientRect()) && shown(e) && !hiddenStyle(getComputedStyle(e));
  const dialogs = [];
  for (const e of document.querySelectorAll('[role="dialog"],[aria-modal="true"],[class*="modal" i],[class*="dialog" i]')) {
    if (dialogs.length >= 4) break;
    if (!visible(e)) continue;
    const t = clip(e.innerText, 160);
    if (t) dialogs.push(t);
  }
  const notices = [];
  for (const e of document.querySelectorAll('[role="alert"],[class*="toast" i],[class*="message" i],[class*="notice" i],[class*="error" i],[class*="warn" i],[class*="tip" i]')) {
    if (notices.length >= 12) break;
    if (!visible(e) || hasCand(e)) continue;
    const t = clip(e.innerText, 100);
    if (t.length > 1 && notices.indexOf(t) < 0) notices.push(t);
  }
  const de = document.documentElement;
  return JSON.stringify({ url: String(location.href), title: String(document.title), list, rows: rows.slice(0, 60),
    dialogs, notices, scroll: { y: Math.round(scrollY), height: Math.max(de.scrollHeight, body ? body.scrollHeight : 0),
    view: innerHeight } });
})())JS";
  return s;
}

}  // namespace pelmar::localfn::run
