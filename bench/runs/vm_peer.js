// The runs benchmark's peer: a warm Node server that runs a bundled function
// the way a Node user would isolate runs, each in a fresh `vm` context, and
// answers POST /run with the same event stream as the service (a start
// event, then the result).
//   node vm_peer.js <bundle.js> <port file>
// Prints nothing; writes the port it listens on into <port file>.
"use strict";
const http = require("http");
const fs = require("fs");
const vm = require("vm");

const [bundleFile, portFile] = process.argv.slice(2);
const script = new vm.Script(fs.readFileSync(bundleFile, "utf8"), { filename: "local.js" });
let next = 0;

async function run(fn, input) {
  const module = { exports: {} };
  const sandbox = {
    module,
    exports: module.exports,
    require: (n) => {
      throw new TypeError("no require: " + n);
    },
  };
  vm.createContext(sandbox);
  script.runInContext(sandbox);
  const ctx = { sleep: (ms) => new Promise((r) => setTimeout(r, ms)) };
  return module.exports[fn](input, ctx);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const started = Date.now();
    const id = "r" + next++;
    try {
      const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      const [, fn] = String(body.fn).split(".");
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", "x-pelmar-run": id });
      res.write("data: " + JSON.stringify({ type: "start", data: { id, fn: body.fn } }) + "\n\n");
      const value = await run(fn, body.input);
      res.end("data: " + JSON.stringify({ type: "result", data: { value, ms: Date.now() - started } }) + "\n\n");
    } catch (e) {
      res.end("data: " + JSON.stringify({ type: "error", data: { message: String(e) } }) + "\n\n");
    }
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
