// The MCP SDK's own Client as the benchmark's peer: N sequential echo calls
// to server-everything, over stdio (it starts mcp-everything.mjs itself) or
// Streamable HTTP (an address):
//   node mcp-bench-client.mjs stdio|<url> <calls>
// Prints one JSON line: {"calls":N,"calls_per_s":..,"p50_ms":..,"p99_ms":..}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [where, n = '1000'] = process.argv.slice(2);
const calls = Number(n);
const here = new URL('.', import.meta.url).pathname;
const transport =
  where === 'stdio'
    ? new StdioClientTransport({ command: process.execPath, args: [`${here}mcp-everything.mjs`, 'stdio'], stderr: 'ignore' })
    : new StreamableHTTPClientTransport(new URL(where));
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(transport);
const lat = [];
const t0 = performance.now();
for (let i = 0; i < calls; i++) {
  const s = performance.now();
  await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
  lat.push(performance.now() - s);
}
const total = (performance.now() - t0) / 1000;
lat.sort((a, b) => a - b);
const at = (q) => lat[Math.min(lat.length - 1, Math.floor(q * lat.length))];
console.log(JSON.stringify({ calls, calls_per_s: calls / total, p50_ms: at(0.5), p99_ms: at(0.99) }));
await client.close();
