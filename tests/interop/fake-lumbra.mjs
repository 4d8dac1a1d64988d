// A fake of the hosting platform for Pelmar's tests, on loopback only:
//   node fake-lumbra.mjs --listen 127.0.0.2:0 [--role platform|google|facebook|threads]
// prints "listening http://<ip>:<port>" once it accepts connections.
//
// Role "google" is Google's OAuth side as account connections use it: the
// authorization endpoint (auto-approves with a 302 back), the token endpoint
// (PKCE verifier, client id and secret as form fields, HTTP Basic refused;
// refresh modes) and the OpenID Connect userinfo; see the google_ state keys.
// Role "facebook" is the Graph API's code exchange, debug_token, me and
// me/permissions (fb_ keys); role "threads" the Threads Graph API's me and
// refresh_access_token (threads_ keys). The platform role also answers the
// OAuth broker: /api/pelmar/oauth/facebook/start and /threads/start send the
// browser back with a code (or error=<deny>), /threads/token checks the
// code_verifier against the start's challenge.
//
// Role "platform" answers the platform API the service relies on: OAuth
// (authorize auto-approves with a 302 back, token, dynamic registration),
// system_info, the back-office template list, the signed-in account, the
// model list, projects, sites and versions, tables, asset upload (with a
// presigned PUT address on the fake itself), the inbox relay, remote access
// (the machine list, and the tunnel's WebSocket passed on to the tunnel peer
// of tests/peers/tunnel at `tunnel_upstream`) and the MCP
// server at /api/mcp (the SDK's Streamable HTTP server, stateless, answering
// 401 unless the bearer is a live access token; its tools are whoami, the
// account's username, and echo). Every path below /api/mcp/ serves it too, so
// that a test can give each of its servers a path, and faults, of its own.
//
// The sites of `state.sites` ("<p>/<s>" -> site) are the sync engine's
// mutable sites: file_list (live, or ?version=N from `versions`), a
// site_action that applies its changes and a publish state; see `sites`.
//
// The control API under /_fake/ lets a test set state, read what was asked
// and inject faults:
//   POST /_fake/state     merge a JSON object into the state (see `state`)
//   POST /_fake/fault     {path, after, times, status, body, headers, delay_ms, close, location, endless}:
//                         after `after` requests to path (a trailing "*" matches a prefix),
//                         the next `times` are delayed, then closed without an answer, redirected
//                         (location), or answered with status, body and headers; with
//                         only a delay the request is then served as usual. endless
//                         {type, head, fill} answers 200 with that Content-Type, the head
//                         text and then fill again and again until the client goes away
//   GET  /_fake/counters  {paths: {path: n}, grants: {grant_type: n}}
//   GET  /_fake/last?path=P      the last request to P: method, path, query, headers, body
//   GET  /_fake/requests?path=P  every request to P (the last 5000); the presigned
//                                PUTs are also recorded under /_fake/s3
//   GET  /_fake/site?key=p/s     a sync site as it stands (files with their hashes)
//   POST /_fake/reset     clear counters, recorded requests and faults
import http from "node:http";
import net from "node:net";
import crypto from "node:crypto";
import { Server as MCPServer } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
}
const listen = arg("--listen", "127.0.0.1:0");
const role = arg("--role", "platform");
if (!["platform", "google", "facebook", "threads"].includes(role)) {
  console.error(`fake-lumbra: unknown role ${role}`);
  process.exit(2);
}
const [listenHost, listenPort] = [
  listen.slice(0, listen.lastIndexOf(":")).replace(/^\[(.*)\]$/, "$1"),
  Number(listen.slice(listen.lastIndexOf(":") + 1)),
];

// --- state -------------------------------------------------------------------

