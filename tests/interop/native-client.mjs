// The reference SDK's client side driving the built-in engine's harness:
//   node native-client.mjs <hoxel-native-acp>     (FAKE_LLM and SCENES in the environment)
//
// A fake model provider is started on loopback, then: initialize →
// session/new → session/prompt (streamed answer, end_turn) → a prompt whose
// answer stalls, ended by session/cancel ("cancelled") → a second engine
// process loads the session and replays it: the user messages come back as
// user_message_chunk with their entry ids. Exits 0 when all held; prints
// "FAIL: …" and exits 1 otherwise.
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const harness = process.argv[2];
const fakeLLM = process.env.FAKE_LLM;
const scenes = process.env.SCENES;
if (!harness || !fakeLLM || !scenes) {
  console.error("usage: FAKE_LLM=<fake-llm> SCENES=<folder> node native-client.mjs <hoxel-native-acp>");
  process.exit(2);
}

const dir = mkdtempSync(join(tmpdir(), "native-interop-"));
const children = [];
let stopping = false;
function fail(what) {
  console.error("FAIL: " + what);
  for (const c of children) c.kill("SIGKILL");
  rmSync(dir, { recursive: true, force: true });
  process.exit(1);
}
const timer = setTimeout(() => fail("no result within 60 s"), 60000);

const fake = spawn(fakeLLM, ["--listen", "127.0.0.1:0", "--scenes", scenes], { stdio: ["ignore", "pipe", "inherit"] });
children.push(fake);
const url = await new Promise((resolve) => {
  createInterface({ input: fake.stdout }).on("line", (l) => {
    const m = /listening on (\S+)/.exec(l);
    if (m) resolve(m[1]);
  });
  fake.once("exit", () => stopping || fail("fake-llm ended early"));
});
const cfg = join(dir, "cfg.json");
writeFileSync(cfg, JSON.stringify({ providers: [{ id: "fake", baseUrl: url, models: [{ id: "test-model" }] }] }));

function engine(onUpdate) {
  const child = spawn(harness, ["--dir", dir, "--config", cfg], { stdio: ["pipe", "pipe", "inherit"] });
  children.push(child);
  child.on("error", (e) => fail("cannot start the engine: " + e.message));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const app = acp
    .client({ name: "native-interop" })
    .onNotification("session/update", ({ params }) => onUpdate(params))
    .onRequest("session/request_permission", () => ({ outcome: { outcome: "cancelled" } }));
  return { child, app, stream };
}

const updates = [];
let onHel;
const first = engine((p) => {
  updates.push(p.update);
  if (p.update.sessionUpdate === "agent_message_chunk" && p.update.content?.text === "Hel") onHel?.();
});
let sessionId;
await first.app.connectWith(first.stream, async (ctx) => {
  const init = await ctx.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  if (init.protocolVersion !== 1 || init.agentInfo?.name !== "hoxel-native") fail("initialize: " + JSON.stringify(init));
  if (init._meta?.steering?.rewind !== true) fail("initialize lost its _meta");
  console.error("ok initialize");

  const s = await ctx.request("session/new", { cwd: dir, mcpServers: [] });
  sessionId = s.sessionId;
  if (!sessionId || s.modes?.currentModeId !== "default") fail("session/new: " + JSON.stringify(s));
  console.error("ok session/new");

  const r = await ctx.request("session/prompt", { sessionId, messageId: "u-1", prompt: [{ type: "text", text: "hi" }] });
  if (r.stopReason !== "end_turn") fail("prompt: " + JSON.stringify(r));
  const text = updates.filter((u) => u.sessionUpdate === "agent_message_chunk").map((u) => u.content.text).join("");
  if (text !== "echo: hi") fail("streamed answer: " + JSON.stringify(text));
  console.error("ok session/prompt");

  const held = new Promise((res) => (onHel = res));
  const stalled = ctx.request("session/prompt", {
    sessionId,
    messageId: "u-2",
    prompt: [{ type: "text", text: "[[scene:stall-after-hel]]" }],
  });
  await held;
  await ctx.notify("session/cancel", { sessionId });
  const c = await stalled;
  if (c.stopReason !== "cancelled") fail("session/cancel: " + JSON.stringify(c));
  console.error("ok session/cancel");
});
first.child.stdin.end();
await new Promise((r) => first.child.on("exit", r));

const replayed = [];
const second = engine((p) => replayed.push(p.update));
await second.app.connectWith(second.stream, async (ctx) => {
  await ctx.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const ld = await ctx.request("session/load", { sessionId, cwd: dir, mcpServers: [] });
  if (!ld.modes) fail("session/load: " + JSON.stringify(ld));
  const users = replayed.filter((u) => u.sessionUpdate === "user_message_chunk").map((u) => u.messageId + ":" + u.content.text);
  const want = ["u-1:hi", "u-2:[[scene:stall-after-hel]]"];
  if (JSON.stringify(users) !== JSON.stringify(want)) fail("replayed user messages: " + JSON.stringify(users));
  const answers = replayed.filter((u) => u.sessionUpdate === "agent_message_chunk").map((u) => u.content.text);
  if (JSON.stringify(answers) !== JSON.stringify(["echo: hi", "Hel"])) fail("replayed answers: " + JSON.stringify(answers));
  console.error("ok session/load");
});
second.child.stdin.end();
await new Promise((r) => second.child.on("exit", r));
stopping = true;
fake.kill("SIGTERM");
clearTimeout(timer);
rmSync(dir, { recursive: true, force: true });
console.error("ok engine exited");
