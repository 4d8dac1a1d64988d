// Vite's dev server over a generated project, as both Vite-side benchmark
// scripts start it: JSX compiled for development, the React the pages use
// bundled once at start, nothing logged. Resolves to the server and its base
// address.
import { createServer } from "vite";
import { join } from "node:path";

export async function startVite(root, { hmr }) {
  const server = await createServer({
    root,
    configFile: false,
    logLevel: "silent",
    clearScreen: false,
    cacheDir: join(root, ".vite"),
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr },
    esbuild: { jsx: "automatic", jsxDev: true },
    // The React the pages use is bundled once when the server starts, not
    // found while the first modules are being served.
    optimizeDeps: { include: ["react", "react/jsx-dev-runtime"], noDiscovery: true, holdUntilCrawlEnd: false },
  });
  await server.listen();
  return { server, base: `http://127.0.0.1:${server.httpServer.address().port}` };
}
