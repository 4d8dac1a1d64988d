// Runs @modelcontextprotocol/server-everything in the mode given as the first
// argument (stdio, sse, streamableHttp). Its HTTP modes would listen on every
// interface; here they listen on 127.0.0.1 only, on a free port, and print
// "listening http://127.0.0.1:PORT" on standard output once they do.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const cb = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
  this.once("listening", () => {
    process.stdout.write(`listening http://127.0.0.1:${this.address().port}\n`);
  });
  return listen.call(this, 0, "127.0.0.1", cb);
};

process.argv = [process.argv[0], "server-everything", ...process.argv.slice(2)];
await import("@modelcontextprotocol/server-everything/dist/index.js");