const state = {
  expires_in: 3600, // null: token answers carry no expires_in
  rotate_refresh: false, // a refresh answer carries a new refresh token
  deny: "", // authorize answers error=<deny> instead of a code
  system_info: { data: { deployment: "fake", edition: "", api_version: 1, capabilities: {} } },
  templates: [],
  self: { id: "u1", username: "fake-user", email: "fake@example.com", ai_credit: 4200 },
  // Accounts of other tokens (a site's own sign-in): token -> the self answer.
  selves: {},
  models: [],
  // Projects as the project list answers them: {id, name, from_project_id, created_at, site_list: [{id, name}]}.
  projects: [],
  // Project details by id (the copy answer and GET /api/p/project/<id>), raw.
  project_details: {},
  copy_answer: null, // the raw answer of POST /api/p/project (default: a new project detail)
  // publish/state answers by "<p>/<s>", raw.
  publish: {},
  // file_list entries by "<p>/<s>/<version>": [{path, body, is_dir, readonly}].
  site_files: {},
  visit_overview: { pv: 1 },
  // Tables by project id: [{id, key}]; records by "<p>/<t>": [{id, body, created_at, updated_at}].
  tables: {},
  records: {},
  aggregate: { list: [], truncated: false },
  // Content hashes the asset store already has: hash -> {file_path, file_url}.
  assets: {},
  presign_status: 200, // what the presigned PUT answers
  presign_url: null, // null: the fake's own /_fake/s3/<n>; "" makes pre-upload give an empty address
  // The machine list of remote access (GET /api/u/remote/machines, signed in):
  // [{machine_id, projects: {project id: address}}].
  remote_machines: [],
  // Where the remote-access tunnel's WebSocket (/api/u/velmont/tunnel) is
  // passed on to ("127.0.0.1:<port>" of the tunnel peer); empty: refused.
  tunnel_upstream: "",
  relay_sources: [],
  relay_events: [],
  relay_more: false,
  // Tokens a test put into a token file by hand: [{access, refresh, client_id}].
  tokens: [],
  // Role google: the client it knows, the account userinfo names ("garbage":
  // an answer that is not JSON), expires_in of its tokens (null: none),
  // whether code exchanges give a refresh token, and how refreshes answer
  // ("ok", "invalid_grant", "400": a plain 400, "500").
  google_client_id: "fake-google-id",
  google_client_secret: "fake-google-secret",
  google_email: "u@example.com",
  google_userinfo: "json",
  google_expires_in: 3599,
  google_refresh_token: true,
  google_refresh: "ok",
  // Role facebook: what the exchange answers (expires_in; null leaves it
  // out), the debug_token data, the account id, the permission entries, and
  // a 2 MiB answer of me when fb_big.
  fb_expires_in: 5184000,
  fb_debug: { is_valid: true, app_id: "1234567890123456", type: "USER", user_id: "1234", expires_at: 0, data_access_expires_at: 0 },
  fb_id: "1234",
  fb_permissions: [
    { permission: "pages_show_list", status: "granted" },
    { permission: "pages_read_engagement", status: "granted" },
    { permission: "pages_manage_posts", status: "granted" },
  ],
  fb_big: false,
  // Role threads: the account id and what a renewal answers; the broker's
  // token answer (platform role).
  threads_id: "5678",
  threads_renew_expires_in: 5184000,
  broker_threads_token: null, // null: a fresh token; else the access token answered
  broker_threads_expires_in: 5184000,
  // The sync engine's sites by "<p>/<s>": {
  //   files: [{id, path, body, hash, readonly, is_dir}]  the live site; a missing id is
  //          given one, a missing hash is the body's content hash ("" is sent as "")
  //   versions: {"<n>": [files]}   the file list of a published version
  //   publish: {...}               the publish/state answer (default: no versions)
  //   fail_paths: [path]           changes of these paths fail (the rest are applied)
  //   token: "t"                   when set, every call needs "Authorization: Bearer t"
  // }; the last site_action body of a site is kept as its `last_action`.
  sites: {},
};

const clients = new Map(); // client_id -> registration
const codes = new Map(); // code -> {client_id, redirect_uri, challenge, scope, resource}
const accessTokens = new Set();
const refreshTokens = new Map(); // refresh token -> client_id ("" matches any)
let counts = {};
let grants = {};
let recorded = {}; // path -> [request]
let faults = [];
let serial = 0;
const uploads = new Map(); // presigned key -> {id, hash, file_path, file_url}
const acked = new Set();

function next(prefix) {
  serial += 1;
  return `${prefix}-${serial}-${crypto.randomBytes(4).toString("hex")}`;
}

function addTokens(list) {
  for (const t of list || []) {
    if (t.access) accessTokens.add(t.access);
    if (t.refresh) refreshTokens.set(t.refresh, t.client_id || "");
  }
}

// --- helpers -----------------------------------------------------------------

// The platform's content hash: SHA-1 of 4 MiB blocks, 0x16 and the one block's
// digest or 0x96 and the digest of the digests, in URL-safe Base64.
function qetag(text) {
  const data = Buffer.from(text, "utf8");
  const block = 4 << 20;
  const digests = [];
  for (let at = 0; at < data.length; at += block)
    digests.push(crypto.createHash("sha1").update(data.subarray(at, at + block)).digest());
  let out;
  if (digests.length === 0) out = Buffer.from([0x16]);
  else if (digests.length === 1) out = Buffer.concat([Buffer.from([0x16]), digests[0]]);
  else out = Buffer.concat([Buffer.from([0x96]), crypto.createHash("sha1").update(Buffer.concat(digests)).digest()]);
  return out.toString("base64").replace(/\+/g, "-").replace(/\//g, "_");
}

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  const h = { "Content-Length": Buffer.byteLength(text), ...headers };
  if (typeof body !== "string" && !Object.keys(h).some((k) => k.toLowerCase() === "content-type"))
    h["Content-Type"] = "application/json";
  res.writeHead(status, h);
  res.end(text);
}

function bearer(req) {
  const h = req.headers.authorization || "";
  return h.startsWith("Bearer ") ? h.slice(7) : "";
}

function signedIn(req) {
  return accessTokens.has(bearer(req));
}

