// A forward HTTP proxy for the tests of servers on other networks, on
// loopback only:
//   node http-proxy.mjs [--map <host>:<port>=<ip>:<port>]...
// prints "listening http://127.0.0.1:PORT" once it accepts connections. A
// request in absolute form for a mapped host and port is passed to its
// target (the Host header as sent); every other one, and every CONNECT, is
// answered 502. GET /_proxy/seen, addressed to the proxy itself, answers the
// "<host>:<port>" of every request it was asked to pass on, in order.
import http from "node:http";

const map = new Map();
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] !== "--map") continue;
  const [from, to] = process.argv[++i].split("=");
  map.set(from, to);
}
const seen = [];

const server = http.createServer((req, res) => {
  if (req.url === "/_proxy/seen") {
    res.writeHead(200, { "Content-Type": "application/json" });
    return res.end(JSON.stringify(seen));
  }
  let url;
  try {
    url = new URL(req.url);
  } catch {
    res.writeHead(400);
    return res.end("not a proxy request");
  }
  const key = `${url.hostname}:${url.port || (url.protocol === "https:" ? 443 : 80)}`;
  seen.push(key);
  const to = map.get(key);
  if (!to) {
    res.writeHead(502, { "Content-Type": "text/plain" });
    return res.end(`no route to ${key}`);
  }
  const at = to.lastIndexOf(":");
  const out = http.request(
    { host: to.slice(0, at), port: Number(to.slice(at + 1)), method: req.method, path: url.pathname + url.search, headers: req.headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  out.on("error", () => {
    if (!res.headersSent) res.writeHead(502);
    res.end();
  });
  req.pipe(out);
});
server.on("connect", (req, socket) => {
  seen.push(req.url);
  socket.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening http://127.0.0.1:${server.address().port}\n`);
});
