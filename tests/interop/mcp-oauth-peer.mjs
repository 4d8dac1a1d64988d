// An MCP server behind the SDK's OAuth router, for the hub's sign-in tests:
//   node mcp-oauth-peer.mjs [--prm-url URL] [--base URL]
// Listens on 127.0.0.1 (a free port) and prints "listening http://127.0.0.1:PORT".
// --base names the address its metadata gives for itself (the issuer and the
// MCP endpoint) when it is reached through a proxy under another address.
// The MCP endpoint /mcp answers 401 with the protected-resource metadata's
// address unless the bearer token is a live one. The provider is our own: it
// approves every authorization at once (a 302 back to the redirect address
// with code and state), issues access tokens that last 5 s, and refreshes
// them (the SDK's demo provider cannot). --prm-url names another metadata
// address in the 401 answers. GET /_fake/counts answers the number of
// registrations, code exchanges and refreshes.
import crypto from 'node:crypto';
import http from 'node:http';
import express from 'express';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidTokenError, InvalidGrantError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const args = process.argv.slice(2);
const prmOverride = args.includes('--prm-url') ? args[args.indexOf('--prm-url') + 1] : undefined;
const baseOverride = args.includes('--base') ? args[args.indexOf('--base') + 1] : undefined;
// The SDK's router takes an issuer over plain http only on localhost, unless told
// before it loads.
if (baseOverride) process.env.MCP_DANGEROUSLY_ALLOW_INSECURE_ISSUER_URL = 'true';
const { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } = await import(
  '@modelcontextprotocol/sdk/server/auth/router.js'
);
const LIFETIME = 5;

const counts = { register: 0, token: 0, refresh: 0 };
const clients = new Map();
const codes = new Map();
const access = new Map();
const refresh = new Map();
const rand = () => crypto.randomBytes(16).toString('hex');

function issue(clientId) {
  const token = rand();
  const refreshToken = rand();
  access.set(token, { clientId, expiresAt: Math.floor(Date.now() / 1000) + LIFETIME });
  refresh.set(refreshToken, clientId);
  return { access_token: token, token_type: 'bearer', expires_in: LIFETIME, refresh_token: refreshToken };
}

const provider = {
  clientsStore: {
    getClient: async (id) => clients.get(id),
    registerClient: async (client) => {
      counts.register++;
      clients.set(client.client_id, client);
      return client;
    },
  },
  async authorize(client, params, res) {
    const code = rand();
    codes.set(code, { clientId: client.client_id, challenge: params.codeChallenge });
    const to = new URL(params.redirectUri);
    to.searchParams.set('code', code);
    if (params.state) to.searchParams.set('state', params.state);
    res.redirect(302, to.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const c = codes.get(code);
    if (!c) throw new InvalidGrantError('unknown code');
    return c.challenge;
  },
  async exchangeAuthorizationCode(client, code) {
    const c = codes.get(code);
    if (!c || c.clientId !== client.client_id) throw new InvalidGrantError('unknown code');
    codes.delete(code);
    counts.token++;
    return issue(client.client_id);
  },
  async exchangeRefreshToken(client, refreshToken) {
    if (refresh.get(refreshToken) !== client.client_id) throw new InvalidGrantError('unknown refresh token');
    refresh.delete(refreshToken);
    counts.refresh++;
    return issue(client.client_id);
  },
  async verifyAccessToken(token) {
    const t = access.get(token);
    if (!t) throw new InvalidTokenError('unknown token');
    return { token, clientId: t.clientId, scopes: [], expiresAt: t.expiresAt };
  },
};

const app = express();
const httpServer = http.createServer(app);
httpServer.listen(0, '127.0.0.1', () => {
  const own = `http://127.0.0.1:${httpServer.address().port}`;
  const base = baseOverride || own;
  const mcpURL = new URL(`${base}/mcp`);
  const off = { rateLimit: false };
  app.use(
    mcpAuthRouter({
      provider,
      issuerUrl: new URL(base),
      resourceServerUrl: mcpURL,
      authorizationOptions: off,
      tokenOptions: off,
      clientRegistrationOptions: off,
      revocationOptions: off,
    }),
  );
  app.get('/_fake/counts', (req, res) => res.json(counts));
  const auth = requireBearerAuth({
    verifier: provider,
    resourceMetadataUrl: prmOverride || getOAuthProtectedResourceMetadataUrl(mcpURL),
  });
  app.post('/mcp', auth, express.json(), async (req, res) => {
    const server = new Server({ name: 'oauth-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
      tools: [{ name: 'whoami', description: 'who is signed in', inputSchema: { type: 'object', properties: {} } }],
    }));
    server.setRequestHandler(CallToolRequestSchema, async () => ({
      content: [{ type: 'text', text: `signed in as ${req.auth.clientId}` }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  process.stdout.write(`listening ${own}\n`);
});