function json(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function loopback(u) {
  return u.protocol === "http:" && ["127.0.0.1", "localhost", "[::1]"].includes(u.hostname);
}

// A registered loopback address matches whatever port the service uses.
function redirectMatches(registered, given) {
  if (registered === given) return true;
  let a, b;
  try {
    a = new URL(registered);
    b = new URL(given);
  } catch {
    return false;
  }
  return loopback(a) && loopback(b) && a.hostname === b.hostname && a.pathname === b.pathname;
}

function s256(verifier) {
  return crypto.createHash("sha256").update(verifier).digest("base64url");
}

function issue(clientId, scope, withRefresh) {
  const access = next("at");
  accessTokens.add(access);
  const answer = { access_token: access, token_type: "bearer", scope };
  if (state.expires_in !== null && state.expires_in !== undefined) answer.expires_in = state.expires_in;
  if (withRefresh) {
    const refresh = next("rt");
    refreshTokens.set(refresh, clientId);
    answer.refresh_token = refresh;
  }
  return answer;
}

function faultFor(path) {
  for (const f of faults) {
    if (f.times <= 0) continue;
    const hit = f.path.endsWith("*") ? path.startsWith(f.path.slice(0, -1)) : f.path === path;
    if (hit && f.after > 0) {
      f.after -= 1;
      continue;
    }
    if (hit) {
      f.times -= 1;
      return f;
    }
  }
  return null;
}

function record(path, entry) {
  counts[path] = (counts[path] || 0) + 1;
  const list = (recorded[path] = recorded[path] || []);
  list.push(entry);
  if (list.length > 5000) list.shift();
}

// --- the control API -----------------------------------------------------------

function control(req, res, url, body) {
  const p = url.pathname;
  if (p === "/_fake/state" && req.method === "POST") {
    const v = json(body) || {};
    Object.assign(state, v);
    addTokens(v.tokens);
    return send(res, 200, { ok: true });
  }
  if (p === "/_fake/fault" && req.method === "POST") {
    const f = json(body) || {};
    f.times = f.times === undefined ? 1 : f.times;
    faults.push(f);
    return send(res, 200, { ok: true });
  }
  if (p === "/_fake/counters") return send(res, 200, { paths: counts, grants });
  if (p === "/_fake/last") {
    const list = recorded[url.searchParams.get("path")] || [];
    return send(res, 200, list.length ? list[list.length - 1] : null);
  }
  if (p === "/_fake/requests") return send(res, 200, recorded[url.searchParams.get("path")] || []);
  if (p === "/_fake/site") {
    const site = state.sites[url.searchParams.get("key")];
    if (!site) return send(res, 404, { message: "no such site" });
    return send(res, 200, { ...site, files: (site.files || []).map(listed) });
  }
  if (p === "/_fake/reset" && req.method === "POST") {
    counts = {};
    grants = {};
    recorded = {};
    faults = [];
    return send(res, 200, { ok: true });
  }
  if (p.startsWith("/_fake/s3/") && req.method === "PUT") return presignedPut(req, res, p, body);
  return send(res, 404, { message: "no such control path" });
}

// --- OAuth ---------------------------------------------------------------------

function register(req, res, body) {
  const v = json(body);
  if (!v || !Array.isArray(v.redirect_uris) || v.redirect_uris.length === 0)
    return send(res, 400, { error: "invalid_client_metadata" });
  const id = next("client");
  clients.set(id, v);
  return send(res, 201, { ...v, client_id: id, client_id_issued_at: Math.floor(Date.now() / 1000) });
}

function authorize(req, res, url) {
  const q = url.searchParams;
  const client = clients.get(q.get("client_id") || "");
  const redirect = q.get("redirect_uri") || "";
  if (!client) return send(res, 400, "unknown client_id");
  if (!client.redirect_uris.some((r) => redirectMatches(r, redirect))) return send(res, 400, "redirect_uri not registered");
  if (q.get("response_type") !== "code" || q.get("code_challenge_method") !== "S256" || !q.get("code_challenge"))
    return send(res, 400, "PKCE S256 required");
  const back = new URL(redirect);
  if (state.deny) {
    back.searchParams.set("error", state.deny);
  } else {
    const code = next("code");
    codes.set(code, {
      client_id: q.get("client_id"),
      redirect_uri: redirect,
      challenge: q.get("code_challenge"),
      scope: q.get("scope") || "",
      resource: q.get("resource") || "",
    });
    back.searchParams.set("code", code);
  }
  back.searchParams.set("state", q.get("state") || "");
  res.writeHead(302, { Location: back.toString(), "Content-Length": 0 });
  res.end();
}

function token(req, res, body, origin) {
  const f = new URLSearchParams(body);
  const grant = f.get("grant_type") || "";
  grants[grant] = (grants[grant] || 0) + 1;
  if ((req.headers["content-type"] || "") !== "application/x-www-form-urlencoded")
    return send(res, 400, { error: "invalid_request", error_description: "form body expected" });
  if (f.get("resource") !== origin + "/api") return send(res, 400, { error: "invalid_target" });
  if (grant === "authorization_code") {
    const c = codes.get(f.get("code") || "");
    codes.delete(f.get("code") || "");
    if (!c || c.client_id !== f.get("client_id") || c.redirect_uri !== f.get("redirect_uri"))
      return send(res, 400, { error: "invalid_grant", error_description: "unknown code" });
    if (s256(f.get("code_verifier") || "") !== c.challenge)
      return send(res, 400, { error: "invalid_grant", error_description: "PKCE verifier mismatch" });
    return send(res, 200, issue(c.client_id, c.scope, true));
  }
  if (grant === "refresh_token") {
    const rt = f.get("refresh_token") || "";
    if (!refreshTokens.has(rt)) return send(res, 400, { error: "invalid_grant", error_description: "refresh token refused" });
    const owner = refreshTokens.get(rt);
    if (owner && owner !== f.get("client_id")) return send(res, 400, { error: "invalid_grant" });
    const answer = issue(owner, "profile", state.rotate_refresh);
    if (state.rotate_refresh) refreshTokens.delete(rt);
    return send(res, 200, answer);
  }
  return send(res, 400, { error: "unsupported_grant_type" });
}

// --- platform API ----------------------------------------------------------------

const notConnected = (res) => send(res, 401, { message: "unauthorized" });

function projectOf(id) {
  return state.projects.find((p) => String(p.id) === id);
}

function siteRoute(res, req, parts, url, body) {
  // /api/u/project/<p>/site/<s>/<rest...>
  const [p, s] = [decodeURIComponent(parts[0]), decodeURIComponent(parts[2])];
  const rest = parts.slice(3).join("/");
  const key = `${p}/${s}`;
  if (state.sites[key]) return syncSite(res, req, state.sites[key], rest, url, body);
  if (rest === "publish/state") return send(res, 200, state.publish[key] || { current_version_id: 0, versions: [] });
  if (rest === "file_list") return send(res, 200, { list: state.site_files[`${key}/${url.searchParams.get("version")}`] || [] });
  if (rest === "file") {
    const list = state.site_files[`${key}/${url.searchParams.get("version")}`] || [];
    const want = url.searchParams.get("path");
    const f = list.find((e) => e.path === want);
    return f ? send(res, 200, { body: f.body }) : send(res, 404, { message: "file not found" });
  }
  if (!signedIn(req)) return notConnected(res);
  if (rest === "visit_stat/overview") return send(res, 200, state.visit_overview);
  if (rest === "file/s3_pre_upload" && req.method === "POST") {
    const v = json(body) || {};
    const have = state.assets[v.hash];
    if (have) return send(res, 200, { hash_exist: true, presigned_url: "", file_path: have.file_path, file_url: have.file_url, id: 0 });
    const n = next("up");
    const id = serial;
    const entry = { id, hash: v.hash, file_path: `/assets/${v.file_name}`, file_url: `https://cdn.example/${v.hash}` };
    uploads.set(n, entry);
    const origin = `http://${req.headers.host}`;
    const presigned = state.presign_url === null ? `${origin}/_fake/s3/${n}` : state.presign_url;
    return send(res, 200, { hash_exist: false, presigned_url: presigned, file_path: entry.file_path, file_url: entry.file_url, id });
  }
  return send(res, 404, { message: "route not found" });
}

// One file of a sync site as file_list answers it.
function listed(f) {
  return {
    id: f.id,
    path: f.path,
    body: f.body ?? "",
    hash: f.hash === undefined ? qetag(f.body ?? "") : f.hash,
    readonly: !!f.readonly,
    is_dir: !!f.is_dir,
  };
}

function syncSite(res, req, site, rest, url, body) {
  if (site.token && bearer(req) !== site.token) return send(res, 401, { message: "unauthorized" });
  site.files = site.files || [];
  for (const f of site.files) if (!f.id) f.id = next("f");
  if (rest === "file_list" && req.method === "GET") {
    const v = url.searchParams.get("version");
    if (v === null) return send(res, 200, { list: site.files.map(listed) });
    return send(res, 200, { list: ((site.versions || {})[v] || []).map((f) => listed({ id: f.id || "v", ...f })) });
  }
  if (rest === "publish/state" && req.method === "GET") return send(res, 200, site.publish || { versions: [], current_version_id: 0 });
  if (rest === "site_action" && req.method === "POST") {
    const v = json(body);
    if (!v || !Array.isArray(v.changes)) return send(res, 400, { message: "changes expected" });
    site.last_action = v;
    const fail = new Set(site.fail_paths || []);
    let failed = 0;
    for (const c of v.changes) {
      const spec = c.file || {};
      const byId = site.files.find((f) => spec.id && f.id === spec.id);
      const target = spec.path ?? byId?.path;
      if (fail.has(target)) {
        failed += 1;
        continue;
      }
      if (c.action === "file_create" && typeof spec.path === "string" && !site.files.some((f) => f.path === spec.path)) {
        site.files.push({ id: next("f"), path: spec.path, body: spec.body ?? "" });
      } else if (c.action === "file_update" && byId) {
        byId.body = spec.body ?? "";
        delete byId.hash;
      } else if (c.action === "file_delete" && typeof spec.path === "string" && site.files.some((f) => f.path === spec.path)) {
        site.files = site.files.filter((f) => f.path !== spec.path);
      } else {
        failed += 1;
      }
    }
    const total = v.changes.length;
    return send(res, 200, { ok: failed === 0, result: { total, success: total - failed, failed } });
  }
  return send(res, 404, { message: "route not found" });
}

function presignedPut(req, res, p, body) {
  const entry = uploads.get(p.slice("/_fake/s3/".length));
  if (!entry) return send(res, 404, "no such upload");
  if (state.presign_status === 200 || state.presign_status === 201) {
    entry.size = Buffer.byteLength(body, "latin1");
    state.assets[entry.hash] = { file_path: entry.file_path, file_url: entry.file_url };
  }
  res.writeHead(state.presign_status, { "Content-Length": 0 });
  res.end();
}

function tableRoute(res, req, p, parts, url, body) {
  // parts after /api/p/project/<p>/: ["table_list"] | ["table"] | ["table", t] | ["table", t, word]
  if (parts[0] === "table_list") {
    const limit = Number(url.searchParams.get("limit") || "0");
    return send(res, 200, { list: (state.tables[p] || []).slice(0, limit || undefined) });
  }
  if (parts[0] !== "table") return send(res, 404, { message: "route not found" });
  if (parts.length === 1 && req.method === "POST") {
    const v = json(body) || {};
    const t = { id: next("t"), key: v.key };
    (state.tables[p] = state.tables[p] || []).push(t);
    return send(res, 200, t);
  }
  const t = decodeURIComponent(parts[1]);
  const key = `${p}/${t}`;
  if (parts.length === 2 && req.method === "DELETE") {
    state.tables[p] = (state.tables[p] || []).filter((x) => x.id !== t);
    return send(res, 200, {});
  }
  const word = parts[2];
  const records = (state.records[key] = state.records[key] || []);
  const v = json(body) || {};
  if (word === "record_list") {
    // Pages in id order; the cursor is the last id of the previous page.
    const sorted = [...records].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    let start = 0;
    if (v.cursor) start = sorted.findIndex((r) => r.id > v.cursor);
    if (start < 0) start = sorted.length;
    start += v.offset || 0;
    const limit = v.limit || 1000;
    const page = sorted.slice(start, start + limit);
    // Like a platform that does not look ahead: a full page always has a cursor.
    return send(res, 200, { list: page, next_cursor: page.length === limit ? page[page.length - 1].id : "", total: sorted.length });
  }
  if (word === "record_aggregate") return send(res, 200, state.aggregate);
  if (word === "record") {
    if (req.method === "GET") {
      const r = records.find((x) => x.id === url.searchParams.get("id"));
      return r ? send(res, 200, r) : send(res, 404, { message: "record not found" });
    }
    if (req.method === "POST") {
      const r = { id: next("r"), body: v.body, created_at: new Date().toISOString() };
      records.push(r);
      return send(res, 200, { id: r.id });
    }
    if (req.method === "PUT") {
      const r = records.find((x) => x.id === v.id);
      if (!r) return send(res, 404, { message: "record not found" });
      r.body = v.body;
      return send(res, 200, {});
    }
    if (req.method === "DELETE") {
      const before = records.length;
      state.records[key] = records.filter((x) => x.id !== v.id);
      return before === state.records[key].length ? send(res, 404, { message: "record not found" }) : send(res, 200, {});
    }
  }
  return send(res, 404, { message: "route not found" });
}

function relayRoute(res, req, p, url, body) {
  if (p === "/api/u/inbox_relay/source" && req.method === "PUT") {
    const v = json(body) || {};
    const src = {
      id: next("src"),
      project: v.project,
      inbox: v.inbox,
      source: v.source,
      name: v.name || "",
      config: { verify: v.verify, notify: v.notify },
      last_received_at: null,
      url: `https://relay.example/${v.project}/${v.inbox}/${v.source}`,
    };
    state.relay_sources = state.relay_sources.filter((s) => !(s.project === v.project && s.inbox === v.inbox && s.source === v.source));
    state.relay_sources.push(src);
    return send(res, 200, src);
  }
  if (p === "/api/u/inbox_relay/source" && req.method === "DELETE") {
    const q = url.searchParams;
    const before = state.relay_sources.length;
    state.relay_sources = state.relay_sources.filter(
      (s) => !(s.project === q.get("project") && s.inbox === q.get("inbox") && (!q.has("source") || s.source === q.get("source"))),
    );
    return before === state.relay_sources.length ? send(res, 404, { message: "source not found" }) : send(res, 200, {});
  }
  if (p === "/api/u/inbox_relay/sources")
    return send(res, 200, { list: state.relay_sources.filter((s) => s.project === url.searchParams.get("project")) });
  if (p === "/api/u/inbox_relay/events") {
    const limit = Number(url.searchParams.get("limit") || "100");
    const list = state.relay_events.filter((e) => e.project === url.searchParams.get("project") && !acked.has(e.id));
    return send(res, 200, { list: list.slice(0, limit), more: state.relay_more || list.length > limit });
  }
  if (p === "/api/u/inbox_relay/events/ack" && req.method === "POST") {
    for (const r of (json(body) || {}).results || []) if (r.ok) acked.add(r.id);
    return send(res, 200, {});
  }
  return send(res, 404, { message: "route not found" });
}

// --- the platform's MCP server ------------------------------------------------------

const mcpTools = [
  { name: "whoami", description: "The signed-in account", inputSchema: { type: "object", properties: {} } },
  { name: "echo", description: "Echoes the message", inputSchema: { type: "object", properties: { message: { type: "string" } } } },
];

async function mcp(req, res, body) {
  if (!signedIn(req)) return send(res, 401, { message: "unauthorized" }, { "WWW-Authenticate": "Bearer" });
  const account = state.selves[bearer(req)] || state.self;
  const server = new MCPServer({ name: "fake-lumbra", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: mcpTools }));
  server.setRequestHandler(CallToolRequestSchema, async (r) => {
    const args = r.params.arguments || {};
    if (r.params.name === "whoami") return { content: [{ type: "text", text: account.username }] };
    if (r.params.name === "echo") return { content: [{ type: "text", text: String(args.message ?? "") }] };
    return { content: [{ type: "text", text: `unknown tool ${r.params.name}` }], isError: true };
  });
  // Stateless: one server and transport per request.
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, json(Buffer.from(body, "latin1").toString("utf8")));
}

