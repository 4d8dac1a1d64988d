// Turns the packages of this folder into the ES modules an ES-module CDN
// serves, at the addresses a page's import map names (the module mirror's
// paths), for a loopback stand-in of the CDN in the browser tests.
//
//   node wrap.mjs <esbuild binary> <output folder>
//
// Writes one file per address and manifest.json, an object from each
// address's path to its file. CommonJS packages get their named exports
// listed; react and react-dom stay one instance each: the other modules import
// them by their bare names, which the page's import map resolves.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [esbuildArg, outArg] = process.argv.slice(2);
if (!esbuildArg || !outArg) {
  console.error("usage: node wrap.mjs <esbuild binary> <output folder>");
  process.exit(2);
}
// esbuild runs in this folder; both paths are taken from where we were started.
const esbuild = resolve(esbuildArg);
const out = resolve(outArg);
process.env.NODE_ENV = "development";
const require = createRequire(join(here, "package.json"));

const modules = [
  { path: "/react@19.2.4", cjs: "react" },
  { path: "/react@19.2.4&dev/jsx-runtime", cjs: "react/jsx-runtime", external: ["react"] },
  { path: "/react@19.2.4&dev/jsx-dev-runtime", cjs: "react/jsx-dev-runtime", external: ["react"] },
  { path: "/react-dom@19.2.4", cjs: "react-dom", external: ["react"] },
  { path: "/react-dom@19.2.4&dev/client", cjs: "react-dom/client", external: ["react", "react-dom"] },
  { path: "/react-refresh@0.18.0/runtime", cjs: "react-refresh/runtime" },
  { path: "/react-router@7.18.4", esm: "react-router", external: ["react", "react-dom"] },
  { path: "/@tailwindcss/browser@4.2.2", copy: "@tailwindcss/browser" },
];

const ident = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

function entryOf(m) {
  if (m.esm) return `export * from ${JSON.stringify(m.esm)};\n`;
  const names = Object.keys(require(m.cjs)).filter((n) => ident.test(n) && n !== "default" && n !== "__esModule");
  // By its file: a package marked external is so with all its subpaths.
  return (
    `import m from ${JSON.stringify(require.resolve(m.cjs))};\nexport default m;\n` +
    (names.length ? `export const { ${names.join(", ")} } = m;\n` : "")
  );
}

// CommonJS code that requires an external package gets it from the ES module
// the import map names.
function bannerOf(m) {
  if (!m.external || m.esm) return "";
  const imports = m.external.map((e, i) => `import * as __x${i} from ${JSON.stringify(e)};`).join("\n");
  const table = m.external.map((e, i) => `${JSON.stringify(e)}: __x${i}`).join(", ");
  return (
    `${imports}\nconst require = (n) => { const x = { ${table} }[n]; ` +
    `if (!x) throw new Error("not served: " + n); return x.default ?? x; };`
  );
}

mkdirSync(out, { recursive: true });
const manifest = {};
modules.forEach((m, i) => {
  const file = `m${i}.js`;
  manifest[m.path] = file;
  if (m.copy) {
    writeFileSync(join(out, file), readFileSync(require.resolve(m.copy)));
    return;
  }
  const args = [
    "--bundle",
    "--format=esm",
    "--platform=browser",
    "--target=es2020",
    "--define:process.env.NODE_ENV=\"development\"",
    "--log-level=error",
    `--outfile=${join(out, file)}`,
  ];
  for (const e of m.external || []) args.push(`--external:${e}`);
  const banner = bannerOf(m);
  if (banner) args.push(`--banner:js=${banner}`);
  const r = spawnSync(esbuild, args, { cwd: here, input: entryOf(m), encoding: "utf8" });
  if (r.status !== 0) {
    console.error(`${m.path}: ${r.error || r.stderr}`);
    process.exit(1);
  }
});
writeFileSync(join(out, "manifest.json"), JSON.stringify(manifest, null, 2));
