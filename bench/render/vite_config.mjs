// What the Vite-side benchmark scripts give every Vite dev server they start
// over a generated project, whichever Vite it is: nothing logged, a cache
// folder of its own in the project, a loopback port, and the React the pages
// use bundled once when the server starts, not found while the first modules
// are being served. Imports no Vite: each server module brings its own.
import { join } from "node:path";

export function devServerConfig(root, { hmr, cacheDir }) {
  return {
    root,
    configFile: false,
    logLevel: "silent",
    clearScreen: false,
    cacheDir: join(root, cacheDir),
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr },
    optimizeDeps: { include: ["react", "react/jsx-dev-runtime"], noDiscovery: true, holdUntilCrawlEnd: false },
  };
}

// Starts the server made and resolves to it and its base address.
export async function listening(server) {
  await server.listen();
  return { server, base: `http://127.0.0.1:${server.httpServer.address().port}` };
}
