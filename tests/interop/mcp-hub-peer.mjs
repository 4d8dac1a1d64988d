// An MCP server of the SDK for the hub's tests:
//   node mcp-hub-peer.mjs stdio|http [--name N] [--bearer T | --cookie T] [--tools N]
// Over http it listens on 127.0.0.1 (a free port) and prints
// "listening http://127.0.0.1:PORT"; the MCP endpoint is /mcp, and GET
// /_count answers how many MCP requests came, GET /_seen the Cookie header of
// the last one (refused or not). --bearer and --cookie refuse
// (401) every MCP request without that Authorization bearer or Cookie value.
// --tools N lists N generated tools instead of the test set.
//
// The test set: echo (its description sized so that its JSON form is 403
// bytes), "create issue", "café", two 70-byte names that are equal in their
// first 64, json (a JSON object as text), plain, image, fail (isError),
// structured, empty, a, grow (adds the tool late), env (the named variables
// of this process), seen (the server's name and the last request's headers).
import http from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [mode, ...rest] = process.argv.slice(2);
const opt = (k) => {
  const i = rest.indexOf(k);
  return i >= 0 ? rest[i + 1] : undefined;
};
const name = opt('--name') || 'peer';
const bearer = opt('--bearer');
const cookie = opt('--cookie');
const bulk = Number(opt('--tools') || 0);

const obj = (properties = {}) => ({ type: 'object', properties });
const text = (t) => ({ content: [{ type: 'text', text: t }] });
const long = 'x'.repeat(58);

const echoSchema = obj({ message: { type: 'string' } });
const echoBase = JSON.stringify({ name: 'echo', description: '', input_schema: echoSchema }).length;
const echoDesc = 'Echoes the message back.' + '.'.repeat(403 - echoBase - 24);

let tools = [
  { name: 'echo', description: echoDesc, inputSchema: echoSchema },
  { name: 'create issue', description: 'Creates an issue', inputSchema: obj() },
  { name: 'café', description: '', inputSchema: obj() },
  { name: long + 'aaaaaaaaaaaa', description: 'first long name', inputSchema: obj() },
  { name: long + 'aaaaaaaaaaab', description: 'second long name', inputSchema: obj() },
  { name: 'json', description: 'a JSON object as text', inputSchema: obj() },
  { name: 'plain', description: 'plain text', inputSchema: obj() },
  { name: 'image', description: 'an image', inputSchema: obj() },
  { name: 'fail', description: 'fails', inputSchema: obj() },
  { name: 'structured', description: 'structured content only', inputSchema: obj() },
  { name: 'empty', description: 'nothing', inputSchema: obj() },
  { name: 'a', description: 'the tool a', inputSchema: obj() },
  { name: 'grow', description: 'adds the tool late', inputSchema: obj() },
  { name: 'env', description: 'named variables', inputSchema: obj({ names: { type: 'array' } }) },
  { name: 'seen', description: 'what the server saw', inputSchema: obj() },
];
if (bulk > 0) {
  tools = [];
  for (let i = 0; i < bulk; i++)
    tools.push({
      name: `tool_${i}`,
      description: `Generated tool number ${i}, which takes a query and a limit and answers a list.`,
      inputSchema: obj({ query: { type: 'string' }, limit: { type: 'integer' } }),
    });
}

let lastHeaders = {};
let posts = 0;
let lastCookie = '';
const png1x1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function call(req) {
  const { name: tool, arguments: args = {} } = req.params;
  switch (tool) {
    case 'echo':
      return text(String(args.message ?? ''));
    case 'json':
      return text('{"a":1,"b":[true]}');
    case 'plain':
      return text('just text');
    case 'image':
      return { content: [{ type: 'image', data: png1x1, mimeType: 'image/png' }] };
    case 'fail':
      return { content: [{ type: 'text', text: 'boom' }], isError: true };
    case 'structured':
      return { content: [], structuredContent: { n: 2 } };
    case 'empty':
      return { content: [] };
    case 'grow':
      if (!tools.some((t) => t.name === 'late')) tools.push({ name: 'late', description: 'came late', inputSchema: obj() });
      return text('grown');
    case 'late':
      return text('late');
    case 'env': {
      const out = {};
      for (const n of args.names || []) if (n in process.env) out[n] = process.env[n];
      return text(JSON.stringify(out));
    }
    case 'seen':
      return text(
        JSON.stringify({
          server: name,
          authorization: lastHeaders.authorization || '',
          cookie: lastHeaders.cookie || '',
          extra: lastHeaders['x-extra'] || '',
          region: args.region ?? null,
          protocol: lastHeaders['mcp-protocol-version'] || '',
        }),
      );
    default:
      if (tools.some((t) => t.name === tool)) return text(tool);
      return { content: [{ type: 'text', text: `unknown tool ${tool}` }], isError: true };
  }
}

function newServer() {
  const server = new Server({ name: `hub-peer-${name}`, version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => call(req));
  return server;
}

if (mode === 'stdio') {
  process.stderr.write(`hub peer ${name} started\n`);
  await newServer().connect(new StdioServerTransport());
} else {
  const httpServer = http.createServer(async (req, res) => {
    if (req.url === '/_count') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ posts }));
      return;
    }
    if (req.url === '/_seen') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ cookie: lastCookie }));
      return;
    }
    if (!req.url.startsWith('/mcp')) {
      res.statusCode = 404;
      res.end();
      return;
    }
    lastCookie = req.headers.cookie || '';
    if ((bearer && req.headers.authorization !== `Bearer ${bearer}`) || (cookie && req.headers.cookie !== cookie)) {
      res.statusCode = 401;
      res.end('unauthorized');
      return;
    }
    lastHeaders = req.headers;
    if (req.method !== 'POST') {
      res.statusCode = 405;
      res.end();
      return;
    }
    posts++;
    let body = '';
    for await (const chunk of req) body += chunk;
    // Stateless: one server and transport per request, over the shared tool list.
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const server = newServer();
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(body));
  });
  httpServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(`listening http://127.0.0.1:${httpServer.address().port}\n`);
  });
}
