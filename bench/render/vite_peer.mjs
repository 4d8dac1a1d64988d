// The Vite side of the page build benchmark: serves the generated project
// with Vite's dev server and times what a browser's first visit costs it
// (every module fetched once, six at a time), a restart of the server (the
// same again), and one edit (from writing the file to the first answer that
// holds the change). Prints one JSON line of milliseconds.
//
//   node vite_peer.mjs <project> <modules.txt> <edited file> <marker>
import { startVite } from "./vite_server.mjs";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [root, list, edited, marker] = process.argv.slice(2);
// Keeps the process alive while Vite waits on work of its own, and gives up
// after two minutes.
const guard = setTimeout(() => {
  console.error("vite_peer: no answer within two minutes");
  process.exit(2);
}, 120_000);
const modules = readFileSync(list, "utf8").split("\n").filter(Boolean);

const start = () => startVite(root, { hmr: false });

async function fetchAll(base) {
  let next = 0;
  let bytes = 0;
  async function lane() {
    while (next < modules.length) {
      const m = modules[next++];
      const r = await fetch(`${base}/${m}`);
      if (!r.ok) throw new Error(`${m}: HTTP ${r.status}`);
      bytes += (await r.text()).length;
    }
  }
  await Promise.all(Array.from({ length: 6 }, lane));
  return bytes;
}

async function visit() {
  const t0 = performance.now();
  const { server, base } = await start();
  const ready = performance.now();
  const bytes = await fetchAll(base);
  const done = performance.now();
  return { server, base, start: ready - t0, load: done - ready, total: done - t0, bytes };
}

const cold = await visit();
await cold.server.close();
const warm = await visit();

const file = join(root, edited);
const t0 = performance.now();
writeFileSync(file, readFileSync(file, "utf8") + `\nexport const edited = "${marker}";\n`);
let edit = -1;
for (let i = 0; i < 2000; i++) {
  const r = await fetch(`${warm.base}/${edited}?t=${Date.now()}`);
  if ((await r.text()).includes(marker)) {
    edit = performance.now() - t0;
    break;
  }
  await new Promise((res) => setTimeout(res, 5));
}
await warm.server.close();
clearTimeout(guard);
console.log(
  JSON.stringify({
    cold_start: cold.start, cold_load: cold.load, cold_total: cold.total,
    warm_start: warm.start, warm_load: warm.load, warm_total: warm.total,
    edit, modules: modules.length, bytes: cold.bytes,
  })
);
