// The due benchmark's Node peers: the poll a Node program runs itself over
// the same rows, as its users write it. better-sqlite3 over the SQLite file
// (the statement prepared once) or node-postgres over the PostgreSQL table
// (a named, prepared query, one connection), then each row's body as a value
// (JSON.parse; node-postgres parses jsonb itself) and its time read with
// Date.parse, the rows whose time has come kept apart.
//   node due_peer.mjs sqlite <file> <sql>
//   node due_peer.mjs pg <address> <sql>
// Prints "ready" once connected; then, for each line read, runs one poll and
// prints "<ms> <rows> <due>".
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const [kind, where, sql] = process.argv.slice(2);

function pick(rows, body) {
  const now = Date.now();
  const due = [];
  let n = 0;
  for (const r of rows) {
    const row = body(r);
    row.id = r.id;
    const at = Date.parse(row.at);
    if (!Number.isNaN(at) && at <= now) due.push(row);
    ++n;
  }
  return [n, due.length];
}

let poll;
if (kind === "sqlite") {
  const Database = require("better-sqlite3");
  const db = new Database(where, { readonly: true });
  const stmt = db.prepare(sql);
  poll = async () => pick(stmt.all(), (r) => JSON.parse(r.body));
} else {
  const pg = require("pg");
  const client = new pg.Client({ connectionString: where });
  await client.connect();
  const query = { name: "due", text: sql };
  poll = async () => pick((await client.query(query)).rows, (r) => r.body);
}

console.log("ready");
for await (const _ of createInterface({ input: process.stdin })) {
  const t0 = performance.now();
  const [n, due] = await poll();
  console.log(`${(performance.now() - t0).toFixed(4)} ${n} ${due}`);
}
process.exit(0);
