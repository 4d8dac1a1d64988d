// Vite's dev server over a generated project, as both Vite-side benchmark
// scripts start it: JSX compiled for development by Vite's own esbuild step,
// and what vite_config.mjs gives every server. Resolves to the server and its
// base address.
import { createServer } from "vite";
import { devServerConfig, listening } from "./vite_config.mjs";

export async function startVite(root, { hmr }) {
  return listening(
    await createServer({ ...devServerConfig(root, { hmr, cacheDir: ".vite" }), esbuild: { jsx: "automatic", jsxDev: true } })
  );
}
