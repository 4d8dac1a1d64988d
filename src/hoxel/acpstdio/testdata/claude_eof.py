#!/usr/bin/env python3
"""acp-stdio claude against fake_child: initialize, session/new, then the end of
standard input at once, many times over. The session's start (its child's
initialize, then the config options and commands it sends) is still running
when the input ends; the adapter must end cleanly each time.
Usage: claude_eof.py <acp-stdio> <fake_child> [runs]"""
import json, os, subprocess, sys, tempfile

acp, fake = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 30
with tempfile.TemporaryDirectory() as d:
    scenario = os.path.join(d, "scenario.json")
    with open(scenario, "w") as fh:
        json.dump({"control": {"initialize": {"delay_ms": 20, "response": {
            "models": [{"value": "default", "displayName": "Default"}, {"value": "opus", "displayName": "Opus"}],
            "commands": [{"name": "review", "description": "Review the change"}],
            "current_permission_mode": "default"}}}}, fh)
    env = dict(os.environ, HOXEL_CLAUDE_BIN=fake, FAKE_SCENARIO=scenario, FAKE_LOG=os.path.join(d, "fake.jsonl"),
               CLAUDE_CONFIG_DIR=os.path.join(d, "config"))
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": 1}},
             {"jsonrpc": "2.0", "id": 2, "method": "session/new", "params": {"cwd": d, "mcpServers": []}}]
    data = "".join(json.dumps(l) + "\n" for l in lines)
    for i in range(runs):
        # Standard output to a file, as when the adapter's answers are kept: its
        # writes never wait on a reader.
        with open(os.path.join(d, "out"), "w+") as out:
            try:
                p = subprocess.run([acp, "claude"], input=data, stdout=out, stderr=subprocess.PIPE, text=True, env=env,
                                   timeout=20)
            except subprocess.TimeoutExpired:
                sys.exit(f"run {i + 1}: acp-stdio did not end within 20 s of its input ending")
            out.seek(0)
            answers = out.read()
        if p.returncode != 0:
            sys.exit(f"run {i + 1}: acp-stdio exited with {p.returncode}: {p.stderr[-2000:]}")
        if '"id":2,"result"' not in answers:
            sys.exit(f"run {i + 1}: session/new was not answered: {answers[-2000:]}")
print("ok")
