// The page's runtime script: mounts the entry module and follows the
// renderer's builds over the event stream (React Refresh where it can, a
// re-mount or a reload where it cannot, build errors over the page, data
// changes handed to the page's own code).
#include "localsite/render/render.h"

namespace pelmar::localsite::render {

// Hands out the browser-side script as one string. The script uses top-level await, so the page
// has to load it as a module, after window.__VELMONT__ has been given the module table, build,
// entry and basename. React Refresh is hooked into window before react-dom/client is imported,
// because React DOM looks for that hook while it loads. Then mount draws the entry, or the overlay
// shows the build error, and messages from the event stream drive what follows.
const std::string& runtimeScript() {
  // Build messages go through one promise chain, so two updates cannot interleave at their awaits;
  // db messages bypass it. A message carrying the current build is dropped, so a hello reloads
  // just a stale page. For each boundary the old URL is registered before the new one under the
  // same id, file plus export name, which lets React Refresh pair the versions; mount skips lazy
  // modules, so their old version may not be registered yet. An empty boundary list ends the
  // update after the CSS, a missing one re-mounts. Hook errors get 300 ms to appear after mark.
  static const std::string s = R"JS(const G = window.__VELMONT__ || {};
const errors = (window.__QUENDOR_RENDER_ERRORS__ = window.__QUENDOR_RENDER_ERRORS__ || []);
const HOOKS = /hook|Should have a queue/i;
let RR = null;
try {
  RR = await import("react-refresh/runtime");
  RR = RR.default || RR;
  RR.injectIntoGlobalHook(window);
} catch (e) {
  RR = null;
  console.warn("[velmont] React Refresh unavailable, updates will re-render the page");
}
window.$RefreshReg$ = () => {};
window.$RefreshSig$ = () => (t) => t;
let table = G.modules || {};
let build = G.build;
let broken = !!G.error;
let root = null;
const { createRoot } = await import("react-dom/client");
function report(source, e) {
  errors.push({ level: "error", source, message: e && e.message ? e.message : String(e), detail: (e && e.stack) || "" });
}
function overlay(text) {
  let el = document.getElementById("__velmont_overlay");
  if (!text) { if (el) el.remove(); return; }
  if (!el) {
    el = document.createElement("pre");
    el.id = "__velmont_overlay";
    el.style.cssText = "position:fixed;inset:0;z-index:2147483647;margin:0;padding:80px 24px 24px;overflow:auto;white-space:pre-wrap;font:12px/1.6 monospace;color:#e5484d;background:rgba(10,10,10,.94)";
    document.body.appendChild(el);
  }
  el.textContent = text;
}
function isComponent(name, v) {
  return (name === "default" || /^[A-Z]/.test(name)) && (typeof v === "function" || (v && typeof v === "object" && "$$typeof" in v));
}
async function register(file, url) {
  const m = await import(url);
  if (!RR) return;
  for (const [name, v] of Object.entries(m)) if (isComponent(name, v)) RR.register(v, file + " " + name);
}
async function mount(entry) {
  const m = await import(entry);
  await Promise.all(Object.entries(table).filter(([, i]) => !i.lazy).map(([f, i]) => register(f, i.url)));
  if (!root) root = createRoot(document.getElementById("root"));
  root.render(m.createApp(G.basename || "/"));
}
if (broken) overlay(G.error);
else {
  try { await mount(G.entry); } catch (e) { report("render", e); overlay((e && e.stack) || String(e)); broken = true; }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function apply(msg) {
  if (msg.build === build) return;
  if (msg.type === "hello" || msg.type === "reload") { location.reload(); return; }
  if (msg.type === "error") {
    build = msg.build; broken = true; overlay(msg.error);
    errors.push({ level: "error", source: "build", message: String(msg.error).split("\n")[0], detail: msg.error });
    return;
  }
  if (msg.type !== "update") return;
  if (broken || window.__VELMONT_ROUTE_ERRORS__ > 0) { location.reload(); return; }
  const old = table;
  table = msg.modules || {};
  build = msg.build;
  if (msg.css !== undefined) { const st = document.getElementById("__velmont_css__"); if (st) st.textContent = msg.css; }
  if (Array.isArray(msg.boundaries) && RR) {
    if (msg.boundaries.length === 0) return;
    const mark = errors.length;
    for (const f of msg.boundaries) {
      if (old[f]) await register(f, old[f].url);
      if (table[f]) await register(f, table[f].url);
    }
    const hold = (window.__VELMONT_HOLD__ = []);
    try {
      let failed = false;
      try { RR.performReactRefresh(); } catch (e) { if (HOOKS.test(String(e && e.message))) failed = true; else throw e; }
      await sleep(300);
      if (failed || hold.length || errors.slice(mark).some((it) => HOOKS.test(it.message) || HOOKS.test(it.detail || ""))) {
        console.warn("[velmont] hooks changed, remounting the page");
        root.unmount(); root = null;
        await mount(msg.entry);
        for (let i = errors.length - 1; i >= mark; i--) if (HOOKS.test(errors[i].message) || HOOKS.test(errors[i].detail || "")) errors.splice(i, 1);
        hold.length = 0;
      }
    } finally {
      window.__VELMONT_HOLD__ = null;
      for (const it of hold) errors.push(it);
    }
    return;
  }
  await mount(msg.entry);
}
let chain = Promise.resolve();
const es = new EventSource("/_client/events");
es.onmessage = (ev) => {
  let msg;
  try { msg = JSON.parse(ev.data); } catch { return; }
  if (msg.type === "db") {
    const tables = msg.tables || [];
    for (const t of tables) window.dispatchEvent(new CustomEvent("db:changed", { detail: { table: t, remote: true } }));
    if (msg.others) window.postMessage({ type: "velmont:refresh", tables }, location.origin);
    return;
  }
  chain = chain.then(() => apply(msg)).catch(() => { console.error("[velmont] hot update failed, reloading"); location.reload(); });
};
)JS";
  // The static is built on the first call, once even when threads race for it, and lives until the
  // program exits, so callers may keep the reference. The text is the same for every page; what
  // differs per page comes from window.__VELMONT__.
  return s;
}

}  // namespace pelmar::localsite::render
