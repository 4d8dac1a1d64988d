#!/usr/bin/env python3
"""acp-stdio codex against fake_child: no server before the first session/new,
then `app-server -c features.hooks=false -c notify=[]` and its handshake.
Usage: codex_fake.py <acp-stdio> <fake_child>"""
import json, os, subprocess, sys, tempfile

acp, fake = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as d:
    log = os.path.join(d, "fake.jsonl")
    env = dict(os.environ, FAKE_LOG=log, HOXEL_CODEX_BIN=fake, CODEX_HOME=d)
    p = subprocess.Popen([acp, "codex"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)

    def call(i, method, params):
        p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n")
        p.stdin.flush()
        while True:
            line = p.stdout.readline()
            if not line:
                sys.exit(f"acp-stdio ended before answering {method}")
            msg = json.loads(line)
            if msg.get("id") == i:
                return msg

    def fail(text):
        p.kill()
        sys.exit(text)

    call(1, "initialize", {"protocolVersion": 1})
    if os.path.exists(log):
        fail("the server started before session/new")
    answer = call(2, "session/new", {"cwd": d, "mcpServers": []})
    if "result" not in answer:
        fail(f"session/new failed: {answer}")
    records = [json.loads(l) for l in open(log)]
    if records[0].get("argv") != ["app-server", "-c", "features.hooks=false", "-c", "notify=[]"]:
        fail(f"argv: {records[0].get('argv')}")
    ins = [json.loads(r["in"]) for r in records if "in" in r]
    want = [
        {"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "hoxel", "title": "hoxel", "version": "1"},
                                                     "capabilities": {"experimentalApi": True}}},
        {"method": "initialized"},
        {"id": 2, "method": "experimentalFeature/list", "params": {"limit": 200}},
    ]
    if ins[:3] != want:
        fail(f"first messages: {ins[:3]}")
    p.stdin.close()
    if p.wait(timeout=20) != 0:
        sys.exit("acp-stdio exited with an error")
print("ok")
