"""The driver of bench/move/run.sh.

move.py prepare <folder> <server port> <MiB>: waits for the team server,
makes its first admin and that admin's node token, and writes the computer's
data folder: config.json with the link, and a project of MiB MiB of code.

move.py move <folder> <computer port> <MiB>: waits for the computer's
service, starts the move and follows it, asking GET setup/move every 5 ms;
prints "<total> <pack> <upload> <import> <p99 while packing>" in ms.
"""
import http.client
import json
import os
import sys
import time

PROJECT = "local-bbbbbbbbbbbb"


def request(port, method, path, body=None, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    h = {"X-Pelmar": "1", "Content-Type": "application/json"}
    h.update(headers or {})
    c.request(method, "/_velmont/api/" + path, body=json.dumps(body) if body is not None else None, headers=h)
    r = c.getresponse()
    data = r.read()
    if conn is None:
        c.close()
    return r.status, r.getheader("Set-Cookie") or "", json.loads(data) if data else None


def wait_up(port, path):
    for _ in range(600):
        try:
            request(port, "GET", path)
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("the service on port %d did not start" % port)


def prepare(folder, port, mib):
    wait_up(port, "auth/me")
    code = open(os.path.join(folder, "server", "setup-code")).read().strip()
    st, cookie, _ = request(port, "POST", "auth/setup", {"name": "root", "password": "correct horse", "setup_code": code})
    if st != 200:
        sys.exit("auth/setup: %d" % st)
    session = cookie.split("pelmar_session=")[1].split(";")[0]
    st, _, made = request(port, "POST", "nodes/mine", {"name": "bench"}, {"Cookie": "pelmar_session=" + session})
    if st != 200:
        sys.exit("nodes/mine: %d" % st)
    desk = os.path.join(folder, "desk")
    config = {"language": "en", "nodes": [{"url": "http://127.0.0.1:%d" % port, "token": made["token"]}]}
    json.dump(config, open(os.path.join(desk, "config.json"), "w"))
    project = os.path.join(desk, "backends", PROJECT)
    os.makedirs(os.path.join(project, ".pelmar"))
    os.makedirs(os.path.join(project, "data"))
    json.dump({"project_id": PROJECT, "name": "Bench"}, open(os.path.join(project, ".pelmar", "project.json"), "w"))
    block = os.urandom(64 << 20)
    left = mib << 20
    n = 0
    while left > 0:
        with open(os.path.join(project, "data", "part-%03d.bin" % n), "wb") as f:
            f.write(block[: min(left, len(block))])
        left -= len(block)
        n += 1


def move(folder, port, mib):
    wait_up(port, "status")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    server = json.load(open(os.path.join(folder, "desk", "config.json")))["nodes"][0]["url"]
    t0 = time.monotonic()
    st, _, state = request(port, "POST", "setup/move", {"project_id": PROJECT, "server": server})
    if st != 200:
        sys.exit("setup/move: %d %s" % (st, state))
    starts = {}
    packing = []
    while True:
        a = time.monotonic()
        _, _, state = request(port, "GET", "setup/move", conn=conn)
        b = time.monotonic()
        phase = state["phase"]
        starts.setdefault(phase, a)
        if phase == "pack":
            packing.append((b - a) * 1000)
        if not state["running"]:
            break
        time.sleep(0.005)
    end = time.monotonic()
    if state["phase"] != "done":
        sys.exit("the move ended in %s: %s" % (state["phase"], state["error"]))
    ms = lambda x, y: (starts.get(y, end) - starts.get(x, t0)) * 1000
    packing.sort()
    p99 = packing[min(len(packing) - 1, int(len(packing) * 0.99))] if packing else 0
    print("%.0f %.0f %.0f %.0f %.2f" % ((end - t0) * 1000, ms("pack", "upload"), ms("upload", "import"),
                                       ms("import", "done"), p99))


if __name__ == "__main__":
    what, folder, port, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    prepare(folder, port, mib) if what == "prepare" else move(folder, port, mib)
