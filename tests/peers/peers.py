#!/usr/bin/env python3
"""The real Claude Code and Codex programs as peers of the adapters.

Each check drives `acp-stdio claude` or `acp-stdio codex` as an ACP client
would, with the real program as the adapter's child, against fake-llm on
loopback for model turns. run.sh starts this inside a network namespace that
has only loopback (where it can make one; else PEERS_PROXY names a closed
loopback port that every proxy variable of the programs points at), with an environment of its own making (no key or token of
the caller's reaches the programs).

Usage: peers.py --acp-stdio BIN --fake-llm BIN --tap tap.sh --claude BIN
                --codex BIN --work DIR --models-catalogs BIN --pelmar BIN
Prints "ok: <check>" or "FAIL: <check>: <why>" per check and "note: ..." for
what the programs did that the checks only report, then "N passed, N failed".
Exit status 1 when a check failed.
"""

import argparse
import glob
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request
import uuid

CALL_LIMIT = 60  # seconds for any one ACP request, a model turn included
CLOSE_LIMIT = 30  # seconds for acp-stdio to stop its children and exit

passed = 0
failed = 0


def expect(name, ok, why=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {name}", flush=True)
    else:
        failed += 1
        print(f"FAIL: {name}: {why}", flush=True)


def note(text):
    print(f"note: {text}", flush=True)


def cut(v, n=400):
    s = v if isinstance(v, str) else json.dumps(v)
    return s if len(s) <= n else s[:n] + "…"


def json_lines(path):
    """[(object, raw bytes)] of a JSON-lines file's object lines; [] when there is no file."""
    lines = []
    if os.path.exists(path):
        with open(path, "rb") as fh:
            for raw in fh:
                try:
                    v = json.loads(raw)
                except ValueError:
                    continue
                if isinstance(v, dict):
                    lines.append((v, raw.rstrip(b"\n")))
    return lines


class Acp:
    """One acp-stdio process and the client side of its connection. Requests
    from the agent are answered on the reader thread: permission requests with
    the allowing option of kind `prefer` (else the first allowing one),
    questions with each one's first option, anything else with "Method not
    found"."""

    def __init__(self, argv, env, cwd, log):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env, cwd=cwd)
        self.cv = threading.Condition()
        self.wmu = threading.Lock()
        self.answers = {}
        self.marks = {}  # request id → how many updates had arrived when its answer did
        self.updates = []  # params of session/update notifications, in order
        self.asked = []  # requests the agent sent
        self.bad = []  # lines that were not JSON
        self.eof = False
        self.next = 0
        self.prefer = "allow_once"
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _write(self, msg):
        with self.wmu:
            self.p.stdin.write((json.dumps(msg) + "\n").encode())
            self.p.stdin.flush()

    def _read(self):
        for raw in self.p.stdout:
            try:
                m = json.loads(raw)
            except ValueError:
                with self.cv:
                    self.bad.append(raw[:200])
                continue
            if "method" in m and "id" in m:
                self._serve(m)
                continue
            with self.cv:
                if "method" in m:
                    if m["method"] == "session/update":
                        self.updates.append(m.get("params", {}))
                else:
                    self.answers[m.get("id")] = m
                    self.marks[m.get("id")] = len(self.updates)
                self.cv.notify_all()
        with self.cv:
            self.eof = True
            self.cv.notify_all()

    def _serve(self, m):
        with self.cv:
            self.asked.append(m)
        if m["method"] == "_hoxel/ask":
            # Every question answered with its first option.
            answers = {q.get("id", ""): [q["options"][0]["label"]] for q in m.get("params", {}).get("questions", [])
                       if q.get("options")}
            self._write({"jsonrpc": "2.0", "id": m["id"], "result": {"answers": answers}})
        elif m["method"] == "session/request_permission":
            options = m.get("params", {}).get("options", [])
            allow = [o for o in options if str(o.get("kind", "")).startswith("allow")]
            if allow:
                pick = next((o for o in allow if o.get("kind") == self.prefer), allow[0])
                result = {"outcome": {"outcome": "selected", "optionId": pick["optionId"]}}
            else:
                result = {"outcome": {"outcome": "cancelled"}}
            self._write({"jsonrpc": "2.0", "id": m["id"], "result": result})
        else:
            self._write({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32601, "message": "Method not found"}})

    def send(self, method, params):
        """Sends a request without waiting; the id for wait."""
        with self.cv:
            self.next += 1
            i = self.next
        self._write({"jsonrpc": "2.0", "id": i, "method": method, "params": params})
        return i

    def wait(self, i, limit=CALL_LIMIT):
        """The answer to request i (a whole JSON-RPC message); raises on a deadline or an early end."""
        end = time.monotonic() + limit
        with self.cv:
            while i not in self.answers:
                if self.eof:
                    raise RuntimeError(f"acp-stdio ended before answering request {i}")
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"no answer to request {i} within {limit} s")
                self.cv.wait(left)
            return self.answers.pop(i)

    def call(self, method, params, limit=CALL_LIMIT):
        try:
            return self.wait(self.send(method, params), limit)
        except RuntimeError as ex:
            raise RuntimeError(f"{method}: {ex}") from None

    def notify(self, method, params):
        self._write({"jsonrpc": "2.0", "method": method, "params": params})

    def result(self, method, params, limit=CALL_LIMIT):
        """The result of a call that must succeed."""
        a = self.call(method, params, limit)
        if "result" not in a:
            raise RuntimeError(f"{method} failed: {cut(a.get('error'))}")
        return a["result"]

    def answered(self, method, params, limit=CALL_LIMIT):
        """The result of a call; None with a failed check when the adapter does not
        answer the method ("Method not found")."""
        a = self.call(method, params, limit)
        if a.get("error", {}).get("code") == -32601:
            expect(f"{self.p.args[-1]}: the adapter answers {method}", False, f"answer {cut(a)}")
            return None
        if "result" not in a:
            raise RuntimeError(f"{method} failed: {cut(a.get('error'))}")
        return a["result"]

    def wait_until(self, pred, limit=CALL_LIMIT):
        """Waits until pred() (called under the connection's lock, on every message) holds;
        its last value, falsy past the limit or at the end of the output."""
        end = time.monotonic() + limit
        with self.cv:
            while True:
                v = pred()
                left = end - time.monotonic()
                if v or left <= 0 or self.eof:
                    return v
                self.cv.wait(left)

    def wait_update(self, sid, kind, limit=CALL_LIMIT):
        """The first session/update of a kind for a session, waited for; None past the limit."""
        def find():
            return next((u["update"] for u in self.updates if u.get("sessionId") == sid
                         and u.get("update", {}).get("sessionUpdate") == kind), None)
        return self.wait_until(find, limit)

    def updates_of(self, sid):
        with self.cv:
            return [u.get("update", {}) for u in self.updates if u.get("sessionId") == sid]

    def close(self):
        """Ends standard input and waits for the exit; kills it past the limit."""
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            return self.p.wait(CLOSE_LIMIT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None


class FakeLLM:
    """fake-llm on a free loopback port."""

    def __init__(self, binary, log):
        self.p = subprocess.Popen([binary, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.p.stdout.readline()  # ends at its exit should it fail to listen
        m = re.search(r"listening on (http://\S+)", line)
        if not m:
            self.stop()
            raise RuntimeError(f"fake-llm did not start: {line!r}")
        self.url = m.group(1)

    def requests(self):
        with urllib.request.urlopen(self.url + "/_fake/requests", timeout=10) as r:
            return json.load(r)

    def queue(self, scene):
        req = urllib.request.Request(self.url + "/_fake/queue", data=json.dumps(scene).encode(), method="POST")
        urllib.request.urlopen(req, timeout=10).close()

    def release(self):
        req = urllib.request.Request(self.url + "/_fake/release", data=b"", method="POST")
        urllib.request.urlopen(req, timeout=10).close()

    def reset(self):
        urllib.request.urlopen(urllib.request.Request(self.url + "/_fake/reset", method="POST"), timeout=10).close()

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class Tap:
    """What tap.sh kept of each run of a program: argv, lines in and out."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)

    def runs(self):
        """[(pid, argv, [lines in], [lines out])] in start order."""
        out = []
        for f in glob.glob(os.path.join(self.dir, "*.argv")):
            pid = int(os.path.basename(f).split(".")[0])
            with open(f) as fh:
                argv = json.load(fh)
            out.append((os.path.getmtime(f), pid, argv, self._lines(pid, "in"), self._lines(pid, "out")))
        out.sort(key=lambda r: (r[0], r[1]))
        return [r[1:] for r in out]

    def _lines(self, pid, kind):
        return json_lines(os.path.join(self.dir, f"{pid}.{kind}"))

    def kill_all(self):
        """Ends every process group the adapters started through the tap (each child
        leads its own group), should one outlive its adapter."""
        for pid, *_ in self.runs():
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass


def project_folder(cwd):
    # How Claude Code names the project folder of a working folder, as the
    # adapter assumes it; only used to say where the file was expected.
    return re.sub(r"[^a-zA-Z0-9]", "-", cwd)


class Env:
    """The environment of one check: its own home, folders and tap."""

    def __init__(self, args, name, fake=None):
        self.args = args
        self.fake = fake  # its record is kept with the check's files; cleared for the check
        if fake:
            fake.reset()
        self.root = os.path.join(args.work, name)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.tap = Tap(os.path.join(self.root, "tap"))
        self.log = open(os.path.join(self.root, "stderr.log"), "ab")
        self.acps = []

    def base(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "TMPDIR": self.root,
            "TAP_DIR": self.tap.dir,
        }
        proxy = os.environ.get("PEERS_PROXY")
        if proxy:
            # No network namespace (run.sh): what would leave the machine goes to a closed
            # loopback port instead; loopback itself (fake-llm) goes direct.
            for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
                env[name] = env[name.lower()] = proxy
            env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost,::1"
        return env

    def folder(self, name):
        """A new folder of the check's."""
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path

    def acp(self, engine, env, cwd):
        """acp-stdio for an engine, past `initialize`."""
        a = Acp([self.args.acp_stdio, engine], env, cwd, self.log)
        self.acps.append(a)
        a.result("initialize", {"protocolVersion": 1})
        return a

    def finish(self):
        if self.fake:
            with open(os.path.join(self.root, "fake-requests.json"), "w") as fh:
                json.dump(self.fake.requests(), fh)
        for n, a in enumerate(self.acps):
            if a.p.poll() is None:
                a.close()
            # What the client saw, for a look at a kept run (run.sh with PEERS_KEEP set).
            with open(os.path.join(self.root, f"acp-{n}.jsonl"), "w") as fh:
                for u in a.updates:
                    fh.write(json.dumps(u) + "\n")
        self.tap.kill_all()
        self.log.close()


# ---- Claude Code -------------------------------------------------------------


def claude_env(e, config):
    env = e.base()
    env.update({
        "CLAUDE_CONFIG_DIR": config,
        "HOXEL_CLAUDE_BIN": e.args.tap,
        "TAP_REAL": e.args.claude,
        # No update checks, telemetry, error reports or other traffic the turn does not need.
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "DISABLE_AUTOUPDATER": "1",
        "DISABLE_TELEMETRY": "1",
        "DISABLE_ERROR_REPORTING": "1",
    })
    return env


def claude_fake_env(e, fake):
    """(configuration folder, environment) for Claude Code with fake-llm as its Messages server."""
    config = os.path.join(e.root, "config")
    env = claude_env(e, config)
    env.update({"ANTHROPIC_BASE_URL": fake.url, "ANTHROPIC_API_KEY": "sk-ant-dummy-peers"})
    return config, env


def control_answer(run, subtype):
    """The control_response that answered the child's first control_request of subtype."""
    _, _, ins, outs = run
    ids = [m["request_id"] for m, _ in ins
           if m.get("type") == "control_request" and m.get("request", {}).get("subtype") == subtype]
    for m, _ in outs:
        r = m.get("response", {})
        if m.get("type") == "control_response" and r.get("request_id") in ids:
            return r
    return None


def check_claude_offline(args):
    """The initialize control answer and a prompt with no credentials."""
    e = Env(args, "claude-offline")
    try:
        cwd = e.folder("project")
        a = e.acp("claude", claude_env(e, os.path.join(e.root, "config")), cwd)
        sid = a.result("session/new", {"cwd": cwd, "mcpServers": []})["sessionId"]
        answer = a.call("session/prompt", {"sessionId": sid, "prompt": [{"type": "text", "text": "hello"}]})
        err = answer.get("error") or {}
        data = err.get("data") or {}
        expect("claude: a prompt without credentials asks for a login",
               err.get("code") == -32000 and data.get("loginCommand") == "claude auth login",
               f"answer was {cut(answer)}")
        if data.get("error"):
            note(f"claude without credentials: {data['error']!r}")

        runs = e.tap.runs()
        init = control_answer(runs[0], "initialize") if runs else None
        body = (init or {}).get("response") or {}
        expect("claude: the initialize answer lists commands and the permission mode",
               init is not None and init.get("subtype") == "success" and isinstance(body.get("commands"), list)
               and len(body["commands"]) > 0 and isinstance(body.get("current_permission_mode"), str)
               and body["current_permission_mode"] != "",
               f"answer was {cut(init)}")
        # What the first child reported is what the next session offers.
        r = a.result("session/new", {"cwd": cwd, "mcpServers": []})
        models = [o for o in r.get("configOptions", []) if o.get("id") == "model"]
        names = {m.get("value") for m in body.get("models", [])}
        offered = {o.get("value") for o in (models[0].get("options", []) if models else [])}
        expect("claude: sessions offer the models the program reported",
               bool(offered) and offered <= names | {"default"},
               f"offered {sorted(offered)}, reported {sorted(names)}")
        expect("claude: sessions start in the program's permission mode",
               r.get("modes", {}).get("currentModeId") == body.get("current_permission_mode"),
               f"{r.get('modes', {}).get('currentModeId')} vs {body.get('current_permission_mode')}")
        # The new session's child starts at once; its commands reach the client.
        cmds = a.wait_update(r["sessionId"], "available_commands_update")
        names = {c.get("name") for c in (cmds or {}).get("availableCommands", [])}
        expect("claude: the program's commands reach the client",
               bool(names) and names <= {c.get("name") for c in body.get("commands", [])},
               f"update {cut(cmds)}")
        code = a.close()
        expect("claude: acp-stdio ends cleanly when its input ends", code == 0, f"exit status {code}")
    finally:
        e.finish()


def user_lines(path):
    """[(entry, raw bytes)] of the transcript's prompt lines (user lines that are not tool results)."""
    out = []
    for v, raw in json_lines(path):
        if v.get("type") != "user":
            continue
        content = (v.get("message") or {}).get("content")
        if isinstance(content, list) and any(isinstance(b, dict) and b.get("type") == "tool_result" for b in content):
            continue
        out.append((v, raw))
    return out


def prompt(a, sid, text, msg_id=None):
    params = {"sessionId": sid, "prompt": [{"type": "text", "text": text}]}
    if msg_id:
        params["messageId"] = msg_id
    return a.call("session/prompt", params)


def streamed_text(updates):
    return "".join(u.get("content", {}).get("text", "") for u in updates
                   if u.get("sessionUpdate") == "agent_message_chunk")


def check_cancel(engine, a, sid, fake):
    """A turn whose model answer stalls after its first piece is cancelled; the session then
    takes another turn."""
    fake.queue({"name": "stall", "steps": [{"text": "Hel"}, {"stall": True}]})
    before = len(a.updates)
    i = a.send("session/prompt", {"sessionId": sid, "prompt": [{"type": "text", "text": "peer stall"}]})
    # Cancel once the turn has streamed its first piece (or has ended after all).
    a.wait_until(lambda: i in a.answers or "Hel" in streamed_text(
        [u.get("update", {}) for u in a.updates[before:] if u.get("sessionId") == sid]))
    a.notify("session/cancel", {"sessionId": sid})
    answer = a.wait(i)
    expect(f"{engine}: a cancelled turn ends cancelled", answer.get("result", {}).get("stopReason") == "cancelled",
           f"answer was {cut(answer)}")
    answer = prompt(a, sid, "peer after cancel")
    expect(f"{engine}: the session takes a turn after a cancel",
           answer.get("result", {}).get("stopReason") == "end_turn"
           and "peer after cancel" in streamed_text(a.updates_of(sid)), f"answer was {cut(answer)}")


def check_tool(engine, a, sid, fake, tool, args, asks):
    """A turn in which the model runs a shell command: the command's card, its output, the answer
    built on it, and (asks) the permission request that let it run."""
    fake.queue({"name": "tool", "steps": [{"tool": {"id": "call_peer_1", "name": tool, "args": [json.dumps(args)]}}]})
    before, asked = len(a.updates), len(a.asked)
    answer = prompt(a, sid, "peer tool")
    ups = [u.get("update", {}) for u in a.updates[before:] if u.get("sessionId") == sid]
    expect(f"{engine}: a turn with a tool call ends end_turn", answer.get("result", {}).get("stopReason") == "end_turn",
           f"answer was {cut(answer)}")
    cards = [u for u in ups if u.get("sessionUpdate") == "tool_call" and u.get("toolCallId") == "call_peer_1"]
    expect(f"{engine}: the command shows as an execute card", len(cards) == 1 and cards[0].get("kind") == "execute",
           f"cards {cut(cards)}")
    done = [u for u in ups if u.get("sessionUpdate") == "tool_call_update" and u.get("toolCallId") == "call_peer_1"
            and u.get("status") == "completed"]
    expect(f"{engine}: the card completes with the command's output",
           len(done) >= 1 and "peer-tool-ran" in json.dumps(done), f"updates {cut(done)}")
    expect(f"{engine}: the answer follows the command's output", "peer-tool-ran" in streamed_text(ups),
           f"streamed {cut(streamed_text(ups))!r}")
    if asks:
        perms = [m for m in a.asked[asked:] if m.get("method") == "session/request_permission"]
        expect(f"{engine}: the command asked the client for permission",
               len(perms) == 1 and perms[0]["params"].get("toolCall", {}).get("toolCallId") == "call_peer_1",
               f"requests {cut(perms)}")


def check_question(engine, a, sid, fake, tool, args):
    """A turn in which the model asks the user a question: it reaches the client as _hoxel/ask, and
    the answer (the first option, "Red") goes back to the model."""
    fake.queue({"name": "ask", "steps": [{"tool": {"id": "call_peer_ask", "name": tool, "args": [json.dumps(args)]}}]})
    before, asked = len(a.updates), len(a.asked)
    answer = prompt(a, sid, "peer question")
    ups = [u.get("update", {}) for u in a.updates[before:] if u.get("sessionId") == sid]
    asks = [m for m in a.asked[asked:] if m.get("method") == "_hoxel/ask"]
    qs = asks[0]["params"].get("questions", []) if asks else []
    expect(f"{engine}: the model's question reaches the client with its options",
           len(asks) == 1 and len(qs) == 1 and "Pick a colour?" in qs[0].get("question", "")
           and [o.get("label") for o in qs[0].get("options", [])] == ["Red", "Blue"], f"requests {cut(asks)}")
    expect(f"{engine}: the answer goes back to the model and the turn ends end_turn",
           answer.get("result", {}).get("stopReason") == "end_turn" and "Red" in streamed_text(ups),
           f"answer {cut(answer)}, streamed {cut(streamed_text(ups))!r}")


def check_auto_turn(a, sid, cwd, fake):
    """A background command's end wakes Claude Code: it runs a turn of its own, outside any prompt,
    which the client sees streamed and then marked over. The command ends only once the prompt has
    answered (it waits for a file the check makes then)."""
    go = os.path.join(cwd, "peer-go")
    fake.queue({"name": "background", "steps": [{"tool": {"id": "call_peer_bg", "name": "Bash", "args": [json.dumps(
        {"command": "while [ ! -e peer-go ]; do sleep 0.1; done; echo peer-bg-done",
         "description": "Print a word later", "run_in_background": True})]}}]})
    i = a.send("session/prompt", {"sessionId": sid, "prompt": [{"type": "text", "text": "peer background"}]})
    answer = a.wait(i)
    expect("claude: a turn that starts a background command ends end_turn",
           answer.get("result", {}).get("stopReason") == "end_turn", f"answer {cut(answer)}")
    before = a.marks[i]
    open(go, "w").close()

    def woke():
        ups = [u.get("update", {}) for u in a.updates[before:] if u.get("sessionId") == sid]
        ended = any(((u.get("_meta") or {}).get("hoxel") or {}).get("autoTurn") is False for u in ups)
        return ended and ups

    ups = a.wait_until(woke) or [u.get("update", {}) for u in a.updates[before:] if u.get("sessionId") == sid]
    expect("claude: the command's end runs an automatic turn the client sees",
           streamed_text(ups) != "" and bool(woke()), f"updates {cut(ups, 1500)}")


def check_task_events(runs):
    """The background command's task events on the wire, as the task list reads them."""
    events = [m for _, _, _, outs in runs for m, _ in outs if m.get("type") == "system"
              and m.get("subtype") in ("task_started", "task_notification") and m.get("tool_use_id") == "call_peer_bg"]
    kinds = [(m["subtype"], m.get("status")) for m in events]
    expect("claude: the background command reports task_started and a completed task_notification",
           len(events) == 2 and kinds[0][0] == "task_started" and kinds[1] == ("task_notification", "completed")
           and events[0].get("task_id") and events[0].get("task_id") == events[1].get("task_id"), f"events {cut(events)}")


def check_load(e, engine, env, sid, cwd):
    """A new adapter loads the conversation and replays both turns: the user's texts and the answers."""
    a = e.acp(engine, env, cwd)
    if a.answered("session/load", {"sessionId": sid, "cwd": cwd, "mcpServers": []}) is None:
        a.close()
        return
    updates = a.updates_of(sid)
    a.close()
    said = "".join(u.get("content", {}).get("text", "") for u in updates
                   if u.get("sessionUpdate") == "user_message_chunk")
    text = streamed_text(updates)
    expect(f"{engine}: a loaded conversation replays its turns",
           all(t in said and t in text for t in ("peer turn one", "peer turn two")),
           f"user {cut(said)!r}, agent {cut(text)!r}")


def check_claude_turns(args, fake):
    """Turns against the fake Messages server, the transcript, and a restart."""
    e = Env(args, "claude-turns", fake)
    try:
        # A folder name with a blank, a dot, an underscore and a non-ASCII letter.
        cwd = e.folder("peer dir.v1_é")
        config, env = claude_fake_env(e, fake)
        a = e.acp("claude", env, cwd)
        sid = a.result("session/new", {"cwd": cwd, "mcpServers": []})["sessionId"]

        first = str(uuid.uuid4())
        answer = prompt(a, sid, "peer turn one", first)
        expect("claude: a turn against the fake Messages server ends end_turn",
               answer.get("result", {}).get("stopReason") == "end_turn", f"answer was {cut(answer)}")
        text = streamed_text(a.updates_of(sid))
        expect("claude: the turn's text streams to the client", "peer turn one" in text,
               f"streamed {cut(text)!r}")
        reqs = [r for r in fake.requests() if r["path"] == "/v1/messages"]
        expect("claude: the program called the fake Messages server", len(reqs) >= 1,
               f"requests: {[r['target'] for r in fake.requests()]}")
        others = sorted({r["target"] for r in fake.requests() if r["path"] != "/v1/messages"})
        if others:
            note(f"claude also asked the fake server for {others}")

        # The wire as the adapter relies on it.
        runs = e.tap.runs()
        outs = [m for m, _ in runs[0][3]] if runs else []
        states = [m.get("state") for m in outs if m.get("type") == "system" and m.get("subtype") == "session_state_changed"]
        expect("claude: session states run and go idle", "running" in states and states[-1:] == ["idle"],
               f"states {states}")
        pending, paired = set(), True
        for m in outs:
            if m.get("type") == "stream_event" and m.get("parent_tool_use_id") is None:
                pending.add(m.get("api_message_id"))
            elif m.get("type") == "assistant" and m.get("parent_tool_use_id") is None:
                mid = (m.get("message") or {}).get("id")
                paired = paired and mid in pending
        expect("claude: stream events carry the id of the assistant message",
               paired and pending and None not in pending, f"stream ids {pending}")
        marks = [m.get("state") for m in outs if m.get("type") == "command_lifecycle" and m.get("command_uuid") == first]
        expect("claude: command_lifecycle names the uuid of our prompt", "started" in marks, f"states {marks}")
        results = [m for m in outs if m.get("type") == "result"]
        expect("claude: the result carries the running cost",
               len(results) == 1 and isinstance(results[0].get("total_cost_usd"), (int, float)),
               f"results {cut(results)}")

        # The running program's session file, as the holders look-up reads it.
        files = [v for f in sorted(glob.glob(os.path.join(config, "sessions", "*.json")))
                 for v in [json.load(open(f))] if isinstance(v, dict)]
        mine = [v for v in files if v.get("sessionId") == sid]
        expect("claude: the running program keeps sessions/<pid>.json with its session and pid",
               len(mine) == 1 and isinstance(mine[0].get("pid"), int) and mine[0]["pid"] > 0
               and isinstance(mine[0].get("cwd"), str), f"files {cut(files)}")

        # The transcript, where the adapter looks for it.
        folder = os.path.join(config, "projects", project_folder(cwd))
        path = os.path.join(folder, sid + ".jsonl")
        found = glob.glob(os.path.join(config, "projects", "*", sid + ".jsonl"))
        expect("claude: the transcript lies in the project folder of the working folder", os.path.exists(path),
               f"expected {path}, found {found}")
        lines = user_lines(path)
        ours = [raw for v, raw in lines if v.get("uuid") == first]
        expect("claude: the prompt's user line carries our uuid", len(ours) == 1,
               f"user lines {[v.get('uuid') for v, _ in lines]}")
        expect("claude: transcript lines have no blank after a colon",
               bool(ours) and b'"type":"user"' in ours[0] and f'"uuid":"{first}"'.encode() in ours[0],
               f"line {cut(ours[0].decode()) if ours else None}")
        listed = a.answered("session/list", {"cwd": cwd})
        if listed is not None:
            listed = listed.get("sessions", [])
            expect("claude: session/list finds the session in its working folder",
                   [s.get("sessionId") for s in listed] == [sid], f"listed {cut(listed)}")

        # A restart resumes the conversation.
        a.result("session/close", {"sessionId": sid})
        a.result("session/resume", {"sessionId": sid, "cwd": cwd, "mcpServers": []})
        # _hoxel/warm starts the resumed session's child; the prompt then uses that one.
        runs = len(e.tap.runs())
        a.answered("_hoxel/warm", {"sessionId": sid})
        warmed = e.tap.runs()
        expect("claude: _hoxel/warm starts the session's child",
               len(warmed) == runs + 1 and control_answer(warmed[-1], "initialize") is not None,
               f"{len(warmed) - runs} new children")
        second = str(uuid.uuid4())
        answer = prompt(a, sid, "peer turn two", second)
        expect("claude: the prompt after a warm start uses the warm child", len(e.tap.runs()) == runs + 1,
               f"{len(e.tap.runs()) - runs} new children")
        expect("claude: a turn after a restart ends end_turn",
               answer.get("result", {}).get("stopReason") == "end_turn", f"answer was {cut(answer)}")
        runs = e.tap.runs()
        argv = runs[-1][1] if len(runs) >= 2 else []
        at = argv.index("--resume") if "--resume" in argv else -1
        expect("claude: the restarted child resumes with --resume",
               len(runs) >= 2 and at >= 0 and argv[at + 1:at + 2] == [sid] and "--session-id" not in argv,
               f"argv {cut(argv)}")
        lines = user_lines(path)
        expect("claude: the resumed turn goes on in the same transcript",
               [v.get("uuid") for v, _ in lines if v.get("uuid") in (first, second)] == [first, second],
               f"user lines {[v.get('uuid') for v, _ in lines]}")
        check_question("claude", a, sid, fake, "AskUserQuestion", {"questions": [{
            "question": "Pick a colour?", "header": "Colour", "multiSelect": False,
            "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]})
        check_tool("claude", a, sid, fake, "Bash", {"command": "echo peer-tool-ran > peer.txt && cat peer.txt", "description": "Write a word"}, True)
        check_auto_turn(a, sid, cwd, fake)
        check_task_events(e.tap.runs())
        # Mode and model switch on the live child.
        a.result("session/set_mode", {"sessionId": sid, "modeId": "acceptEdits"})
        a.result("session/set_config_option", {"sessionId": sid, "configId": "model", "value": "sonnet"})
        for sub in ("set_permission_mode", "set_model"):
            got = [control_answer(r, sub) for r in e.tap.runs()]
            got = [g for g in got if g]
            expect(f"claude: the program answers {sub}", len(got) == 1 and got[0].get("subtype") == "success",
                   f"answers {cut(got)}")
        check_cancel("claude", a, sid, fake)
        models = [(r.get("json") or {}).get("model", "") for r in fake.requests() if r["path"] == "/v1/messages"]
        expect("claude: turns after set_model use the new model", bool(models) and "sonnet" in models[-1],
               f"models {models}")
        interrupts = [control_answer(r, "interrupt") for r in e.tap.runs()]
        interrupts = [r for r in interrupts if r]
        expect("claude: the program answers interrupt", len(interrupts) == 1 and interrupts[0].get("subtype") == "success",
               f"answers {cut(interrupts)}")
        code = a.close()
        expect("claude: acp-stdio ends cleanly after turns", code == 0, f"exit status {code}")

        # A new adapter loads the conversation from the transcript.
        check_load(e, "claude", env, sid, cwd)
    finally:
        e.finish()


def check_claude_extras(args, fake):
    """Transcript statistics, steering into a running turn, a rewind that forks the conversation, the
    one-shot completion and plan usage, against the real Claude Code."""
    e = Env(args, "claude-extras", fake)
    try:
        cwd = e.folder("project")
        config, env = claude_fake_env(e, fake)
        a = e.acp("claude", env, cwd)
        sid = a.result("session/new", {"cwd": cwd, "mcpServers": []})["sessionId"]
        m1, m2, m3 = (str(uuid.uuid4()) for _ in range(3))
        answer = prompt(a, sid, "peer x one", m1)
        if answer.get("result", {}).get("stopReason") != "end_turn":
            raise RuntimeError(f"the first turn failed: {cut(answer)}")
        stat = a.call("_hoxel/transcript_stat", {"sessionId": sid, "cwd": cwd, "since": 0}).get("result", {})
        expect("claude: transcript statistics read the program's transcript",
               stat.get("size", 0) > 0 and "peer x one" in (stat.get("newUserTexts") or []), f"answer {cut(stat)}")

        # A steer while the model's answer waits at a gate.
        fake.queue({"name": "gated", "steps": [{"text": "Hel"}, {"gate": True}, {"text": "lo"}]})
        i = a.send("session/prompt", {"sessionId": sid, "messageId": m2,
                                      "prompt": [{"type": "text", "text": "peer x slow"}]})
        a.wait_until(lambda: i in a.answers or "Hel" in streamed_text(
            [u.get("update", {}) for u in a.updates if u.get("sessionId") == sid]))
        steer = a.call("_session/steering", {"sessionId": sid, "messageId": m3,
                                             "prompt": [{"type": "text", "text": "peer x steer"}]})
        expect("claude: a steer goes into the running turn", steer.get("result", {}).get("outcome") == "injected",
               f"answer {cut(steer)}")
        fake.release()
        answer = a.wait(i)
        heard = a.wait_until(lambda: "echo: peer x steer" in streamed_text(
            [u.get("update", {}) for u in a.updates if u.get("sessionId") == sid]))
        expect("claude: the steered turn ends end_turn and the program answers the steer",
               answer.get("result", {}).get("stopReason") == "end_turn" and heard, f"answer {cut(answer)}")

        # Rewinding to the slow prompt forks the conversation just before it.
        back = a.call("_hoxel/rewind", {"sessionId": sid, "messageId": m2})
        new = back.get("result", {}).get("sessionId", "")
        fork = back.get("result", {}).get("fork") or {}
        expect("claude: a rewind moves the session to a fork of its conversation",
               new and new != sid and fork.get("from") == sid and fork.get("at"), f"answer {cut(back)}")
        if new:
            answer = prompt(a, new, "peer x after rewind")
            argv = e.tap.runs()[-1][1]

            def value(flag):
                return argv[argv.index(flag) + 1] if flag in argv[:-1] else None

            expect("claude: the fork's first turn ends end_turn", answer.get("result", {}).get("stopReason") == "end_turn",
                   f"answer {cut(answer)}")
            expect("claude: the fork's child resumes the old conversation at the cut into the new id",
                   value("--resume") == sid and value("--resume-session-at") == fork.get("at")
                   and "--fork-session" in argv and value("--session-id") == new, f"argv {cut(argv)}")
            path = os.path.join(config, "projects", project_folder(cwd), new + ".jsonl")
            ids = [v.get("uuid") for v, _ in user_lines(path)]
            expect("claude: the fork's transcript keeps the turns before the cut only",
                   m1 in ids and m2 not in ids and m3 not in ids, f"user lines of {path}: {ids}")

        # A background command that would run until told is stopped through the task list.
        fake.queue({"name": "background", "steps": [{"tool": {"id": "call_peer_wait", "name": "Bash", "args": [json.dumps(
            {"command": "while [ ! -e never ]; do sleep 0.1; done", "description": "Wait for ever",
             "run_in_background": True})]}}]})
        target = new or sid
        answer = prompt(a, target, "peer wait")
        started = [m for _, _, _, outs in e.tap.runs() for m, _ in outs if m.get("type") == "system"
                   and m.get("subtype") == "task_started" and m.get("tool_use_id") == "call_peer_wait"]
        task = started[0].get("task_id") if started else ""
        stop = a.call("_hoxel/task_stop", {"sessionId": target, "taskId": task})
        stopped = a.wait_until(lambda: [t for u in a.updates if u.get("sessionId") == target
                                        for t in ((u.get("update", {}).get("_meta") or {}).get("hoxel") or {}).get("tasks") or []
                                        if t.get("id") == task and t.get("status") not in ("running", None)])
        answers = [control_answer(r, "stop_task") for r in e.tap.runs()]
        answers = [x for x in answers if x]
        expect("claude: _hoxel/task_stop stops a running background command",
               answer.get("result", {}).get("stopReason") == "end_turn" and task and "result" in stop
               and len(answers) == 1 and answers[0].get("subtype") == "success" and bool(stopped),
               f"task {task!r}, answer {cut(stop)}, stop_task {cut(answers)}, tasks {cut(stopped)}")

        done = a.call("_hoxel/complete", {"prompt": "peer one-shot"})
        expect("claude: the one-shot completion answers through claude -p",
               "peer one-shot" in done.get("result", {}).get("text", ""), f"answer {cut(done)}")
        # An API key has no plan: the program answers get_usage, with no limits.
        usage = a.call("_hoxel/usage", {})
        asked = [x for x in (control_answer(r, "get_usage") for r in e.tap.runs()) if x]
        expect("claude: plan usage with an API key is an empty list of limits, from the program's get_usage",
               usage.get("result") == {"limits": []} and len(asked) >= 1
               and all(x.get("subtype") == "success" for x in asked),
               f"answer {cut(usage)}, get_usage {cut(asked)}")
        code = a.close()
        expect("claude: acp-stdio ends cleanly after the extras", code == 0, f"exit status {code}")
    finally:
        e.finish()


def check_claude_choices(args, fake):
    """As a user drives Claude Code: the title, a command allowed always, a plan approved, a steer
    withdrawn before the program reads it, and a change of effort."""
    e = Env(args, "claude-choices", fake)
    try:
        cwd = e.folder("project")
        config, env = claude_fake_env(e, fake)
        a = e.acp("claude", env, cwd)
        r = a.result("session/new", {"cwd": cwd, "mcpServers": []})
        sid = r["sessionId"]
        answer = prompt(a, sid, "peer choices one")
        if answer.get("result", {}).get("stopReason") != "end_turn":
            raise RuntimeError(f"the first turn failed: {cut(answer)}")

        # The user's title: /rename, which the program handles itself. (Claude Code makes a title
        # of its own only on its interactive screen; in stream-json mode it writes no ai-title.)
        def titled():
            return next((u["update"] for u in a.updates if u.get("sessionId") == sid
                         and u.get("update", {}).get("sessionUpdate") == "session_info_update"
                         and u["update"].get("title")), None)

        answer = prompt(a, sid, "/rename peer renamed")
        got = a.wait_until(titled)
        expect("claude: /rename gives the conversation the user's title",
               answer.get("result", {}).get("stopReason") == "end_turn" and got is not None
               and got.get("title") == "peer renamed" and ((got.get("_meta") or {}).get("hoxel") or {}).get("renamed"),
               f"answer {cut(answer)}, update {cut(got)}")

        # Allowed always: the same command runs again without asking.
        a.prefer = "allow_always"
        command = {"command": "touch peer-always && echo peer-always", "description": "Leave a mark"}
        for n in (1, 2):
            fake.queue({"name": "tool", "steps": [{"tool": {"id": f"call_peer_always_{n}", "name": "Bash",
                                                            "args": [json.dumps(command)]}}]})
            asked = len(a.asked)
            answer = prompt(a, sid, f"peer always {n}")
            perms = [m for m in a.asked[asked:] if m.get("method") == "session/request_permission"]
            if n == 1:
                kinds = [o.get("kind") for o in (perms[0]["params"].get("options", []) if perms else [])]
                expect("claude: a command asks with an allow-always option", len(perms) == 1 and "allow_always" in kinds,
                       f"requests {cut(perms)}")
            else:
                expect("claude: the command allowed always runs again without asking",
                       answer.get("result", {}).get("stopReason") == "end_turn" and not perms
                       and "peer-always" in streamed_text(a.updates_of(sid)), f"answer {cut(answer)}, requests {cut(perms)}")

        # A plan: the program leaves plan mode once the user approves it, in the mode chosen
        # (the allow-always kind: edits without asking).
        a.result("session/set_mode", {"sessionId": sid, "modeId": "plan"})
        fake.queue({"name": "plan", "steps": [{"tool": {"id": "call_peer_plan", "name": "ExitPlanMode",
                                                        "args": [json.dumps({"plan": "1. Say peer-planned"})]}}]})
        asked, before = len(a.asked), len(a.updates)
        answer = prompt(a, sid, "peer plan")
        a.prefer = "allow_once"
        perms = [m for m in a.asked[asked:] if m.get("method") == "session/request_permission"]
        ids = [o.get("optionId") for o in (perms[0]["params"].get("options", []) if perms else [])]
        expect("claude: the plan asks for approval with the modes to go on in",
               len(perms) == 1 and ids == ["acceptEdits", "default", "plan"]
               and perms[0]["params"].get("toolCall", {}).get("kind") == "switch_mode", f"requests {cut(perms)}")
        modes = [u.get("update", {}).get("currentModeId") for u in a.updates[before:] if u.get("sessionId") == sid
                 and u.get("update", {}).get("sessionUpdate") == "current_mode_update"]
        outs = [m for _, _, _, o in e.tap.runs() for m, _ in o]
        left = [m for m in outs if m.get("type") == "system" and m.get("subtype") == "status"
                and m.get("permissionMode") == "acceptEdits"]
        expect("claude: the approved plan moves the session and the program to the chosen mode",
               answer.get("result", {}).get("stopReason") == "end_turn" and modes[-1:] == ["acceptEdits"] and left,
               f"answer {cut(answer)}, mode updates {modes}, status lines {cut(left)}")

        # A steer withdrawn while the turn waits: the program never reads it.
        fake.queue({"name": "gated", "steps": [{"text": "Hel"}, {"gate": True}, {"text": "lo"}]})
        m1, m2 = str(uuid.uuid4()), str(uuid.uuid4())
        i = a.send("session/prompt", {"sessionId": sid, "messageId": m1, "prompt": [{"type": "text", "text": "peer slow"}]})
        a.wait_until(lambda: i in a.answers or "Hel" in streamed_text(
            [u.get("update", {}) for u in a.updates if u.get("sessionId") == sid]))
        steer = a.call("_session/steering", {"sessionId": sid, "messageId": m2,
                                             "prompt": [{"type": "text", "text": "peer withdrawn"}]})
        back = a.call("_hoxel/withdraw", {"sessionId": sid, "messageIds": [m2]})
        fake.release()
        answer = a.wait(i)
        answer2 = prompt(a, sid, "peer after withdraw")
        seen = json.dumps([r.get("json") for r in fake.requests() if r["path"] == "/v1/messages"])
        expect("claude: a withdrawn steer is taken back before the program reads it",
               steer.get("result", {}).get("outcome") == "injected"
               and back.get("result", {}).get("withdrawn") == [m2] and "peer withdrawn" not in seen
               and answer.get("result", {}).get("stopReason") == "end_turn"
               and answer2.get("result", {}).get("stopReason") == "end_turn",
               f"steer {cut(steer)}, withdraw {cut(back)}, answers {cut(answer)} {cut(answer2)}")

        # A change of effort restarts the program with it at the next turn. The options are
        # those of the last update (the program's answer to initialize fills them in).
        options = r.get("configOptions", [])
        for u in a.updates_of(sid):
            if u.get("sessionUpdate") == "config_option_update":
                options = u.get("configOptions", [])
        effort = next((o for o in options if o.get("id") == "effort"), None)
        levels = [o.get("value") for o in (effort or {}).get("options", []) if o.get("value") != (effort or {}).get("currentValue")]
        if not levels:
            raise RuntimeError(f"no effort to change to: {cut(options)}")
        level = "low" if "low" in levels else levels[0]
        a.result("session/set_config_option", {"sessionId": sid, "configId": "effort", "value": level})
        answer = prompt(a, sid, "peer effort")
        argv = e.tap.runs()[-1][1]
        expect("claude: the turn after an effort change runs a program started with that effort",
               answer.get("result", {}).get("stopReason") == "end_turn" and "--effort" in argv[:-1]
               and argv[argv.index("--effort") + 1] == level and "--resume" in argv, f"answer {cut(answer)}, argv {cut(argv)}")
        code = a.close()
        expect("claude: acp-stdio ends cleanly after the choices", code == 0, f"exit status {code}")

        # Opened again, the conversation has its title from the transcript.
        b = e.acp("claude", env, cwd)
        b.result("session/resume", {"sessionId": sid, "cwd": cwd, "mcpServers": []})
        got = b.wait_until(lambda: next((u["update"] for u in b.updates if u.get("sessionId") == sid
                                         and u.get("update", {}).get("title")), None))
        expect("claude: a resumed conversation has the user's title", (got or {}).get("title") == "peer renamed",
               f"update {cut(got)}")
        b.close()
    finally:
        e.finish()


def wait_for(pred, limit=CALL_LIMIT):
    """pred()'s first truthy value, looked for every 50 ms until the limit; None past it."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return None


def check_claude_holders(args, fake):
    """Another live process on the session (the real program, no tap) is a holder, the adapter's own
    child is not, and a takeover "kill" ends the other one."""
    e = Env(args, "claude-holders", fake)
    other = None
    try:
        cwd = e.folder("project")
        config, env = claude_fake_env(e, fake)
        env["HOXEL_CLAUDE_BIN"] = args.claude
        a = e.acp("claude", env, cwd)
        sid = a.result("session/new", {"cwd": cwd, "mcpServers": []})["sessionId"]
        answer = prompt(a, sid, "peer holders")
        if answer.get("result", {}).get("stopReason") != "end_turn":
            raise RuntimeError(f"the turn failed: {cut(answer)}")
        mine = a.result("_hoxel/holders", {"sessionId": sid}).get("holders")
        expect("claude: the adapter's own child is no holder", not mine, f"holders {cut(mine)}")

        # The user's own claude on the same conversation, as from a terminal.
        other = subprocess.Popen([args.claude, "--resume", sid, "--input-format", "stream-json",
                                  "--output-format", "stream-json", "--verbose"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=e.log, env=env, cwd=cwd)

        def listed():
            for f in glob.glob(os.path.join(config, "sessions", "*.json")):
                with open(f) as fh:
                    try:
                        v = json.load(fh)
                    except ValueError:
                        continue
                if isinstance(v, dict) and v.get("pid") == other.pid and v.get("sessionId") == sid:
                    return v
            return None

        wait_for(listed)
        held = a.result("_hoxel/holders", {"sessionId": sid}).get("holders") or []
        expect("claude: another process on the session is a holder",
               [h.get("pid") for h in held] == [other.pid], f"holders {cut(held)}, other pid {other.pid}")
        took = a.call("_hoxel/takeover", {"sessionId": sid, "action": "kill"})
        try:
            code = other.wait(CLOSE_LIMIT)
        except subprocess.TimeoutExpired:
            code = None
        expect("claude: a takeover kill ends the other process",
               took.get("result", {}).get("sessionId") == sid and code is not None, f"answer {cut(took)}, exit {code}")
        a.close()
    finally:
        if other and other.poll() is None:
            other.kill()
            other.wait()
        e.finish()


# ---- Codex -------------------------------------------------------------------

CODEX_SWITCHES = """check_for_update_on_startup = false

[analytics]
enabled = false
"""


def codex_env(e, home, tap):
    env = e.base()
    env["CODEX_HOME"] = home
    if tap:
        env.update({"HOXEL_CODEX_BIN": e.args.tap, "TAP_REAL": e.args.codex})
    else:
        env["HOXEL_CODEX_BIN"] = e.args.codex
    return env


def check_codex_offline(args):
    """The app server's handshake and thread bookkeeping, with no model provider."""
    e = Env(args, "codex-offline")
    try:
        home = e.folder("codex-home")
        with open(os.path.join(home, "config.toml"), "w") as fh:
            fh.write(CODEX_SWITCHES)
        cwd = e.folder("project")
        a = e.acp("codex", codex_env(e, home, True), cwd)
        r = a.result("session/new", {"cwd": cwd, "mcpServers": []})
        a.result("session/list", {"cwd": cwd})
        runs = e.tap.runs()
        expect("codex: one app server serves the sessions", len(runs) == 1 and runs[0][1][:1] == ["app-server"],
               f"runs {[argv for _, argv, _, _ in runs]}")
        if runs:
            answered = answered_calls(runs)
            for method in ("initialize", "experimentalFeature/list", "model/list", "thread/start", "thread/list"):
                got = answered.get(method, [])
                expect(f"codex: {method} is answered offline", bool(got) and all(got), f"answers {got}")
            init = [m for m, _ in runs[0][2] if m.get("method") == "initialized"]
            expect("codex: initialized follows initialize", len(init) == 1, f"{len(init)} initialized notifications")
        models = [o for o in r.get("configOptions", []) if o.get("id") == "model"]
        expect("codex: sessions offer the server's models", bool(models) and bool(models[0].get("options")),
               f"config options {cut(r.get('configOptions'))}")
        code = a.close()
        expect("codex: acp-stdio ends cleanly when its input ends", code == 0, f"exit status {code}")
    finally:
        e.finish()


def codex_fake_home(e, fake, tap):
    """A Codex home whose model provider is fake-llm's Responses route; (home, cwd, env)."""
    home = e.folder("codex-home")
    with open(os.path.join(home, "config.toml"), "w") as fh:
        fh.write('model = "fake-model"\nmodel_provider = "fake"\n' + CODEX_SWITCHES + f"""
[model_providers.fake]
name = "fake-llm"
base_url = "{fake.url}/v1"
env_key = "FAKE_LLM_KEY"
wire_api = "responses"
""")
    env = codex_env(e, home, tap)
    env["FAKE_LLM_KEY"] = "sk-dummy-peers"
    return home, e.folder("project"), env


def codex_session(a, cwd):
    sid = a.result("session/new", {"cwd": cwd, "mcpServers": []})["sessionId"]
    # The workspace sandbox may be unavailable here: no sandbox.
    a.result("session/set_mode", {"sessionId": sid, "modeId": "full-access"})
    return sid


def answered_calls(runs, served=False):
    """{method: [whether each answer was a result]} of the requests sent to the tapped programs
    (served: of those the programs sent)."""
    out = {}
    for _, _, ins, outs in runs:
        asks, answers = (outs, ins) if served else (ins, outs)
        sent = {m["id"]: m["method"] for m, _ in asks if "id" in m and "method" in m}
        for m, _ in answers:
            if "id" in m and "method" not in m and m["id"] in sent:
                out.setdefault(sent[m["id"]], []).append("result" in m)
    return out


def check_codex_extras(args, fake):
    """Rewinding, steering into a running turn, /compact, the one-shot completion, a fork, plan
    usage and closing a session, against the real app server."""
    e = Env(args, "codex-extras", fake)
    try:
        home, cwd, env = codex_fake_home(e, fake, True)
        a = e.acp("codex", env, cwd)
        sid = codex_session(a, cwd)

        # The model's answer waits at a gate after its first piece; the steer goes in meanwhile.
        fake.queue({"name": "gated", "steps": [{"text": "Hel"}, {"gate": True}, {"text": "lo"}]})
        i = a.send("session/prompt", {"sessionId": sid, "prompt": [{"type": "text", "text": "peer slow"}]})
        a.wait_until(lambda: i in a.answers or "Hel" in streamed_text(
            [u.get("update", {}) for u in a.updates if u.get("sessionId") == sid]))
        steer = a.call("_session/steering", {"sessionId": sid, "messageId": str(uuid.uuid4()),
                                             "prompt": [{"type": "text", "text": "peer steer"}]})
        expect("codex: a steer goes into the running turn", steer.get("result", {}).get("outcome") == "injected",
               f"answer {cut(steer)}")
        fake.release()
        answer = a.wait(i)
        expect("codex: the steered turn ends end_turn and answers the steer",
               answer.get("result", {}).get("stopReason") == "end_turn"
               and "peer steer" in streamed_text(a.updates_of(sid)), f"answer {cut(answer)}")

        answer = prompt(a, sid, "/compact")
        expect("codex: /compact runs as a turn of its own", answer.get("result", {}).get("stopReason") == "end_turn",
               f"answer {cut(answer)}")
        answer = prompt(a, sid, "peer after compact")
        expect("codex: the thread takes a turn after /compact",
               answer.get("result", {}).get("stopReason") == "end_turn"
               and "peer after compact" in streamed_text(a.updates_of(sid)), f"answer {cut(answer)}")

        done = a.call("_hoxel/complete", {"prompt": "peer one-shot"})
        expect("codex: the one-shot completion answers through codex exec",
               "peer one-shot" in done.get("result", {}).get("text", ""), f"answer {cut(done)}")

        fork = a.call("_hoxel/takeover", {"sessionId": sid, "action": "fork"})
        fid = fork.get("result", {}).get("sessionId", "")
        expect("codex: a takeover forks the thread", bool(fid) and fid != sid, f"answer {cut(fork)}")

        # An API-key provider has no account: the server refuses the rate limits, and the
        # client hears why.
        usage = a.call("_hoxel/usage", {})
        reads = answered_calls(e.tap.runs()).get("account/rateLimits/read", [])
        expect("codex: plan usage without an account fails with the server's reason",
               "result" not in usage and "authentication required" in json.dumps(usage.get("error"))
               and bool(reads) and not any(reads), f"answer {cut(usage)}, account/rateLimits/read answers {reads}")

        # Rewinding to a prompt's message id reverts its turn and the ones after it.
        m1, m2 = str(uuid.uuid4()), str(uuid.uuid4())
        for text, mid in (("peer rewind one", m1), ("peer rewind two", m2)):
            answer = prompt(a, sid, text, mid)
            if answer.get("result", {}).get("stopReason") != "end_turn":
                raise RuntimeError(f"a turn before the rewind failed: {cut(answer)}")
        back = a.call("_hoxel/rewind", {"sessionId": sid, "messageId": m2})
        expect("codex: a rewind finds the turn by the prompt's message id",
               back.get("result", {}).get("sessionId") == sid, f"answer {cut(back)}")
        # Closed and loaded again on the same server (another server may not open it while this
        # one has it).
        a.result("session/close", {"sessionId": sid})
        before = len(a.updates)
        a.result("session/load", {"sessionId": sid, "cwd": cwd, "mcpServers": []})
        said = "".join(u.get("update", {}).get("content", {}).get("text", "") for u in a.updates[before:]
                       if u.get("sessionId") == sid and u.get("update", {}).get("sessionUpdate") == "user_message_chunk")
        expect("codex: the reverted turn is gone from the thread",
               "peer rewind one" in said and "peer rewind two" not in said, f"replayed user texts {said!r}")
        a.result("session/close", {"sessionId": sid})
        code = a.close()
        expect("codex: acp-stdio ends cleanly after the extras", code == 0, f"exit status {code}")
        calls = answered_calls(e.tap.runs())
        for method in ("thread/revert", "turn/steer", "thread/compact/start", "thread/fork", "thread/unsubscribe"):
            got = calls.get(method, [])
            expect(f"codex: {method} is answered", bool(got) and all(got), f"answers {got}")
        execs = [argv for _, argv, _, _ in e.tap.runs() if argv[:1] == ["exec"]]
        expect("codex: the one-shot completion is one codex exec run with -o", len(execs) == 1 and "-o" in execs[0],
               f"runs {cut([argv for _, argv, _, _ in e.tap.runs()])}")
    finally:
        e.finish()


def last_request(fake, path):
    """The body of fake-llm's last request to a path; {} when there was none."""
    reqs = [r for r in fake.requests() if r["path"] == path]
    return (reqs[-1].get("json") or {}) if reqs else {}


def check_codex_approvals(args, fake):
    """As a user with approvals on has Codex: a command that asks first, a question, /clear, and a
    change of model and effort, against the real app server."""
    e = Env(args, "codex-approvals", fake)
    try:
        home, cwd, env = codex_fake_home(e, fake, True)
        with open(os.path.join(home, "config.toml"), "a") as fh:
            # Codex offers its question tool outside plan mode only with this switch.
            fh.write("\n[features]\ndefault_mode_request_user_input = true\n")
        a = e.acp("codex-approvals", env, cwd)
        r = a.result("session/new", {"cwd": cwd, "mcpServers": []})
        sid = r["sessionId"]
        ask = [m for m in r.get("modes", {}).get("availableModes", []) if m.get("id") == "ask"]
        expect("codex: with approvals on, the ask mode asks", len(ask) == 1 and ask[0].get("name") == "Ask",
               f"modes {cut(r.get('modes'))}")
        a.result("session/set_mode", {"sessionId": sid, "modeId": "ask"})
        # The command asks to run outside the workspace sandbox, which may not start here (no
        # user namespaces in a container or a chroot): one approval either way.
        check_tool("codex", a, sid, fake, "exec_command",
                   {"cmd": "touch peer-approved && echo peer-tool-ran", "sandbox_permissions": "require_escalated",
                    "justification": "peer check"}, True)
        expect("codex: the approved command ran", os.path.exists(os.path.join(cwd, "peer-approved")),
               f"files {os.listdir(cwd)}")
        starts = [m.get("params", {}) for _, _, ins, _ in e.tap.runs() for m, _ in ins
                  if m.get("method") in ("thread/start", "turn/start")]
        expect("codex: the ask mode's turn runs with approval policy untrusted",
               any(p.get("approvalPolicy") == "untrusted" for p in starts), f"params {cut(starts)}")
        got = answered_calls(e.tap.runs(), served=True).get("item/commandExecution/requestApproval", [])
        expect("codex: the server's approval request is answered", got == [True], f"answers {got}")

        check_question("codex", a, sid, fake, "request_user_input", {"questions": [{
            "id": "colour", "header": "Colour", "question": "Pick a colour?",
            "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]})

        # A change of model and of effort: the next turn runs with both.
        opts = {o.get("id"): o for o in r.get("configOptions", [])}
        model = opts.get("model", {})
        others = [o.get("value") for o in model.get("options", []) if o.get("value") != model.get("currentValue")]
        if not others:
            raise RuntimeError(f"the server offers no other model: {cut(model)}")
        changed = a.result("session/set_config_option", {"sessionId": sid, "configId": "model", "value": others[0]})
        opts = {o.get("id"): o for o in changed.get("configOptions", [])}
        effort = opts.get("effort", {})
        efforts = [o.get("value") for o in effort.get("options", []) if o.get("value") != effort.get("currentValue")]
        expect("codex: the new model is current and offers its efforts",
               opts.get("model", {}).get("currentValue") == others[0] and bool(efforts), f"options {cut(opts)}")
        # "low" is the same word on the wire; the larger ones have names of the server's own.
        level = "low" if "low" in efforts else (efforts[0] if efforts else "")
        if level:
            a.result("session/set_config_option", {"sessionId": sid, "configId": "effort", "value": level})
        answer = prompt(a, sid, "peer new model")
        body = last_request(fake, "/v1/responses")
        turn = [m.get("params", {}) for _, _, ins, _ in e.tap.runs() for m, _ in ins if m.get("method") == "turn/start"]
        expect("codex: the turn after the change starts with the new model and effort",
               answer.get("result", {}).get("stopReason") == "end_turn" and bool(turn)
               and turn[-1].get("model") == others[0] and turn[-1].get("effort") == level,
               f"answer {cut(answer)}, turn/start {cut(turn[-1:])}")
        expect("codex: the model is asked with the new model and effort",
               body.get("model") == others[0] and (body.get("reasoning") or {}).get("effort") == level,
               f"model {body.get('model')!r}, reasoning {body.get('reasoning')!r}, efforts offered {efforts}")

        # /clear starts a new thread: the next turn's request has none of the old conversation.
        before = len(a.updates)
        answer = prompt(a, sid, "/clear")
        cleared = [u.get("update", {}) for u in a.updates[before:] if u.get("sessionId") == sid
                   and ((u.get("update", {}).get("_meta") or {}).get("hoxel") or {}).get("cleared")]
        fresh = (((cleared[0].get("_meta") or {}).get("hoxel") or {}).get("sessionId") if cleared else "") or ""
        expect("codex: /clear ends end_turn and names the new thread",
               answer.get("result", {}).get("stopReason") == "end_turn" and fresh and fresh != sid,
               f"answer {cut(answer)}, updates {cut(cleared)}")
        answer = prompt(a, sid, "peer after clear")
        text = json.dumps(last_request(fake, "/v1/responses").get("input"))
        expect("codex: the turn after /clear starts from an empty conversation",
               answer.get("result", {}).get("stopReason") == "end_turn" and "peer after clear" in text
               and "peer new model" not in text and "peer-tool-ran" not in text, f"answer {cut(answer)}, input {cut(text)}")
        code = a.close()
        expect("codex: acp-stdio ends cleanly after the approvals", code == 0, f"exit status {code}")
    finally:
        e.finish()


def check_codex_turns(args, fake):
    """A turn against the fake Responses server, its rollout file and a resume on a new server."""
    e = Env(args, "codex-turns", fake)
    try:
        home, cwd, env = codex_fake_home(e, fake, False)
        a = e.acp("codex", env, cwd)
        sid = codex_session(a, cwd)
        answer = prompt(a, sid, "peer turn one")
        expect("codex: a turn against the fake Responses server ends end_turn",
               answer.get("result", {}).get("stopReason") == "end_turn", f"answer was {cut(answer)}")
        text = streamed_text(a.updates_of(sid))
        expect("codex: the turn's text streams to the client", "peer turn one" in text, f"streamed {cut(text)!r}")
        reqs = fake.requests()
        expect("codex: the program called the fake Responses server",
               any(r["path"] == "/v1/responses" for r in reqs), f"requests {[r['target'] for r in reqs]}")
        others = sorted({r["target"] for r in reqs if r["path"] != "/v1/responses"})
        if others:
            note(f"codex also asked the fake server for {others}")
        rollouts = glob.glob(os.path.join(home, "sessions", "*", "*", "*", f"rollout-*-{sid}.jsonl"))
        expect("codex: the thread's rollout file lies three levels below sessions", len(rollouts) == 1,
               f"found {glob.glob(os.path.join(home, 'sessions', '**'), recursive=True)}")
        stat = a.call("_hoxel/transcript_stat", {"sessionId": sid, "cwd": cwd, "since": 0})
        expect("codex: transcript statistics read the rollout file", stat.get("result", {}).get("size", 0) > 0,
               f"answer {cut(stat)}")
        listed = a.result("session/list", {"cwd": cwd}).get("sessions", [])
        expect("codex: session/list lists the thread", sid in [s.get("sessionId") for s in listed],
               f"listed {cut(listed)}")
        code = a.close()
        expect("codex: acp-stdio ends cleanly after a turn", code == 0, f"exit status {code}")

        # A new adapter, so a newly started server, resumes the thread.
        b = e.acp("codex", env, cwd)
        b.result("session/resume", {"sessionId": sid, "cwd": cwd, "mcpServers": []})
        b.result("session/set_mode", {"sessionId": sid, "modeId": "full-access"})
        answer = prompt(b, sid, "peer turn two")
        expect("codex: a resumed thread on a new server takes a turn",
               answer.get("result", {}).get("stopReason") == "end_turn"
               and "peer turn two" in streamed_text(b.updates_of(sid)), f"answer was {cut(answer)}")
        check_tool("codex", b, sid, fake, "exec_command", {"cmd": "echo peer-tool-ran"}, False)
        check_cancel("codex", b, sid, fake)
        code = b.close()
        expect("codex: acp-stdio ends cleanly after the resumed turn", code == 0, f"exit status {code}")

        check_load(e, "codex", env, sid, cwd)
    finally:
        e.finish()


# ---- Chats through the service ---------------------------------------------------


class Service:
    """The pelmar service over a data folder of its own with one project ("demo"), on a free
    loopback port, its chats on a command-line agent's model."""

    def __init__(self, e, env, active):
        self.e = e
        data = e.folder("data")
        os.makedirs(os.path.join(data, "backends", "demo", ".velmont"))
        with open(os.path.join(data, "backends", "demo", ".velmont", "project.json"), "w") as fh:
            json.dump({"project_id": "demo", "name": "Demo", "template": "", "created_at": "2026-01-01T00:00:00Z"}, fh)
        with open(os.path.join(data, "config.json"), "w") as fh:
            json.dump({"backend": "demo", "language": "en", "lumbra": "http://127.0.0.1:9", "auto_title": False,
                       "active_model": active}, fh)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        env = dict(env, PELMAR_DIR=data, PELMAR_PORT=str(self.port))
        self.p = subprocess.Popen([e.args.pelmar, "--no-open"], env=env, cwd=e.root, stdout=e.log, stderr=e.log,
                                  start_new_session=True)
        end = time.monotonic() + CALL_LIMIT
        while time.monotonic() < end:
            try:
                if self.call("GET", "status")[0] == 200:
                    return
            except OSError:
                pass
            if self.p.poll() is not None:
                raise RuntimeError(f"pelmar ended with status {self.p.returncode}")
            time.sleep(0.25)
        raise RuntimeError("pelmar did not answer within the limit")

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CALL_LIMIT)
        try:
            c.request(method, "/_velmont/api/" + path, body=None if body is None else json.dumps(body),
                      headers={"X-Pelmar": "1", "Content-Type": "application/json"})
            r = c.getresponse()
            text = r.read()
            try:
                return r.status, json.loads(text)
            except ValueError:
                return r.status, text
        finally:
            c.close()

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(CLOSE_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()


class ChatStream:
    """A reader of a chat's event stream on its own thread: the snapshot, then the events pushed
    one by one, with the log's merge of text chunks and without the events a snapshot held."""

    def __init__(self, service, chat):
        self.cv = threading.Condition()
        self.names, self.events, self.max_seq, self.ended = [], [], 0, False
        self.c = http.client.HTTPConnection("127.0.0.1", service.port, timeout=CALL_LIMIT * 2)
        self.c.request("GET", f"/_velmont/api/agent/acp/{chat}/events", headers={"X-Pelmar": "1"})
        self.r = self.c.getresponse()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name = None
        try:
            for raw in self.r:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    self._take(name, json.loads(line[6:]))
        except (OSError, ValueError, AttributeError, http.client.HTTPException):  # closed by close()
            pass
        with self.cv:
            self.ended = True
            self.cv.notify_all()

    def _take(self, name, v):
        with self.cv:
            self.names.append(name)
            if name == "snapshot" or v.get("replace"):
                self.events, self.max_seq = [], 0
            for ev in (v.get("events") or []):
                if name == "push" and not v.get("replace") and ev.get("seq", 0) <= self.max_seq:
                    continue
                self.max_seq = max(self.max_seq, ev.get("seq", 0))
                last = self.events[-1] if self.events else None
                if name == "push" and last and _chunk_key(ev) and _chunk_key(ev) == _chunk_key(last):
                    last["update"]["content"]["text"] += ev["update"]["content"].get("text", "")
                    last["seq"] = ev["seq"]
                else:
                    self.events.append(ev)
            self.cv.notify_all()

    def wait(self, pred, limit=CALL_LIMIT):
        end = time.monotonic() + limit
        with self.cv:
            while not pred(self) and not self.ended:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cv.wait(left)
            return pred(self)

    def kinds(self):
        return [ev.get("kind") for ev in self.events]

    def text(self):
        return "".join(ev["update"]["content"].get("text", "") for ev in self.events if _chunk_key(ev)
                       and ev["update"].get("sessionUpdate") == "agent_message_chunk")

    def close(self):
        self.c.close()


def _chunk_key(ev):
    u = ev.get("update") if ev.get("kind") == "update" else None
    if not isinstance(u, dict) or "_meta" in u or (u.get("content") or {}).get("type") != "text":
        return None
    if u.get("sessionUpdate") not in ("agent_message_chunk", "agent_thought_chunk"):
        return None
    return (u.get("sessionUpdate"), u.get("messageId") or "")


def check_service_turn(args, fake, engine):
    """The plain turn of a chat through the service, on the real program: the stream, the send's
    answer, the turn's events and the chat's state after it."""
    name = "claude" if engine == "claude-code" else "codex"
    e = Env(args, f"service {name}", fake)
    service = None
    try:
        bin_dir = e.folder("bin")
        os.symlink(args.claude if name == "claude" else args.codex, os.path.join(bin_dir, name))
        if name == "claude":
            _, env = claude_fake_env(e, fake)
            env.pop("HOXEL_CLAUDE_BIN", None)
            # The service's chats run Claude Code with permissions bypassed, which the program
            # refuses to root (as in a CI container) outside a sandbox; this run is one.
            env["IS_SANDBOX"] = "1"
        else:
            home, _, env = codex_fake_home(e, fake, False)
            env.pop("HOXEL_CODEX_BIN", None)
        env["PATH"] = bin_dir + os.pathsep + env["PATH"]
        service = Service(e, env, "cli:" + engine)
        stream = ChatStream(service, "t1")
        got = stream.wait(lambda s: "snapshot" in s.names)
        expect(f"service {name}: the stream opens with a snapshot", got and stream.names[0] == "snapshot",
               f"names {stream.names}")
        status, sent = service.call("POST", "agent/acp/t1/send", {"messageId": "u1", "text": "  peer service turn  "})
        expect(f"service {name}: the send answers its message id", status == 200 and sent == {"messageId": "u1"},
               f"answer {status} {cut(sent)}")
        ended = stream.wait(lambda s: "turn_end" in s.kinds())
        kinds = stream.kinds()
        ends = [ev for ev in stream.events if ev.get("kind") == "turn_end"]
        users = [ev for ev in stream.events if ev.get("kind") == "user"]
        expect(f"service {name}: the turn streams user, turn_start, updates and turn_end end_turn",
               ended and kinds[:2] == ["user", "turn_start"] and "update" in kinds
               and ends and ends[0].get("stopReason") == "end_turn"
               and users[0].get("content") == [{"type": "text", "text": "peer service turn"}],
               f"kinds {kinds}, turn_end {cut(ends)}")
        expect(f"service {name}: the answer streams to the chat", "peer service turn" in stream.text(),
               f"streamed {cut(stream.text())!r}")
        expect(f"service {name}: the stream began with the opening's replace push",
               "push" in stream.names, f"names {stream.names}")
        ok = False
        end = time.monotonic() + CALL_LIMIT
        while time.monotonic() < end and not ok:
            status, snap = service.call("GET", "agent/acp/t1")
            state = (snap.get("state") or {}).get("status") if status == 200 and isinstance(snap, dict) else None
            ok = state == "idle"
            if state == "error":
                break
            if not ok:
                time.sleep(0.2)
        expect(f"service {name}: the chat is idle after the turn, on its engine",
               ok and snap.get("engine") == engine, f"snapshot {cut(snap)}")
        stream.close()
    finally:
        if service:
            service.stop()
        e.finish()


# ---- Model catalogs ------------------------------------------------------------


def check_catalogs(args):
    """The service's catalog readers against the two programs, offline and signed out."""
    e = Env(args, "catalogs")
    try:
        env = claude_env(e, e.folder("config"))
        env["CODEX_HOME"] = e.folder("codex-home")
        p = subprocess.run([args.models_catalogs, "--claude", args.claude, "--codex", args.codex], env=env,
                           cwd=e.root, capture_output=True, timeout=CALL_LIMIT * 2)
        got = json.loads(p.stdout or b"{}")
        claude = got.get("claude-code") or {}
        codex = got.get("codex") or {}
        expect("catalogs: Claude Code lists its models", bool(claude.get("models")), f"read {cut(got)}")
        expect("catalogs: Claude Code names its default model", bool(claude.get("default")), f"read {cut(claude)}")
        expect("catalogs: Codex lists its models", bool(codex.get("models")), f"read {cut(got)}")
        note(f"catalogs: claude default {claude.get('default')!r}, "
             f"{len(claude.get('models') or [])} claude and {len(codex.get('models') or [])} codex models")
    finally:
        e.finish()


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--acp-stdio", "--fake-llm", "--tap", "--claude", "--codex", "--work", "--models-catalogs",
                "--pelmar"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    log = open(os.path.join(args.work, "fake-llm.log"), "ab")
    fake = FakeLLM(args.fake_llm, log)
    checks = [
        ("claude offline", lambda: check_claude_offline(args)),
        ("claude turns", lambda: check_claude_turns(args, fake)),
        ("claude extras", lambda: check_claude_extras(args, fake)),
        ("claude holders", lambda: check_claude_holders(args, fake)),
        ("claude choices", lambda: check_claude_choices(args, fake)),
        ("codex offline", lambda: check_codex_offline(args)),
        ("codex turns", lambda: check_codex_turns(args, fake)),
        ("codex extras", lambda: check_codex_extras(args, fake)),
        ("codex approvals", lambda: check_codex_approvals(args, fake)),
        ("catalogs", lambda: check_catalogs(args)),
        ("service claude", lambda: check_service_turn(args, fake, "claude-code")),
        ("service codex", lambda: check_service_turn(args, fake, "codex")),
    ]
    only = os.environ.get("PEERS_ONLY")
    if only:
        checks = [c for c in checks if c[0] in only.split(",")]
    try:
        for name, run in checks:
            try:
                run()
            except Exception as ex:  # a broken step fails its check; the others still run
                expect(name, False, f"{type(ex).__name__}: {ex}")
    finally:
        fake.stop()
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