// An answer that never ends: the head, then the fill until the client goes away.
function endless(res, e) {
  res.writeHead(200, { "Content-Type": e.type || "application/json" });
  res.write(e.head || "");
  const fill = Buffer.from(e.fill || "a".repeat(65536));
  const more = () => {
    while (!res.destroyed && res.write(fill));
    if (!res.destroyed) res.once("drain", more);
  };
  res.on("close", () => res.removeAllListeners("drain"));
  more();
}

function platform(req, res, url, body) {
  const p = url.pathname;
  if (p === "/api/mcp" || p.startsWith("/api/mcp/")) return mcp(req, res, body);
  const origin = `http://${req.headers.host}`;
  if (p === "/api/oauth/register" && req.method === "POST") return register(req, res, body);
  if (p === "/api/oauth/authorize") return authorize(req, res, url);
  if (p === "/api/oauth/token" && req.method === "POST") return token(req, res, body, origin);
  if (p === "/api/tr/system_info") return send(res, 200, state.system_info);
  if (p === "/api/p/ops_tpl_list") return send(res, 200, { list: state.templates });

  const m = p.match(/^\/api\/u\/project\/([^/]+)\/site\/([^/]+)\/(.+)$/);
  if (m) return siteRoute(res, req, [m[1], "site", m[2], ...m[3].split("/")], url, body);

  if (!signedIn(req)) return notConnected(res);
  if (p === "/api/p/self") return send(res, 200, state.selves[bearer(req)] || state.self);
  if (p === "/api/p/ai/llm/v1/models") return send(res, 200, { data: state.models });
  if (p === "/api/p/ai/feedback" && req.method === "POST") return send(res, 200, {});
  if (p === "/api/u/project_list") {
    const kind = url.searchParams.get("kind");
    return send(res, 200, { list: state.projects.filter((x) => !kind || x.kind === kind) });
  }
  if (p === "/api/p/project" && req.method === "POST") {
    if (state.copy_answer !== null) return send(res, 200, state.copy_answer);
    const v = json(body) || {};
    const id = String(next("p"));
    const detail = { id, name: v.name, sites: [{ id: next("s") }] };
    state.project_details[id] = detail;
    return send(res, 200, detail);
  }
  let mm = p.match(/^\/api\/p\/project\/([^/]+)$/);
  if (mm) {
    const id = decodeURIComponent(mm[1]);
    if (req.method === "GET") {
      const d = state.project_details[id];
      return d ? send(res, 200, d) : send(res, 404, { message: "project not found" });
    }
    if (req.method === "PUT") {
      const pr = projectOf(id);
      if (pr) pr.name = (json(body) || {}).name;
      return send(res, 200, {});
    }
  }
  mm = p.match(/^\/api\/p\/project\/([^/]+)\/(.+)$/);
  if (mm) return tableRoute(res, req, decodeURIComponent(mm[1]), mm[2].split("/"), url, body);
  mm = p.match(/^\/api\/u\/project\/([^/]+)(\/from_project)?$/);
  if (mm) {
    const id = decodeURIComponent(mm[1]);
    if (!mm[2] && req.method === "DELETE") {
      state.projects = state.projects.filter((x) => String(x.id) !== id);
      return send(res, 200, {});
    }
    if (mm[2] && req.method === "PUT") {
      const pr = projectOf(id);
      if (pr) pr.from_project_id = (json(body) || {}).from_project_id;
      return send(res, 200, {});
    }
  }
  if (p === "/api/u/remote/machines") return send(res, 200, { list: state.remote_machines });
  if (p === "/api/u/file/ack_s3_upload" && req.method === "POST") return send(res, 200, {});
  if (p.startsWith("/api/u/pelmar/")) return managed(req, res, url, body);
  if (p.startsWith("/api/u/inbox_relay/")) return relayRoute(res, req, p, url, body);
  return send(res, 404, { message: "route not found" });
}

