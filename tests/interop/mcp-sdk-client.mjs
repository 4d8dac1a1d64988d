// The MCP SDK's client against the assistant's tool server:
//   node mcp-sdk-client.mjs <url> <token of project A>
// Exits 0 when every check holds; prints the failed check otherwise.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';

const [url, token] = process.argv.slice(2);

async function connect(auth) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: auth } },
  });
  const client = new Client({ name: 'pelmar-interop', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

try {
  // A token no assistant has is refused before any session begins.
  await assert.rejects(connect('Bearer 00'), /401|unauthorized/i);
  await assert.rejects(connect(`bearer ${token}`), /401|unauthorized/i);

  const { client, transport } = await connect(`Bearer ${token}`);
  assert.equal(client.getServerVersion().name, 'velmont');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['a_tool', 'typed', 'empty', 'mixed']);
  assert.deepEqual(tools[0].inputSchema, { properties: {}, type: 'object' });
  assert.deepEqual(tools[1].inputSchema, { type: 'object', properties: { x: { type: 'string' } } });

  const empty = await client.callTool({ name: 'empty', arguments: {} });
  assert.deepEqual(empty.content, [{ type: 'text', text: 'ok' }]);
  assert.ok(!empty.isError);

  const mixed = await client.callTool({ name: 'mixed', arguments: { q: 1 } });
  assert.deepEqual(mixed.content, [{ type: 'text', text: 'rows' }]);

  await transport.terminateSession();
  await client.close();
  console.log('ok');
} catch (err) {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
}
