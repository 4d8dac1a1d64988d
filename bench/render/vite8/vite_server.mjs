// Vite 8's dev server over a generated project, with the React plugin as a
// Vite 8 React project has it (JSX compiled for development, fast refresh),
// and what ../vite_config.mjs gives every server. Resolves to the server and
// its base address, as ../vite_server.mjs does.
import { createServer } from "vite";
import react from "@vitejs/plugin-react";
import { devServerConfig, listening } from "../vite_config.mjs";

export async function startVite(root, { hmr }) {
  return listening(await createServer({ ...devServerConfig(root, { hmr, cacheDir: ".vite8" }), plugins: [react()] }));
}