// --- role google ------------------------------------------------------------------

function googleIssue(withRefresh) {
  const access = next("gat");
  accessTokens.add(access);
  const answer = { access_token: access, token_type: "Bearer", scope: "openid email" };
  if (state.google_expires_in !== null && state.google_expires_in !== undefined) answer.expires_in = state.google_expires_in;
  if (withRefresh) {
    const refresh = next("grt");
    refreshTokens.set(refresh, state.google_client_id);
    answer.refresh_token = refresh;
  }
  return answer;
}

function googleToken(req, res, body) {
  const f = new URLSearchParams(body);
  const grant = f.get("grant_type") || "";
  grants[grant] = (grants[grant] || 0) + 1;
  if (req.headers.authorization) return send(res, 401, { error: "invalid_client", error_description: "form fields only" });
  if ((req.headers["content-type"] || "") !== "application/x-www-form-urlencoded")
    return send(res, 400, { error: "invalid_request" });
  if (f.get("client_id") !== state.google_client_id || f.get("client_secret") !== state.google_client_secret)
    return send(res, 401, { error: "invalid_client" });
  if (grant === "authorization_code") {
    const c = codes.get(f.get("code") || "");
    codes.delete(f.get("code") || "");
    if (!c || c.redirect_uri !== f.get("redirect_uri")) return send(res, 400, { error: "invalid_grant" });
    if (s256(f.get("code_verifier") || "") !== c.challenge)
      return send(res, 400, { error: "invalid_grant", error_description: "code_verifier mismatch" });
    return send(res, 200, googleIssue(state.google_refresh_token));
  }
  if (grant === "refresh_token") {
    if (state.google_refresh === "invalid_grant") return send(res, 400, { error: "invalid_grant", error_description: "Token has been expired or revoked." });
    if (state.google_refresh === "400") return send(res, 400, "bad request");
    if (state.google_refresh === "500") return send(res, 500, "server error");
    if (!refreshTokens.has(f.get("refresh_token") || "")) return send(res, 400, { error: "invalid_grant" });
    return send(res, 200, googleIssue(false));
  }
  return send(res, 400, { error: "unsupported_grant_type" });
}

