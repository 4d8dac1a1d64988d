// The handler benchmark's peer: what a Node user writes to receive webhooks
// and hand each to a function. It checks the HMAC-SHA256 signature, stores
// the event as one JSON file (once per body, as the service does), answers,
// and a single worker runs the handler for each stored event in turn, in a
// fresh `vm` context (the way a Node user isolates runs), then records the
// outcome in the event's file.
//   node handlers_peer.mjs <handler.js> <events folder> <secret> <port file>
// GET /stats answers {"stored": n, "handled": n}.
import crypto from "node:crypto";
import fs from "node:fs";
import fsp from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import vm from "node:vm";

const [handlerFile, dir, secret, portFile] = process.argv.slice(2);
const script = new vm.Script(fs.readFileSync(handlerFile, "utf8"), { filename: "leads.js" });
fs.mkdirSync(dir, { recursive: true });

let stored = 0;
let handled = 0;
const queue = [];
let working = false;

async function runHandler(input) {
  const module = { exports: {} };
  const sandbox = { module, exports: module.exports };
  vm.createContext(sandbox);
  script.runInContext(sandbox);
  return module.exports.receive(input, {});
}

async function work() {
  if (working) return;
  working = true;
  while (queue.length > 0) {
    const file = queue.shift();
    const event = JSON.parse(await fsp.readFile(file, "utf8"));
    event.attempts++;
    try {
      await runHandler(event);
      event.status = "done";
      event.handled_at = new Date().toISOString();
    } catch (e) {
      event.error = String(e);
    }
    const tmp = file + ".tmp";
    await fsp.writeFile(tmp, JSON.stringify(event));
    await fsp.rename(tmp, file);
    handled++;
  }
  working = false;
}

const server = http.createServer((req, res) => {
  if (req.method === "GET" && req.url === "/stats") {
    const text = JSON.stringify({ stored, handled });
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
    return;
  }
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks);
    const want = "sha256=" + crypto.createHmac("sha256", secret).update(body).digest("hex");
    const got = String(req.headers["x-signature"] || "");
    if (got.length !== want.length || !crypto.timingSafeEqual(Buffer.from(got), Buffer.from(want))) {
      res.writeHead(401, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: false, error: "unauthorized" }));
      return;
    }
    const key = crypto.createHash("sha256").update(req.method + "\0\0").update(body).digest("hex");
    const id = "e" + crypto.createHash("sha256").update("leads\0" + key).digest("hex").slice(0, 20);
    const text = body.toString("utf8");
    let json;
    try {
      json = JSON.parse(text);
    } catch {}
    const event = {
      id,
      inbox: "leads",
      source: { id: "hook", type: "webhook" },
      received_at: new Date().toISOString(),
      dedupe_key: key,
      payload: { method: req.method, headers: req.headers, body: text, json },
      status: "pending",
      attempts: 0,
    };
    const file = path.join(dir, id + ".json");
    let duplicate = false;
    try {
      await fsp.writeFile(file, JSON.stringify(event), { flag: "wx" });
      stored++;
    } catch (e) {
      if (e.code !== "EEXIST") {
        res.writeHead(500, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ ok: false, error: "store failed" }));
        return;
      }
      duplicate = true;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ ok: true, id, duplicate }));
    if (!duplicate) {
      queue.push(file);
      work();
    }
  });
});
server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
