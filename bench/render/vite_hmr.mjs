// The Vite side of the live-update benchmark: serves the generated project
// with Vite's dev server, puts every module in its graph (as a first visit
// does), then edits the components one after another and times, for each
// edit, the HMR message Vite sends to its pages and the first answer for the
// changed module that holds the edit. Prints one JSON line of milliseconds.
// The server comes from the module given (Vite 8's is vite8/vite_server.mjs),
// vite_server.mjs's without one.
//
//   node vite_hmr.mjs <project> <modules.txt> <components> <edits> [server module]
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [root, list, componentsArg, editsArg, serverModule] = process.argv.slice(2);
const { startVite } = await import(new URL(serverModule ?? "vite_server.mjs", import.meta.url));
const components = Number(componentsArg);
const edits = Number(editsArg);
const guard = setTimeout(() => {
  console.error("vite_hmr: not done within four minutes");
  process.exit(2);
}, 240_000);
const modules = readFileSync(list, "utf8").split("\n").filter(Boolean);

const { server, base } = await startVite(root, { hmr: true });
for (const m of modules) {
  const r = await fetch(`${base}/${m}`);
  if (!r.ok) throw new Error(`${m}: HTTP ${r.status}`);
  await r.text();
}

// Every message Vite sends to its pages passes here.
const hot = server.environments.client.hot;
const send = hot.send.bind(hot);
let waiter = null;
let kind = "";
hot.send = (payload, ...rest) => {
  if (waiter && payload && (payload.type === "update" || payload.type === "full-reload")) {
    kind = payload.type;
    const w = waiter;
    waiter = null;
    w();
  }
  return send(payload, ...rest);
};

const component = (i, version) =>
  readFileSync(join(root, `components/C${i}.tsx`), "utf8").replace(/ v\d+</, ` v${version}<`);

const message = [];
const module = [];
for (let i = 0; i < edits; i++) {
  const c = i % components;
  const file = `components/C${c}.tsx`;
  const text = component(c, i + 1);
  const got = new Promise((resolve) => {
    waiter = resolve;
  });
  const t0 = performance.now();
  writeFileSync(join(root, file), text);
  const timeout = new Promise((resolve) => setTimeout(() => resolve("timeout"), 10_000));
  if ((await Promise.race([got, timeout])) === "timeout") {
    waiter = null;
    console.error(`edit ${i}: no message within 10 s`);
    continue;
  }
  message.push(performance.now() - t0);
  for (let k = 0; k < 2000; k++) {
    const r = await fetch(`${base}/${file}?t=${Date.now()}`);
    if ((await r.text()).includes(` v${i + 1}`)) {
      module.push(performance.now() - t0);
      break;
    }
  }
}
await server.close();
clearTimeout(guard);

const pct = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.round(q * (s.length - 1)))] : -1;
};
console.log(
  JSON.stringify({
    msg_p50: pct(message, 0.5), msg_p95: pct(message, 0.95),
    mod_p50: pct(module, 0.5), mod_p95: pct(module, 0.95),
    kind, seen: message.length,
  })
);
