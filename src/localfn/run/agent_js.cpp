// The browser assistant's loop (agent.js), handed to the run's engine as it
// is: an expression whose value is agent(b, task, options). It keeps to
// ES2017 (no optional chaining, no object spread) and uses nothing but the
// members of the page object b.
#include "localfn/run/agent_members.h"

namespace pelmar::localfn::run {
namespace {

// The helpers: texts, element lines, page texts, settling, the hand-over and
// every action.
const char* kActions = R"JS(
"use strict";
const norm = (s) => String(s === undefined || s === null ? "" : s).replace(/\s+/g, "").toLowerCase();
const squash = (s) => String(s === undefined || s === null ? "" : s).replace(/[\s\u200B-\u200D\uFEFF\u00A0]/g, "");
const cut = (s, n) => { s = String(s === undefined || s === null ? "" : s); return s.length > n ? s.slice(0, n) + "…" : s; };
const q = (s) => JSON.stringify(String(s === undefined || s === null ? "" : s));
const actSel = (id) => '[data-pelmar-act="' + id + '"]';
const fillSel = (name) => '[data-pelmar-fill="' + String(name).replace(/["\\]/g, "\\$&") + '"]';
const BUILTIN = ["click", "type", "hover", "select", "press", "scroll", "wait", "upload", "fill", "ask_user", "done", "fail"];
const IMAGE = /\.(jpe?g|png|webp|gif|heic|heif|avif|bmp|svg)$/i;
const MAX_CALLS = 12;
const TRIM_AT = 120000;

function describe(e) {
  const p = ["[" + e.id + "] " + e.tag];
  if (e.role) p.push("role=" + e.role);
  if (e.type) p.push("type=" + e.type);
  if (e.accept) p.push("accept=" + q(e.accept));
  if (e.multiple) p.push("multiple");
  if (e.field) p.push("field=" + q(e.field) + (e.required ? "*" : ""));
  else if (e.required) p.push("required");
  if (e.label) p.push("label=" + q(e.label));
  if (e.text) p.push("text=" + q(e.text));
  if (e.hint) p.push("hint=" + q(e.hint));
  if (e.editable) p.push("value=" + q(e.value || ""));
  if (e.rich) p.push("rich");
  if (e.checked) p.push("checked");
  if (e.hover) p.push("shows-on-hover");
  if (e.dialog) p.push("in-dialog");
  if (e.disabled) p.push("disabled");
  if (e.row) p.push("row=" + e.row);
  return p.join(" ");
}

function pageText(turn, o) {
  const s = o.scroll || {};
  const parts = ["Page, turn " + turn + ": " + o.title + " — " + o.url + " (scrolled to y " + (s.y || 0) + " of " +
    (s.height || 0) + ", window height " + (s.view || 0) + ")"];
  if ((o.dialogs || []).length) parts.push("Open dialogs:\n" + o.dialogs.map((d) => "- " + d).join("\n"));
  if ((o.notices || []).length) parts.push("Notices:\n" + o.notices.map((d) => "- " + d).join("\n"));
  if ((o.rows || []).length) parts.push("List rows:\n" + o.rows.map((r) => "row " + r.id + ": " + r.text).join("\n"));
  if ((o.list || []).length) parts.push("Elements:\n" + o.list.map(describe).join("\n"));
  return parts.join("\n\n");
}

function pageBrief(turn, o) {
  let s = "Page, turn " + turn + ": " + o.title + " — " + o.url;
  if ((o.dialogs || []).length) s += " · dialogs: " + cut(o.dialogs.join(" | "), 60);
  if ((o.notices || []).length) s += " · notices: " + cut(o.notices.join(" | "), 60);
  return s + " (an older page: its element numbers are no longer valid)";
}

function signature(o) {
  if (!o) return "";
  return JSON.stringify([o.url, (o.list || []).map((e) => [e.text, e.label, e.value]), o.dialogs || []]);
}

function pageKey(o) {
  if (!o) return "";
  return JSON.stringify([o.url, (o.list || []).map((e) => [e.id, e.tag, e.text, e.label, e.value, e.field]),
    o.dialogs || [], o.notices || []]);
}

const MUTATIONS = "(() => { if (!window.__pelmarMutations) { const m = { n: 0 }; window.__pelmarMutations = m;" +
  " new MutationObserver(() => { m.n++; }).observe(document, { childList: true, attributes: true, characterData: true, subtree: true }); }" +
  " window.__pelmarMutations.n = 0; return 0; })()";
const MUTATED = "(window.__pelmarMutations ? window.__pelmarMutations.n : 0)";

async function settle(b) {
  await b.eval(MUTATIONS);
  let last = 0;
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    await b.__sleep(400);
    const n = await b.eval(MUTATED);
    if (n === last) return;
    last = n;
  }
}

function readBack(b, selector) {
  return b.eval("(() => { const el = document.querySelector(" + q(selector) + "); if (!el) return null;" +
    " return el.isContentEditable ? el.innerText : el.value; })()");
}

// Hands the browser to the person: {handled, ms}.
async function handOver(st, reason) {
  const b = st.b;
  const began = Date.now();
  if (typeof b.show !== "function") return { handled: false, ms: 0 };
  try { await b.show(); } catch (e) { return { handled: false, ms: Date.now() - began }; }
  b.__progress(st.zh ? "需要你在浏览器里处理：" + reason + "。处理完会自动继续"
                     : "Needs you in the browser: " + reason + ". It continues on its own when you are done");
  const before = signature(st.page);
  let prev = before, stable = 0;
  while (Date.now() - began < 10 * 60 * 1000) {
    await b.__sleep(2000);
    const o = await b.observe();
    const sig = signature(o);
    if (sig === before) { prev = sig; stable = 0; continue; }
    if (sig === prev) stable++;
    else stable = 0;
    prev = sig;
    if (stable >= 2) { st.page = o; return { handled: true, ms: Date.now() - began }; }
  }
  return { handled: false, ms: Date.now() - began };
}

function listed(st, id) {
  const n = typeof id === "string" && /^\s*\d+\s*$/.test(id) ? Number(id) : id;
  const list = (st.page && st.page.list) || [];
  for (const e of list) if (e.id === n) return e;
  throw new Error("no element " + id);
}

const forbidden = (st, e) => st.avoid.indexOf(norm(e.text)) >= 0 || st.avoid.indexOf(norm(e.label)) >= 0;

function itemNamed(st, name) {
  const item = st.content[name];
  if (!item) throw new Error("no content named " + name + "; content: " + Object.keys(st.content).join(", "));
  return item;
}

function waitLimit(item) {
  if (item.maxWait > 0) return item.maxWait;
  if (item.file !== undefined && item.file !== null) {
    const f = typeof item.file === "string" ? item.file : String((item.file && item.file.file) || "");
    if (!IMAGE.test(f.replace(/[?#].*$/, ""))) return 30 * 60 * 1000;
  }
  return 5 * 60 * 1000;
}

async function isReady(st, name, item) {
  if (typeof item.check !== "function") return true;
  return !!(await item.check(fillSel(name)));
}

async function markFill(b, id, name) {
  await b.eval("(() => { for (const e of document.querySelectorAll(" + q(fillSel(name)) + ")) e.removeAttribute('data-pelmar-fill');" +
    " const el = document.querySelector(" + q(actSel(id)) + "); if (el) el.setAttribute('data-pelmar-fill', " + q(name) + "); return !!el; })()");
}

async function richFill(st, selector, text) {
  const b = st.b;
  const clear = "const el = document.querySelector(" + q(selector) + "); if (!el) return false; el.focus();" +
    " const r = document.createRange(); r.selectNodeContents(el); const s = getSelection(); s.removeAllRanges(); s.addRange(r);" +
    " document.execCommand('delete');";
  const paste = "(() => { " + clear + " const dt = new DataTransfer(); dt.setData('text/plain', " + q(text) + ");" +
    " const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });" +
    " const taken = !el.dispatchEvent(ev); if (!taken) document.execCommand('insertText', false, " + q(text) + "); return true; })()";
  const lines = "(() => { " + clear + " const ls = " + JSON.stringify(String(text).split("\n")) + ";" +
    " ls.forEach((l, i) => { if (i) document.execCommand('insertParagraph'); if (l) document.execCommand('insertText', false, l); });" +
    " return true; })()";
  let shows = "";
  for (const script of [paste, lines]) {
    await b.eval(script);
    await settle(b);
    shows = await readBack(b, selector);
    if (squash(shows) === squash(text)) return { ok: true, shows };
  }
  return { ok: false, shows };
}

function misread(shows) {
  return "the field shows " + q(cut(shows === null ? "" : shows, 80)) + " instead; is this the right field?";
}

const PICK = (option, id) => "(() => { for (const e of document.querySelectorAll('[data-pelmar-pick]')) e.removeAttribute('data-pelmar-pick');" +
  " const want = " + q(norm(option)) + "; const field = document.querySelector(" + q(actSel(id)) + ");" +
  " const n = (s) => String(s || '').replace(/\\s+/g, '').toLowerCase();" +
  " const seen = (e) => { const b = e.getBoundingClientRect(); if (b.width <= 1 || b.height <= 1) return false;" +
  "   for (let a = e; a && a !== document.body; a = a.parentElement) { const st = getComputedStyle(a);" +
  "     if (st.display === 'none' || st.visibility === 'hidden' || st.opacity === '0') return false; } return true; };" +
  " let hits = Array.from(document.querySelectorAll('li,option,[role=option],[role=menuitem],div,span,a,label')).filter((e) =>" +
  "   n(e.innerText) === want && seen(e) && !(field && (e === field || e.contains(field) || field.contains(e))));" +
  " hits = hits.filter((e) => !hits.some((o) => o !== e && e.contains(o)));" +
  " const menu = /dropdown|select|option|popper|popover|menu/i;" +
  " const inMenu = (e) => !!e.closest('[role=listbox],[role=menu]') || (() => { for (let a = e; a; a = a.parentElement)" +
  "   if (typeof a.className === 'string' && menu.test(a.className)) return true; return false; })();" +
  " const pick = hits.filter(inMenu)[0] || hits[0]; if (!pick) return false;" +
  " const t = pick.closest('li,option,[role=option],[role=menuitem]') || pick; t.setAttribute('data-pelmar-pick', '1');" +
  " t.scrollIntoView({ block: 'center' }); return true; })()";

const FOCUSED = "(() => { const a = document.activeElement; if (!a || a === document.body) return ''; return String(a.innerText || a.value || ''); })()";

// Performs one action: a result text, or {finish}; throws what the model
// should see as the failure.
async function perform(st, a) {
  const b = st.b;
  switch (a.do) {
    case "click": {
      const e = listed(st, a.id);
      if (forbidden(st, e)) throw new Error("element " + a.id + " is forbidden; use the tool for it");
      await b.__clickId(e.id, !!e.hover);
      return "clicked " + describe(e);
    }
    case "type": {
      const e = listed(st, a.id);
      if (!e.editable) throw new Error("element " + a.id + " is not a text field");
      if (e.rich && !st.richType) throw new Error("element " + a.id + " is a rich-text editor; use a tool to fill it");
      await b.type(actSel(e.id), String(a.text === undefined ? "" : a.text), { clear: a.clear !== false });
      return "typed into [" + e.id + "]";
    }
    case "hover": {
      const e = listed(st, a.id);
      await b.__hover(e.id);
      await settle(b);
      return "hovered " + describe(e);
    }
    case "select": {
      const e = listed(st, a.id);
      if (forbidden(st, e)) throw new Error("element " + a.id + " is forbidden");
      const option = String(a.option === undefined || a.option === null ? "" : a.option);
      if (!option.trim()) throw new Error("select needs the option text");
      await b.__clickId(e.id, !!e.hover);
      await settle(b);
      if (!(await b.eval(PICK(option, e.id))))
        throw new Error("no option " + q(option) + " showed up after opening [" + e.id + "]; look at the page and choose from what is there");
      try { await b.click('[data-pelmar-pick="1"]', { timeout: 3000 }); }
      catch (err) {
        await b.eval("(() => { const t = document.querySelector('[data-pelmar-pick=\"1\"]'); if (!t) return false;" +
          " for (const k of ['mousedown', 'mouseup', 'click']) t.dispatchEvent(new MouseEvent(k, { bubbles: true, cancelable: true, view: window }));" +
          " return true; })()");
      }
      await settle(b);
      const shows = await b.eval("(() => { const el = document.querySelector(" + q(actSel(e.id)) + "); if (!el) return '';" +
        " return String(el.value !== undefined && el.tagName !== 'DIV' ? el.value || el.innerText || '' : el.innerText || ''); })()");
      let out = "selected " + q(option) + " in [" + e.id + "]; the field now shows " + JSON.stringify(cut(shows, 80));
      if (norm(shows).indexOf(norm(option)) < 0)
        out += " (it may show the choice elsewhere, or the dropdown is still open and Escape closes it)";
      return out;
    }
    case "press": {
      const key = String(a.key === undefined ? "" : a.key);
      if ((key === "Enter" || key === " " || key === "Space") && st.avoid.length &&
          st.avoid.indexOf(norm(await b.eval(FOCUSED))) >= 0)
        throw new Error("the focused element is forbidden");
      await b.press(key);
      return "pressed " + key;
    }
    case "scroll": {
      if (a.id !== undefined && a.id !== null && a.id !== "") {
        const e = listed(st, a.id);
        await b.eval("(() => { const el = document.querySelector(" + q(actSel(e.id)) + "); if (el) el.scrollIntoView({ block: 'center' }); return true; })()");
      } else {
        const dy = Math.trunc(Number(a.dy)) || 600;
        await b.eval("window.scrollBy(0, " + dy + ")");
      }
      return "scrolled";
    }
    case "wait": {
      if (a.content !== undefined && a.content !== null && a.content !== "") {
        const name = String(a.content);
        const item = itemNamed(st, name);
        if (!item.placed) throw new Error(name + " has not been put in yet; fill it first");
        const limit = waitLimit(item);
        const began = Date.now();
        for (;;) {
          if (await isReady(st, name, item)) return name + " is ready";
          if (Date.now() - began >= limit) break;
          await b.__sleep(Math.min(3000, Math.max(0, limit - (Date.now() - began))));
        }
        const span = limit >= 60000 ? Math.round(limit / 60000) + " minutes" : Math.round(limit / 1000) + " seconds";
        return name + " is still not ready after " + span + "; stop waiting for it: put it in again, or fail or ask the user";
      }
      let ms = Math.trunc(Number(a.ms));
      if (!ms) ms = 1000;
      await b.__sleep(Math.min(10000, Math.max(300, ms)));
      return "waited";
    }
    case "fill": {
      const name = String(a.content === undefined ? "" : a.content);
      const item = itemNamed(st, name);
      if (item.prefilled) throw new Error(name + " was put in by the script already; use wait with the content instead");
      const e = listed(st, a.id);
      const isFile = item.file !== undefined && item.file !== null;
      if (isFile && typeof item.fill !== "function" && !e.file) throw new Error("element " + e.id + " is not a file input");
      if (!isFile && typeof item.fill !== "function" && !e.editable) throw new Error("element " + e.id + " is not a text field");
      await markFill(b, e.id, name);
      item.placed = true;
      const s = fillSel(name);
      if (isFile) {
        let said = "";
        if (typeof item.fill === "function") { const r = await item.fill(s); if (typeof r === "string") said = r; }
        else await b.upload(s, [item.file], { timeout: 10 * 60 * 1000 });
        const ready = await isReady(st, name, item);
        return "put " + name + " in" + (said ? " (" + said + ")" : "") +
          (ready ? "; it is ready" : "; it is still uploading, and wait with content " + q(name) + " makes sure it is done");
      }
      if (typeof item.fill === "function") {
        const r = await item.fill(s);
        if (typeof item.check === "function" && !(await item.check(s))) throw new Error("filled " + name + ", but " + misread(await readBack(b, s)));
        return "filled " + name + " into [" + e.id + "]" + (typeof r === "string" && r ? ": " + r : "");
      }
      let shows;
      if (e.rich) {
        const got = await richFill(st, s, item.text);
        if (!got.ok) throw new Error("filled " + name + ", but " + misread(got.shows));
      } else {
        await b.type(s, item.text, { clear: true });
        shows = await readBack(b, s);
        if (squash(shows) !== squash(item.text)) throw new Error("filled " + name + ", but " + misread(shows));
      }
      return "filled " + name + " into [" + e.id + "] and it reads back exactly";
    }
    case "upload": {
      const name = String(a.file === undefined ? "" : a.file);
      if (!Object.prototype.hasOwnProperty.call(st.files, name))
        throw new Error("no file named " + name + "; files: " + Object.keys(st.files).join(", "));
      const e = listed(st, a.input);
      if (!e.file) throw new Error("element " + e.id + " is not a file input");
      await b.upload(actSel(e.id), [st.files[name]], { timeout: 10 * 60 * 1000 });
      return "uploaded " + name + " into file input " + e.id;
    }
    case "tool": {
      const t = st.tools[a.name];
      if (!t) throw new Error("no tool " + a.name);
      const args = a.args && typeof a.args === "object" ? a.args : {};
      const r = await (typeof t === "function" ? t(args) : t.run(args));
      if (r && typeof r === "object" && r.finish !== undefined) return { finish: String(r.finish) };
      return cut("tool " + a.name + " → " + (typeof r === "string" ? r : JSON.stringify(r === undefined ? null : r)), 800);
    }
  }
  throw new Error("unknown action " + a.do);
}
)JS";

// The loop: options, the conversation, the three modes and the ending.
const char* kLoop = R"JS(
const SCHEMAS = {
  click: ["Click an element by its number.", { id: { type: "integer" } }, ["id"]],
  type: ["Type into a plain input or search box.", { id: { type: "integer" }, text: { type: "string" }, clear: { type: "boolean", description: "default true" } }, ["id", "text"]],
  hover: ["Move the mouse onto an element (menus that open on hover).", { id: { type: "integer" } }, ["id"]],
  select: ["Open a dropdown and pick the option with exactly this text.", { id: { type: "integer" }, option: { type: "string" } }, ["id", "option"]],
  press: ["Press a key (Enter, Escape, Tab, Backspace, ArrowDown, ArrowUp).", { key: { type: "string" } }, ["key"]],
  scroll: ["Bring an element into view, or scroll the page by dy pixels.", { id: { type: "integer" }, dy: { type: "integer" } }, []],
  wait: ["Wait (at most 10 s), or until a content item is ready.", { ms: { type: "integer" }, content: { type: "string" } }, []],
  upload: ["Put one of the files into a file input. Files: ", { file: { type: "string" }, input: { type: "integer" } }, ["file", "input"]],
  fill: ["Put a content item into an element. Content: ", { id: { type: "integer" }, content: { type: "string" } }, ["id", "content"]],
  ask_user: ["Hand the browser to the person (CAPTCHA, verification code, signing in, a decision only they can make).", { reason: { type: "string" } }, ["reason"]],
  done: ["The task is complete. note: the complete updated notes, only when something lasting was learned.", { summary: { type: "string" }, note: { type: "string" } }, ["summary"]],
  fail: ["The task cannot be done from here. note: as for done.", { reason: { type: "string" }, note: { type: "string" } }, ["reason"]],
};
const schema = (props, req) => ({ type: "object", properties: props, required: req });

const INTRO = "You operate a web page in a real browser to finish one task for a script. The conversation starts with the task, " +
  "earlier notes, the tools and the file names. Each turn shows the current page as numbered elements (with their form field, " +
  "a * for required, the current value and the list row), list rows, file inputs, dialogs and notices. Older pages are shortened " +
  "and their numbers are no longer valid; earlier results stay in the conversation.\n\n";
const RULES = "\n\nRules:\n" +
  "- First deal with anything covering the page or the form (popups, tours, promotions, cookie notices); prefer buttons that decline or close (in English or Chinese).\n" +
  "- Never click forbidden elements; irreversible steps go only through the script's tools.\n" +
  "- Content goes in only with fill; any other text comes from the task exactly as the task writes it: never rewritten, shortened or translated.\n" +
  "- The element list covers the whole page, also what is scrolled out of view (in-view and dialog elements first), so scroll only for elements not listed or for pages that load more.\n" +
  "- The current page wins over the notes: a field the notes mention that is not listed is skipped at once, reported in the summary and recorded in the note.\n" +
  "- Stay on the site. When something had no effect, try another way.\n" +
  "- The note of done or fail is for whoever does this task next time, only when something lasting was learned or changed; then it is the complete updated notes " +
  "(concise Markdown, at most 40 lines: how to recognise each field by label, placeholder or position, never by number; what works; pitfalls; changes dated year-month-day), " +
  "keeping what is still true and dropping what is wrong, never recording this run's content or results.";
const ADVICE = "Do as much as is safe per turn: fill every visible field at once and plan from the notes. After an action that opens a dropdown or a dialog, " +
  "uploads or confirms, do nothing more that turn; a failed action skips the rest of the turn. Use select for dropdowns, never click options. " +
  "A file keeps uploading in the background; wait with the content makes sure it is done. Rich-text editors and anything irreversible go through the script's tools.";
const SYSTEM_TOOLS = INTRO + "Act by calling tools, several per turn when possible (at most 12, done in order). Write one short sentence first, in the task's language, " +
  "saying what you are doing. " + ADVICE + " Finish with done or fail; ask_user only for CAPTCHAs, verification codes, signing in or a decision only the person can make." + RULES;
const SYSTEM_JSON = INTRO + "Reply with exactly one JSON object {\"thought\": \"...\", \"actions\": [...]} and nothing else: at most 12 actions, done in order, " +
  "then the page is shown again. Do not predict later turns. " + ADVICE + "\nActions:\n" +
  "{\"do\":\"click\",\"id\":N}\n{\"do\":\"type\",\"id\":N,\"text\":\"...\",\"clear\":true} only for plain inputs and search boxes\n" +
  "{\"do\":\"hover\",\"id\":N}\n{\"do\":\"select\",\"id\":N,\"option\":\"exact option text\"}\n{\"do\":\"press\",\"key\":\"Enter\"}\n" +
  "{\"do\":\"scroll\",\"id\":N} or {\"do\":\"scroll\",\"dy\":600}\n{\"do\":\"wait\",\"ms\":1000} (at most 10000) or {\"do\":\"wait\",\"content\":\"name\"} " +
  "(until a content item is ready: 30 minutes for a video, 5 for anything else)\n{\"do\":\"upload\",\"file\":\"name\",\"input\":N}\n" +
  "{\"do\":\"fill\",\"id\":N,\"content\":\"name\"}\n{\"do\":\"tool\",\"name\":\"tool\",\"args\":{...}}\n{\"do\":\"ask_user\",\"reason\":\"...\"}\n" +
  "{\"do\":\"done\",\"summary\":\"...\",\"note\":\"...\"}\n{\"do\":\"fail\",\"reason\":\"...\",\"note\":\"...\"}" + RULES;
const SYSTEM_SESSION = INTRO + "Act only through the tools of the pelmar_browser tool server: never a shell, files, the web, another browser or other tools. " +
  "Each call runs at once and its result says what happened, ending with the new page when it changed (older numbers are then invalid); look shows the page again. " +
  ADVICE + " Finish with done or fail, never stop without one; ask_user only for CAPTCHAs, verification codes, signing in or a decision only the person can make." + RULES;

// The first complete JSON object of a text, braces counted outside strings.
function firstObject(text) {
  const s = String(text);
  const start = s.indexOf("{");
  if (start < 0) return undefined;
  let depth = 0, inStr = false;
  for (let i = start; i < s.length; i++) {
    const c = s[i];
    if (inStr) {
      if (c === "\\") i++;
      else if (c === "\"") inStr = false;
    } else if (c === "\"") inStr = true;
    else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) {
      try { return JSON.parse(s.slice(start, i + 1)); } catch (e) { return undefined; }
    }
  }
  return undefined;
}

function jsonActions(o) {
  if (!o || typeof o !== "object") return null;
  if (typeof o.do === "string") return { thought: "", actions: [o] };
  if (o.action && typeof o.action === "object" && typeof o.action.do === "string") return { thought: String(o.thought || ""), actions: [o.action] };
  if (Array.isArray(o.actions)) return { thought: String(o.thought || ""), actions: o.actions.filter((a) => a && typeof a === "object") };
  return null;
}

function secs(ms) { return (ms / 1000).toFixed(1); }

function today() {
  const d = new Date();
  const p = (n) => (n < 10 ? "0" : "") + n;
  return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate());
}

return async function agent(b, task, opts) {
  opts = opts && typeof opts === "object" ? opts : {};
  const zh = b.__locale() !== "en";
  const st = { b, zh, page: null, avoid: [], content: {}, tools: {}, files: {}, richType: opts.richType === true };
  // Content items and tools.
  const contentIn = opts.content && typeof opts.content === "object" ? opts.content : {};
  for (const name of Object.keys(contentIn)) {
    if (!/^[A-Za-z0-9_.-]+$/.test(name)) throw new Error("b.agent: content name " + name + " must be letters, digits, _ . -");
    let v = contentIn[name];
    if (v === null || v === undefined) continue;
    if (typeof v !== "object") v = { text: v };
    const hasFile = v.file !== undefined && v.file !== null;
    if (!hasFile && (v.text === undefined || v.text === null) && !v.prefilled) throw new Error("b.agent: content " + name + " needs text or file");
    st.content[name] = { file: hasFile ? v.file : undefined, text: hasFile ? "" : String(v.text === undefined || v.text === null ? "" : v.text),
      fill: typeof v.fill === "function" ? v.fill : undefined, check: typeof v.check === "function" ? v.check : undefined,
      prefilled: v.prefilled === true, maxWait: typeof v.maxWait === "number" && v.maxWait > 0 ? v.maxWait : 0, placed: v.prefilled === true };
  }
  const toolsIn = opts.tools && typeof opts.tools === "object" ? opts.tools : {};
  for (const name of Object.keys(toolsIn)) {
    if (BUILTIN.indexOf(name) >= 0 || name === "look") throw new Error("b.agent: tool name " + name + " is reserved");
    const t = toolsIn[name];
    if (typeof t !== "function" && !(t && typeof t.run === "function")) continue;
    st.tools[name] = t;
  }
  st.files = opts.files && typeof opts.files === "object" ? opts.files : {};
  st.avoid = (Array.isArray(opts.avoid) ? opts.avoid : []).map(norm).filter((s) => s);
  const avoidText = (Array.isArray(opts.avoid) ? opts.avoid : []).map(String).join(", ");
  b.filled = async (name) => {
    const item = st.content[name];
    if (!item || !item.placed) return false;
    if (item.check) return !!(await item.check(fillSel(name)));
    if (item.file !== undefined || item.prefilled) return true;
    return squash(await readBack(b, fillSel(name))) === squash(item.text);
  };
  let limit = Math.trunc(Number(opts.maxSteps)) || 30;
  if (limit < 1) limit = 30;
  limit = Math.min(limit, 80);
  const started = Date.now();
  let deadline = started + (Math.trunc(Number(opts.timeoutMs)) > 0 ? Math.trunc(Number(opts.timeoutMs)) : 20 * 60 * 1000);
  const notesName = typeof opts.notes === "string" && opts.notes !== "" ? opts.notes : "";
  let notes = { seed: "", mine: "" };
  if (notesName) notes = await b.__notes(notesName);
  let noted = false;
  const timing = { model: 0, look: 0, act: 0, slow: [] };
  const usage = { model: "", input: 0, output: 0, cache_read: 0, cache_write: 0 };

  // The head.
  const head = [];
  head.push("Task:\n" + (typeof task === "string" ? task : JSON.stringify(task)));
  head.push("Today: " + today());
  if (notes.seed.trim()) head.push("Notes that came with this task:\n" + cut(notes.seed.trim(), 4000));
  if (notes.mine.trim()) head.push("This project's own notes (newer; prefer them):\n" + cut(notes.mine.trim(), 4000));
  const toolLines = Object.keys(st.tools).map((n) => "- " + n + ": " + ((st.tools[n] && st.tools[n].description) || n));
  head.push(toolLines.length ? "The script's tools:\n" + toolLines.join("\n") : "The script offers no tools of its own.");
  if (Object.keys(st.files).length) head.push("Files for file inputs: " + Object.keys(st.files).join(", "));
  const items = Object.keys(st.content).map((n) => {
    const it = st.content[n];
    if (it.prefilled) return "- " + n + ": the script already put it in; only wait applies";
    if (it.file !== undefined) return "- " + n + ": a file";
    return "- " + n + ": text of " + it.text.length + " characters, starting " + q(cut(it.text.replace(/\s+/g, " ").trim(), 60));
  });
  if (items.length) head.push("Content items (put them in only with fill, by name):\n" + items.join("\n"));
  if (avoidText) head.push("Forbidden (never click or select): " + avoidText);
  const headText = head.join("\n\n");

  // Tool definitions.
  const defs = [];
  for (const name of BUILTIN) {
    if (name === "upload" && !Object.keys(st.files).length) continue;
    if (name === "fill" && !Object.keys(st.content).length) continue;
    const s = SCHEMAS[name];
    let d = s[0];
    if (name === "upload") d += Object.keys(st.files).join(", ");
    if (name === "fill") d += Object.keys(st.content).join(", ");
    defs.push({ name, description: d, params: schema(s[1], s[2]) });
  }
  for (const name of Object.keys(st.tools)) {
    const t = st.tools[name];
    const params = t && t.params && typeof t.params === "object" ? t.params : { type: "object", additionalProperties: true };
    defs.push({ name, description: (t && t.description) || name, params });
  }

  const observe = async () => {
    const t = Date.now();
    const o = await b.observe();
    timing.look += Date.now() - t;
    st.page = o;
    return o;
  };
  const finishWith = (res, steps) => {
    const total = Date.now() - started;
    res.steps = steps;
    res.noted = noted;
    const slow = timing.slow.slice().sort((x, y) => y.ms - x.ms).slice(0, 4).map((x) => x.name + " " + secs(x.ms) + (zh ? " 秒" : "s"));
    let line = zh ? "共 " + steps + " 步 " + secs(total) + " 秒：问模型 " + secs(timing.model) + " 秒 · 看页面 " + secs(timing.look) + " 秒 · 浏览器操作 " + secs(timing.act) + " 秒"
                  : steps + " steps in " + secs(total) + "s: model " + secs(timing.model) + "s · reading the page " + secs(timing.look) + "s · browser actions " + secs(timing.act) + "s";
    if (slow.length) line += zh ? "（慢的：" + slow.join("、") + "）" : " (slowest: " + slow.join("、") + ")";
    const tokens = usage.input + usage.output + usage.cache_read + usage.cache_write;
    const usagePart = !tokens ? "" : zh
      ? " · token 输入 " + (usage.input + usage.cache_read + usage.cache_write) + "（缓存 " + usage.cache_read + "）· 输出 " + usage.output + " · " + usage.model
      : " · tokens in " + (usage.input + usage.cache_read + usage.cache_write) + " (cached " + usage.cache_read + ") · out " + usage.output + " · " + usage.model;
    b.__progress(res.ok ? (zh ? "浏览器助手做完了" : "Browser assistant finished") : (zh ? "浏览器助手没做完" : "Browser assistant didn't finish"),
      { summary: { total_ms: total, steps, model_ms: timing.model, look_ms: timing.look, act_ms: timing.act, model: usage.model,
        input: usage.input, output: usage.output, cache_read: usage.cache_read, cache_write: usage.cache_write } });
    b.__log(line + usagePart);
    res.timing = { total_ms: total, model_ms: timing.model, look_ms: timing.look, act_ms: timing.act, summary: line };
    res.usage = { model: usage.model, input: usage.input, output: usage.output, cache_read: usage.cache_read, cache_write: usage.cache_write };
    return res;
  };
  const saveNote = async (note) => {
    if (!notesName || typeof note !== "string" || !note.trim() || norm(note) === norm(notes.mine)) return false;
    await b.__saveNotes(notesName, note);
    notes.mine = note.trim() + "\n";
    noted = true;
    return true;
  };
  const doneLine = (ok, text) => b.__log((ok ? (zh ? "浏览器助手完成：" : "Browser assistant done: ") : (zh ? "浏览器助手做不到：" : "Browser assistant failed: ")) +
    text + (noted ? (zh ? "（更新了笔记）" : " (notes updated)") : ""));
  const timeUp = () => (zh ? "浏览器助手超时了" : "The browser assistant ran out of time");
  const timed = async (name, f) => {
    const t = Date.now();
    try { return await f(); }
    finally { const ms = Date.now() - t; timing.act += ms; if (ms > 2000) timing.slow.push({ name, ms }); }
  };
  const circles = (text) => (zh ? "浏览器助手在原地打转（同样的操作做了 3 次，页面没变）：" : "The browser assistant was going in circles (the same actions 3 times, page unchanged): ") + text;
  const circlesOne = (text) => (zh ? "浏览器助手在原地打转（同样的操作做了 3 次，页面没变）：" : "The browser assistant was going in circles (the same action 3 times, page unchanged): ") + text;

  // --- Session mode ---
  const first = await observe();
  const opened = await b.__session(SYSTEM_SESSION, headText + "\n\n" + pageText(1, first), defs.concat([{ name: "look", description: "See the page again.", params: schema({}, []) }]));
  if (!opened.unsupported) {
    try { return await sessionMode(opened.engine || ""); } finally { b.__closeSession(); }
  }
  return await turnMode();

  async function sessionMode(engine) {
    b.__log(zh ? "浏览器助手用本机的 " + engine + "：只给它这次任务的工具" : "The browser assistant uses the local " + engine + ", with only this task's tools");
    usage.model = engine;
    let calls = 0;
    const callLimit = 5 * limit;
    let key = pageKey(st.page);
    let finish = null, finishAt = 0;
    const seen = {};
    const verbs = { click: "点", type: "输入", hover: "移到", select: "选择", press: "按键", scroll: "滚动", wait: "等待", upload: "上传", fill: "填入" };
    const label = (name, args) => {
      if (!verbs[name]) return name;
      let s = zh ? verbs[name] : name;
      let what = args.content || args.key || args.file || "";
      if (!what && args.id !== undefined) {
        const e = ((st.page && st.page.list) || []).filter((x) => String(x.id) === String(args.id))[0];
        if (e) what = cut(e.text || e.label || e.field || e.hint || "", 30);
      }
      if (what) s += " " + what;
      if (args.option) s += " " + cut(args.option, 30);
      return s;
    };
    for (;;) {
      if (Date.now() > deadline) return finishWith({ ok: false, reason: timeUp() }, calls);
      if (finish !== null && Date.now() - finishAt >= 60000) { doneLine(true, finish); return finishWith({ ok: true, summary: finish }, calls); }
      const c = await b.__next(finish !== null ? 5000 : 30000);
      if (c.end) {
        if (finish !== null) { doneLine(true, finish); return finishWith({ ok: true, summary: finish }, calls); }
        const words = c.text ? (zh ? "：" : ": ") + cut(c.text, 200) : "";
        return finishWith({ ok: false, reason: c.error ? c.error : engine + (zh ? " 没调 done 就结束了" : " stopped without calling done") + words }, calls);
      }
      if (c.wait) continue;
      calls++;
      const args = c.args && typeof c.args === "object" ? c.args : {};
      b.__debug("call " + calls + ": " + c.name + " " + JSON.stringify(args));
      if (calls > callLimit) {
        b.__reply(c.id, "Too many calls; stop now.", true);
        return finishWith({ ok: false, reason: zh ? "浏览器助手 " + callLimit + " 次操作内没完成" : "The browser assistant did not finish within " + callLimit + " actions" }, calls);
      }
      if (c.name === "look") {
        await settle(b);
        const o = await observe();
        key = pageKey(o);
        b.__reply(c.id, pageText(calls, o), false);
        continue;
      }
      if (c.name === "done" || c.name === "fail") {
        await saveNote(args.note);
        b.__reply(c.id, "ok", false);
        if (finish !== null) { doneLine(true, finish); return finishWith({ ok: true, summary: finish }, calls); }
        const ok = c.name === "done";
        const text = String(ok ? args.summary || "" : args.reason || "");
        doneLine(ok, text);
        return finishWith(ok ? { ok: true, summary: text } : { ok: false, reason: text }, calls);
      }
      if (finish !== null) { b.__reply(c.id, "The task is finished; call done now.", true); continue; }
      if (c.name === "ask_user") {
        const reason = String(args.reason || "");
        const h = await handOver(st, reason);
        deadline += h.ms;
        if (!h.handled) {
          b.__reply(c.id, "Nobody can take over now; stop.", true);
          return finishWith({ ok: false, reason, ask_user: true }, calls);
        }
        const o = await observe();
        key = pageKey(o);
        b.__reply(c.id, "The person handled it; continue from the page you see now.\n\n" + pageText(calls, o), false);
        continue;
      }
      const guard = c.name + "\u0000" + JSON.stringify(args) + "\u0000" + key;
      seen[guard] = (seen[guard] || 0) + 1;
      const lab = label(c.name, args);
      if (seen[guard] >= 3) {
        b.__reply(c.id, "Going in circles; stop.", true);
        return finishWith({ ok: false, reason: circlesOne(lab) }, calls);
      }
      b.__progress(lab);
      const action = BUILTIN.indexOf(c.name) >= 0 ? Object.assign({}, args, { do: c.name }) : { do: "tool", name: c.name, args };
      let result, failed = false;
      try { result = await timed(c.name, () => perform(st, action)); }
      catch (e) { result = "failed: " + cut(e && e.message !== undefined ? e.message : e, 300); failed = true; }
      if (!failed && result && typeof result === "object") {
        finish = result.finish;
        finishAt = Date.now();
        b.__reply(c.id, "finished: " + finish + ". The task is complete: call done now (with a note only when something lasting was learned).", false);
        continue;
      }
      await settle(b);
      const o = await observe();
      const k = pageKey(o);
      let text = String(result);
      if (k !== key) text += "\n\nThe page changed:\n" + pageText(calls, o);
      key = k;
      b.__reply(c.id, text, failed);
    }
  }

  async function turnMode() {
    let json = false, flat = false, bad = 0, nudge = "";
    const entries = [];
    let dropped = [];
    const seen = {};
    const size = () => entries.reduce((n, e) => n + (e.text || "").length + (e.raw || "").length, 0);
    const trim = () => {
      for (;;) {
        const pages = entries.filter((e) => e.kind === "page").length;
        if (size() <= TRIM_AT || pages <= 4) return;
        let second = -1, seenPages = 0;
        for (let i = 0; i < entries.length; i++) if (entries[i].kind === "page" && ++seenPages === 2) { second = i; break; }
        for (const e of entries.splice(0, second)) {
          if (e.kind === "reply") dropped.push("turn " + e.turn + ": " + cut(e.thought, 120));
          if (e.kind === "result") dropped.push(e.name + (e.error ? " (error)" : "") + ": " + cut(e.text, 150));
        }
      }
    };
    const flatText = () => {
      const parts = [headText];
      if (dropped.length) parts.push("Earlier turns, shortened:\n" + dropped.join("\n"));
      for (const e of entries) {
        if (e.kind === "reply") parts.push("You replied: " + e.text);
        else if (e.kind === "result") parts.push("→ " + e.name + (e.error ? " (error)" : "") + ": " + e.text);
        else parts.push(e.text);
      }
      return parts.join("\n\n");
    };
    const messages = () => {
      if (flat) return [{ role: "user", text: flatText() }];
      const out = [{ role: "user", text: headText }];
      if (dropped.length) out.push({ role: "user", text: "Earlier turns, shortened:\n" + dropped.join("\n") });
      for (const e of entries) {
        if (e.kind === "page") out.push({ role: "user", text: e.text });
        else if (e.kind === "reply") out.push({ role: "assistant", text: e.text, raw: e.raw || "" });
        else out.push({ role: "tool", call_id: e.id, name: e.name, text: e.text, error: !!e.error });
      }
      return out;
    };
    const addUsage = (u) => {
      if (!u) return;
      if (u.model) usage.model = u.model;
      for (const k of ["input", "output", "cache_read", "cache_write"]) usage[k] += Number(u[k]) || 0;
    };
    const turnLabel = (n) => (zh ? "第 " + n + " 步" : "Step " + n);
    const result = (id, name, text, error) => entries.push({ kind: "result", id, name, text, error });

    for (let turn = 1; turn <= limit; turn++) {
      if (Date.now() > deadline) return finishWith({ ok: false, reason: timeUp() }, turn - 1);
      let o = st.page;
      if (turn > 1) { await settle(b); o = await observe(); }
      const full = (nudge ? nudge + "\n\n" : "") + pageText(turn, o);
      nudge = "";
      const lastEntry = entries[entries.length - 1];
      if (lastEntry && lastEntry.kind === "page") entries.pop();
      else for (const e of entries) if (e.kind === "page" && e.full) { e.text = e.brief; e.full = false; }
      entries.push({ kind: "page", text: full, brief: pageBrief(turn, o), full: true });
      trim();
      // Ask the model.
      let reply = null, failure = null, thought = "", actions = null;
      const asked = Date.now();
      try {
        if (!json) {
          const r = await b.__llmTools(SYSTEM_TOOLS, messages(), defs);
          if (r.unsupported) json = true;
          else {
            addUsage(r.usage);
            if (!r.raw) flat = true;
            reply = r;
            thought = String(r.text || "");
            const calls = Array.isArray(r.calls) ? r.calls : [];
            actions = calls.map((c) => {
              const args = c.args && typeof c.args === "object" ? c.args : {};
              return BUILTIN.indexOf(c.name) >= 0 ? Object.assign({}, args, { do: c.name, __id: c.id, __name: c.name })
                                                  : { do: "tool", name: c.name, args, __id: c.id, __name: c.name };
            });
            entries.push({ kind: "reply", turn, thought, raw: flat ? "" : r.raw,
              text: flat ? thought + (calls.length ? "\n" + JSON.stringify(calls.map((c) => ({ name: c.name, args: c.args || {} }))) : "") : thought });
            if (!actions.length) actions = null;
          }
        }
        if (json) {
          const text = await b.__llm(SYSTEM_JSON, flatText());
          reply = { text };
          const got = jsonActions(firstObject(text));
          entries.push({ kind: "reply", turn, thought: got ? got.thought : "", text: String(text), raw: "" });
          if (got && got.actions.length) {
            thought = got.thought;
            actions = got.actions.map((a, i) => Object.assign({}, a, { __id: "turn" + turn + "-" + (i + 1), __name: a.do === "tool" ? String(a.name) : String(a.do) }));
          }
        }
      } catch (e) {
        failure = e;
      }
      timing.model += Date.now() - asked;
      if (failure) {
        const msg = String(failure && failure.message !== undefined ? failure.message : failure);
        b.__debug("turn " + turn + ": the model call failed: " + cut(msg, 160));
        if (++bad >= 3) return finishWith({ ok: false, reason: (zh ? "浏览器助手问模型一直没回：" : "The browser assistant's model kept not answering: ") + msg }, turn);
        continue;
      }
      b.__debug("turn " + turn + " (" + (json ? "json" : flat ? "flat" : "tools") + ")\n" + (turn === 1 ? headText + "\n\n" : "") + full + "\n--- reply ---\n" +
        String(reply.text || "") + (actions ? "\n" + JSON.stringify(actions) : ""));
      if (!actions) {
        nudge = json ? "Reply with one JSON object holding at least one action in \"actions\"." : "Call at least one tool.";
        if (++bad >= 3) return finishWith({ ok: false, reason: zh ? "浏览器助手没给出能执行的动作" : "The browser assistant gave no usable actions" }, turn);
        continue;
      }
      bad = 0;
      const plain = actions.map((a) => { const c = Object.assign({}, a); delete c.__id; delete c.__name; return c; });
      const guard = JSON.stringify(plain) + "\u0000" + signature(o);
      seen[guard] = (seen[guard] || 0) + 1;
      if (seen[guard] >= 3) return finishWith({ ok: false, reason: circles(cut(thought || JSON.stringify(plain), 80)) }, turn);
      b.__progress(thought ? cut(thought, 160) : turnLabel(turn));
      let skip = "";
      for (let i = 0; i < actions.length; i++) {
        const a = actions[i];
        if (i >= MAX_CALLS) { result(a.__id, a.__name, "skipped: at most 12 calls run per turn", true); continue; }
        if (skip) { result(a.__id, a.__name, skip, true); continue; }
        if (a.do === "done" || a.do === "fail") {
          await saveNote(a.note);
          const ok = a.do === "done";
          const text = String(ok ? a.summary || "" : a.reason || "");
          doneLine(ok, text);
          return finishWith(ok ? { ok: true, summary: text } : { ok: false, reason: text }, turn);
        }
        if (a.do === "ask_user") {
          const reason = String(a.reason || "");
          const h = await handOver(st, reason);
          deadline += h.ms;
          if (!h.handled) return finishWith({ ok: false, reason, ask_user: true }, turn);
          result(a.__id, a.__name, "The person handled it; continue from the page you see now.", false);
          skip = "skipped: the page changed while the person handled it";
          continue;
        }
        let out;
        try { out = await timed(a.__name, () => perform(st, a)); }
        catch (e) {
          result(a.__id, a.__name, "failed: " + cut(e && e.message !== undefined ? e.message : e, 300), true);
          skip = "skipped: an earlier call in this turn failed";
          continue;
        }
        if (out && typeof out === "object") {
          result(a.__id, a.__name, "finished: " + out.finish, false);
          for (let k = i + 1; k < actions.length; k++) result(actions[k].__id, actions[k].__name, "skipped: the task is finished", true);
          await reflect(out.finish);
          doneLine(true, out.finish);
          return finishWith({ ok: true, summary: out.finish }, turn);
        }
        result(a.__id, a.__name, String(out), false);
      }
    }
    return finishWith({ ok: false, reason: zh ? "浏览器助手 " + limit + " 步内没完成" : "The browser assistant did not finish within " + limit + " steps" }, limit);

    // After a tool finished the task: one chance to write down what was learned.
    async function reflect() {
      if (!notesName) return;
      const ask = "The task is finished. Did this run teach something lasting about this site or task? If so, give the complete updated notes; if not, say there is nothing new.";
      try {
        if (!json) {
          entries.push({ kind: "page", text: ask, full: false, brief: ask });
          const r = await b.__llmTools(SYSTEM_TOOLS, messages(), defs.concat([
            { name: "save_note", description: "Save the complete updated notes.", params: schema({ note: { type: "string" } }, ["note"]) },
            { name: "nothing_new", description: "Nothing lasting was learned.", params: schema({}, []) }]));
          if (!r.unsupported) {
            addUsage(r.usage);
            for (const c of r.calls || []) if (c.name === "save_note" && c.args) await saveNote(c.args.note);
            return;
          }
          json = true;
          entries.pop();
        }
        entries.push({ kind: "page", text: ask + " Reply with one JSON object {\"note\": \"...\"}, or {} when there is nothing new.", full: false, brief: ask });
        const o = firstObject(await b.__llm(SYSTEM_JSON, flatText()));
        if (o && typeof o.note === "string") await saveNote(o.note);
      } catch (e) {
        // Nothing saved.
      }
    }
  }
};
)JS";

}  // namespace

// Joins the two script halves into one JavaScript expression, whose value is the async function
// agent that the second half returns. The wrapper function keeps helpers such as norm, perform and
// BUILTIN out of the page's global scope while agent still reaches them through its closure. Those
// shared names are constants and functions only: what changes during a run, such as the current
// page, the content items and the forbidden texts, sits in the st object that agent builds anew
// for each call. Either half may be edited freely as long as its text never contains the sequence
// that closes its raw string literal.
const std::string& agentScript() {
  static const std::string s = std::string("(function () {\n") + kActions + kLoop + "})()\n//# sourceURL=agent.js\n";
  // The string is built on the first call, once even when several threads arrive together, and
  // later calls return the same object without joining again. The reference stays valid until
  // static objects are destroyed at program exit, so a caller may keep it while the program runs
  // but should not use it from a destructor that runs after that. Being const and never altered
  // after it is built, the text can be read from several threads without a lock.
  return s;
}

}  // namespace pelmar::localfn::run
