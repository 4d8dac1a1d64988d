// An agent made with the reference SDK, serving a client program over the
// program's standard input and output: node acp-agent.mjs <client program>
//
// The client program (acp-probe-client) walks its script against this agent
// and reports; this script exits with the program's exit code.
//   "count N": N agent_message_chunk updates "0".."N-1", then a permission
//     request, a _hoxel/ask question and an unknown _hoxel/other request to
//     the client; the answer's _meta.seen says what came back.
//   "wait": held until session/cancel or the request's cancellation
//     ($/cancel_request); _test/state tells the client when it is held.
//   "hangup": the agent ends the stream while the prompt is pending.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const clientPath = process.argv[2];
if (!clientPath) {
  console.error("usage: node acp-agent.mjs <client program>");
  process.exit(2);
}
const timer = setTimeout(() => {
  console.error("FAIL: no result within 60 s");
  process.exit(1);
}, 60000);

const child = spawn(clientPath, [], { stdio: ["pipe", "pipe", "inherit"] });
child.on("error", (e) => {
  console.error("FAIL: cannot start the client: " + e.message);
  process.exit(1);
});
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

const state = { waiting: false, aborted: false };
let endWait = null;

const app = acp
  .agent({ name: "sdk-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
    authMethods: [],
    agentInfo: { name: "sdk-agent", version: "1" },
  }))
  .onRequest("session/new", () => ({ sessionId: "sdk-session-1" }))
  .onNotification("session/cancel", () => endWait?.())
  .onRequest("_test/state", (p) => p, () => ({ ...state }))
  .onRequest("session/prompt", async ({ params, signal, client }) => {
    const sessionId = params.sessionId;
    const text = params.prompt.map((b) => b.text ?? "").join("");
    if (text.startsWith("count ")) {
      const n = Number(text.slice(6));
      for (let i = 0; i < n; i++)
        await client.notify("session/update", {
          sessionId,
          update: { sessionUpdate: "agent_message_chunk", messageId: "m1", content: { type: "text", text: String(i) } },
        });
      const perm = await client.request("session/request_permission", {
        sessionId,
        toolCall: { toolCallId: "t1", title: "Write a file", kind: "edit", status: "pending" },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "deny", name: "Deny", kind: "reject_once" },
        ],
      });
      const ask = await client.request("_hoxel/ask", {
        sessionId,
        questions: [{ id: "q1", question: "Go on?", options: [{ label: "yes" }, { label: "no" }] }],
      });
      let other = 0;
      try {
        await client.request("_hoxel/other", {});
      } catch (e) {
        other = e.code;
      }
      return {
        stopReason: "end_turn",
        _meta: { seen: { permission: perm.outcome.optionId, ask: ask.answers?.q1?.[0], other } },
      };
    }
    if (text === "wait") {
      state.waiting = true;
      state.aborted = false;
      try {
        return await new Promise((resolve) => {
          endWait = () => resolve({ stopReason: "cancelled" });
          signal.addEventListener("abort", () => {
            state.aborted = true;
            resolve({ stopReason: "cancelled" });
          });
        });
      } finally {
        state.waiting = false;
        endWait = null;
      }
    }
    if (text === "hangup") {
      setImmediate(() => child.stdin.end());
      return await new Promise(() => {});
    }
    return { stopReason: "end_turn" };
  });

app.connect(stream);
const code = await new Promise((r) => child.on("exit", (c) => r(c)));
clearTimeout(timer);
if (code === 0) console.error("ok client finished its script");
process.exit(code ?? 1);