function googleRole(req, res, url, body) {
  const p = url.pathname;
  if (p === "/o/oauth2/v2/auth") {
    const q = url.searchParams;
    if (q.get("client_id") !== state.google_client_id) return send(res, 400, "invalid_client");
    if (q.get("response_type") !== "code" || q.get("code_challenge_method") !== "S256" || !q.get("code_challenge"))
      return send(res, 400, "PKCE S256 required");
    const back = new URL(q.get("redirect_uri") || "");
    if (state.deny) back.searchParams.set("error", state.deny);
    else {
      const code = next("gcode");
      codes.set(code, { redirect_uri: q.get("redirect_uri"), challenge: q.get("code_challenge") });
      back.searchParams.set("code", code);
    }
    back.searchParams.set("state", q.get("state") || "");
    res.writeHead(302, { Location: back.toString(), "Content-Length": 0 });
    return res.end();
  }
  if (p === "/token" && req.method === "POST") return googleToken(req, res, body);
  if (p === "/v1/userinfo") {
    if (!signedIn(req)) return send(res, 401, { error: "invalid_token" });
    if (state.google_userinfo === "garbage") return send(res, 200, "<html>not json", { "Content-Type": "text/html" });
    return send(res, 200, { sub: "1", email: state.google_email, email_verified: true });
  }
  return send(res, 404, { error: "not_found" });
}

