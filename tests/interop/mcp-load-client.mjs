// Concurrent MCP SDK sessions against one Streamable HTTP server, for the
// project server's benchmark:
//   node mcp-load-client.mjs <url> <sessions> <calls per session> <tool> <arguments JSON> [headers JSON]
// Opens every session first (then prints "open" and waits for one line on
// standard input, so that the caller can measure the server's memory with
// the sessions open), then calls the tool from all sessions at once. Prints
// one JSON line: {"sessions","calls","calls_per_s","p50_ms","p99_ms"}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import readline from 'node:readline';

const [url, sessionsText, callsText, tool, argsText, headersText = '{}'] = process.argv.slice(2);
const sessions = Number(sessionsText);
const calls = Number(callsText);
const args = JSON.parse(argsText);
const headers = JSON.parse(headersText);

const clients = [];
for (let i = 0; i < sessions; i++) {
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: `load-${i}`, version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
}
console.log('open');
const rl = readline.createInterface({ input: process.stdin });
await new Promise((resolve) => rl.once('line', resolve));
rl.close();

const lat = [];
const t0 = performance.now();
await Promise.all(clients.map(async (client) => {
  for (let i = 0; i < calls; i++) {
    const s = performance.now();
    await client.callTool({ name: tool, arguments: args });
    lat.push(performance.now() - s);
  }
}));
const total = (performance.now() - t0) / 1000;
lat.sort((a, b) => a - b);
const at = (q) => lat[Math.min(lat.length - 1, Math.floor(q * lat.length))];
console.log(JSON.stringify({ sessions, calls: lat.length, calls_per_s: lat.length / total, p50_ms: at(0.5),
                             p99_ms: at(0.99) }));
await Promise.all(clients.map((c) => c.close()));
