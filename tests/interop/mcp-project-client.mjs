// The MCP SDK's client against the project MCP server, over Streamable HTTP
// or over stdio by starting a program (the stdio bridge):
//   node mcp-project-client.mjs http <url> <headers JSON> <steps JSON>
//   node mcp-project-client.mjs stdio <command> <args JSON> <env JSON> <steps JSON>
// Prints one JSON object: what initialize gave (server, instructions), the
// answer of each step in order ({"error": text, "code": n} for a failed one)
// and, for stdio, the program's standard error. Steps:
//   {"op":"tools"|"prompts"|"resources"}            the names / uris listed
//   {"op":"listTools"|"listPrompts"|"listResources"} the whole lists
//   {"op":"call","name":..,"arguments":..}           a tools/call result
//   {"op":"cancel","name":..,"arguments":..,"after":ms}  a call aborted after ms
//   {"op":"prompt","name":..,"arguments":..}         a prompts/get result
//   {"op":"read","uri":..}                           a resources/read result
//   {"op":"remove","path":..}                        deletes a file here
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import fs from 'node:fs';

const [mode, ...rest] = process.argv.slice(2);

async function main() {
  let transport;
  let steps;
  let stderr = '';
  if (mode === 'http') {
    const [url, headers, stepsText] = rest;
    transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: JSON.parse(headers) } });
    steps = JSON.parse(stepsText);
  } else {
    const [command, args, env, stepsText] = rest;
    transport = new StdioClientTransport({
      command, args: JSON.parse(args), env: { ...process.env, ...JSON.parse(env) }, stderr: 'pipe',
    });
    transport.stderr?.on('data', (d) => { stderr += d.toString(); });
    steps = JSON.parse(stepsText);
  }
  const client = new Client({ name: 'pelmar-interop', version: '1.0.0' });
  const out = { results: [] };
  try {
    await client.connect(transport);
  } catch (err) {
    out.connectError = String(err && err.message ? err.message : err);
    console.log(JSON.stringify(out));
    return;
  }
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions() ?? null;
  out.capabilities = client.getServerCapabilities();
  for (const step of steps) {
    try {
      switch (step.op) {
        case 'tools': out.results.push((await client.listTools()).tools.map((t) => t.name)); break;
        case 'prompts': out.results.push((await client.listPrompts()).prompts.map((p) => p.name)); break;
        case 'resources': out.results.push((await client.listResources()).resources.map((r) => r.uri)); break;
        case 'listTools': out.results.push((await client.listTools()).tools); break;
        case 'listPrompts': out.results.push((await client.listPrompts()).prompts); break;
        case 'listResources': out.results.push((await client.listResources()).resources); break;
        case 'call':
          out.results.push(await client.callTool({ name: step.name, arguments: step.arguments ?? {} }));
          break;
        case 'cancel': {
          const ac = new AbortController();
          setTimeout(() => ac.abort('stop'), step.after ?? 500);
          out.results.push(await client.callTool({ name: step.name, arguments: step.arguments ?? {} },
            CallToolResultSchema, { signal: ac.signal }));
          break;
        }
        case 'prompt':
          out.results.push(await client.getPrompt({ name: step.name, arguments: step.arguments ?? {} }));
          break;
        case 'read': out.results.push(await client.readResource({ uri: step.uri })); break;
        case 'remove': fs.rmSync(step.path, { force: true }); out.results.push('removed'); break;
        default: out.results.push({ error: 'unknown step ' + step.op });
      }
    } catch (err) {
      out.results.push({ error: String(err && err.message ? err.message : err), code: err?.code ?? null,
                         data: err?.data ?? null });
    }
  }
  await client.close();
  if (mode !== 'http') out.stderr = stderr;
  console.log(JSON.stringify(out));
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