// --- the managed Instagram service (platform role) -------------------------------------
// state.ig: {connections: [...] (as the service describes them), bind: the
// connection bind answers (default: the first one), auth_url, op_answer
// (what an operation answers, raw JSON text allowed), list_raw (a raw list
// answer)}; bindings answer pmbn_ and 40 characters.

function managed(req, res, url, body) {
  const p = url.pathname;
  const ig = state.ig || {};
  const conns = ig.connections || [];
  if (p === "/api/u/pelmar/bindings" && req.method === "POST") return send(res, 200, { binding: next("pmbn_b").padEnd(45, "x").slice(0, 45) });
  if (p === "/api/u/pelmar/instagram/authorize" && req.method === "POST") {
    const v = json(body) || {};
    return send(res, 200, { authorization_url: ig.auth_url || `https://www.facebook.com/v26.0/dialog/oauth?state=${encodeURIComponent(v.state || "")}` });
  }
  if (p === "/api/u/pelmar/instagram/bind" && req.method === "POST") return send(res, 200, ig.bind || conns[0] || {});
  if (p === "/api/u/pelmar/instagram/connections") {
    if (ig.list_raw !== undefined) return send(res, 200, ig.list_raw);
    return send(res, 200, { connections: conns });
  }
  const m = p.match(/^\/api\/u\/pelmar\/instagram\/connections\/([^/]+)(\/operations|\/check)?$/);
  if (m) {
    const id = decodeURIComponent(m[1]);
    const c = conns.find((x) => x.id === id);
    if (m[2] === "/operations") return send(res, 200, ig.op_answer === undefined ? { ok: true } : ig.op_answer);
    if (!c) return send(res, 404, { reason: "connection_not_found" });
    if (req.method === "DELETE") return send(res, 200, { disconnected: ig.disconnected === undefined ? true : ig.disconnected });
    return send(res, 200, c);
  }
  return send(res, 404, { message: "route not found" });
}

// --- the OAuth broker (platform role) --------------------------------------------------

const brokerCodes = new Map(); // code -> challenge ("" for Facebook)

