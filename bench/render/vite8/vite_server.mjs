// Vite 8's dev server over a generated project, with the React plugin as a
// Vite 8 React project has it: JSX compiled for development with fast
// refresh, the React the pages use bundled once at start, nothing logged.
// Resolves to the server and its base address, as ../vite_server.mjs does.
import { createServer } from "vite";
import react from "@vitejs/plugin-react";
import { join } from "node:path";

export async function startVite(root, { hmr }) {
  const server = await createServer({
    root,
    configFile: false,
    logLevel: "silent",
    clearScreen: false,
    cacheDir: join(root, ".vite8"),
    plugins: [react()],
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr },
    optimizeDeps: { include: ["react", "react/jsx-dev-runtime"], noDiscovery: true, holdUntilCrawlEnd: false },
  });
  await server.listen();
  return { server, base: `http://127.0.0.1:${server.httpServer.address().port}` };
}
