// The reference SDK's client side driving an agent program over its standard
// input and output: node acp-client.mjs <agent program>
//
// initialize → session/new → session/prompt: every session/update must arrive
// in send order before the prompt's answer, and the agent's _hoxel/ask request
// is answered. Then the extension error replies, and a "wait" prompt ended by
// session/cancel. Exits 0 when all held; prints "FAIL: …" and exits 1 otherwise.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const agentPath = process.argv[2];
if (!agentPath) {
  console.error("usage: node acp-client.mjs <agent program>");
  process.exit(2);
}

function fail(what) {
  console.error("FAIL: " + what);
  process.exit(1);
}
const timer = setTimeout(() => fail("no result within 60 s"), 60000);

const child = spawn(agentPath, [], { stdio: ["pipe", "pipe", "inherit"] });
child.on("error", (e) => fail("cannot start the agent: " + e.message));
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

const events = [];
let onWaiting;
const app = acp
  .client({ name: "interop-client" })
  .onNotification("session/update", ({ params }) => {
    const u = params.update;
    if (u.content?.text === "waiting") onWaiting?.();
    else events.push(u.sessionUpdate + ":" + (u.content?.text ?? ""));
  })
  .onRequest("session/request_permission", ({ params }) => ({
    outcome: { outcome: "selected", optionId: params.options[0].optionId },
  }))
  .onRequest("_hoxel/ask", (p) => p, ({ params }) => {
    events.push("ask:" + params.questions.map((q) => q.id).join(","));
    return { answers: { [params.questions[0].id]: [params.questions[0].options[0].label] } };
  });

await app.connectWith(stream, async (ctx) => {
  const init = await ctx.request("initialize", {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  });
  if (init.protocolVersion !== 1) fail("initialize answered version " + init.protocolVersion);
  if (init._meta?.steering?.supported !== true) fail("initialize lost its _meta");
  console.error("ok initialize");

  const session = await ctx.request("session/new", { cwd: process.cwd(), mcpServers: [] });
  if (!session.sessionId) fail("session/new gave no session id");
  console.error("ok session/new");

  const resp = await ctx.request("session/prompt", {
    sessionId: session.sessionId,
    prompt: [{ type: "text", text: "one two three four five" }],
  });
  events.push("response:" + resp.stopReason);
  const want = [
    "agent_message_chunk:one",
    "agent_message_chunk: two",
    "agent_message_chunk: three",
    "agent_message_chunk: four",
    "agent_message_chunk: five",
    "ask:q1",
    "agent_message_chunk:\nanswer: yes",
    "response:end_turn",
  ];
  if (JSON.stringify(events) !== JSON.stringify(want)) fail("events out of order: " + JSON.stringify(events));
  console.error("ok session/prompt");

  for (const [method, params, code, data] of [
    ["_hoxel/foo", {}, -32601, { method: "_hoxel/foo" }],
    ["_hoxel/rewind", { sessionId: 5 }, -32602, "json: cannot unmarshal number into field sessionId of type string"],
  ]) {
    try {
      await ctx.request(method, params);
      fail(method + " succeeded");
    } catch (e) {
      if (e.code !== code || JSON.stringify(e.data) !== JSON.stringify(data))
        fail(method + ": " + JSON.stringify({ code: e.code, message: e.message, data: e.data }));
    }
  }
  const rewound = await ctx.request("_hoxel/rewind", { sessionId: session.sessionId, messageId: "m" });
  if (rewound.sessionId !== session.sessionId) fail("_hoxel/rewind: " + JSON.stringify(rewound));
  console.error("ok extension methods");

  // The agent says "waiting" once it holds the prompt; only then is there something to cancel.
  const held = new Promise((r) => (onWaiting = r));
  const waiting = ctx.request("session/prompt", { sessionId: session.sessionId, prompt: [{ type: "text", text: "wait" }] });
  await held;
  await ctx.notify("session/cancel", { sessionId: session.sessionId });
  const cancelled = await waiting;
  if (cancelled.stopReason !== "cancelled") fail("session/cancel: " + JSON.stringify(cancelled));
  console.error("ok session/cancel");
});

child.stdin.end();
const code = await new Promise((r) => child.on("exit", (c) => r(c)));
if (code !== 0) fail("agent exited with " + code);
clearTimeout(timer);
console.error("ok agent exited");