function broker(req, res, url, body) {
  const p = url.pathname;
  const q = url.searchParams;
  if (p === "/api/pelmar/oauth/facebook/start" || p === "/api/pelmar/oauth/threads/start") {
    const back = new URL(q.get("return_to") || "");
    if (state.deny) back.searchParams.set("error", state.deny);
    else {
      const code = next(p.includes("facebook") ? "fbcode" : "thcode");
      brokerCodes.set(code, q.get("code_challenge") || "");
      back.searchParams.set("code", code);
    }
    back.searchParams.set("state", q.get("state") || "");
    res.writeHead(302, { Location: back.toString(), "Content-Length": 0 });
    return res.end();
  }
  if (p === "/api/pelmar/oauth/threads/token" && req.method === "POST") {
    const f = new URLSearchParams(body);
    const challenge = brokerCodes.get(f.get("code") || "");
    brokerCodes.delete(f.get("code") || "");
    if (challenge === undefined || s256(f.get("code_verifier") || "") !== challenge)
      return send(res, 400, { error: "invalid code or code_verifier" });
    return send(res, 200, {
      access_token: state.broker_threads_token === null ? next("tht") : state.broker_threads_token,
      expires_in: state.broker_threads_expires_in,
    });
  }
  return send(res, 404, { message: "route not found" });
}

// --- roles facebook and threads ------------------------------------------------------

function facebookRole(req, res, url) {
  const p = url.pathname;
  if (p === "/v26.0/oauth/access_token") {
    const answer = { access_token: next("fbt"), token_type: "bearer" };
    if (state.fb_expires_in !== null) answer.expires_in = state.fb_expires_in;
    return send(res, 200, answer);
  }
  if (p === "/v26.0/debug_token") return send(res, 200, { data: state.fb_debug });
  if (p === "/v26.0/me") {
    if (state.fb_big) return send(res, 200, JSON.stringify({ id: state.fb_id, pad: "x".repeat(2 << 20) }));
    return send(res, 200, { id: state.fb_id });
  }
  if (p === "/v26.0/me/permissions") return send(res, 200, { data: state.fb_permissions });
  return send(res, 404, { error: { code: 803 } });
}

function threadsRole(req, res, url) {
  const p = url.pathname;
  if (p === "/v1.0/me") return send(res, 200, { id: state.threads_id });
  if (p === "/refresh_access_token") {
    if (url.searchParams.get("grant_type") !== "th_refresh_token") return send(res, 400, { error: "bad grant_type" });
    return send(res, 200, { access_token: next("thr"), token_type: "bearer", expires_in: state.threads_renew_expires_in });
  }
  return send(res, 404, { error: { code: 803 } });
}

// --- the server ----------------------------------------------------------------

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks).toString("latin1");
    const url = new URL(req.url, "http://fake");
    try {
      if (url.pathname.startsWith("/_fake/") && !url.pathname.startsWith("/_fake/s3/"))
        return control(req, res, url, body);
      const entry = {
        method: req.method,
        path: url.pathname,
        query: url.search.startsWith("?") ? url.search.slice(1) : "",
        has_query_mark: req.url.includes("?"),
        headers: req.headers,
        body: Buffer.from(body, "latin1").toString("utf8"),
      };
      record(url.pathname, entry);
      if (url.pathname.startsWith("/_fake/s3/")) record("/_fake/s3", entry);
      const f = faultFor(url.pathname);
      if (f && f.delay_ms) await new Promise((r) => setTimeout(r, f.delay_ms));
      if (f && f.close) return req.socket.destroy();
      if (f && f.endless) return endless(res, f.endless);
      if (f && f.location) {
        res.writeHead(f.status || 302, { Location: f.location, "Content-Length": 0 });
        return res.end();
      }
      if (f && f.status) return send(res, f.status, f.body === undefined ? "" : f.body, f.headers || {});
      if (url.pathname.startsWith("/_fake/s3/")) return control(req, res, url, body);
      if (role === "google") return googleRole(req, res, url, body);
      if (role === "facebook") return facebookRole(req, res, url);
      if (role === "threads") return threadsRole(req, res, url);
      if (url.pathname.startsWith("/api/pelmar/oauth/")) return broker(req, res, url, body);
      return await platform(req, res, url, body);
    } catch (e) {
      console.error("fake-lumbra:", e);
      if (!res.headersSent) send(res, 500, { message: String(e) });
    }
  });
});
// The tunnel's WebSocket goes on, bytes as they are, to the tunnel peer.
server.on("upgrade", (req, socket, head) => {
  const url = new URL(req.url, "http://fake");
  record(url.pathname, { method: req.method, path: url.pathname, query: "", has_query_mark: false, headers: req.headers, body: "" });
  if (url.pathname !== "/api/u/velmont/tunnel" || !state.tunnel_upstream) {
    socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const at = state.tunnel_upstream.lastIndexOf(":");
  const up = net.connect(Number(state.tunnel_upstream.slice(at + 1)), state.tunnel_upstream.slice(0, at), () => {
    let headLines = `${req.method} ${req.url} HTTP/1.1\r\n`;
    for (let i = 0; i < req.rawHeaders.length; i += 2) headLines += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
    up.setNoDelay(true);
    socket.setNoDelay(true);
    up.write(headLines + "\r\n");
    if (head.length) up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  const end = () => {
    up.destroy();
    socket.destroy();
  };
  up.on("error", end);
  socket.on("error", end);
  up.on("close", end);
  socket.on("close", end);
});
server.keepAliveTimeout = 30000;
server.listen(listenPort, listenHost, () => {
  const host = listenHost.includes(":") ? `[${listenHost}]` : listenHost;
  process.stdout.write(`listening http://${host}:${server.address().port}\n`);
});
