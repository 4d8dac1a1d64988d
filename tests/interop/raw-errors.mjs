// Raw protocol lines to an agent program, checking its error replies exactly:
// node raw-errors.mjs <agent program>
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

function fail(what) {
  console.error("FAIL: " + what);
  process.exit(1);
}
const timer = setTimeout(() => fail("no answer within 30 s"), 30000);

const cases = [
  [
    '{"jsonrpc":"2.0","id":1,"method":"_hoxel/foo","params":{}}',
    '{"code":-32601,"message":"Method not found","data":{"method":"_hoxel/foo"}}',
  ],
  [
    '{"jsonrpc":"2.0","id":2,"method":"_hoxel/rewind","params":"x"}',
    '{"code":-32602,"message":"Invalid params","data":"json: cannot unmarshal string into type object"}',
  ],
];

const child = spawn(process.argv[2], [], { stdio: ["pipe", "pipe", "inherit"] });
child.on("error", (e) => fail("cannot start the agent: " + e.message));
const answers = new Map();
const lines = createInterface({ input: child.stdout });
lines.on("line", (line) => {
  const msg = JSON.parse(line);
  answers.set(msg.id, msg);
  if (answers.size === cases.length) {
    cases.forEach(([, want], i) => {
      const got = JSON.stringify(answers.get(i + 1).error);
      if (got !== want) fail(`id ${i + 1}: got ${got}, want ${want}`);
    });
    console.error("ok error replies");
    child.stdin.end();
  }
});
for (const [line] of cases) child.stdin.write(line + "\n");
child.on("exit", (code) => {
  clearTimeout(timer);
  if (answers.size !== cases.length) fail("agent exited before answering");
  process.exit(code === 0 ? 0 : 1);
});
